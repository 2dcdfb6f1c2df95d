// A whole session logged at the most detailed levels there are, the agent's own, GStreamer's and
// libnice's, with GLib's log routed in as the app routes it: no line holds the session's SRTP keys
// (in any of the forms the stack prints bytes in), either ICE password (plain, or in hex as
// libnice's STUN code dumps its keys) or a private key. Its own executable: the log is installed at
// trace, once per process.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fixtures/installed_lines.h"
#include "fixtures/session_harness.h"
#include "fixtures/signaling_server.h"
#include "fixtures/test_images.h"
#include "fixtures/viewer_peer.h"
#include "fixtures/x_client.h"
#include "log/filter.h"
#include "log/log.h"
#include "support/test_support.h"

namespace quorin_agent::log {
namespace {

using namespace std::chrono_literals;

// A device token with the look of a real one (hex), so that finding none of it means something.
constexpr std::string_view kToken = "5f0e3c9a7b214d6e8a1f0b2c3d4e5f60";

std::string hex(std::span<const std::uint8_t> bytes, bool upper, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, upper ? "%02X" : "%02x", bytes[i]);
    if (i > 0) out += between;
    out += digits;
  }
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// Pieces of a key as the stack may print them: hex (both cases, contiguous or in a memory
// dump's pairs) in windows of a few bytes at every offset, so that a dump's line breaks cannot
// hide it, and base64 in windows of whole groups at each of the three alignments.
std::vector<std::string> printed_pieces(const std::vector<std::uint8_t>& key) {
  constexpr std::size_t kWindow = 6;
  std::vector<std::string> pieces;
  const std::span<const std::uint8_t> all(key);
  for (std::size_t at = 0; at + kWindow <= key.size(); ++at) {
    for (bool upper : {false, true}) {
      pieces.push_back(hex(all.subspan(at, kWindow), upper, ""));
      pieces.push_back(hex(all.subspan(at, kWindow), upper, " "));
    }
  }
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string text = base64(all.subspan(shift));
    // 12 characters: 9 bytes, never touched by the padding of a group at the end.
    for (std::size_t at = 0; at + 16 <= text.size(); at += 4) pieces.push_back(text.substr(at, 12));
  }
  return pieces;
}

// Whether a PEM header in the line names a private key whose body is not redacted. GStreamer's
// DTLS certificate is made in memory and its "pem" holds only the certificate, so none is
// expected; the agent's own keys must not show either.
bool holds_private_key(const std::string& line) {
  for (auto at = line.find("-----BEGIN"); at != std::string::npos;
       at = line.find("-----BEGIN", at + 1)) {
    const auto header_end = line.find("-----", at + 10);
    if (header_end == std::string::npos) return false;
    if (line.substr(at, header_end - at).find("PRIVATE") != std::string::npos &&
        line.compare(header_end + 5, 10, "[redacted]") != 0) {
      return true;
    }
  }
  return false;
}

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

TEST(SessionKeyMaterial, ATraceLogOfAWholeSessionHoldsNoKey) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  // Unset, GStreamer's thresholds follow the filter: at trace every category logs everything,
  // memory dumps included.
  test::ScopedEnv no_gst_debug("GST_DEBUG", std::nullopt);
  // libnice reads these once, when its first agent is made: before the session starts.
  test::ScopedEnv nice_debug("NICE_DEBUG", "all");
  test::ScopedEnv glib_debug("G_MESSAGES_DEBUG", "all");
  auto filter = Filter::parse("trace");
  ASSERT_TRUE(filter);
  test::InstalledLines* out = test::InstalledLines::install(*filter);
  ASSERT_NE(out, nullptr);
  route_glib_log();

  test::XClient x;
  x.paint_root(test::desktop_like_bgra(x.screen().width_in_pixels, x.screen().height_in_pixels, 3));
  x.sync();

  test::AgentCommands agent;
  test::SignalingServer server;
  test::ViewerPeer viewer;
  ASSERT_TRUE(agent
                  .invoke("start_session",
                          test::session_params_json("S1", server.url("/signal"), kToken, 10))
                  .ok);
  auto connection = server.accept();
  ASSERT_NE(connection, nullptr) << "the agent did not connect";
  {
    test::ViewerSignaling side(connection, &viewer, "S1");
    ASSERT_TRUE(side.wait_message("register_device"));
    side.send_offer();
    ASSERT_TRUE(side.wait_message("answer", 60s));
    ASSERT_TRUE(viewer.wait_state(peer::PeerConnectionState::Connected, 60s));
    // A few seconds of video at 10 frames a second: the keys are in use in both directions
    // (RTCP comes back). Frames that arrive count, decoded or not: at this much logging a busy
    // machine's loopback may lose packets.
    ASSERT_TRUE(test::wait_until([&] { return viewer.frames_received() >= 30; }, 60s))
        << viewer.frames_received() << " frames received";
    ASSERT_TRUE(agent.invoke("stop_session").ok);
    EXPECT_TRUE(side.wait_closed());
  }
  const auto keys = viewer.key_material();
  const auto lines = out->take();

  // The keys the log is searched for: one for each direction, and both sides' ICE passwords.
  ASSERT_EQ(keys.srtp_keys.size(), 2u);
  for (const auto& key : keys.srtp_keys) ASSERT_EQ(key.size(), 30u);
  ASSERT_NE(keys.srtp_keys[0], keys.srtp_keys[1]);
  ASSERT_EQ(keys.ice_passwords.size(), 2u);

  // Per kind of secret: how many lines hold one; the first few are shown.
  std::map<std::string, std::size_t, std::less<>> leaks;
  auto report = [&leaks](const std::string& line, std::string_view kind, std::string_view what) {
    if (++leaks[std::string(kind)] <= 3) ADD_FAILURE() << what << " in: " << line.substr(0, 600);
  };
  // Every piece of every key, looked up at each place of each line by its length: the log
  // holds hundreds of thousands of lines.
  std::vector<std::string> pieces;
  for (const auto& key : keys.srtp_keys) {
    for (auto& piece : printed_pieces(key)) pieces.push_back(std::move(piece));
  }
  // Both ICE passwords as they are and in hex, either case.
  std::vector<std::string> passwords;
  for (const auto& password : keys.ice_passwords) {
    const std::vector<std::uint8_t> bytes(password.begin(), password.end());
    passwords.insert(passwords.end(), {password, hex(bytes, false, ""), hex(bytes, true, "")});
  }
  const std::unordered_set<std::string_view> piece_set(pieces.begin(), pieces.end());
  std::set<std::size_t> piece_sizes;
  for (const auto& piece : pieces) piece_sizes.insert(piece.size());
  for (const auto& line : lines) {
    const std::string_view view(line);
    for (const auto size : piece_sizes) {
      for (std::size_t at = 0; at + size <= view.size(); ++at) {
        if (piece_set.contains(view.substr(at, size))) {
          report(line, "SRTP key", "a piece of an SRTP key, " + std::string(view.substr(at, size)));
          break;
        }
      }
    }
    for (const auto& password : passwords) {
      if (line.find(password) != std::string::npos) report(line, "ICE password", "an ICE password");
    }
    if (holds_private_key(line)) report(line, "private key", "a private key");
    if (line.find(kToken) != std::string::npos) report(line, "device token", "the device token");
  }
  std::string counts;
  for (const auto& [kind, count] : leaks) counts += " " + kind + ": " + std::to_string(count);
  EXPECT_TRUE(leaks.empty()) << "lines with a secret, by kind:" << counts;

  // Not vacuous: the lines that carried keys before are there, each with its key redacted.
  EXPECT_GT(count_containing(lines, "srtp-key=(buffer)[redacted]"), 0u);
  EXPECT_GT(count_containing(lines, R"(srtp-key\=\(buffer\)[redacted])"), 0u);
  EXPECT_GT(count_containing(lines, "received key: [redacted]"), 0u);
  EXPECT_GT(count_containing(lines, "a=ice-pwd:[redacted]"), 0u);
  EXPECT_GT(count_containing(lines, " pwd:[redacted]"), 0u);
  EXPECT_GT(count_containing(lines, "  key     : 0x[redacted]"), 0u);
}

}  // namespace
}  // namespace quorin_agent::log
