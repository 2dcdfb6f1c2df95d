#include "session/signaling.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <utility>

#include "log/log.h"
#include "runtime/join_handle.h"
#include "runtime/select.h"
#include "runtime/waiter.h"
#include "session/signaling_channels.h"
#include "session/signaling_url.h"

namespace quorin_agent::session {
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

std::string close_reason_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "none";
  return std::to_string(reason.code) + " " +
         quote_debug(std::string_view(reason.reason.data(), reason.reason.size()));
}

bool is_ip_address(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Socket>
awaitable<std::expected<void, std::string>> open_tcp(Socket& socket,
                                                     const WebSocketEndpoint& endpoint) {
  tcp::resolver resolver(socket.ws.get_executor());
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
  auto [ec] = co_await socket.ws.async_handshake(endpoint.host_header, endpoint.target,
                                                 asio::as_tuple(use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>();
}

// A channel operation that was cancelled (rather than refused by a closed channel).
bool cancelled(const ErrorCode& ec) {
  return ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted;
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
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
    (void)size;
    if (ec) {
      if (socket->closing) break;  // the end of our own close handshake
      if (ec == websocket::error::closed) {
        log::info(kSignalingTarget, "signaling socket closed by peer",
                  {log::display("reason", close_reason_text(ws.reason()))});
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
      log::warn(kSignalingTarget, "drop unrecognised signaling frame",
                {log::display("error", redact_token(message.error().message, device_token)),
                 log::text("body", redact_token(text, device_token))});
      continue;
    }
    // Waits for room: a slow session slows the reading of the socket, nothing is dropped.
    auto [send_ec] = co_await channels->inbound.async_send(
        ErrorCode{}, std::optional(std::move(*message)), asio::as_tuple(use_awaitable));
    if (send_ec) break;  // the session dropped its receiver
  }
  socket.reset();
  channels->reader_ended.set();
  co_await channels->inbound.async_send(ErrorCode{}, std::nullopt, asio::as_tuple(use_awaitable));
}

template <class Socket>
awaitable<void> signaling_writer(std::shared_ptr<Socket> socket,
                                 std::shared_ptr<SignalingChannels> channels) {
  auto& ws = socket->ws;
  bool failed = false;
  while (auto message = co_await next_outbound(*channels)) {
    auto text = message->to_json();
    if (!text) {
      log::warn(kSignalingTarget, "drop unserialisable outbound msg",
                {log::display("error", text.error().message)});
      continue;
    }
    ws.text(true);
    auto [ec, size] = co_await ws.async_write(asio::buffer(*text), asio::as_tuple(use_awaitable));
    (void)size;
    if (ec) {
      log::warn(kSignalingTarget, "signaling write error", {log::display("error", ec.message())});
      failed = true;
      break;
    }
  }
  // Every later send_signal fails from here on.
  channels->outbound.close();
  if (failed) co_return;

  // Every SignalingClient is gone. Once the session has dropped its receiver as well, nobody is
  // left to use the connection: close it rather than leave it open until the server acts.
  co_await runtime::select(channels->receiver_gone.wait(), channels->reader_ended.wait());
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
  channels_->outbound.try_send(ErrorCode{}, std::optional<OutboundSignal>());
}

awaitable<Result<SignalingConnection>> SignalingClient::connect(std::string url,
                                                                std::string device_token,
                                                                std::string session_id) {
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
    if (auto r = co_await open_tcp(*socket, *endpoint); !r) co_return connect_failed(r.error());
    if (auto r = co_await open_tls(*socket, *endpoint); !r) co_return connect_failed(r.error());
    if (auto r = co_await open_websocket(*socket, *endpoint); !r) {
      co_return connect_failed(r.error());
    }
    spawn_signaling_tasks(std::move(socket), channels, device_token);
  } else {
    auto socket = std::make_shared<PlainSocket>(strand);
    if (auto r = co_await open_tcp(*socket, *endpoint); !r) co_return connect_failed(r.error());
    if (auto r = co_await open_websocket(*socket, *endpoint); !r) {
      co_return connect_failed(r.error());
    }
    spawn_signaling_tasks(std::move(socket), channels, device_token);
  }
  co_return SignalingConnection{std::make_shared<SignalingClient>(channels),
                                SignalingInboundReceiver(channels)};
}

awaitable<Result<void>> send_signal(const SignalingClient& client, OutboundSignal message) {
  auto channels = client.channels_;
  // Named: g++ 12 destroys a temporary in a co_await operand twice.
  std::optional<OutboundSignal> item(std::move(message));
  auto [ec] = co_await channels->outbound.async_send(ErrorCode{}, std::move(item),
                                                     asio::as_tuple(use_awaitable));
  if (cancelled(ec)) runtime::detail::throw_cancelled();
  if (ec) co_return std::unexpected(AgentError::internal("signaling tx closed"));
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
  channels->inbound.close();  // a forward waiting for room fails; nothing queued is wanted now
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

}  // namespace quorin_agent::session
