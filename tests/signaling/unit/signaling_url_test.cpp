/*
 * Tests the signaling URL helpers: form encoding, appending the device query parameters, splitting
 * a URL into a WebSocket endpoint, rejecting other schemes, and masking the token in text. The
 * tables drive one call per case and print the input on failure. The last test feeds 16 MiB inputs
 * to redact_token through finished_within, which runs the call on a detached thread so that a slow
 * run fails instead of hanging the suite.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "signaling/url.h"

namespace quorin_agent::signaling {
namespace {

// Letters, digits and *-._ pass through unchanged, a space becomes +, and every other byte,
// including high and control bytes, becomes %XX with uppercase hex.
TEST(SignalingUrl, FormEncoding) {
  EXPECT_EQ(form_urlencode("azAZ09*-._"), "azAZ09*-._");
  EXPECT_EQ(form_urlencode("a b"), "a+b");
  EXPECT_EQ(form_urlencode("+/=&?#%~!'()"), "%2B%2F%3D%26%3F%23%25%7E%21%27%28%29");
  EXPECT_EQ(form_urlencode("\xc3\xa9\x01\xff"), "%C3%A9%01%FF");
  EXPECT_EQ(form_urlencode(""), "");
}

TEST(SignalingUrl, DeviceParametersAppended) {
  struct Case {
    std::string_view url;
    std::string_view token;
    std::string_view session;
    std::string_view expected;
  };
  // Parameters go after any existing query and before a fragment, a bare trailing "?" gets no
  // extra "&", and a URL with no path gains "/". Values are form-encoded ("a+b/c=" gives
  // a%2Bb%2Fc%3D, "s 1" gives s+1), and empty values still appear as empty parameters.
  const Case cases[] = {
      {"wss://h.example/signal", "T", "S",
       "wss://h.example/signal?token=T&role=device&sessionId=S"},
      {"wss://h.example/signal?v=2", "T", "S",
       "wss://h.example/signal?v=2&token=T&role=device&sessionId=S"},
      {"wss://h.example/signal?", "T", "S",
       "wss://h.example/signal?token=T&role=device&sessionId=S"},
      {"wss://h.example/signal?v=2#part", "T", "S",
       "wss://h.example/signal?v=2&token=T&role=device&sessionId=S#part"},
      {"ws://h.example", "T", "S", "ws://h.example/?token=T&role=device&sessionId=S"},
      {"wss://h.example/s", "a+b/c=", "s 1",
       "wss://h.example/s?token=a%2Bb%2Fc%3D&role=device&sessionId=s+1"},
      {"wss://h.example/s", "", "", "wss://h.example/s?token=&role=device&sessionId="},
      // Other schemes parse; they fail only when the socket is opened.
      {"https://h.example/s", "T", "S", "https://h.example/s?token=T&role=device&sessionId=S"},
  };
  for (const auto& c : cases) {
    auto got = signaling_request_url(c.url, c.token, c.session);
    // ASSERT stops at the first unparsable case, so error() is only read when there is no value.
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(SignalingUrl, UnparsableUrls) {
  // Covers no scheme, an empty host, ports past 65535 (including one past 32 bits), a raw space in
  // the path, an unclosed IPv6 bracket, and trailing text after a port or bracket.
  for (std::string_view url :
       {"", "not a url", "/relative/path", "wss://", "wss:///path", "wss://h:65536/",
        "wss://h:99999999999/", "wss://h/a b", "wss://[::1/",
        // Text between the port or an IP literal and the path.
        "wss://h:8080w/a", "ws://h:80x", "wss://[::1]w/a", "wss://[::1]:80:80/a"}) {
    auto got = signaling_request_url(url, "T", "S");
    EXPECT_FALSE(got.has_value()) << url;
    // The guard keeps error() from being read when a case unexpectedly parses.
    if (!got) {
      EXPECT_FALSE(got.error().empty()) << url;
    }
    // Nor is such a URL opened when it is given as the request URL.
    EXPECT_FALSE(websocket_endpoint(url).has_value()) << url;
  }
}

TEST(SignalingUrl, Endpoint) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string_view host;
    std::uint16_t port;
    std::string_view host_header;
    std::string_view target;
  };
  // The port defaults to 443 for wss and 80 for ws. The Host header drops the port only when it
  // equals the scheme's default, so ws on 443 keeps ":443". The scheme is matched
  // case-insensitively, userinfo and fragment are dropped, escapes in the target are kept, and an
  // IPv6 host loses its brackets while the header keeps them.
  const Case cases[] = {
      {"wss://h.example/signal?token=T", true, "h.example", 443, "h.example", "/signal?token=T"},
      {"ws://h.example/signal?token=T", false, "h.example", 80, "h.example", "/signal?token=T"},
      {"wss://h.example:8443/s?q", true, "h.example", 8443, "h.example:8443", "/s?q"},
      {"WSS://h.example:443/s", true, "h.example", 443, "h.example", "/s"},
      {"ws://h.example:80", false, "h.example", 80, "h.example", "/"},
      {"ws://h.example:443/", false, "h.example", 443, "h.example:443", "/"},
      {"wss://user:pw@h.example:9/s#frag", true, "h.example", 9, "h.example:9", "/s"},
      {"ws://127.0.0.1:5000/a%20b?x=%2F", false, "127.0.0.1", 5000, "127.0.0.1:5000",
       "/a%20b?x=%2F"},
      {"wss://[::1]:7000/s", true, "::1", 7000, "[::1]:7000", "/s"},
  };
  for (const auto& c : cases) {
    auto got = websocket_endpoint(c.url);
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error();
    EXPECT_EQ(got->tls, c.tls) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->host_header, c.host_header) << c.url;
    EXPECT_EQ(got->target, c.target) << c.url;
  }
}

// http and https are accepted by signaling_request_url above, but websocket_endpoint rejects them.
TEST(SignalingUrl, OnlyWebSocketSchemes) {
  for (std::string_view url :
       {"http://h.example/s", "https://h.example/s", "ftp://h.example/", "mailto:someone"}) {
    auto got = websocket_endpoint(url);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_NE(got.error().find("unsupported URL scheme"), std::string::npos) << got.error();
  }
}

TEST(SignalingUrl, Redaction) {
  struct Case {
    std::string_view text;
    std::string_view token;
    std::string_view expected;
  };
  // With an empty token, only the value of a parameter named exactly "token" is masked, and only
  // when it starts the text or follows ? or &. The value ends at &, # or a space, and an empty
  // value is still masked. With a token, its raw and form-encoded forms are both masked. Matches
  // are found left to right without overlap, and a failed partial match does not hide a real one
  // that starts inside it.
  const Case cases[] = {
      {"wss://h/s?token=abc&role=device", "", "wss://h/s?token=[redacted]&role=device"},
      {"wss://h/s?v=1&token=abc#f", "", "wss://h/s?v=1&token=[redacted]#f"},
      {"wss://h/s?mytoken=abc", "", "wss://h/s?mytoken=abc"},
      {"failed for a+b/c=", "a+b/c=", "failed for [redacted]"},
      {"failed for a%2Bb%2Fc%3D", "a+b/c=", "failed for [redacted]"},
      // The encoded form holds the raw token.
      {"failed for a%2525 ", "a%25", "failed for [redacted] "},
      {"nothing secret", "a+b/c=", "nothing secret"},
      {"token=x token=y", "", "token=[redacted] token=y"},
      {"?token=&token=a#token=b", "", "?token=[redacted]&token=[redacted]#token=b"},
      // Partial matches that overlap the real one.
      {"aaab aab", "aab", "a[redacted] [redacted]"},
      {"ababab-abab", "abab", "[redacted]ab-[redacted]"},
      {"xtoken=token=v", "", "xtoken=token=v"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_token(c.text, c.token), c.expected) << c.text;
}

// `work` on a thread of its own, or nullopt when it has not finished within `limit`. Work that
// overruns is left running detached, so a regression fails the test instead of holding the
// suite for minutes.
template <class F>
std::optional<std::invoke_result_t<F>> finished_within(std::chrono::seconds limit, F work) {
  auto promise = std::make_shared<std::promise<std::invoke_result_t<F>>>();
  auto result = promise->get_future();
  // Detaching is needed because destroying a joinable std::thread terminates the process.
  std::thread([promise, work = std::move(work)] { promise->set_value(work()); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Whole units are appended until the size reaches total_size, so the result can run past it by
// less than one unit; the reserve covers that.
std::string repeated(std::string_view unit, std::size_t total_size) {
  std::string out;
  out.reserve(total_size + unit.size());
  while (out.size() < total_size) out += unit;
  return out;
}

// Redaction runs on every rejected signaling frame, so a hostile server picks its input: 16 MiB
// of parameters or of the token itself must cost a pass over the text, not minutes.
TEST(SignalingUrl, RedactionOfA16MiBTextDoesNotHang) {
  struct Case {
    std::string_view unit;
    std::string_view token;
    std::string_view unit_redacted;
  };
  const Case cases[] = {
      {"&token=", "", "&token=[redacted]"},
      {"&token=v", "", "&token=[redacted]"},
      {"a+b/c=", "a+b/c=", "[redacted]"},
      {"a%2Bb%2Fc%3D ", "a+b/c=", "[redacted] "},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "[redacted]"},
  };
  // 16 << 20 is 16777216 bytes.
  constexpr std::size_t kSize = std::size_t{16} << 20;
  for (const auto& c : cases) {
    // Held by shared_ptr so the text outlives this iteration if the worker is still running.
    auto text = std::make_shared<const std::string>(repeated(c.unit, kSize));
    // The text is a whole number of units, so this division is exact: for "a+b/c=", 16777216
    // rounds up to 2796203 units of 6 bytes.
    const std::size_t units = text->size() / c.unit.size();
    auto redacted = finished_within(std::chrono::seconds(5), [text, token = std::string(c.token)] {
      return redact_token(*text, token);
    });
    ASSERT_TRUE(redacted.has_value()) << "redacting 16 MiB of " << c.unit << " did not finish";
    // Asking for units times the redacted unit's size makes repeated return exactly that many
    // redacted units.
    EXPECT_EQ(*redacted, repeated(c.unit_redacted, units * c.unit_redacted.size())) << c.unit;
  }
}

}  // namespace
}  // namespace quorin_agent::signaling
