// The state shared by the two ends of a signaling connection: the bounded channels and the
// signals of who is gone. Internal to the signaling client.
//
// Neither channel is ever closed: close() drops what is queued and, in Boost 1.81, leaves a send
// that waits for room waiting for ever. Each channel's receiving side instead keeps taking what
// arrives until its senders have seen that it is gone, so no send can be left waiting.
//
// The ends that go with their holders (the last SignalingClient, the inbound receiver) touch the
// channels only through `gate`: they may be dropped with the runtime itself (context_gate.h).
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>

#include "runtime/asio.h"
#include "runtime/context_gate.h"
#include "runtime/event.h"
#include "signaling/messages.h"

namespace quorin_agent::signaling::detail {

struct SignalingChannels {
  using ErrorCode = boost::system::error_code;
  // nullopt is the in-band end: close() would drop what is still queued.
  using Outbound =
      asio::experimental::concurrent_channel<void(ErrorCode, std::optional<OutboundSignal>)>;
  using Inbound =
      asio::experimental::concurrent_channel<void(ErrorCode, std::optional<SignalingInbound>)>;

  SignalingChannels(const asio::any_io_executor& executor, std::size_t capacity)
      : outbound(executor, capacity),
        inbound(executor, capacity),
        gate(runtime::ContextGate::of(executor)) {}

  // Many senders (the holders of the SignalingClient), one receiver (the writer). nullopt: the
  // last SignalingClient is gone. When the channel is full at that moment the marker cannot be
  // queued; `senders_gone` tells the writer to stop once it has taken everything.
  Outbound outbound;
  std::atomic<bool> senders_gone{false};
  // A write failed: every send fails from then on, and the writer drops what it takes.
  std::atomic<bool> writer_failed{false};

  // One sender (the reader), one receiver (the session). nullopt: the reader has ended. Once
  // `receiver_gone` is set the reader forwards nothing more.
  Inbound inbound;
  runtime::Event receiver_gone;
  runtime::Event reader_ended;

  const std::shared_ptr<runtime::ContextGate> gate;
};

}  // namespace quorin_agent::signaling::detail
