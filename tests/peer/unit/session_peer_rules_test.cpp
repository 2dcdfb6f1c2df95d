// The rules of the peer that need no connection: ICE server URLs, reading the offer, turning
// notifications into events, key frames.
#include <gtest/gtest.h>

#include "fixtures/pattern_stream.h"
#include "peer/annexb.h"
#include "peer/ice_servers.h"
#include "peer/key_frame_request.h"
#include "peer/peer_events.h"
#include "peer/sdp_offer.h"

namespace quorin_agent::peer {
namespace {

// ---- ICE server URLs ----

TEST(IceServers, TheFirstStunUrlBecomesTheStunServer) {
  // Each case pairs a URL list with the STUN server the config should hold. The table shows that
  // stuns URLs are passed over, that the first plain stun URL wins, that a missing port becomes
  // 3478 and that an IPv6 literal keeps its brackets in the output.
  struct Case {
    std::vector<std::string> urls;
    std::optional<std::string> stun;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"stun:stun.example.org"}, "stun://stun.example.org:3478"},
      {{"stun:192.0.2.1:19302", "stun:198.51.100.1:1"}, "stun://192.0.2.1:19302"},
      {{"stuns:secure.example", "stun:plain.example:5"}, "stun://plain.example:5"},
      {{"stuns:secure.example"}, std::nullopt},
      {{"stun:[2001:db8::1]:3478"}, "stun://[2001:db8::1]:3478"},
  };
  for (const auto& c : cases) {
    auto config = ice_config_from_urls(c.urls);
    // The error is streamed so that a refused list shows why, instead of only a failed has_value.
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->stun_server, c.stun);
  }
}

TEST(IceServers, EveryUrlIsCheckedAndTurnNeedsCredentials) {
  struct Case {
    std::vector<std::string> urls;
    std::string error;
  };
  // Every turn or turns URL gives this one message, with or without a transport query, because a
  // bare URL list carries no credentials.
  const std::string turn = "turn server credentials required";
  // Together the cases show each check the parser makes: the scheme is present and known, the host
  // is not empty, the port is digits in 1..65535, a STUN URL has no query, a TURN query may only
  // name udp or tcp, the "//" authority form is refused, and a bracketed host must close and hold
  // an address.
  const Case cases[] = {
      {{"turn:turn.example"}, turn},
      {{"stun:ok.example", "turns:turn.example:443?transport=tcp"}, turn},
      {{"turn:turn.example?transport=udp", "stun:ok.example"}, turn},
      {{"http://x.example"}, R"(invalid ICE server URL "http://x.example": unknown scheme)"},
      {{"stun.example.org"}, R"(invalid ICE server URL "stun.example.org": missing scheme)"},
      {{"stun:"}, R"(invalid ICE server URL "stun:": missing host)"},
      {{"stun:host:0"}, R"(invalid ICE server URL "stun:host:0": invalid port)"},
      {{"stun:host:65536"}, R"(invalid ICE server URL "stun:host:65536": invalid port)"},
      {{"stun:host:"}, R"(invalid ICE server URL "stun:host:": invalid port)"},
      {{"stun:host:x1"}, R"(invalid ICE server URL "stun:host:x1": invalid port)"},
      {{"stun:host?transport=udp"},
       R"(invalid ICE server URL "stun:host?transport=udp": a STUN URL takes no query)"},
      {{"turn:host?transport=sctp"},
       R"(invalid ICE server URL "turn:host?transport=sctp": unsupported query)"},
      {{"stun://host"}, R"(invalid ICE server URL "stun://host": unexpected authority)"},
      {{"stun:[::1"}, R"(invalid ICE server URL "stun:[::1": invalid host)"},
      {{"stun:[nope]:1"}, R"(invalid ICE server URL "stun:[nope]:1": invalid host)"},
      {{"stun:bad host"}, R"(invalid ICE server URL "stun:bad host": invalid host)"},
      // In list order: the first bad URL decides.
      {{"bad", "turn:t.example"}, R"(invalid ICE server URL "bad": missing scheme)"},
      {{"turn:t.example", "bad"}, turn},
  };
  for (const auto& c : cases) {
    auto config = ice_config_from_urls(c.urls);
    // front() is safe here because every case has at least one URL.
    ASSERT_FALSE(config.has_value()) << c.urls.front();
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(IceServers, DefaultPortsFollowTheScheme) {
  // The plain schemes default to 3478 and the TLS schemes to 5349.
  EXPECT_EQ(parse_ice_server_url("stun:a")->port, 3478);
  EXPECT_EQ(parse_ice_server_url("turn:a")->port, 3478);
  EXPECT_EQ(parse_ice_server_url("stuns:a")->port, 5349);
  EXPECT_EQ(parse_ice_server_url("turns:a")->port, 5349);
  // An explicit port overrides the default, the brackets are stripped from the stored host, and
  // the transport query leaves no trace in IceServerUrl.
  EXPECT_EQ(*parse_ice_server_url("turns:[::1]:443?transport=tcp"),
            (IceServerUrl{IceScheme::Turns, "::1", 443}));
}

// ---- the offer ----

std::string offer(const std::string& video_lines, const std::string& port = "9") {
  // Builds a two-section offer: video at mid 0 with payload types 96 127 102 103 125, then the
  // caller's attribute lines, then a data-channel section. Passing port "0" marks the video
  // section as rejected.
  return "v=0\r\n"
         "o=- 123 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1\r\n"
         "m=video " +
         port +
         " UDP/TLS/RTP/SAVPF 96 127 102 103 125\r\n"
         "a=mid:0\r\n" +
         video_lines +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "a=mid:1\r\n";
}

// Shaped like a browser offer: a transport-cc extension with id 2 and a direction suffix, VP8,
// H.264 mode 0 at 127, mode 1 at 102 with its rtx at 103, and a second mode-1 format at 125.
const std::string kChromeVideo =
    "a=extmap:2/recvonly "
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:127 H264/90000\r\n"
    "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:103 rtx/90000\r\n"
    "a=fmtp:103 apt=102\r\n"
    "a=rtpmap:125 H264/90000\r\n"
    "a=fmtp:125 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

std::optional<VideoSendFormat> choose(const std::string& text) {
  auto parsed = parse_offer_sdp(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  // A parse failure is already reported by EXPECT_TRUE; returning nullopt lets the caller's
  // comparison fail as well, without dereferencing an error.
  if (!parsed) return std::nullopt;
  return choose_video_send_format(*parsed->get());
}

TEST(Offer, TextThatIsNotASessionDescriptionIsRefused) {
  // In order: empty, no fields, only v, version 1, o and s swapped, o with too few fields, a line
  // without "=", and an uppercase key.
  const char* texts[] = {
      "",
      "hello",
      "v=0\r\n",
      "v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n",
      "v=0\r\ns=-\r\no=- 1 1 IN IP4 0.0.0.0\r\n",
      "v=0\r\no=- 1 1 IN IP4\r\ns=-\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nnot a line\r\n",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nX=upper\r\n",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(parse_offer_sdp(text).has_value()) << text;
  }
  // Bare LF line endings are accepted as well as CRLF.
  EXPECT_TRUE(parse_offer_sdp("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n").has_value());
  // The error gives the 1-based number of the offending line and quotes its text.
  EXPECT_EQ(parse_offer_sdp("hello").error(), R"(invalid line 1: "hello")");
}

TEST(Offer, TheFirstSendableH264FormatIsChosen) {
  struct Case {
    const char* name;
    std::string video;
    std::optional<VideoSendFormat> expected;
  };
  // The cases show the rules: packetization-mode must be 1 (a missing mode counts as 0), the
  // profile must be baseline or high (4d main is refused), a missing profile-level-id counts as
  // 42000a, and the codec name is matched without regard to case. With kChromeVideo, 127 is
  // skipped and 102 is taken before 125. The third field is the transport-cc id, or nullopt when
  // there is no extmap.
  const Case cases[] = {
      {"mode 0 is skipped", kChromeVideo, VideoSendFormat{0, 102, 2}},
      {"no transport-cc extension",
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n",
       VideoSendFormat{0, 102, std::nullopt}},
      {"high profile",
       "a=rtpmap:125 h264/90000\r\na=fmtp:125 profile-level-id=640032;packetization-mode=1\r\n",
       VideoSendFormat{0, 125, std::nullopt}},
      {"no profile means 42000a", "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n",
       VideoSendFormat{0, 102, std::nullopt}},
      {"only mode 0", "a=rtpmap:127 H264/90000\r\na=fmtp:127 profile-level-id=42001f\r\n",
       std::nullopt},
      {"main profile only",
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=4d001f\r\n",
       std::nullopt},
      {"no H.264", "a=rtpmap:96 VP8/90000\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose(offer(c.video)), c.expected) << c.name;
  }
}

TEST(Offer, ARejectedVideoSectionIsPassedOver) {
  // Port 0 rejects the section, so no format is chosen.
  EXPECT_EQ(choose(offer(kChromeVideo, "0")), std::nullopt);
  // With a=bundle-only, port 0 is expected and the section stays usable.
  EXPECT_EQ(choose(offer(kChromeVideo + "a=bundle-only\r\n", "0")), (VideoSendFormat{0, 102, 2}));
}

// ---- notifications into events ----

TEST(PeerEvents, LocalCandidates) {
  struct Case {
    const char* stack_text;
    std::optional<std::string> candidate;
  };
  // A leading "a=" is stripped. Empty text, a bare "candidate:", a missing prefix, a non-numeric
  // priority and "type" in place of "typ" all give no payload.
  const Case cases[] = {
      {"candidate:1 1 UDP 2015363327 192.0.2.2 56570 typ host",
       "candidate:1 1 UDP 2015363327 192.0.2.2 56570 typ host"},
      {"a=candidate:2 1 TCP 1015021823 192.0.2.2 9 typ host tcptype active",
       "candidate:2 1 TCP 1015021823 192.0.2.2 9 typ host tcptype active"},
      {"candidate:3 1 UDP 1677729535 203.0.113.7 40000 typ srflx raddr 192.0.2.2 rport 56570",
       "candidate:3 1 UDP 1677729535 203.0.113.7 40000 typ srflx raddr 192.0.2.2 rport 56570"},
      {"", std::nullopt},  // end of gathering
      {"candidate:", std::nullopt},
      {"1 1 UDP 2015363327 192.0.2.2 56570 typ host", std::nullopt},
      {"candidate:1 1 UDP x 192.0.2.2 56570 typ host", std::nullopt},
      {"candidate:1 1 UDP 1 192.0.2.2 56570 type host", std::nullopt},
  };
  for (const auto& c : cases) {
    auto payload = local_candidate_payload(c.stack_text);
    ASSERT_EQ(payload.has_value(), c.candidate.has_value()) << c.stack_text;
    if (!payload) continue;
    // Whatever the input, the three fields after the candidate text come out as "", 0 and nullopt.
    EXPECT_EQ(*payload, (signaling::IceCandidatePayload{*c.candidate, "", 0, std::nullopt}));
  }
}

TEST(PeerEvents, StateSequences) {
  using S = PeerConnectionState;
  struct Case {
    std::vector<S> states;
    std::vector<std::size_t> events;  // variant indices: 2 IceFailed, 3 Closed
  };
  // Disconnected and Failed each give IceFailed, so Disconnected followed by Failed reports two.
  // New, Connecting and Connected give nothing.
  const Case cases[] = {
      {{S::New, S::Connecting, S::Connected}, {}},
      {{S::Connecting, S::Connected, S::Disconnected, S::Connected}, {2}},
      {{S::Connected, S::Disconnected, S::Failed}, {2, 2}},
      {{S::Failed, S::Closed}, {2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> events;
    for (S s : c.states) {
      // Each state is mapped on its own, and only the variant alternative is compared, not its
      // contents.
      if (auto e = event_for_state(s)) events.push_back(e->value.index());
    }
    EXPECT_EQ(events, c.events);
  }
}

TEST(PeerEvents, OnlyTheLabelInputIsRead) {
  EXPECT_TRUE(is_input_channel("input"));
  // The match is exact: case-sensitive, with no trimming and no prefix or plural.
  for (const char* label : {"Input", "INPUT", "input ", " input", "inpu", "inputs", ""}) {
    EXPECT_FALSE(is_input_channel(label)) << '"' << label << '"';
  }
}

// ---- key frames ----

TEST(KeyFrames, IdrSlicesAreFoundInAnnexB) {
  test::PatternStream video(64, 48);
  // Frame 0 of the pattern stream is expected to be an IDR and frame 1 a non-IDR frame.
  const auto idr = video.encode(0);
  const auto p = video.encode(1);
  ASSERT_TRUE(idr && p);
  EXPECT_TRUE(has_idr_slice(idr->data.span()));
  EXPECT_FALSE(has_idr_slice(p->data.span()));
  // A three-byte start code is enough. 0x65 & 0x1F is 5, the H.264 IDR slice type.
  const std::vector<std::uint8_t> three_byte_code = {0, 0, 1, 0x65, 0x88};
  // Only the byte right after a start code is read as a NAL header. The header here is 0x41 (type
  // 1), so the 0x65 that follows it is payload.
  const std::vector<std::uint8_t> idr_type_in_payload = {0, 0, 0, 1, 0x41, 0x65, 0, 0, 3};
  EXPECT_TRUE(has_idr_slice(three_byte_code));
  EXPECT_FALSE(has_idr_slice(idr_type_in_payload));
  EXPECT_FALSE(has_idr_slice({}));
}

TEST(KeyFrames, RequestsCollapseUntilTaken) {
  // Raises collapse into one flag. take() returns it and clears it, while pending() reads it
  // without clearing.
  KeyFrameRequest request;
  EXPECT_FALSE(request.take());
  request.raise();
  request.raise();
  EXPECT_TRUE(request.pending());
  EXPECT_TRUE(request.take());
  EXPECT_FALSE(request.take());
  EXPECT_FALSE(request.pending());
}

}  // namespace
}  // namespace quorin_agent::peer
