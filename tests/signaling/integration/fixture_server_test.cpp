// The tests' signaling server itself: its connections are written from many threads at once (the
// test's and the viewer's, which sends its ICE candidates from GStreamer's), and a write that
// never finishes would fail whichever session test it happens in.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/signaling_server.h"
#include "runtime/asio.h"

namespace quorin_agent::test {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Each sender's messages are filled with a byte of its own, so a message made of two senders'
// frames shows.
std::string message_of(int sender, int index, std::size_t size) {
  std::string text(size, static_cast<char>('a' + sender));
  text.replace(0, 4, std::to_string(1000 + index));
  return text;
}

TEST(FixtureSignalingServer, WritesFromManyThreadsAtOnceAllArriveWhole) {
  constexpr int kSenders = 8;
  constexpr int kEach = 3;
  // Larger than the client's receive buffer, so that every write waits for the reader and the
  // senders' writes overlap.
  constexpr std::size_t kSize = std::size_t{512} * 1024;

  SignalingServer server;
  asio::io_context io;
  websocket::stream<tcp::socket> client(io);
  auto& socket = client.next_layer();
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  client.read_message_max(0);
  client.handshake("127.0.0.1", "/signal");
  auto connection = server.accept();
  ASSERT_NE(connection, nullptr);

  std::vector<int> sent(kSenders, 0);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) sent[s] += connection->send_text(message_of(s, i, kSize));
    });
  }
  std::map<std::string, int> received;
  std::thread reader([&] {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      client.read(buffer, ec);
      if (ec) return;
      auto text = beast::buffers_to_string(buffer.data());
      if (text == "end") return;
      ++received[text];
    }
  });
  for (auto& sender : senders) sender.join();
  // Alone on the connection, so it is written whatever became of the others.
  EXPECT_TRUE(connection->send_text("end"));
  reader.join();

  for (int s = 0; s < kSenders; ++s) {
    EXPECT_EQ(sent[s], kEach) << "sender " << s;
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(received[message_of(s, i, kSize)], 1) << "sender " << s << ", message " << i;
    }
  }
  EXPECT_EQ(received.size(), std::size_t{kSenders * kEach}) << "a message arrived mixed";
}

}  // namespace
}  // namespace quorin_agent::test
