#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "fixtures/captured_log.h"
#include "fixtures/signaling_server.h"
#include "fixtures/test_pki.h"
#include "runtime/event.h"
#include "runtime/join_handle.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "signaling/signaling.h"
#include "support/test_support.h"

namespace quorin_agent::signaling {
namespace {

using namespace std::chrono_literals;
using test::ServerEvent;
using Kind = ServerEvent::Kind;

// Holds every character that must be encoded, and a marker no log line may ever show.
constexpr std::string_view kToken = "tok+en/SECRET=";
constexpr std::string_view kTokenEncoded = "tok%2Ben%2FSECRET%3D";

OutboundSignal register_device(std::string session) {
  return OutboundSignal{OutboundSignal::RegisterDevice{std::move(session)}};
}

class SignalingConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { log().clear(); }

  void TearDown() override {
    for (const auto& line : log().lines()) {
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << "token in the log: " << line;
    }
  }

  static test::CapturedLog& log() { return test::CapturedLog::instance(); }

  Result<SignalingConnection> connect(const std::string& url, std::string_view token = kToken,
                                      std::string_view session = "S") {
    return test::block_on(rt_,
                          SignalingClient::connect(url, std::string(token), std::string(session)));
  }

  SignalingConnection open(test::SignalingServer& server,
                           std::shared_ptr<test::ServerConnection>& peer) {
    auto conn = connect(server.url("/signal"));
    if (!conn) ADD_FAILURE() << conn.error().display();
    peer = server.accept();
    if (!peer) ADD_FAILURE() << "the server saw no connection";
    return std::move(*conn);
  }

  std::optional<SignalingInbound> recv(SignalingInboundReceiver& inbound) {
    return test::block_on(rt_, inbound.recv(), 10s);
  }

  Result<void> send(const SignalingClient& client, OutboundSignal message) {
    return test::block_on(rt_, send_signal(client, std::move(message)), 10s);
  }

  // The first captured line that contains `text`, waiting up to 10 s for it.
  std::optional<std::string> wait_for_line(std::string_view text) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      auto found = log().matching(text);
      if (!found.empty()) return found.front();
    }
    ADD_FAILURE() << "no log line with: " << text;
    return std::nullopt;
  }

  std::vector<std::string> signaling_lines() { return log().matching("signaling"); }

  // Holds the writer on a message far larger than the kernel buffers while the server reads
  // nothing, fills the outbound channel's 32 places behind it, and starts a 33rd send, which
  // waits for room.
  std::future<Result<void>> block_writer_with_a_send_waiting(const SignalingClient& client,
                                                             test::ServerConnection& peer) {
    peer.pause_reading();
    EXPECT_TRUE(send(client, OutboundSignal{OutboundSignal::Answer{"big", large_}}));
    for (int i = 0; i < 32; ++i) {
      EXPECT_TRUE(send(client, register_device("m" + std::to_string(i))).has_value()) << i;
    }
    auto waiting = asio::co_spawn(rt_.executor(), send_signal(client, register_device("m32")),
                                  asio::use_future);
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout)
        << "a 33rd message found room in a channel of 32";
    return waiting;
  }

  const std::string large_ = std::string(64u << 20, 'x');

  runtime::Runtime rt_{2};
};

TEST_F(SignalingConnectionTest, OpensWithTheDeviceQuery) {
  struct Case {
    std::string_view path_and_query;
    std::string_view token;
    std::string_view session;
    std::string_view expected_target;
  };
  const Case cases[] = {
      {"/signal", "T", "S", "/signal?token=T&role=device&sessionId=S"},
      {"/signal?v=2", "T", "S", "/signal?v=2&token=T&role=device&sessionId=S"},
      {"", "T", "S", "/?token=T&role=device&sessionId=S"},
      {"/p#frag", "T", "S", "/p?token=T&role=device&sessionId=S"},
      {"/a%20b", "a+b/c=d", "s 1\xc3\xa9",
       "/a%20b?token=a%2Bb%2Fc%3Dd&role=device&sessionId=s+1%C3%A9"},
  };
  test::SignalingServer server;
  for (const auto& c : cases) {
    auto conn = connect(server.url(c.path_and_query), c.token, c.session);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    auto peer = server.accept();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->request().method, "GET");
    EXPECT_EQ(peer->request().target, c.expected_target);
  }
}

TEST_F(SignalingConnectionTest, HandshakeHasExactlyFiveHeaders) {
  test::SignalingServer server;
  std::set<std::string> keys;
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    auto conn = connect(server.url("/signal", host));
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    auto peer = server.accept();
    ASSERT_NE(peer, nullptr);
    const auto& request = peer->request();
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                            "Sec-WebSocket-Version"}));
    EXPECT_EQ(request.headers.size(), 5u);
    EXPECT_EQ(request.header("Host"), std::string(host) + ":" + std::to_string(server.port()));
    EXPECT_EQ(request.header("Connection"), "Upgrade");
    EXPECT_EQ(request.header("Upgrade"), "websocket");
    EXPECT_EQ(request.header("Sec-WebSocket-Version"), "13");
    // 16 random bytes in base64.
    auto key = request.header("Sec-WebSocket-Key").value_or("");
    EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9+/]{21}[AQgw]=="))) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 2u) << "each opening needs a fresh key";
}

TEST_F(SignalingConnectionTest, ReaderForwardsTextAndSkipsTheRest) {
  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);

  // A ping while the reader is idle is answered with its payload.
  ASSERT_TRUE(peer->ping("are-you-there"));
  auto pong = peer->next_event();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->kind, Kind::Pong);
  EXPECT_EQ(pong->data, "are-you-there");

  ASSERT_TRUE(peer->send_binary(R"({"type":"room_joined","roomId":"bin","participantId":"p"})"));
  ASSERT_TRUE(peer->send_text("not json"));
  ASSERT_TRUE(peer->send_text(R"({"type":"room_joined","roomId":"r1"})"));  // no participantId
  ASSERT_TRUE(peer->send_text(R"({"type":"room_joined","roomId":"r2","participantId":"p"})"));
  ASSERT_TRUE(peer->send_text(R"(["bye","s1","viewer"])"));

  auto first = recv(conn.inbound);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (SignalingInbound{SignalingInbound::RoomJoined{"r2", "p"}}));
  auto second = recv(conn.inbound);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->tag(), "bye");

  auto dropped = log().matching("drop unrecognised signaling frame");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_TRUE(dropped[0].starts_with("WARN")) << dropped[0];
  EXPECT_NE(dropped[0].find("error=syntax error while parsing value"), std::string::npos)
      << dropped[0];
  EXPECT_NE(dropped[0].find(R"(body="not json")"), std::string::npos) << dropped[0];
  EXPECT_NE(dropped[1].find("error=missing field `participantId`"), std::string::npos)
      << dropped[1];
  EXPECT_NE(dropped[1].find(R"(body="{\"type\":\"room_joined\",\"roomId\":\"r1\"}")"),
            std::string::npos)
      << dropped[1];
}

TEST_F(SignalingConnectionTest, CancelledReceiveLosesNothing) {
  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);

  // A receive that loses a select (as against a stop request) leaves the channel as it was.
  auto stop = std::make_shared<runtime::Event>();
  stop->set();
  auto receive = [](SignalingInboundReceiver& inbound) -> awaitable<bool> {
    co_return (co_await inbound.recv()).has_value();
  };
  auto race = [&receive](SignalingInboundReceiver& inbound,
                         std::shared_ptr<runtime::Event> stop) -> awaitable<std::size_t> {
    auto picked = co_await runtime::select(receive(inbound), stop->wait());
    co_return picked.index();
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::block_on(rt_, race(conn.inbound, stop), 10s), 1u);
  ASSERT_TRUE(peer->send_text(R"({"type":"room_joined","roomId":"r","participantId":"p"})"));
  auto message = recv(conn.inbound);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->tag(), "room_joined");
}

TEST_F(SignalingConnectionTest, TokenInAFrameIsNotLogged) {
  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(
      peer->send_text("bad token " + std::string(kToken) + " / " + std::string(kTokenEncoded)));
  auto line = wait_for_line("drop unrecognised signaling frame");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"(body="bad token [redacted] / [redacted]")"), std::string::npos) << *line;
  // Nor in the reason the server closes with.
  ASSERT_TRUE(peer->close(4001, "bad token " + std::string(kToken)));
  line = wait_for_line("signaling socket closed by peer");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"(INFO signaling socket closed by peer reason=4001 "bad token [redacted]")");
}

// A frame's text is logged up to a few KiB. The token is redacted before the cut: placed across
// the cut, not even its beginning may show.
TEST_F(SignalingConnectionTest, RejectedFrameIsLoggedCut) {
  const std::string before(4084, 'x');
  std::string frame = before + std::string(kToken) + std::string(std::size_t{8} << 20, 'y');
  // An unterminated string: the parser's error quotes what it read, all of it.
  std::string unterminated = "\"" + std::string(std::size_t{1} << 20, 'z');

  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->send_text(frame));
  ASSERT_TRUE(peer->send_text(unterminated));
  ASSERT_TRUE(peer->send_text(R"({"type":"room_joined","roomId":"r","participantId":"p"})"));
  ASSERT_TRUE(recv(conn.inbound).has_value());  // both bad frames have been handled

  auto dropped = log().matching("drop unrecognised signaling frame");
  ASSERT_EQ(dropped.size(), 2u);
  const std::string suffix = "\u2026 (" + std::to_string(frame.size()) + " bytes)";
  EXPECT_NE(dropped[0].find("body=\"" + before + "[redacted]yy" + suffix + "\""), std::string::npos)
      << dropped[0].substr(dropped[0].size() - 60);
  EXPECT_EQ(dropped[0].find("tok+en"), std::string::npos);
  for (const auto& line : dropped) {
    // Two fields of at most 4 KiB and their suffixes.
    EXPECT_LT(line.size(), 9000u) << line.substr(0, 200);
  }
  EXPECT_NE(dropped[1].find("bytes)"), std::string::npos) << dropped[1].substr(0, 200);
}

// A server that sends bad frames in a loop gets its first frames logged, then counts.
TEST_F(SignalingConnectionTest, FloodOfRejectedFramesIsCollapsed) {
  constexpr std::uint64_t kFrames = 2000;
  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);
  const std::string filler(500, 'f');
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(peer->send_text("bad " + std::to_string(i) + " " + std::string(kToken) + filler));
  }
  ASSERT_TRUE(peer->close(1000, "done"));
  // The reader has ended once the channel ends; it reports what it left out as it ends.
  EXPECT_FALSE(recv(conn.inbound).has_value());

  auto dropped = log().matching("drop unrecognised signaling frame");
  std::uint64_t full = 0;
  std::uint64_t suppressed = 0;
  std::size_t bytes = 0;
  const std::regex count_field(R"(^WARN drop unrecognised signaling frame suppressed=(\d+)$)");
  for (const auto& line : dropped) {
    bytes += line.size();
    std::smatch m;
    if (std::regex_match(line, m, count_field)) {
      suppressed += std::stoull(m[1]);
    } else {
      EXPECT_NE(line.find("body="), std::string::npos) << line;
      ++full;
    }
  }
  // The whole flood arrives well within one report interval.
  EXPECT_EQ(full, 5u);
  EXPECT_EQ(full + suppressed, kFrames) << "every rejected frame is logged or counted";
  EXPECT_LT(bytes, 16u * 1024) << dropped.size() << " lines";
  EXPECT_NE(dropped.front().find("body=\"bad 0 [redacted]"), std::string::npos) << dropped.front();
}

TEST_F(SignalingConnectionTest, ServerCloseEndsTheReaderOnly) {
  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);

  ASSERT_TRUE(peer->send_text(R"({"type":"room_joined","roomId":"r","participantId":"p"})"));
  ASSERT_TRUE(peer->close(4001, "session over"));

  // What came before the close is still delivered, then the channel ends.
  auto message = recv(conn.inbound);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->tag(), "room_joined");
  EXPECT_FALSE(recv(conn.inbound).has_value());
  EXPECT_FALSE(recv(conn.inbound).has_value());

  auto closed = log().matching("signaling socket closed by peer");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], R"(INFO signaling socket closed by peer reason=4001 "session over")");

  // The writer lives on until its channel closes or a write fails.
  EXPECT_TRUE(send(*conn.client, register_device("S")).has_value());
}

TEST_F(SignalingConnectionTest, EndOfStreamEndsTheReaderSilently) {
  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);
  peer->shutdown_tcp();
  EXPECT_FALSE(recv(conn.inbound).has_value());
  EXPECT_EQ(signaling_lines(), std::vector<std::string>{});
}

TEST_F(SignalingConnectionTest, WriteFailureClosesTheOutboundChannel) {
  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);

  ASSERT_TRUE(send(*conn.client, register_device("S")).has_value());
  EXPECT_EQ(peer->next_text(), R"({"type":"register_device","sessionId":"S"})");

  peer->reset_tcp();
  auto read_error = wait_for_line("signaling read error");
  ASSERT_TRUE(read_error.has_value());
  EXPECT_TRUE(read_error->starts_with("WARN signaling read error error=")) << *read_error;
  EXPECT_FALSE(recv(conn.inbound).has_value());

  // Queued while the writer still runs: accepted, then the write fails.
  EXPECT_TRUE(send(*conn.client, register_device("S")).has_value());
  auto write_error = wait_for_line("signaling write error");
  ASSERT_TRUE(write_error.has_value());
  EXPECT_TRUE(write_error->starts_with("WARN signaling write error error=")) << *write_error;

  auto later = send(*conn.client, register_device("S"));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().display(), "internal: signaling tx closed");
}

TEST_F(SignalingConnectionTest, UnserialisableMessageIsDroppedAndTheWriterGoesOn) {
  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);

  ASSERT_TRUE(send(*conn.client, OutboundSignal{OutboundSignal::Answer{"S", "v=0\xff"}}));
  ASSERT_TRUE(send(*conn.client, register_device("after")));
  EXPECT_EQ(peer->next_text(), R"({"type":"register_device","sessionId":"after"})");
  auto dropped = log().matching("drop unserialisable outbound msg");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0],
            "WARN drop unserialisable outbound msg error=field `sdp` is not valid UTF-8");
}

TEST_F(SignalingConnectionTest, FullOutboundChannelMakesTheSenderWait) {
  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);

  auto thirty_third = block_writer_with_a_send_waiting(*conn.client, *peer);

  peer->resume_reading();
  // A bound for a hang: the 64 MiB frame goes first, and the ThreadSanitizer build's masking of
  // it alone takes close to 20 s.
  ASSERT_EQ(thirty_third.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(thirty_third.get().has_value());

  // Written whole and in queueing order.
  auto big = peer->next_text(30s);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(
      big->size(),
      large_.size() + std::string_view(R"({"type":"answer","sessionId":"big","sdp":""})").size());
  for (int i = 0; i <= 32; ++i) {
    EXPECT_EQ(peer->next_text(),
              R"({"type":"register_device","sessionId":"m)" + std::to_string(i) + R"("})");
  }
}

TEST_F(SignalingConnectionTest, ASendWaitingForRoomFailsOnceTheWriterFails) {
  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);

  auto waiting = block_writer_with_a_send_waiting(*conn.client, *peer);

  // The reset fails the write: the waiting send ends as every later one does.
  peer->reset_tcp();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready)
      << "a send waiting for room outlived the writer";
  auto result = waiting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "internal: signaling tx closed");
  EXPECT_TRUE(wait_for_line("signaling write error").has_value());

  auto later = send(*conn.client, register_device("later"));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().display(), "internal: signaling tx closed");
}

// A server that stops reading without resetting holds a write only up to its limit: then the
// connection is dropped, the waiting send fails as every later one does, and the reader ends.
TEST_F(SignalingConnectionTest, AServerThatStopsReadingFailsTheWriteAtItsLimit) {
  test::SignalingServer server;
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);

  auto waiting = block_writer_with_a_send_waiting(*conn.client, *peer);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready)
      << "a send waits for ever behind a server that reads nothing";
  auto result = waiting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "internal: signaling tx closed");
  auto write_error = wait_for_line("signaling write error");
  ASSERT_TRUE(write_error.has_value());
  EXPECT_EQ(*write_error, "WARN signaling write error error=write timed out");
  EXPECT_FALSE(recv(conn.inbound).has_value()) << "the reader outlived the dropped connection";
}

// Nothing of a connection outlives the session, even a reader that waits for room in the inbound
// channel: once the session has dropped both ends, every task of the connection ends. The
// connection runs on an io_context of its own, which runs out of work only then.
TEST_F(SignalingConnectionTest, ADroppedSessionEndsAReaderWaitingForRoom) {
  const std::string room_joined = R"({"type":"room_joined","roomId":"r","participantId":"p"})";
  struct Case {
    std::string_view name;
    bool server_closes;  // the reader then waits to queue the end of the channel
  };
  const Case cases[] = {{"waiting to forward a message", false},
                        {"waiting to queue the end", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log().clear();
    test::SignalingServer server;
    asio::io_context io;
    auto connecting = asio::co_spawn(
        io, SignalingClient::connect(server.url("/signal"), std::string(kToken), "S"),
        asio::use_future);
    auto running = std::async(std::launch::async, [&io] { io.run(); });
    // Stops the connection's io_context however the case ends, so that nothing is left running.
    struct Stop {
      asio::io_context& io;
      std::future<void>& running;
      ~Stop() {
        io.stop();
        running.wait();
      }
    } stop{io, running};

    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    auto conn = connecting.get();
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    auto peer = server.accept();
    ASSERT_NE(peer, nullptr);

    // 32 messages fill the inbound channel. An unrecognised frame after them shows (in the log)
    // that the reader has gone past them; then it is held by the next one, or by the end.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(peer->send_text(room_joined));
    ASSERT_TRUE(peer->send_text("not json"));
    if (c.server_closes) {
      ASSERT_TRUE(peer->close(1000, "done"));
      ASSERT_TRUE(wait_for_line("signaling socket closed by peer").has_value());
    } else {
      ASSERT_TRUE(peer->send_text(room_joined));
      ASSERT_TRUE(wait_for_line("drop unrecognised signaling frame").has_value());
    }
    std::this_thread::sleep_for(200ms);  // lets the reader reach its wait

    { auto gone = std::move(*conn); }
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready)
        << "a task of the connection is still waiting";
  }
}

// Parks for good; its frame keeps the unnamed argument until the task is dropped.
awaitable<void> park_holding(SignalingConnection /*held*/, runtime::Event& never,
                             std::atomic<bool>& parked) {
  parked = true;
  co_await never.wait();
}

// The runtime ends with the connection held by a task that is still waiting, and the writer
// waiting for the next message. Asio lets go of the writer's wait before it drops the holding
// task: the end of the outbound channel, sent as the last client goes, must not reach for it.
TEST_F(SignalingConnectionTest, ARuntimeEndingWithTheSessionWaitingLetsGoOfTheConnection) {
  test::SignalingServer server;
  runtime::Event never;
  std::atomic<bool> parked{false};
  std::shared_ptr<test::ServerConnection> peer;
  {
    runtime::Runtime rt(1, 1);
    auto conn = test::block_on(
        rt, SignalingClient::connect(server.url("/signal"), std::string(kToken), "S"), 10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    peer = server.accept();
    ASSERT_NE(peer, nullptr);
    // Written: the writer has started and waits for the next one.
    ASSERT_TRUE(test::block_on(rt, send_signal(*conn->client, register_device("S")), 10s));
    EXPECT_EQ(peer->next_text(), R"({"type":"register_device","sessionId":"S"})");
    runtime::spawn(rt.executor(), park_holding(std::move(*conn), never, parked)).detach();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !parked.load() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(parked.load());
  }
  auto end = peer->next_event();
  ASSERT_TRUE(end.has_value()) << "the connection outlived the runtime";
  EXPECT_TRUE(end->kind == Kind::Eof || end->kind == Kind::Error) << test::kind_name(end->kind);
}

TEST_F(SignalingConnectionTest, SessionGoneClosesTheConnection) {
  // Either side of the session may go first; the connection closes once both are gone, after
  // everything queued has been written.
  for (bool receiver_first : {true, false}) {
    SCOPED_TRACE(receiver_first ? "receiver dropped first" : "client dropped first");
    test::SignalingServer server;
    std::shared_ptr<test::ServerConnection> peer;
    auto conn = open(server, peer);
    ASSERT_NE(peer, nullptr);
    auto client = std::move(conn.client);
    std::optional<SignalingInboundReceiver> inbound(std::move(conn.inbound));

    if (receiver_first) {
      inbound.reset();
      // The writer still serves the remaining holder of the client.
      ASSERT_TRUE(send(*client, register_device("still here")).has_value());
      EXPECT_EQ(peer->next_text(), R"({"type":"register_device","sessionId":"still here"})");
      ASSERT_TRUE(send(*client, OutboundSignal{OutboundSignal::Bye{"S", "client_stop"}}));
      client.reset();
    } else {
      ASSERT_TRUE(send(*client, OutboundSignal{OutboundSignal::Bye{"S", "client_stop"}}));
      client.reset();
      // The reader still serves the receiver.
      ASSERT_TRUE(peer->send_text(R"({"type":"room_joined","roomId":"r","participantId":"p"})"));
      auto message = recv(*inbound);
      ASSERT_TRUE(message.has_value());
      EXPECT_EQ(message->tag(), "room_joined");
      inbound.reset();
    }

    EXPECT_EQ(peer->next_text(), R"({"type":"bye","sessionId":"S","reason":"client_stop"})");
    auto close = peer->next_event();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->kind, Kind::Close) << test::kind_name(close->kind) << " " << close->data;
    EXPECT_EQ(close->close_code, 1000);
  }
  EXPECT_EQ(signaling_lines(), std::vector<std::string>{});
}

TEST_F(SignalingConnectionTest, ConnectFailures) {
  // A port that refuses: bound once, then released.
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  test::SignalingServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string expected;  // the whole display text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/signal",
       "internal: ws connect failed: unsupported URL scheme `http` (expected ws or wss)"},
      {"https://127.0.0.1:" + port + "/signal",
       "internal: ws connect failed: unsupported URL scheme `https` (expected ws or wss)"},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/signal",
       "internal: ws connect failed: Connection refused"},
      {"ws://no-such-host.invalid/signal", "internal: ws connect failed: ..."},
      {"not a url", "internal: invalid signaling url: not a url (..."},
      {"wss://h.example:99999/s?token=" + std::string(kToken),
       "internal: invalid signaling url: wss://h.example:99999/s?token=[redacted] (port out of "
       "range)"},
  };
  for (const auto& c : cases) {
    auto conn = connect(c.url);
    ASSERT_FALSE(conn.has_value()) << c.url;
    const auto text = conn.error().display();
    EXPECT_EQ(conn.error().kind(), AgentError::Kind::Internal);
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 3))) << text;
      EXPECT_GT(text.size(), c.expected.size() - 3) << "no reason given: " << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  EXPECT_EQ(server.accept(0ms), nullptr) << "a failed connect reached the server";
}

TEST_F(SignalingConnectionTest, EachMessageGoesOutAsOneTextFrame) {
  test::SignalingServer server;
  server.record_frames();
  std::shared_ptr<test::ServerConnection> peer;
  auto conn = open(server, peer);
  ASSERT_NE(peer, nullptr);
  // Around Beast's 4 KiB fragment size and both extended payload lengths (16 and 64 bits).
  for (std::size_t size :
       {std::size_t{10}, std::size_t{4096}, std::size_t{10000}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const std::string sdp(size, 'a');
    ASSERT_TRUE(send(*conn.client, OutboundSignal{OutboundSignal::Answer{"S", sdp}}));
    auto event = peer->next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, Kind::Text) << test::kind_name(event->kind) << " " << event->data;
    EXPECT_EQ(event->data, R"({"type":"answer","sessionId":"S","sdp":")" + sdp + R"("})");
    EXPECT_EQ(event->frames, 1u);
  }
}

TEST_F(SignalingConnectionTest, ConnectGivesUpOnAStalledServer) {
  for (const auto& c : test::kStallCases) {
    SCOPED_TRACE(c.name);
    test::StalledServer server(c.stall);
    auto conn = test::block_on(
        rt_, SignalingClient::connect(server.url(c.scheme), std::string(kToken), "S", 1s), 10s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().display(), "internal: ws connect failed: signaling connect timed out");
    EXPECT_TRUE(server.wait_stalled(1));
    // The attempt is not left behind: its connection is closed.
    EXPECT_TRUE(server.wait_closed(1)) << "the abandoned connection stays open";
  }
}

// wss against a server whose certificate comes from a CA made for the test; the client trusts
// exactly what SSL_CERT_FILE names, as it would the system's roots.
class SignalingTlsTest : public SignalingConnectionTest {
 protected:
  void SetUp() override {
    SignalingConnectionTest::SetUp();
    auto dir = test::make_temp_dir("signaling-tls");
    const std::string path = dir + "/roots.pem";
    std::ofstream(path) << trusted_.cert_pem;
    roots_.emplace("SSL_CERT_FILE", path);
    no_dir_.emplace("SSL_CERT_DIR", dir);
  }

  static test::SignalingServer::Tls identity(
      const test::TestCa& ca, std::string_view names = "IP:127.0.0.1,DNS:localhost") {
    auto cert = test::issue_server_cert(ca, names);
    return {cert.cert_pem, cert.key_pem};
  }

  test::TestCa trusted_ = test::make_test_ca("Signaling Test Root");
  std::optional<test::ScopedEnv> roots_;
  std::optional<test::ScopedEnv> no_dir_;
};

TEST_F(SignalingTlsTest, OpensOverTlsWithTheHostAsServerName) {
  test::SignalingServer server(identity(trusted_));
  struct Case {
    std::string_view host;
    std::optional<std::string> server_name;  // none for an address
  };
  const Case cases[] = {{"localhost", "localhost"}, {"127.0.0.1", std::nullopt}};
  for (const auto& c : cases) {
    auto conn = connect(server.url("/signal?v=2", c.host));
    ASSERT_TRUE(conn.has_value()) << c.host << ": " << conn.error().display();
    auto peer = server.accept();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->request().server_name, c.server_name);
    EXPECT_EQ(peer->request().target,
              "/signal?v=2&token=" + std::string(kTokenEncoded) + "&role=device&sessionId=S");
    EXPECT_EQ(peer->request().headers.size(), 5u);

    ASSERT_TRUE(send(*conn->client, register_device("S")).has_value());
    EXPECT_EQ(peer->next_text(), R"({"type":"register_device","sessionId":"S"})");
    ASSERT_TRUE(peer->send_text(R"({"type":"peer_ready","sessionId":"S","peer":"viewer"})"));
    auto message = recv(conn->inbound);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, (SignalingInbound{SignalingInbound::PeerReady{"S", PeerRole::Viewer}}));
  }
}

TEST_F(SignalingTlsTest, CertificateMustBeTrustedAndNamed) {
  auto stranger = test::make_test_ca("Someone Else's Root");
  struct Case {
    std::string_view why;
    test::SignalingServer::Tls tls;
    std::string address;    // where the server listens
    std::string_view host;  // what the client's URL names
    std::string_view detail;
  };
  const Case cases[] = {
      {"untrusted issuer", identity(stranger), "127.0.0.1", "localhost",
       "unable to get local issuer"},
      {"name not in the certificate", identity(trusted_, "DNS:other.test,IP:127.0.0.1"),
       "127.0.0.1", "localhost", "mismatch"},
      {"address not in the certificate", identity(trusted_), "127.0.0.2", "127.0.0.2", "mismatch"},
  };
  for (const auto& c : cases) {
    test::SignalingServer server(c.tls, c.address);
    auto conn = connect(server.url("/signal", c.host));
    ASSERT_FALSE(conn.has_value()) << c.why;
    const auto text = conn.error().display();
    EXPECT_TRUE(text.starts_with("internal: ws connect failed: ")) << text;
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    EXPECT_EQ(server.accept(0ms), nullptr) << c.why;
  }
}

// The roots of wss come from OpenSSL's own defaults, which the two variables replace: a file
// that cannot be read adds nothing and is no error, unlike for the backend's REST calls.
TEST_F(SignalingTlsTest, RootsFollowOpenSslsOwnVariables) {
  test::SignalingServer server(identity(trusted_));
  const std::string empty_dir = test::make_temp_dir("signaling-no-roots");
  const std::string hashed_dir = test::make_temp_dir("signaling-hashed-roots");
  {
    BIO* bio =
        BIO_new_mem_buf(trusted_.cert_pem.data(), static_cast<int>(trusted_.cert_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(ca, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::ofstream(hashed_dir + "/" + name) << trusted_.cert_pem;
  }
  const std::string file = hashed_dir + "/roots.pem";
  std::ofstream(file) << trusted_.cert_pem;
  struct Case {
    std::string_view why;
    std::string cert_file;
    std::string cert_dir;
    bool opens;
  };
  const Case cases[] = {
      {"the file holds the root", file, empty_dir, true},
      {"the directory holds the root", "/nonexistent/roots.pem", hashed_dir, true},
      {"neither holds it", "/nonexistent/roots.pem", empty_dir, false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv cert_file("SSL_CERT_FILE", c.cert_file);
    test::ScopedEnv cert_dir("SSL_CERT_DIR", c.cert_dir);
    auto conn = connect(server.url("/signal", "localhost"));
    EXPECT_EQ(conn.has_value(), c.opens) << c.why;
    if (conn) {
      EXPECT_NE(server.accept(), nullptr) << c.why;
    } else {
      EXPECT_NE(conn.error().display().find("unable to get local issuer"), std::string::npos)
          << c.why << ": " << conn.error().display();
    }
  }
}

}  // namespace
}  // namespace quorin_agent::signaling
