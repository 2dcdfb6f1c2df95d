#include "signaling/signaling.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <type_traits>
#include <utility>

#include "log/burst.h"
#include "log/excerpt.h"
#include "log/log.h"
#include "runtime/join_handle.h"
#include "runtime/select.h"
#include "runtime/waiter.h"
#include "signaling/channels.h"
#include "signaling/url.h"

namespace quorin_agent::signaling {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using detail::SignalingChannels;
using ErrorCode = SignalingChannels::ErrorCode;
using Strand = asio::strand<asio::any_io_executor>;

// How long the server has to answer our close frame before the TCP connection is dropped.
constexpr auto kCloseAnswerLimit = std::chrono::seconds(5);
// How long one message may take to write. A server that stops reading (without resetting) would
// otherwise hold the writer, and every send waiting behind it, for as long as TCP keeps the
// connection; our messages are a few kB, so a write this slow means a dead peer.
constexpr auto kWriteLimit = std::chrono::seconds(10);

// A server that sends bad frames in a loop must not fill the log: the first frames of a burst are
// logged (each cut to a few KiB), then one line every few seconds counts the frames left out.
constexpr std::string_view kRejectedFrame = "drop unrecognised signaling frame";
constexpr std::size_t kRejectedFramesLogged = 5;
constexpr auto kRejectedFramesReport = std::chrono::seconds(5);

void log_rejected_frame(std::string_view error, std::string_view text,
                        std::string_view device_token) {
  // Redacted whole before the cut, so a cut cannot leave a piece of the token that no longer
  // matches.
  log::warn(kSignalingTarget, kRejectedFrame,
            {log::display("error", log::excerpt(redact_token(error, device_token), error.size())),
             log::text("body", log::excerpt(redact_token(text, device_token), text.size()))});
}

void log_unlogged_frames(std::uint64_t count) {
  if (count > 0) log::warn(kSignalingTarget, kRejectedFrame, {log::num("suppressed", count)});
}

// The one WebSocket of a connection. The reader and the writer each hold it; it is closed when
// both have let go. Every operation on it runs on its strand, which lets one read and one write
// be in progress at once without either blocking the other.
struct PlainSocket {
  explicit PlainSocket(Strand strand) : ws(std::move(strand)) {}
  websocket::stream<beast::tcp_stream> ws;
  bool closing = false;  // we sent the close frame
};

struct TlsSocket {
  TlsSocket(Strand strand, ssl::context context) : tls(std::move(context)), ws(strand, tls) {}
  ssl::context tls;  // outlives the stream built on it
  websocket::stream<ssl::stream<beast::tcp_stream>> ws;
  bool closing = false;
};

// The server's reason is outside text like a frame's: redacted before it is quoted.
std::string close_reason_text(const websocket::close_reason& reason,
                              std::string_view device_token) {
  if (reason.code == websocket::close_code::none) return "none";
  return std::to_string(reason.code) + " " +
         quote_debug(redact_token(std::string_view(reason.reason.data(), reason.reason.size()),
                                  device_token));
}

bool is_ip_address(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Socket>
awaitable<std::expected<void, std::string>> open_tcp(Socket& socket, tcp::resolver& resolver,
                                                     const WebSocketEndpoint& endpoint) {
  auto [resolve_ec, addresses] = co_await resolver.async_resolve(
      endpoint.host, std::to_string(endpoint.port), asio::as_tuple(use_awaitable));
  if (resolve_ec) co_return std::unexpected(resolve_ec.message());
  // Each address in turn; the last failure is the one reported.
  auto [connect_ec, connected] = co_await beast::get_lowest_layer(socket.ws).async_connect(
      addresses, asio::as_tuple(use_awaitable));
  (void)connected;
  if (connect_ec) co_return std::unexpected(connect_ec.message());
  co_return std::expected<void, std::string>();
}

awaitable<std::expected<void, std::string>> open_tls(TlsSocket& socket,
                                                     const WebSocketEndpoint& endpoint) {
  auto& stream = socket.ws.next_layer();
  SSL* ssl = stream.native_handle();
  // The URL's host as server name; certificates checked against the system's roots and that
  // name (or address).
  if (is_ip_address(endpoint.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint.host.c_str()) != 1) {
      co_return std::unexpected("cannot check the certificate for " + endpoint.host);
    }
  } else if (SSL_set_tlsext_host_name(ssl, endpoint.host.c_str()) != 1 ||
             SSL_set1_host(ssl, endpoint.host.c_str()) != 1) {
    co_return std::unexpected("cannot use " + endpoint.host + " as the TLS server name");
  }
  stream.set_verify_mode(ssl::verify_peer);
  auto [ec] =
      co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
  if (ec) {
    std::string text = ec.message();
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    co_return std::unexpected(text);
  }
  co_return std::expected<void, std::string>();
}

template <class Socket>
awaitable<std::expected<void, std::string>> open_websocket(Socket& socket,
                                                           const WebSocketEndpoint& endpoint) {
  // Beast writes Host, Upgrade, Connection, Sec-WebSocket-Key and Sec-WebSocket-Version and
  // nothing else; only the spelling of Connection is ours.
  socket.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(http::field::connection, "Upgrade"); }));
  // Each message goes out as one frame: Beast would otherwise split it at 4 KiB, and a server
  // that reads frames whole would take the pieces for messages.
  socket.ws.auto_fragment(false);
  auto [ec] = co_await socket.ws.async_handshake(endpoint.host_header, endpoint.target,
                                                 asio::as_tuple(use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>();
}

// One attempt at opening a connection. It runs as a task of its own on the connection's strand,
// where an abort (posted to the same strand) cannot race one of its steps. The caller waits for
// it only up to the time limit, and not at all once cancelled: the abort closes the socket and
// cancels the resolver, and the attempt ends by itself (a name lookup, which nothing can cancel,
// first runs to its end).
template <class Socket>
struct Opening {
  Opening(const Strand& strand, std::shared_ptr<Socket> socket)
      : resolver(strand), socket(std::move(socket)) {}

  void abort() {
    aborted = true;
    resolver.cancel();
    beast::get_lowest_layer(socket->ws).close();
  }

  tcp::resolver resolver;
  std::shared_ptr<Socket> socket;
  bool aborted = false;  // on the strand
};

template <class Socket>
awaitable<std::expected<void, std::string>> open_steps(std::shared_ptr<Opening<Socket>> opening,
                                                       WebSocketEndpoint endpoint) {
  using Outcome = std::expected<void, std::string>;
  auto& socket = *opening->socket;
  Outcome opened = co_await open_tcp(socket, opening->resolver, endpoint);
  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    if (opened && !opening->aborted) opened = co_await open_tls(socket, endpoint);
  }
  if (opened && !opening->aborted) opened = co_await open_websocket(socket, endpoint);
  if (opening->aborted) co_return std::unexpected(std::string("aborted"));
  co_return opened;
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

// Opens the socket within `limit`. Unless the opening succeeds in time, the attempt is aborted,
// also when this wait is cancelled.
template <class Socket>
awaitable<std::expected<void, std::string>> open_within(std::shared_ptr<Socket> socket,
                                                        const Strand& strand,
                                                        WebSocketEndpoint endpoint,
                                                        std::chrono::steady_clock::duration limit) {
  auto opening = std::make_shared<Opening<Socket>>(strand, std::move(socket));
  struct AbortUnlessOpened {
    ~AbortUnlessOpened() {
      if (!opened) asio::post(strand, [opening = std::move(opening)] { opening->abort(); });
    }
    Strand strand;
    std::shared_ptr<Opening<Socket>> opening;
    bool opened = false;
  } guard{strand, opening};
  auto attempt = runtime::spawn(strand, open_steps(opening, std::move(endpoint)));
  auto outcome = co_await runtime::select(attempt.join(), sleep_for(limit));
  if (outcome.index() == 1) co_return std::unexpected(std::string("signaling connect timed out"));
  auto& opened = std::get<0>(outcome);
  guard.opened = opened.has_value();
  co_return opened;
}

// A channel operation that was cancelled (rather than refused by a closed channel).
bool cancelled(const ErrorCode& ec) {
  return ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted;
}

// Drops every message the inbound channel holds, once its receiver is gone.
void drop_inbound(SignalingChannels& channels) {
  while (channels.inbound.try_receive([](ErrorCode, std::optional<SignalingInbound>) {})) {
  }
}

// The next outbound message; nullopt once every SignalingClient holder is gone and everything
// they queued has been taken.
awaitable<std::optional<OutboundSignal>> next_outbound(SignalingChannels& channels) {
  std::optional<OutboundSignal> item;
  bool taken = false;
  channels.outbound.try_receive([&](ErrorCode ec, std::optional<OutboundSignal> message) {
    if (!ec) {
      item = std::move(message);
      taken = true;
    }
  });
  if (taken) co_return item;
  if (channels.senders_gone.load()) co_return std::nullopt;
  auto [ec, message] = co_await channels.outbound.async_receive(asio::as_tuple(use_awaitable));
  if (ec) co_return std::nullopt;
  co_return message;
}

template <class Socket>
awaitable<void> signaling_reader(std::shared_ptr<Socket> socket,
                                 std::shared_ptr<SignalingChannels> channels,
                                 std::string device_token) {
  auto& ws = socket->ws;
  log::BurstLimit rejected(kRejectedFramesLogged, kRejectedFramesReport);
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
    (void)size;
    if (ec) {
      if (socket->closing) break;  // the end of our own close handshake
      if (ec == websocket::error::closed) {
        log::info(kSignalingTarget, "signaling socket closed by peer",
                  {log::display("reason", close_reason_text(ws.reason(), device_token))});
      } else if (ec != asio::error::eof) {
        log::warn(kSignalingTarget, "signaling read error",
                  {log::display("error", redact_token(ec.message(), device_token))});
      }
      break;
    }
    if (!ws.got_text()) continue;  // binary frames carry nothing for the agent
    std::string text = beast::buffers_to_string(buffer.data());
    auto message = SignalingInbound::from_json(text);
    if (!message) {
      auto verdict = rejected.occurrence(log::BurstLimit::Clock::now());
      log_unlogged_frames(verdict.unlogged);
      if (verdict.full) log_rejected_frame(message.error().message, text, device_token);
      continue;
    }
    if (channels->receiver_gone.is_set()) break;  // nobody takes it
    // Waits for room: a slow session slows the reading of the socket, nothing is dropped. The
    // receiver going takes what is queued, which ends this wait too.
    auto [send_ec] = co_await channels->inbound.async_send(
        ErrorCode{}, std::optional(std::move(*message)), asio::as_tuple(use_awaitable));
    if (send_ec) break;
  }
  log_unlogged_frames(rejected.take_unlogged());
  socket.reset();
  channels->reader_ended.set();
  if (channels->receiver_gone.is_set()) {
    drop_inbound(*channels);  // a forward that landed after the receiver's own drop
    co_return;
  }
  co_await channels->inbound.async_send(ErrorCode{}, std::nullopt, asio::as_tuple(use_awaitable));
}

// What a write shares with the timer that limits it; both touch it on the socket's strand.
struct WriteWatch {
  bool written = false;
  bool timed_out = false;
};

template <class Socket>
awaitable<void> signaling_writer(std::shared_ptr<Socket> socket,
                                 std::shared_ptr<SignalingChannels> channels) {
  while (auto message = co_await next_outbound(*channels)) {
    auto text = message->to_json();
    if (!text) {
      log::warn(kSignalingTarget, "drop unserialisable outbound msg",
                {log::display("error", text.error().message)});
      continue;
    }
    socket->ws.text(true);
    // On expiry the TCP connection is dropped, which fails the write (and the reader with it).
    // The timer's handler runs on the socket's strand, like the write's completion.
    auto watch = std::make_shared<WriteWatch>();
    asio::steady_timer limit(socket->ws.get_executor(), kWriteLimit);
    limit.async_wait([weak = std::weak_ptr<Socket>(socket), watch](ErrorCode ec) {
      if (ec || watch->written) return;
      if (auto held = weak.lock()) {
        watch->timed_out = true;
        ErrorCode ignored;
        beast::get_lowest_layer(held->ws).socket().close(ignored);
      }
    });
    auto [ec, size] =
        co_await socket->ws.async_write(asio::buffer(*text), asio::as_tuple(use_awaitable));
    (void)size;
    watch->written = true;
    limit.cancel();
    if (ec) {
      const std::string error = watch->timed_out ? std::string("write timed out") : ec.message();
      log::warn(kSignalingTarget, "signaling write error", {log::display("error", error)});
      // Every send fails from here on, also one that waits for room now: taking (and dropping)
      // whatever the holders still queue until they are gone is what ends such a wait.
      channels->writer_failed.store(true);
      socket.reset();
      while (co_await next_outbound(*channels)) {
      }
      co_return;
    }
  }

  // Every SignalingClient is gone. Once the session has dropped its receiver as well, nobody is
  // left to use the connection: close it rather than leave it open until the server acts.
  co_await runtime::select(channels->receiver_gone.wait(), channels->reader_ended.wait());
  auto& ws = socket->ws;
  if (!channels->receiver_gone.is_set() || !ws.is_open()) co_return;
  socket->closing = true;
  ws.set_option(
      websocket::stream_base::timeout{kCloseAnswerLimit, websocket::stream_base::none(), false});
  auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
  (void)ec;  // the socket goes either way
}

// Starts the reader and the writer on the socket's strand. Both are detached; each ends by
// itself.
template <class Socket>
void spawn_signaling_tasks(std::shared_ptr<Socket> socket,
                           std::shared_ptr<SignalingChannels> channels, std::string device_token) {
  asio::any_io_executor executor = socket->ws.get_executor();
  runtime::spawn(executor, signaling_reader(socket, channels, std::move(device_token))).detach();
  runtime::spawn(executor, signaling_writer(socket, channels)).detach();
}

}  // namespace

SignalingClient::SignalingClient(std::shared_ptr<detail::SignalingChannels> channels)
    : channels_(std::move(channels)) {}

SignalingClient::~SignalingClient() {
  if (!channels_) return;
  channels_->senders_gone.store(true);
  // With the runtime ending, the writer is gone already (or is about to be).
  if (auto pass = channels_->gate->enter()) {
    channels_->outbound.try_send(ErrorCode{}, std::optional<OutboundSignal>());
  }
}

awaitable<Result<SignalingConnection>> SignalingClient::connect(
    std::string url, std::string device_token, std::string session_id,
    std::chrono::steady_clock::duration limit) {
  auto request_url = signaling_request_url(url, device_token, session_id);
  if (!request_url) {
    co_return std::unexpected(
        AgentError::internal("invalid signaling url: " + redact_token(url, device_token) + " (" +
                             redact_token(request_url.error(), device_token) + ")"));
  }
  auto connect_failed = [&device_token](const std::string& text) {
    return std::unexpected(
        AgentError::internal("ws connect failed: " + redact_token(text, device_token)));
  };
  auto endpoint = websocket_endpoint(*request_url);
  if (!endpoint) co_return connect_failed(endpoint.error());

  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  auto channels = std::make_shared<SignalingChannels>(strand, kSignalingChannelCapacity);
  if (endpoint->tls) {
    ssl::context context(ssl::context::tls_client);
    ErrorCode ec;
    context.set_default_verify_paths(ec);
    if (ec) co_return connect_failed("cannot load the system's root certificates: " + ec.message());
    auto socket = std::make_shared<TlsSocket>(strand, std::move(context));
    auto opened = co_await open_within(socket, strand, std::move(*endpoint), limit);
    if (!opened) co_return connect_failed(opened.error());
    spawn_signaling_tasks(std::move(socket), channels, device_token);
  } else {
    auto socket = std::make_shared<PlainSocket>(strand);
    auto opened = co_await open_within(socket, strand, std::move(*endpoint), limit);
    if (!opened) co_return connect_failed(opened.error());
    spawn_signaling_tasks(std::move(socket), channels, device_token);
  }
  co_return SignalingConnection{std::make_shared<SignalingClient>(channels),
                                SignalingInboundReceiver(channels)};
}

awaitable<Result<void>> send_signal(const SignalingClient& client, OutboundSignal message) {
  auto channels = client.channels_;
  const auto tx_closed = [] {
    return std::unexpected(AgentError::internal("signaling tx closed"));
  };
  if (channels->writer_failed.load()) co_return tx_closed();
  // Queued at once when there is room. (try_send leaves the message alone when it fails.)
  std::optional<OutboundSignal> item(std::move(message));
  if (channels->outbound.try_send(ErrorCode{}, std::move(item))) co_return Result<void>();
  // Named: g++ 12 destroys a temporary in a co_await operand twice.
  auto [ec] = co_await channels->outbound.async_send(ErrorCode{}, std::move(item),
                                                     asio::as_tuple(use_awaitable));
  if (cancelled(ec)) runtime::detail::throw_cancelled();
  // A send that waited may have been taken by a writer that has failed since, which drops what
  // it takes: that message is never written.
  if (ec || channels->writer_failed.load()) co_return tx_closed();
  co_return Result<void>();
}

SignalingInboundReceiver::SignalingInboundReceiver(
    std::shared_ptr<detail::SignalingChannels> channels)
    : channels_(std::move(channels)) {}

SignalingInboundReceiver& SignalingInboundReceiver::operator=(
    SignalingInboundReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channels_ = std::move(other.channels_);
    kept_ = std::move(other.kept_);
    ended_ = other.ended_;
  }
  return *this;
}

SignalingInboundReceiver::~SignalingInboundReceiver() { release(); }

void SignalingInboundReceiver::release() {
  auto channels = std::exchange(channels_, nullptr);
  if (!channels) return;
  channels->receiver_gone.set();
  // Nothing queued is wanted now. Taking it also ends a forward that waits for room (which
  // close() would leave waiting for ever); the reader forwards nothing more once it sees the
  // event, so nothing can fill the channel again. With the runtime ending, the reader goes too,
  // and what is queued goes with the channel.
  if (auto pass = channels->gate->enter()) drop_inbound(*channels);
}

awaitable<std::optional<SignalingInbound>> SignalingInboundReceiver::recv() {
  if (kept_) {
    auto item = std::move(*kept_);
    kept_.reset();
    if (!item) ended_ = true;
    co_return item;
  }
  if (ended_ || !channels_) co_return std::nullopt;
  auto [ec, item] = co_await channels_->inbound.async_receive(asio::as_tuple(use_awaitable));
  if (cancelled(ec)) runtime::detail::throw_cancelled();
  if (ec) {
    ended_ = true;
    co_return std::nullopt;
  }
  // Woken and cancelled at once: keep the message for the next receive.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    kept_ = std::move(item);
    runtime::detail::throw_cancelled();
  }
  if (!item) ended_ = true;
  co_return item;
}

}  // namespace quorin_agent::signaling
