/*
 * Turns one text frame from the server into a SignalingInbound, and turns an OutboundSignal into
 * JSON text. Reading runs from_json, then json::parse, then json::read_tagged on the "type" key,
 * then read_message. read_message switches on the tag's index and builds each kind through build()
 * and a Fields reader. The first fault at any level is returned and the frame is rejected whole.
 * Writing goes through OutWriter, which puts "type" first and then each kind's fields in a fixed
 * order. It checks every text for valid UTF-8 and reports the first bad field from finish().
 */
#include "signaling/messages.h"

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "core/config.h"
#include "json/write.h"

namespace quorin_agent::signaling {
namespace {

using json::Read;
using json::Record;
using json::Value;

// Maps a wire string to an enum by its position in the table: read_enum yields the index, and the
// cast takes the enum value with that number, so each enum must list its values in the same order
// as its wire table.
template <class E, std::size_t N>
Read<E> read_wire_enum(const Value& v, const std::array<std::string_view, N>& wire_values) {
  auto index = json::read_enum(v, wire_values);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

// One reader per wire enum, each fixing the enum type and its table, so they can be handed to
// Fields like any other reader of a Value.
Read<PeerRole> read_peer_role(const Value& v) { return read_wire_enum<PeerRole>(v, kPeerRoleWire); }
Read<ParticipantRole> read_participant_role(const Value& v) {
  return read_wire_enum<ParticipantRole>(v, kParticipantRoleWire);
}
Read<QualityProfile> read_quality_profile(const Value& v) {
  return read_wire_enum<QualityProfile>(v, kQualityProfileWire);
}
Read<VideoCodec> read_video_codec(const Value& v) {
  return read_wire_enum<VideoCodec>(v, kVideoCodecWire);
}
Read<SignalingErrorCode> read_error_code(const Value& v) {
  return read_wire_enum<SignalingErrorCode>(v, kSignalingErrorCodeWire);
}
Read<ConsentDecision> read_consent_decision(const Value& v) {
  return read_wire_enum<ConsentDecision>(v, kConsentDecisionWire);
}

// Reads the fields of one record in turn and keeps the first fault; the caller checks `error`
// once after building the value.
class Fields {
 public:
  // Holds only a reference: the record must outlive this object, which build() ensures by keeping
  // both local to one call.
  explicit Fields(const Record& record) : record_(record) {}

  // T is the value type of the reader's Read<T> result, and it must be default-constructible. Once
  // an error is set, later calls skip reading and return T{}. Calls in a braced initializer run
  // left to right, so the fault kept is that of the first listed field that fails.
  template <class F>
  auto required(std::string_view key, F read) {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    if (error) return T{};
    auto r = record_.required(key, read);
    if (!r) {
      error = r.error();
      return T{};
    }
    return std::move(*r);
  }

  // Like required, but a missing key gives an empty optional rather than a fault; after an earlier
  // fault it returns empty without reading.
  template <class F>
  auto optional(std::string_view key, F read) {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    if (error) return std::optional<T>();
    auto r = record_.optional(key, read);
    if (!r) {
      error = r.error();
      return std::optional<T>();
    }
    return std::move(*r);
  }

  // Missing: `fallback`. Present (null included): read by `read`.
  template <class F, class T>
  T defaulted(std::string_view key, F read, T fallback) {
    // A null pointer from get() is what marks the key as missing. An earlier fault also yields the
    // fallback, and build() then discards the whole value.
    if (error || record_.get(key) == nullptr) return fallback;
    return required(key, read);
  }

  // Shorthands for the most common reader, strings; the optional form leaves an absent key as
  // nullopt.
  std::string text(std::string_view key) { return required(key, json::read_string); }
  std::optional<std::string> optional_text(std::string_view key) {
    return optional(key, json::read_string);
  }

  // Public so that build() can check it once, after the builder has run.
  std::optional<json::Error> error;

 private:
  const Record& record_;
};

// A message (or nested record) read from its record: `read` builds it through Fields.
template <class M, class Build>
Read<M> build(Read<Record> record, Build read) {
  // A fault from opening the record is passed on before any field is read.
  if (!record) return std::unexpected(record.error());
  Fields fields(*record);
  // The builder always runs to its end, even after a fault; its partly defaulted result is dropped
  // on the next line.
  M m = read(fields);
  if (fields.error) return std::unexpected(std::move(*fields.error));
  return m;
}

// The names the nested candidate record may carry, handed to Record::open with the type name.
constexpr std::array<std::string_view, 4> kIceCandidateFields = {
    "candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"};

Read<IceCandidatePayload> read_ice_candidate(const Value& v) {
  return build<IceCandidatePayload>(
      Record::open(v, kIceCandidateFields, "IceCandidatePayload"), [](Fields& f) {
        // Only candidate is required; sdpMid, sdpMLineIndex (read as a u16) and usernameFragment
        // may be missing.
        return IceCandidatePayload{f.text("candidate"), f.optional_text("sdpMid"),
                                   f.optional("sdpMLineIndex", json::read_u16),
                                   f.optional_text("usernameFragment")};
      });
}

constexpr std::array<std::string_view, 8> kQualityParamsFields = {
    "width",     "height", "fps", "bitrateKbpsMin", "bitrateKbpsMax", "keyframeIntervalSec",
    "audioKbps", "codec"};

// Set one statement at a time, so a fault is reported for the first failing field in this order;
// audioKbps is the only optional field.
Read<QualityParams> read_quality_params(const Value& v) {
  return build<QualityParams>(
      Record::open(v, kQualityParamsFields, "QualityParams"), [](Fields& f) {
        QualityParams p;
        p.width = f.required("width", json::read_u32);
        p.height = f.required("height", json::read_u32);
        p.fps = f.required("fps", json::read_u32);
        p.bitrate_kbps_min = f.required("bitrateKbpsMin", json::read_u32);
        p.bitrate_kbps_max = f.required("bitrateKbpsMax", json::read_u32);
        p.keyframe_interval_sec = f.required("keyframeIntervalSec", json::read_u32);
        p.audio_kbps = f.optional("audioKbps", json::read_u32);
        p.codec = f.required("codec", read_video_codec);
        return p;
      });
}

// The message kinds: the field names in declaration order (they also give the positions of the
// array form) and how the message is built from them.
using In = SignalingInbound;

// Shorthand for the field-name tables below, sized by their count.
template <std::size_t N>
using Names = std::array<std::string_view, N>;

// Several tables serve two kinds: kOfferAnswer (Offer and Answer), kRoomParticipant (joined and
// left), kMultiStreamSdp (both multi-stream SDP kinds) and kRecordingEnd (stop and cancel). The
// type name passed alongside each use keeps them apart.
constexpr Names<2> kPeerReady = {"sessionId", "peer"};
constexpr Names<3> kOfferAnswer = {"sessionId", "sdp", "from"};
constexpr Names<3> kIceCandidate = {"sessionId", "candidate", "from"};
constexpr Names<3> kBye = {"sessionId", "from", "reason"};
constexpr Names<4> kQualityChange = {"sessionId", "profile", "params", "initiatedBy"};
constexpr Names<3> kError = {"code", "message", "sessionId"};
constexpr Names<2> kRoomParticipant = {"roomId", "participantId"};
constexpr Names<3> kScreenShareStart = {"roomId", "screenShareId", "participantId"};
constexpr Names<3> kScreenShareStop = {"roomId", "screenShareId", "reason"};
constexpr Names<2> kControlRequest = {"screenShareId", "requesterParticipantId"};
constexpr Names<6> kControlGrant = {"screenShareId",  "participantId", "fenceToken",
                                    "fencingVersion", "sequenceNo",    "ttlSeconds"};
constexpr Names<2> kControlRevoke = {"screenShareId", "reason"};
constexpr Names<3> kMultiStreamSdp = {"roomId", "participantId", "sdp"};
constexpr Names<3> kMultiStreamIce = {"roomId", "participantId", "candidate"};
constexpr Names<6> kRecordingStart = {"recordingId",        "sessionId",
                                      "segmentMs",          "segmentUrlEndpoint",
                                      "segmentAckEndpoint", "finalizeEndpoint"};
constexpr Names<2> kRecordingEnd = {"recordingId", "reason"};
constexpr Names<4> kConsentResponse = {"recordingId", "participantId", "decision", "textVersion"};

// t.index is the position of the frame's tag in kSignalingInboundTags, so case N must build the
// Nth alternative of In::Message. Example: a frame with type "error" has index 6, and case 6
// builds In::Error.
Read<In::Message> read_message(const json::Tagged& t) {
  // Lifts a Read of one kind into a Read of the whole variant, passing any fault on unchanged.
  auto as_message = [](auto read) -> Read<In::Message> {
    if (!read) return std::unexpected(read.error());
    return In::Message(std::move(*read));
  };
  switch (t.index) {
    case 0:
      return as_message(build<In::PeerReady>(t.fields(kPeerReady, "PeerReady"), [](Fields& f) {
        return In::PeerReady{f.text("sessionId"), f.required("peer", read_peer_role)};
      }));
    case 1:
      return as_message(build<In::Offer>(t.fields(kOfferAnswer, "Offer"), [](Fields& f) {
        return In::Offer{f.text("sessionId"), f.text("sdp"), f.required("from", read_peer_role)};
      }));
    case 2:
      return as_message(build<In::Answer>(t.fields(kOfferAnswer, "Answer"), [](Fields& f) {
        return In::Answer{f.text("sessionId"), f.text("sdp"), f.required("from", read_peer_role)};
      }));
    case 3:
      return as_message(
          build<In::IceCandidate>(t.fields(kIceCandidate, "IceCandidate"), [](Fields& f) {
            return In::IceCandidate{f.text("sessionId"),
                                    f.required("candidate", read_ice_candidate),
                                    f.required("from", read_peer_role)};
          }));
    case 4:
      return as_message(build<In::Bye>(t.fields(kBye, "Bye"), [](Fields& f) {
        // Here `from` is a ParticipantRole, unlike the PeerRole of Offer, Answer and IceCandidate.
        return In::Bye{f.text("sessionId"), f.required("from", read_participant_role),
                       f.optional_text("reason")};
      }));
    case 5:
      return as_message(
          build<In::QualityChange>(t.fields(kQualityChange, "QualityChange"), [](Fields& f) {
            // params may be missing. When present, it is a nested record read in full by
            // read_quality_params, and any fault there fails this frame.
            return In::QualityChange{
                f.text("sessionId"), f.required("profile", read_quality_profile),
                f.optional("params", read_quality_params), f.optional_text("initiatedBy")};
          }));
    case 6:
      return as_message(build<In::Error>(t.fields(kError, "Error"), [](Fields& f) {
        return In::Error{f.required("code", read_error_code), f.text("message"),
                         f.optional_text("sessionId")};
      }));
    case 7:
      return as_message(
          build<In::RoomJoined>(t.fields(kRoomParticipant, "RoomJoined"), [](Fields& f) {
            return In::RoomJoined{f.text("roomId"), f.text("participantId")};
          }));
    case 8:
      return as_message(build<In::RoomParticipantLeft>(
          t.fields(kRoomParticipant, "RoomParticipantLeft"), [](Fields& f) {
            return In::RoomParticipantLeft{f.text("roomId"), f.text("participantId")};
          }));
    case 9:
      return as_message(build<In::ScreenShareStart>(
          t.fields(kScreenShareStart, "ScreenShareStart"), [](Fields& f) {
            return In::ScreenShareStart{f.text("roomId"), f.text("screenShareId"),
                                        f.text("participantId")};
          }));
    case 10:
      return as_message(
          build<In::ScreenShareStop>(t.fields(kScreenShareStop, "ScreenShareStop"), [](Fields& f) {
            return In::ScreenShareStop{f.text("roomId"), f.text("screenShareId"), f.text("reason")};
          }));
    case 11:
      return as_message(
          build<In::ControlRequest>(t.fields(kControlRequest, "ControlRequest"), [](Fields& f) {
            return In::ControlRequest{f.text("screenShareId"), f.text("requesterParticipantId")};
          }));
    case 12:
      return as_message(
          build<In::ControlGrant>(t.fields(kControlGrant, "ControlGrant"), [](Fields& f) {
            // The three numbers take their widths from the readers: fencingVersion and ttlSeconds
            // as u32, sequenceNo as u64.
            return In::ControlGrant{f.text("screenShareId"),
                                    f.text("participantId"),
                                    f.text("fenceToken"),
                                    f.required("fencingVersion", json::read_u32),
                                    f.required("sequenceNo", json::read_u64),
                                    f.required("ttlSeconds", json::read_u32)};
          }));
    case 13:
      return as_message(
          build<In::ControlRevoke>(t.fields(kControlRevoke, "ControlRevoke"), [](Fields& f) {
            return In::ControlRevoke{f.text("screenShareId"), f.text("reason")};
          }));
    case 14:
      return as_message(
          build<In::MultiStreamOffer>(t.fields(kMultiStreamSdp, "MultiStreamOffer"), [](Fields& f) {
            return In::MultiStreamOffer{f.text("roomId"), f.text("participantId"), f.text("sdp")};
          }));
    case 15:
      return as_message(build<In::MultiStreamAnswer>(
          t.fields(kMultiStreamSdp, "MultiStreamAnswer"), [](Fields& f) {
            return In::MultiStreamAnswer{f.text("roomId"), f.text("participantId"), f.text("sdp")};
          }));
    case 16:
      return as_message(
          build<In::MultiStreamIce>(t.fields(kMultiStreamIce, "MultiStreamIce"), [](Fields& f) {
            return In::MultiStreamIce{f.text("roomId"), f.text("participantId"),
                                      f.required("candidate", read_ice_candidate)};
          }));
    case 17:
      return as_message(
          build<In::RecordingStart>(t.fields(kRecordingStart, "RecordingStart"), [](Fields& f) {
            In::RecordingStart m;
            // Recording ids are read as UUIDs, while the session, room and participant ids
            // elsewhere are plain strings.
            m.recording_id = f.required("recordingId", json::read_uuid);
            m.session_id = f.text("sessionId");
            // The one optional field with a default: missing = 30000, null is not allowed.
            m.segment_ms = f.defaulted("segmentMs", json::read_u32, kDefaultSegmentMs);
            m.segment_url_endpoint = f.optional_text("segmentUrlEndpoint");
            m.segment_ack_endpoint = f.optional_text("segmentAckEndpoint");
            m.finalize_endpoint = f.optional_text("finalizeEndpoint");
            return m;
          }));
    case 18:
      return as_message(
          build<In::RecordingStop>(t.fields(kRecordingEnd, "RecordingStop"), [](Fields& f) {
            return In::RecordingStop{f.required("recordingId", json::read_uuid),
                                     f.optional_text("reason")};
          }));
    case 19:
      return as_message(build<In::RecordingCancelled>(
          t.fields(kRecordingEnd, "RecordingCancelled"), [](Fields& f) {
            return In::RecordingCancelled{f.required("recordingId", json::read_uuid),
                                          f.optional_text("reason")};
          }));
    case 20:
      return as_message(build<In::RecordingConsentResponse>(
          t.fields(kConsentResponse, "RecordingConsentResponse"), [](Fields& f) {
            return In::RecordingConsentResponse{
                f.required("recordingId", json::read_uuid), f.text("participantId"),
                f.required("decision", read_consent_decision), f.optional_text("textVersion")};
          }));
    default:
      break;
  }
  // Reached by any index without a case, that is, one outside 0 to 20.
  return std::unexpected(json::Error{"unknown message kind"});
}

// Texts go into text frames, so they must be valid UTF-8.
class OutWriter {
 public:
  // Opens the object and writes "type" first, so every outbound message starts with its tag.
  explicit OutWriter(std::string_view tag) { w_.begin_object().field("type", tag); }

  // The value is written even when it is not valid UTF-8; check only records the fault, and
  // finish() then returns that error instead of the text.
  OutWriter& text(std::string_view key, std::string_view value) {
    check(key, value);
    w_.field(key, value);
    return *this;
  }
  // An absent value leaves the key out entirely, rather than writing null.
  OutWriter& optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
    return *this;
  }
  // The nested object always carries sdpMid and sdpMLineIndex, as null when absent, but carries
  // usernameFragment only when set. Example: a payload with only candidate "c" gives
  // {"candidate":"c","sdpMid":null,"sdpMLineIndex":null}.
  OutWriter& candidate(std::string_view key, const IceCandidatePayload& c) {
    check("candidate", c.candidate);
    w_.key(key).begin_object().field("candidate", c.candidate);
    w_.key("sdpMid");
    if (c.sdp_mid) {
      check("sdpMid", *c.sdp_mid);
      w_.string(*c.sdp_mid);
    } else {
      w_.null();
    }
    w_.key("sdpMLineIndex");
    if (c.sdp_m_line_index) {
      w_.number(*c.sdp_m_line_index);
    } else {
      w_.null();
    }
    if (c.username_fragment) {
      check("usernameFragment", *c.username_fragment);
      w_.field("usernameFragment", *c.username_fragment);
    }
    w_.end_object();
    return *this;
  }
  // Numbers need no UTF-8 check; an absent value leaves the key out.
  OutWriter& optional_u64(std::string_view key, std::optional<std::uint64_t> value) {
    if (value) w_.field_number(key, *value);
    return *this;
  }

  // Only the outer object is closed here; the nested candidate object is closed in candidate()
  // itself.
  std::expected<std::string, json::Error> finish() {
    if (error_) return std::unexpected(std::move(*error_));
    w_.end_object();
    return w_.take();
  }

 private:
  // Keeps only the first bad field: once error_ is set, later values are not checked.
  void check(std::string_view key, std::string_view value) {
    if (!error_ && !is_valid_utf8(value)) {
      error_ = json::Error{"field `" + std::string(key) + "` is not valid UTF-8"};
    }
  }

  json::Writer w_;
  std::optional<json::Error> error_;
};

}  // namespace

// Each stage's fault is returned as it is: the parse error, then a fault from read_tagged on the
// "type" key, then a field fault from read_message.
std::expected<SignalingInbound, json::Error> SignalingInbound::from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  auto tagged = json::read_tagged(*value, "type", kSignalingInboundTags);
  if (!tagged) return std::unexpected(tagged.error());
  auto message = read_message(*tagged);
  if (!message) return std::unexpected(message.error());
  return SignalingInbound{std::move(*message)};
}

// The variant has 21 alternatives and the table 21 entries, so the index always falls inside it.
std::string_view SignalingInbound::tag() const { return kSignalingInboundTags[message.index()]; }

// Indexed the same way, in kOutboundSignalTags, which has one entry per outbound alternative.
std::string_view OutboundSignal::tag() const { return kOutboundSignalTags[message.index()]; }

std::expected<std::string, json::Error> OutboundSignal::to_json() const {
  OutWriter out(tag());
  std::visit(
      [&out]<class M>(const M& m) {
        using O = OutboundSignal;
        // RegisterDevice and RegisterViewer have the same fields; only the tag written by
        // OutWriter tells them apart.
        if constexpr (std::is_same_v<M, O::RegisterDevice> ||
                      std::is_same_v<M, O::RegisterViewer>) {
          out.text("sessionId", m.session_id);
        } else if constexpr (std::is_same_v<M, O::RegisterResume>) {
          out.text("sessionId", m.session_id).text("resumeToken", m.resume_token);
        } else if constexpr (std::is_same_v<M, O::Offer> || std::is_same_v<M, O::Answer>) {
          out.text("sessionId", m.session_id).text("sdp", m.sdp);
        } else if constexpr (std::is_same_v<M, O::IceCandidate>) {
          out.text("sessionId", m.session_id).candidate("candidate", m.candidate);
        } else if constexpr (std::is_same_v<M, O::Bye>) {
          out.text("sessionId", m.session_id).optional_text("reason", m.reason);
        } else {
          // Any alternative that reaches this branch must be ControlTokenInvalid, so adding a kind
          // without a branch of its own fails to compile.
          static_assert(std::is_same_v<M, O::ControlTokenInvalid>);
          // sequence_no is written only when set, under the key spelled exactly as here.
          out.text("screenShareId", m.screen_share_id)
              .text("participantId", m.participant_id)
              .text("code", m.code)
              .optional_u64("sequence_no", m.sequence_no);
        }
      },
      message);
  // Either the finished text, or the first UTF-8 fault recorded by any of the calls above.
  return out.finish();
}

}  // namespace quorin_agent::signaling
