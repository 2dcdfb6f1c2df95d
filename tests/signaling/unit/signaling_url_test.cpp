#include <gtest/gtest.h>

#include "signaling/url.h"

namespace quorin_agent::signaling {
namespace {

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
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(SignalingUrl, UnparsableUrls) {
  for (std::string_view url :
       {"", "not a url", "/relative/path", "wss://", "wss:///path", "wss://h:65536/",
        "wss://h:99999999999/", "wss://h/a b", "wss://[::1/"}) {
    auto got = signaling_request_url(url, "T", "S");
    EXPECT_FALSE(got.has_value()) << url;
    if (!got) {
      EXPECT_FALSE(got.error().empty()) << url;
    }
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
  const Case cases[] = {
      {"wss://h/s?token=abc&role=device", "", "wss://h/s?token=[redacted]&role=device"},
      {"wss://h/s?v=1&token=abc#f", "", "wss://h/s?v=1&token=[redacted]#f"},
      {"wss://h/s?mytoken=abc", "", "wss://h/s?mytoken=abc"},
      {"failed for a+b/c=", "a+b/c=", "failed for [redacted]"},
      {"failed for a%2Bb%2Fc%3D", "a+b/c=", "failed for [redacted]"},
      {"nothing secret", "a+b/c=", "nothing secret"},
      {"token=x token=y", "", "token=[redacted] token=y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_token(c.text, c.token), c.expected) << c.text;
}

}  // namespace
}  // namespace quorin_agent::signaling
