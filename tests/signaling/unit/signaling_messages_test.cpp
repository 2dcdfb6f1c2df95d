/*
 * Tests the signaling codec: `SignalingInbound::from_json` turns one text frame into one
 * alternative of its `Message` variant or an error, and `OutboundSignal::to_json` writes a message
 * as exact JSON text. Most tests are tables: each frame goes through `from_json` and is compared
 * with a value built by `inbound()`, or must fail with a message containing a given fragment. The
 * inbound tests cover the object and positional array forms, the inputs the reader accepts, and
 * strict rejections such as duplicate keys, out-of-range integers, bad UUIDs and too much nesting.
 * The outbound tests check byte-exact output, escaping and refusal of text that is not UTF-8. The
 * enum tests check that each wire-name table is indexed by enumerator value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "signaling/messages.h"

namespace quorin_agent::signaling {
namespace {

using In = SignalingInbound;
using Out = OutboundSignal;

// Builds a `json::Uuid` for the expected values. Bad test text records a non-fatal failure and
// falls back to a default `Uuid`, so the case tables can still be built and the test goes on to
// report the mismatch.
json::Uuid uuid(std::string_view text) {
  auto u = json::parse_uuid(text);
  if (!u) ADD_FAILURE() << "bad test uuid " << text;
  return u.value_or(json::Uuid{});
}

// The canonical hyphenated spelling. Other tests parse different spellings of the same value and
// expect them to compare equal to `uuid(kUuid)`.
constexpr std::string_view kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Wraps one alternative so each case's expected value reads as the variant member it should
// produce.
In inbound(In::Message m) { return In{std::move(m)}; }

// Each case pairs a canonical object frame with its expected value. The `seen` vector then proves
// that the table reaches every alternative of the variant.
TEST(SignalingInbound, ReadsEveryMessageKind) {
  struct Case {
    std::string_view frame;
    In expected;
  };
  // Positional order is candidate, sdpMid, sdpMLineIndex, usernameFragment. This matches the JSON
  // member order and the array form used in TolerantForms.
  const IceCandidatePayload full_candidate{"candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host",
                                           "0", 0, "abcd"};
  // Field order is width, height, fps, bitrateKbpsMin, bitrateKbpsMax, keyframeIntervalSec,
  // audioKbps, codec. The positional array form of `params` later in this file follows the same
  // order.
  const QualityParams params{1920, 1080, 30, 800, 4000, 2, 64, VideoCodec::Vp9};
  // `control_grant` carries the largest u32 and u64 values to show the full unsigned range is
  // read. `multi_stream_ice` with only candidate text yields empty optionals, and
  // `recording_cancelled` without a reason yields an empty reason.
  const Case cases[] = {
      {R"({"type":"peer_ready","sessionId":"s1","peer":"viewer"})",
       inbound(In::PeerReady{"s1", PeerRole::Viewer})},
      {R"({"type":"offer","sessionId":"s1","sdp":"v=0\r\n","from":"viewer"})",
       inbound(In::Offer{"s1", "v=0\r\n", PeerRole::Viewer})},
      {R"({"type":"answer","sessionId":"s1","sdp":"v=0","from":"device"})",
       inbound(In::Answer{"s1", "v=0", PeerRole::Device})},
      {R"({"type":"ice_candidate","sessionId":"s1","from":"viewer","candidate":{"candidate":"candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abcd"}})",
       inbound(In::IceCandidate{"s1", full_candidate, PeerRole::Viewer})},
      {R"({"type":"bye","sessionId":"s1","from":"server","reason":"timeout"})",
       inbound(In::Bye{"s1", ParticipantRole::Server, "timeout"})},
      {R"({"type":"quality-change","sessionId":"s1","profile":"FAST_CONTROL","initiatedBy":"viewer","params":{"width":1920,"height":1080,"fps":30,"bitrateKbpsMin":800,"bitrateKbpsMax":4000,"keyframeIntervalSec":2,"audioKbps":64,"codec":"vp9"}})",
       inbound(In::QualityChange{"s1", QualityProfile::FastControl, params, "viewer"})},
      {R"({"type":"error","code":"SESSION_ENDED","message":"gone","sessionId":"s1"})",
       inbound(In::Error{SignalingErrorCode::SessionEnded, "gone", "s1"})},
      {R"({"type":"room_joined","roomId":"r1","participantId":"p1"})",
       inbound(In::RoomJoined{"r1", "p1"})},
      {R"({"type":"room_participant_left","roomId":"r1","participantId":"p1"})",
       inbound(In::RoomParticipantLeft{"r1", "p1"})},
      {R"({"type":"screen_share_start","roomId":"r1","screenShareId":"ss1","participantId":"p1"})",
       inbound(In::ScreenShareStart{"r1", "ss1", "p1"})},
      {R"({"type":"screen_share_stop","roomId":"r1","screenShareId":"ss1","reason":"ended"})",
       inbound(In::ScreenShareStop{"r1", "ss1", "ended"})},
      {R"({"type":"control_request","screenShareId":"ss1","requesterParticipantId":"p2"})",
       inbound(In::ControlRequest{"ss1", "p2"})},
      {R"({"type":"control_grant","screenShareId":"ss1","participantId":"p2","fenceToken":"f","fencingVersion":4294967295,"sequenceNo":18446744073709551615,"ttlSeconds":60})",
       inbound(In::ControlGrant{"ss1", "p2", "f", 4294967295u, 18446744073709551615u, 60})},
      {R"({"type":"control_revoke","screenShareId":"ss1","reason":"expired"})",
       inbound(In::ControlRevoke{"ss1", "expired"})},
      {R"({"type":"multi_stream_offer","roomId":"r1","participantId":"p1","sdp":"o"})",
       inbound(In::MultiStreamOffer{"r1", "p1", "o"})},
      {R"({"type":"multi_stream_answer","roomId":"r1","participantId":"p1","sdp":"a"})",
       inbound(In::MultiStreamAnswer{"r1", "p1", "a"})},
      {R"({"type":"multi_stream_ice","roomId":"r1","participantId":"p1","candidate":{"candidate":"c"}})",
       inbound(In::MultiStreamIce{"r1", "p1", {"c", {}, {}, {}}})},
      {R"({"type":"recording_start","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"s1","segmentMs":5000,"segmentUrlEndpoint":"/u","segmentAckEndpoint":"/a","finalizeEndpoint":"/f"})",
       inbound(In::RecordingStart{uuid(kUuid), "s1", 5000, "/u", "/a", "/f"})},
      {R"({"type":"recording_stop","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","reason":"user"})",
       inbound(In::RecordingStop{uuid(kUuid), "user"})},
      {R"({"type":"recording_cancelled","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       inbound(In::RecordingCancelled{uuid(kUuid), {}})},
      {R"({"type":"recording_consent_response","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","participantId":"p1","decision":"CONSENTED","textVersion":"v3"})",
       inbound(In::RecordingConsentResponse{uuid(kUuid), "p1", ConsentDecision::Consented, "v3"})},
  };
  // One flag per variant alternative, indexed by `message.index()`, so adding an alternative
  // without a case here makes the check below fail.
  std::vector<bool> seen(std::variant_size_v<In::Message>, false);
  for (const auto& c : cases) {
    auto got = In::from_json(c.frame);
    // The streamed text is evaluated only when the assertion fails, so `error()` is reached only
    // when there is no value.
    ASSERT_TRUE(got.has_value()) << c.frame << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.frame;
    // Equality of the whole value does not prove `tag()` is right, so the tag derived from the
    // parsed alternative is checked separately.
    EXPECT_EQ(got->tag(), c.expected.tag());
    seen[got->message.index()] = true;
  }
  // The tag names are printed by index, so `kSignalingInboundTags` must list tags in the same
  // order as the variant's alternatives.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kSignalingInboundTags[i];
}

// Inputs the reader accepts beyond the canonical form. The `type` member may come anywhere,
// unknown members of any shape are skipped, enums may be a one-member object with a null or `{}`
// value, and optional fields may be absent or null. Array frames are read positionally, and
// several UUID spellings are accepted.
TEST(SignalingInbound, TolerantForms) {
  struct Case {
    std::string_view why;
    std::string_view frame;
    In expected;
  };
  // In the `recording_start` cases an absent `segmentMs` becomes 30000 and a null endpoint becomes
  // empty. RejectsWholeFrame shows that a null `segmentMs` is refused. `candidate as an array`
  // maps positions to the four candidate fields, and 65535 is the largest accepted sdpMLineIndex.
  const Case cases[] = {
      {"type in the middle", R"({"sessionId":"s1","type":"peer_ready","peer":"viewer"})",
       inbound(In::PeerReady{"s1", PeerRole::Viewer})},
      {"type last", R"({"sessionId":"s1","peer":"device","type":"peer_ready"})",
       inbound(In::PeerReady{"s1", PeerRole::Device})},
      {"escaped tag", R"({"type":"peer\u005fready","sessionId":"s1","peer":"viewer"})",
       inbound(In::PeerReady{"s1", PeerRole::Viewer})},
      {"unknown members of any value",
       R"({"foo":{"a":[1,{"b":null}]},"type":"peer_ready","sdp":7,"sessionId":"s1","peer":"viewer","bar":-1.5e9})",
       inbound(In::PeerReady{"s1", PeerRole::Viewer})},
      {"enum as one-member object with null",
       R"({"type":"peer_ready","sessionId":"s1","peer":{"viewer":null}})",
       inbound(In::PeerReady{"s1", PeerRole::Viewer})},
      {"enum as one-member object with {}",
       R"({"type":"peer_ready","sessionId":"s1","peer":{"device":{}}})",
       inbound(In::PeerReady{"s1", PeerRole::Device})},
      {"surrounding whitespace",
       " \t\r\n{\"type\":\"room_joined\",\"roomId\":\"r\",\"participantId\":\"p\"}\n ",
       inbound(In::RoomJoined{"r", "p"})},
      {"text escapes",
       R"({"type":"room_joined","roomId":"a\"\\\/\n\u00e9\ud83d\ude00","participantId":"p"})",
       inbound(In::RoomJoined{"a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80", "p"})},
      {"bye without reason", R"({"type":"bye","sessionId":"s1","from":"viewer"})",
       inbound(In::Bye{"s1", ParticipantRole::Viewer, {}})},
      {"bye with null reason", R"({"type":"bye","sessionId":"s1","from":"viewer","reason":null})",
       inbound(In::Bye{"s1", ParticipantRole::Viewer, {}})},
      {"quality-change with null params",
       R"({"type":"quality-change","sessionId":"s1","profile":"LOW","params":null})",
       inbound(In::QualityChange{"s1", QualityProfile::Low, {}, {}})},
      {"params without audioKbps",
       R"({"type":"quality-change","sessionId":"s1","profile":"WSS_FALLBACK","params":{"codec":"h264","width":640,"height":480,"fps":15,"bitrateKbpsMin":100,"bitrateKbpsMax":300,"keyframeIntervalSec":5}})",
       inbound(In::QualityChange{"s1",
                                 QualityProfile::WssFallback,
                                 QualityParams{640, 480, 15, 100, 300, 5, {}, VideoCodec::H264},
                                 {}})},
      {"candidate with null optionals",
       R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":null}})",
       inbound(In::IceCandidate{"s", {"c", {}, {}, {}}, PeerRole::Viewer})},
      {"candidate as an array",
       R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":["c","1",65535]})",
       inbound(In::IceCandidate{"s", {"c", "1", 65535, {}}, PeerRole::Viewer})},
      {"recording_start defaults",
       R"({"type":"recording_start","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"s1","segmentUrlEndpoint":null})",
       inbound(In::RecordingStart{uuid(kUuid), "s1", 30000, {}, {}, {}})},
      {"uuid: 32 digits, upper case",
       R"({"type":"recording_stop","recordingId":"67E5504410B1426F9247BB680E5FE0C8"})",
       inbound(In::RecordingStop{uuid(kUuid), {}})},
      {"uuid: braces",
       R"({"type":"recording_stop","recordingId":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"})",
       inbound(In::RecordingStop{uuid(kUuid), {}})},
      {"uuid: urn",
       R"({"type":"recording_stop","recordingId":"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"})",
       inbound(In::RecordingStop{uuid(kUuid), {}})},
      {"array form", R"(["room_joined","r1","p1"])", inbound(In::RoomJoined{"r1", "p1"})},
      {"array form, optional left off", R"(["bye","s1","viewer"])",
       inbound(In::Bye{"s1", ParticipantRole::Viewer, {}})},
      {"array form, optional null", R"(["bye","s1","viewer",null])",
       inbound(In::Bye{"s1", ParticipantRole::Viewer, {}})},
      {"array form, segmentMs left off",
       R"(["recording_start","67e55044-10b1-426f-9247-bb680e5fe0c8","s1"])",
       inbound(In::RecordingStart{uuid(kUuid), "s1", 30000, {}, {}, {}})},
      {"error without session", R"({"type":"error","code":{"AUTH_FAILED":null},"message":"no"})",
       inbound(In::Error{SignalingErrorCode::AuthFailed, "no", {}})},
      {"every quality profile wire value",
       R"({"type":"quality-change","sessionId":"s","profile":"MEETING"})",
       inbound(In::QualityChange{"s", QualityProfile::Meeting, {}, {}})},
  };
  // Cases are labelled by `why` rather than the frame, since several frames differ only in layout
  // or escaping.
  for (const auto& c : cases) {
    auto got = In::from_json(c.frame);
    ASSERT_TRUE(got.has_value()) << c.why << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.why;
  }
}

// Each frame must fail as a whole, with a non-empty message. An empty `error_part` matches any
// message, because `find("")` returns 0, so those cases check only failure.
TEST(SignalingInbound, RejectsWholeFrame) {
  struct Case {
    std::string_view why;
    std::string_view frame;
    std::string_view error_part;  // a part of the reader's message that names the fault
  };
  const Case cases[] = {
      {"empty frame", "", "line 1 column 0"},
      {"only whitespace", " \n\t", ""},
      {"byte-order mark first",
       "\xEF\xBB\xBF{\"type\":\"room_joined\",\"roomId\":\"r\",\"participantId\":\"p\"}",
       "byte-order mark"},
      {"byte-order mark after a blank",
       " \xEF\xBB\xBF{\"type\":\"room_joined\",\"roomId\":\"r\",\"participantId\":\"p\"}",
       "line 1"},
      {"a string", R"("peer_ready")", "invalid type"},
      {"a number", "1", "invalid type"},
      {"true", "true", "invalid type"},
      {"false", "false", "invalid type"},
      {"null", "null", "invalid type"},
      {"trailing text", R"({"type":"room_joined","roomId":"r","participantId":"p"} x)", "line 1"},
      {"second value", R"({"type":"room_joined","roomId":"r","participantId":"p"}{})", ""},
      {"malformed json", R"({"type":"room_joined",)", "line 1"},
      {"two type members",
       R"({"type":"peer_ready","type":"peer_ready","sessionId":"s","peer":"viewer"})",
       "duplicate field `type`"},
      {"key twice", R"({"type":"peer_ready","sessionId":"s","sessionId":"s","peer":"viewer"})",
       "duplicate field `sessionId`"},
      {"null key twice",
       R"({"type":"bye","sessionId":"s","from":"viewer","reason":null,"reason":null})",
       "duplicate field `reason`"},
      {"no type", R"({"sessionId":"s","peer":"viewer"})", "missing field `type`"},
      {"tag in other case", R"({"type":"Peer_Ready","sessionId":"s","peer":"viewer"})",
       "unknown variant `Peer_Ready`"},
      {"quality tag with underscore",
       R"({"type":"quality_change","sessionId":"s","profile":"LOW"})", "`quality-change`"},
      {"tag not a string", R"({"type":1,"sessionId":"s","peer":"viewer"})", "invalid type"},
      {"missing required", R"({"type":"peer_ready","sessionId":"s"})", "missing field `peer`"},
      {"required null", R"({"type":"peer_ready","sessionId":null,"peer":"viewer"})",
       "invalid type"},
      {"enum as ordinal", R"({"type":"peer_ready","sessionId":"s","peer":1})", "invalid type"},
      {"enum object holding 1", R"({"type":"peer_ready","sessionId":"s","peer":{"viewer":1}})", ""},
      {"enum empty object", R"({"type":"peer_ready","sessionId":"s","peer":{}})", ""},
      {"enum object with two members",
       R"({"type":"peer_ready","sessionId":"s","peer":{"viewer":null,"device":null}})", ""},
      {"enum wrong case", R"({"type":"peer_ready","sessionId":"s","peer":"Viewer"})",
       "unknown variant `Viewer`"},
      {"enum of another type", R"({"type":"bye","sessionId":"s","from":"AUTO"})",
       "unknown variant"},
      {"u32 too large",
       R"({"type":"control_grant","screenShareId":"a","participantId":"b","fenceToken":"f","fencingVersion":4294967296,"sequenceNo":1,"ttlSeconds":1})",
       "4294967296"},
      {"u32 negative",
       R"({"type":"control_grant","screenShareId":"a","participantId":"b","fenceToken":"f","fencingVersion":-1,"sequenceNo":1,"ttlSeconds":1})",
       "-1"},
      {"u32 with fraction",
       R"({"type":"control_grant","screenShareId":"a","participantId":"b","fenceToken":"f","fencingVersion":1.0,"sequenceNo":1,"ttlSeconds":1})",
       "floating point"},
      {"u32 with exponent",
       R"({"type":"control_grant","screenShareId":"a","participantId":"b","fenceToken":"f","fencingVersion":1e3,"sequenceNo":1,"ttlSeconds":1})",
       "floating point"},
      {"u32 as string",
       R"({"type":"control_grant","screenShareId":"a","participantId":"b","fenceToken":"f","fencingVersion":"1","sequenceNo":1,"ttlSeconds":1})",
       "invalid type"},
      {"u64 too large",
       R"({"type":"control_grant","screenShareId":"a","participantId":"b","fenceToken":"f","fencingVersion":1,"sequenceNo":18446744073709551616,"ttlSeconds":1})",
       ""},
      {"u16 too large",
       R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":65536}})",
       "65536"},
      {"segmentMs null",
       R"({"type":"recording_start","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"s","segmentMs":null})",
       "invalid type: null"},
      {"segmentMs null in array form",
       R"(["recording_start","67e55044-10b1-426f-9247-bb680e5fe0c8","s",null])",
       "invalid type: null"},
      {"uuid without hyphens in hyphen places",
       R"({"type":"recording_stop","recordingId":"67e55044x10b1-426f-9247-bb680e5fe0c8"})", "UUID"},
      {"uuid too short", R"({"type":"recording_stop","recordingId":"67e55044-10b1-426f-9247"})",
       "UUID"},
      {"uuid with non-hex digit",
       R"({"type":"recording_stop","recordingId":"g7e5504410b1426f9247bb680e5fe0c8"})", "UUID"},
      {"uuid in other brackets",
       R"j({"type":"recording_stop","recordingId":"(67e55044-10b1-426f-9247-bb680e5fe0c8)"})j",
       "UUID"},
      {"uuid as number", R"({"type":"recording_stop","recordingId":1})", "invalid type"},
      {"screen_share_stop without reason",
       R"({"type":"screen_share_stop","roomId":"r","screenShareId":"s"})",
       "missing field `reason`"},
      {"control_revoke without reason", R"({"type":"control_revoke","screenShareId":"s"})",
       "missing field `reason`"},
      {"params without codec",
       R"({"type":"quality-change","sessionId":"s","profile":"LOW","params":{"width":1,"height":1,"fps":1,"bitrateKbpsMin":1,"bitrateKbpsMax":1,"keyframeIntervalSec":1}})",
       "missing field `codec`"},
      {"params array without codec",
       R"({"type":"quality-change","sessionId":"s","profile":"LOW","params":[1,1,1,1,1,1,64]})",
       "invalid length 7"},
      {"params not a record",
       R"({"type":"quality-change","sessionId":"s","profile":"LOW","params":5})", "invalid type"},
      {"candidate without candidate text",
       R"({"type":"multi_stream_ice","roomId":"r","participantId":"p","candidate":{"sdpMid":"0"}})",
       "missing field `candidate`"},
      {"nested duplicate key",
       R"({"type":"multi_stream_ice","roomId":"r","participantId":"p","candidate":{"candidate":"a","candidate":"b"}})",
       "duplicate field `candidate`"},
      {"array too short", R"(["room_joined","r1"])", "invalid length"},
      {"array too long", R"(["room_joined","r1","p1","x"])", "invalid length"},
      {"empty array", "[]", "invalid length 0"},
      {"array tag unknown", R"(["nope","r1","p1"])", "unknown variant `nope`"},
      {"array tag not a string", R"([7,"r1","p1"])", "invalid type"},
  };
  // `ASSERT_FALSE` stops the case before `error()` is read on a frame that was wrongly accepted.
  for (const auto& c : cases) {
    auto got = In::from_json(c.frame);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_FALSE(got.error().message.empty()) << c.why;
    // Only a fragment is matched, so the rest of the reader's wording may change without breaking
    // these cases.
    EXPECT_NE(got.error().message.find(c.error_part), std::string::npos)
        << c.why << ": " << got.error().message;
  }
}

// Checks the content of error messages, not just failure.
TEST(SignalingInbound, ErrorTexts) {
  // A syntax fault names its place.
  auto syntax = In::from_json("{\"type\":\n  \"bye\",,}");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(syntax.error().message.find("line 2 column 9"), std::string::npos)
      << syntax.error().message;

  // An unknown tag lists every known one.
  auto unknown = In::from_json(R"({"type":"hello"})");
  ASSERT_FALSE(unknown.has_value());
  for (auto tag : kSignalingInboundTags) {
    EXPECT_NE(unknown.error().message.find("`" + std::string(tag) + "`"), std::string::npos) << tag;
  }
}

// The depth limit counts the frame object itself and applies inside members the reader otherwise
// ignores. 128 levels pass and 129 fail.
TEST(SignalingInbound, NestingLimit) {
  // Gives a frame `depth` levels deep. For example, `nest(128)` is the object plus 127 nested
  // arrays. The result is valid JSON only for `depth` of 2 or more, since 1 leaves `"x":` without
  // a value.
  auto nest = [](int depth) {
    // The frame object is level 1; the ignored member adds depth - 1 levels of arrays.
    return R"({"type":"room_joined","roomId":"r","participantId":"p","x":)" +
           std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(In::from_json(nest(128)).has_value());
  EXPECT_FALSE(In::from_json(nest(129)).has_value());
}

// Output is compared byte for byte, so member order matters: `type` first, then fields in
// declaration order. Absent optionals differ by field. A candidate's sdpMid and sdpMLineIndex are
// written as null, while usernameFragment, a bye reason and `sequence_no` are left out.
TEST(OutboundSignal, ExactTexts) {
  struct Case {
    Out message;
    std::string_view expected;
  };
  const Case cases[] = {
      {Out{Out::RegisterDevice{"S"}}, R"({"type":"register_device","sessionId":"S"})"},
      {Out{Out::RegisterViewer{"S"}}, R"({"type":"register_viewer","sessionId":"S"})"},
      {Out{Out::RegisterResume{"S", "R"}},
       R"({"type":"register_resume","sessionId":"S","resumeToken":"R"})"},
      {Out{Out::Offer{"S", "v=0\r\n"}}, R"({"type":"offer","sessionId":"S","sdp":"v=0\r\n"})"},
      {Out{Out::Answer{"S", "v=0\r\na=x\r\n"}},
       R"({"type":"answer","sessionId":"S","sdp":"v=0\r\na=x\r\n"})"},
      {Out{Out::IceCandidate{"S", {"c", {}, {}, {}}}},
       R"({"type":"ice_candidate","sessionId":"S","candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":null}})"},
      {Out{Out::IceCandidate{"S", {"c", "0", 3, "uf"}}},
       R"({"type":"ice_candidate","sessionId":"S","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":3,"usernameFragment":"uf"}})"},
      {Out{Out::Bye{"S", {}}}, R"({"type":"bye","sessionId":"S"})"},
      {Out{Out::Bye{"S", "client_stop"}},
       R"({"type":"bye","sessionId":"S","reason":"client_stop"})"},
      {Out{Out::ControlTokenInvalid{"ss", "p", "STALE", {}}},
       R"({"type":"control_token_invalid","screenShareId":"ss","participantId":"p","code":"STALE"})"},
      {Out{Out::ControlTokenInvalid{"ss", "p", "STALE", 18446744073709551615u}},
       R"({"type":"control_token_invalid","screenShareId":"ss","participantId":"p","code":"STALE","sequence_no":18446744073709551615})"},
      // Escaping: quote, backslash, the five short escapes, other controls as \u00xx in lower
      // case, solidus, DEL and non-ASCII unchanged.
      {Out{Out::RegisterDevice{"\"\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9\xf0\x9f\x98\x80"}},
       "{\"type\":\"register_device\",\"sessionId\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f"
       "\xc3\xa9\xf0\x9f\x98\x80\"}"},
      {Out{Out::RegisterDevice{std::string("a\0b", 3)}},
       R"({"type":"register_device","sessionId":"a\u0000b"})"},
  };
  for (const auto& c : cases) {
    auto text = c.message.to_json();
    ASSERT_TRUE(text.has_value()) << c.expected;
    EXPECT_EQ(*text, c.expected);
    // Every expected text must also be accepted by `json::parse`, so the writer's escaping stays
    // readable by this project's own reader.
    EXPECT_TRUE(json::parse(*text).has_value()) << *text;
  }
}

// Writing refuses text that is not valid UTF-8 rather than emitting it. Each case puts such bytes
// in a different string field: sdp, sdpMid, usernameFragment and reason.
TEST(OutboundSignal, TextThatIsNotUtf8CannotBeWritten) {
  const Out cases[] = {
      Out{Out::Answer{"S", "v=0\xff"}},
      Out{Out::IceCandidate{"S", {"c", "\xc3", {}, {}}}},
      Out{Out::IceCandidate{"S", {"c", {}, {}, "\xed\xa0\x80"}}},
      Out{Out::Bye{"S", std::string("\x80")}},
  };
  for (const auto& c : cases) {
    auto text = c.to_json();
    // `tag()` labels the failing case, because the message holds the bad bytes and prints poorly.
    ASSERT_FALSE(text.has_value()) << c.tag();
    EXPECT_NE(text.error().message.find("not valid UTF-8"), std::string::npos);
  }
}

// `wire()` gives the upper-case text used on the wire, while `fmt_debug()` gives the enumerator
// name. Each loop reads every entry of a `k…Wire` table back and requires the enum value's integer
// to equal that entry's index. The tables must therefore stay in enumerator order.
TEST(SignalingEnums, WireAndNameForms) {
  EXPECT_EQ(wire(SignalingErrorCode::HeartbeatTimeout), "HEARTBEAT_TIMEOUT");
  EXPECT_EQ(fmt_debug(SignalingErrorCode::HeartbeatTimeout), "HeartbeatTimeout");
  EXPECT_EQ(fmt_debug(ConsentDecision::Rejected), "Rejected");
  // Every wire value reads back as the enum value of its ordinal.
  for (std::size_t i = 0; i < kQualityProfileWire.size(); ++i) {
    auto got = In::from_json(R"({"type":"quality-change","sessionId":"s","profile":")" +
                             std::string(kQualityProfileWire[i]) + "\"}");
    ASSERT_TRUE(got.has_value()) << kQualityProfileWire[i];
    // `std::get` throws if the frame parsed to another alternative, which gtest reports as an
    // error in this test.
    EXPECT_EQ(static_cast<std::size_t>(std::get<In::QualityChange>(got->message).profile), i);
  }
  for (std::size_t i = 0; i < kSignalingErrorCodeWire.size(); ++i) {
    auto got = In::from_json(R"({"type":"error","message":"m","code":")" +
                             std::string(kSignalingErrorCodeWire[i]) + "\"}");
    ASSERT_TRUE(got.has_value()) << kSignalingErrorCodeWire[i];
    EXPECT_EQ(static_cast<std::size_t>(std::get<In::Error>(got->message).code), i);
  }
  for (std::size_t i = 0; i < kConsentDecisionWire.size(); ++i) {
    auto got = In::from_json(
        R"({"type":"recording_consent_response","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","participantId":"p","decision":")" +
        std::string(kConsentDecisionWire[i]) + "\"}");
    ASSERT_TRUE(got.has_value()) << kConsentDecisionWire[i];
    EXPECT_EQ(
        static_cast<std::size_t>(std::get<In::RecordingConsentResponse>(got->message).decision), i);
  }
  for (std::size_t i = 0; i < kVideoCodecWire.size(); ++i) {
    // The codec is reached through the eight-position `params` array, with null for the optional
    // audioKbps. Seven positions are rejected in RejectsWholeFrame because codec, the last field,
    // is required.
    auto got = In::from_json(
        R"({"type":"quality-change","sessionId":"s","profile":"LOW","params":[1,1,1,1,1,1,null,")" +
        std::string(kVideoCodecWire[i]) + "\"]}");
    ASSERT_TRUE(got.has_value()) << kVideoCodecWire[i];
    // `params` is optional in `QualityChange`, so it is read through `->` after parsing has
    // succeeded.
    EXPECT_EQ(static_cast<std::size_t>(std::get<In::QualityChange>(got->message).params->codec), i);
  }
}

}  // namespace
}  // namespace quorin_agent::signaling
