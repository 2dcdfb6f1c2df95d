// signaling/: a session's signaling connection, its channels, wire messages and URL.
// May use: core/, runtime/, json/, log/.

// The signaling connection of one session: a WebSocket (ws or wss) to the signaling server, one
// reader and one writer task on it, and two bounded channels of 32 messages that connect them to
// the session. No reconnection, no resumption, no keep-alive of the agent's own.
//
//   auto conn = co_await SignalingClient::connect(url, device_token, session_id);
//   co_await send_signal(*conn->client, OutboundSignal{OutboundSignal::RegisterDevice{id}});
//   while (auto message = co_await conn->inbound.recv()) { ... }   // nullopt: reader ended
//
// When the session side is gone (the inbound receiver and the last SignalingClient holder), the
// writer sends what was queued and then closes the connection with a close frame.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "runtime/asio.h"
#include "signaling/messages.h"

namespace quorin_agent::signaling {

inline constexpr std::string_view kSignalingTarget = "quorin_agent::session::signaling";
inline constexpr std::size_t kSignalingChannelCapacity = 32;
// How long resolving, connecting, TLS and the WebSocket handshake may take together.
inline constexpr std::chrono::seconds kSignalingConnectLimit{10};

namespace detail {
struct SignalingChannels;
}

class SignalingInboundReceiver;
struct SignalingConnection;

// The sending handle of one connection. Shared (behind a std::shared_ptr) between the session
// task and its event loop; the outbound channel ends when the last holder drops it.
class SignalingClient {
 public:
  // `url`: the session's signalingUrl; `device_token` goes into the query and nowhere else.
  // Runs on the calling task's executor; on success the reader and writer are running.
  // Errors (AgentError::Internal): "invalid signaling url: {} ({})" and "ws connect failed: {}",
  // which is "ws connect failed: signaling connect timed out" once `limit` has passed.
  // Cancelling it (as a select does) abandons the attempt at once and closes what it opened.
  static awaitable<Result<SignalingConnection>> connect(
      std::string url, std::string device_token, std::string session_id,
      std::chrono::steady_clock::duration limit = kSignalingConnectLimit);

  explicit SignalingClient(std::shared_ptr<detail::SignalingChannels> channels);
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;
  ~SignalingClient();

 private:
  friend awaitable<Result<void>> send_signal(const SignalingClient& client, OutboundSignal message);
  std::shared_ptr<detail::SignalingChannels> channels_;
};

// Waits for room in the outbound channel and queues `message`; returns once it is queued, not
// once it is written. Fails with "signaling tx closed" when the writer has failed, also when it
// fails while the send waits for room. A cancelled send throws operation_aborted.
awaitable<Result<void>> send_signal(const SignalingClient& client, OutboundSignal message);

// The receiving side of the inbound channel. One owner; dropping it tells the reader to stop
// forwarding.
class SignalingInboundReceiver {
 public:
  // Connected to nothing: recv() yields nullopt at once.
  SignalingInboundReceiver() = default;
  explicit SignalingInboundReceiver(std::shared_ptr<detail::SignalingChannels> channels);
  SignalingInboundReceiver(SignalingInboundReceiver&&) noexcept = default;
  SignalingInboundReceiver& operator=(SignalingInboundReceiver&&) noexcept;
  SignalingInboundReceiver(const SignalingInboundReceiver&) = delete;
  SignalingInboundReceiver& operator=(const SignalingInboundReceiver&) = delete;
  ~SignalingInboundReceiver();

  // The next message in arrival order; nullopt once the reader has ended and every message
  // before that has been taken. Cancel-safe: a receive cancelled as its message arrives keeps
  // the message for the next call.
  awaitable<std::optional<SignalingInbound>> recv();

 private:
  void release();

  std::shared_ptr<detail::SignalingChannels> channels_;
  std::optional<std::optional<SignalingInbound>> kept_;  // taken by a cancelled receive
  bool ended_ = false;
};

struct SignalingConnection {
  std::shared_ptr<SignalingClient> client;
  SignalingInboundReceiver inbound;
};

}  // namespace quorin_agent::signaling
