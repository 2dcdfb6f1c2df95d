// The messages of the signaling protocol: the 21 the server may send (`SignalingInbound`) and
// the 8 the agent can send (`OutboundSignal`), with their reading and writing rules. Pure data:
// no connection, no state between frames.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/read.h"
#include "json/value.h"
#include "signaling/types.h"

namespace quorin_agent::signaling {

// Input only: the encoder parameters a quality change may carry.
struct QualityParams {
  // Every field but audio_kbps is required when reading, so these zero defaults only show in a
  // value built by default; they are never a fallback for a missing key.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps_min = 0;
  std::uint32_t bitrate_kbps_max = 0;
  std::uint32_t keyframe_interval_sec = 0;
  // Empty when the record has no audioKbps; it is the only optional field of the encoder
  // parameters.
  std::optional<std::uint32_t> audio_kbps;
  // H264 holds only for a value built by default; reading always sets codec from the required
  // codec field.
  VideoCodec codec = VideoCodec::H264;

  // Compared member by member, which lets QualityChange default its own equality over
  // std::optional<QualityParams>.
  friend bool operator==(const QualityParams&, const QualityParams&) = default;
};

// Used twice: as RecordingStart::segment_ms's member default and as the reader's fallback when
// segmentMs is missing, so the two cannot differ. Example: a recording_start frame without
// segmentMs reads with segment_ms 30000.
inline constexpr std::uint32_t kDefaultSegmentMs = 30000;

// One frame from the server, holding exactly one of the kinds in `message`; from_json builds it
// and tag() gives back its wire name.
struct SignalingInbound {
  struct PeerReady {
    std::string session_id;
    // The enum defaults in these structs (Device, Auto, Internal, Pending) apply only to values
    // built by default; reading sets every such field from a required key.
    PeerRole peer = PeerRole::Device;
    friend bool operator==(const PeerReady&, const PeerReady&) = default;
  };
  struct Offer {
    std::string session_id;
    std::string sdp;
    PeerRole from = PeerRole::Device;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Answer {
    std::string session_id;
    std::string sdp;
    PeerRole from = PeerRole::Device;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct IceCandidate {
    std::string session_id;
    // A nested record in which only candidate is required.
    IceCandidatePayload candidate;
    PeerRole from = PeerRole::Device;
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
  };
  struct Bye {
    std::string session_id;
    ParticipantRole from = ParticipantRole::Device;
    std::optional<std::string> reason;
    friend bool operator==(const Bye&, const Bye&) = default;
  };
  struct QualityChange {
    std::string session_id;
    QualityProfile profile = QualityProfile::Auto;
    // Empty when the frame has no params; when present, each of its required fields had to be
    // there too.
    std::optional<QualityParams> params;
    std::optional<std::string> initiated_by;
    friend bool operator==(const QualityChange&, const QualityChange&) = default;
  };
  struct Error {
    SignalingErrorCode code = SignalingErrorCode::Internal;
    std::string message;
    // Optional here, while every other kind that carries sessionId requires it.
    std::optional<std::string> session_id;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct RoomJoined {
    std::string room_id;
    std::string participant_id;
    friend bool operator==(const RoomJoined&, const RoomJoined&) = default;
  };
  struct RoomParticipantLeft {
    std::string room_id;
    std::string participant_id;
    friend bool operator==(const RoomParticipantLeft&, const RoomParticipantLeft&) = default;
  };
  struct ScreenShareStart {
    std::string room_id;
    std::string screen_share_id;
    std::string participant_id;
    friend bool operator==(const ScreenShareStart&, const ScreenShareStart&) = default;
  };
  struct ScreenShareStop {
    std::string room_id;
    std::string screen_share_id;
    std::string reason;
    friend bool operator==(const ScreenShareStop&, const ScreenShareStop&) = default;
  };
  struct ControlRequest {
    std::string screen_share_id;
    std::string requester_participant_id;
    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
  };
  struct ControlGrant {
    std::string screen_share_id;
    std::string participant_id;
    std::string fence_token;
    // Width set by the reader: fencingVersion and ttlSeconds read as u32, sequenceNo as u64.
    std::uint32_t fencing_version = 0;
    std::uint64_t sequence_no = 0;
    std::uint32_t ttl_seconds = 0;
    friend bool operator==(const ControlGrant&, const ControlGrant&) = default;
  };
  struct ControlRevoke {
    std::string screen_share_id;
    std::string reason;
    friend bool operator==(const ControlRevoke&, const ControlRevoke&) = default;
  };
  struct MultiStreamOffer {
    std::string room_id;
    std::string participant_id;
    std::string sdp;
    friend bool operator==(const MultiStreamOffer&, const MultiStreamOffer&) = default;
  };
  struct MultiStreamAnswer {
    std::string room_id;
    std::string participant_id;
    std::string sdp;
    friend bool operator==(const MultiStreamAnswer&, const MultiStreamAnswer&) = default;
  };
  struct MultiStreamIce {
    std::string room_id;
    std::string participant_id;
    IceCandidatePayload candidate;
    friend bool operator==(const MultiStreamIce&, const MultiStreamIce&) = default;
  };
  struct RecordingStart {
    // Filled by json::read_uuid in each of the four recording kinds.
    json::Uuid recording_id{};
    std::string session_id;
    std::uint32_t segment_ms = kDefaultSegmentMs;
    std::optional<std::string> segment_url_endpoint;
    std::optional<std::string> segment_ack_endpoint;
    std::optional<std::string> finalize_endpoint;
    friend bool operator==(const RecordingStart&, const RecordingStart&) = default;
  };
  struct RecordingStop {
    json::Uuid recording_id{};
    std::optional<std::string> reason;
    friend bool operator==(const RecordingStop&, const RecordingStop&) = default;
  };
  struct RecordingCancelled {
    json::Uuid recording_id{};
    std::optional<std::string> reason;
    friend bool operator==(const RecordingCancelled&, const RecordingCancelled&) = default;
  };
  struct RecordingConsentResponse {
    json::Uuid recording_id{};
    std::string participant_id;
    ConsentDecision decision = ConsentDecision::Pending;
    std::optional<std::string> text_version;
    friend bool operator==(const RecordingConsentResponse&,
                           const RecordingConsentResponse&) = default;
  };

  // The alternative's index is the message kind's ordinal.
  using Message =
      std::variant<PeerReady, Offer, Answer, IceCandidate, Bye, QualityChange, Error, RoomJoined,
                   RoomParticipantLeft, ScreenShareStart, ScreenShareStop, ControlRequest,
                   ControlGrant, ControlRevoke, MultiStreamOffer, MultiStreamAnswer, MultiStreamIce,
                   RecordingStart, RecordingStop, RecordingCancelled, RecordingConsentResponse>;

  // The index of the held alternative matches both the position of its tag in
  // kSignalingInboundTags and the case number in read_message. A new kind must take the same place
  // in all three.
  Message message;

  // One frame's text, accepted whole or rejected whole. The error is the reader's description;
  // it is meant for the log only.
  static std::expected<SignalingInbound, json::Error> from_json(std::string_view text);

  // Looks the wire name up in kSignalingInboundTags by the variant's index.
  std::string_view tag() const;

  // Compares which alternative is held and then that alternative's members.
  friend bool operator==(const SignalingInbound&, const SignalingInbound&) = default;
};

// The tags in message-kind order.
inline constexpr std::array<std::string_view, 21> kSignalingInboundTags = {
    "peer_ready",
    "offer",
    "answer",
    "ice_candidate",
    "bye",
    "quality-change",
    "error",
    "room_joined",
    "room_participant_left",
    "screen_share_start",
    "screen_share_stop",
    "control_request",
    "control_grant",
    "control_revoke",
    "multi_stream_offer",
    "multi_stream_answer",
    "multi_stream_ice",
    "recording_start",
    "recording_stop",
    "recording_cancelled",
    "recording_consent_response"};

// A message for the server. It is only written, through to_json, and has no reader and no
// equality.
struct OutboundSignal {
  struct RegisterDevice {
    std::string session_id;
  };
  struct RegisterViewer {
    std::string session_id;
  };
  struct RegisterResume {
    std::string session_id;
    std::string resume_token;
  };
  struct Offer {
    std::string session_id;
    std::string sdp;
  };
  struct Answer {
    std::string session_id;
    std::string sdp;
  };
  struct IceCandidate {
    std::string session_id;
    IceCandidatePayload candidate;
  };
  struct Bye {
    std::string session_id;
    std::optional<std::string> reason;  // left out when absent
  };
  struct ControlTokenInvalid {
    std::string screen_share_id;
    std::string participant_id;
    std::string code;
    std::optional<std::uint64_t> sequence_no;  // left out when absent
  };

  using Message = std::variant<RegisterDevice, RegisterViewer, RegisterResume, Offer, Answer,
                               IceCandidate, Bye, ControlTokenInvalid>;

  // The index of the held alternative picks its tag from kOutboundSignalTags; to_json's visitor
  // has a branch for every alternative.
  Message message;

  // Compact JSON with the fixed key order. Fails only for a text that is not valid UTF-8, which
  // could not travel in a text frame.
  std::expected<std::string, json::Error> to_json() const;

  // Looks the wire name up in kOutboundSignalTags by the variant's index.
  std::string_view tag() const;
};

// One entry per alternative, in variant order; to_json writes the entry as the value of "type".
inline constexpr std::array<std::string_view, 8> kOutboundSignalTags = {"register_device",
                                                                        "register_viewer",
                                                                        "register_resume",
                                                                        "offer",
                                                                        "answer",
                                                                        "ice_candidate",
                                                                        "bye",
                                                                        "control_token_invalid"};

}  // namespace quorin_agent::signaling
