// The small value types of the signaling vocabulary that other modules share: the candidate
// record and the wire enums. Reading and writing whole messages lives in signaling_messages.*.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin_agent::signaling {

// Each optional field is written under the JSON key in its trailing comment. The defaulted
// operator== compares all four fields, so a missing sdp_mid (nullopt) and an empty one ("") count
// as different.
struct IceCandidatePayload {
  std::string candidate;
  std::optional<std::string> sdp_mid;             // "sdpMid"
  std::optional<std::uint16_t> sdp_m_line_index;  // "sdpMLineIndex"
  std::optional<std::string> username_fragment;   // "usernameFragment"

  friend bool operator==(const IceCandidatePayload&, const IceCandidatePayload&) = default;
};

// Enums: the ordinal is the position in the wire table.
enum class SignalingErrorCode : std::uint8_t {
  // The enumerators' order is the wire order: AuthFailed is ordinal 0, so wire(AuthFailed) reads
  // kSignalingErrorCodeWire[0], "AUTH_FAILED".
  AuthFailed,
  SessionNotFound,
  SessionForbidden,
  SessionEnded,
  RoleTaken,
  HeartbeatTimeout,
  ProtocolViolation,
  Internal,
};
// Both tables are indexed by the enum's ordinal. A new enumerator needs an entry at the same
// position in each table and a larger array size. For example, Internal (7) maps to "INTERNAL"
// here and to "Internal" below.
inline constexpr std::array<std::string_view, 8> kSignalingErrorCodeWire = {
    "AUTH_FAILED", "SESSION_NOT_FOUND", "SESSION_FORBIDDEN",  "SESSION_ENDED",
    "ROLE_TAKEN",  "HEARTBEAT_TIMEOUT", "PROTOCOL_VIOLATION", "INTERNAL"};
inline constexpr std::array<std::string_view, 8> kSignalingErrorCodeName = {
    "AuthFailed", "SessionNotFound",  "SessionForbidden",  "SessionEnded",
    "RoleTaken",  "HeartbeatTimeout", "ProtocolViolation", "Internal"};

// Unlike ParticipantRole, this enum has no Server. Both enums use "device" and "viewer" at
// ordinals 0 and 1.
enum class PeerRole : std::uint8_t { Device, Viewer };
inline constexpr std::array<std::string_view, 2> kPeerRoleWire = {"device", "viewer"};

enum class ParticipantRole : std::uint8_t { Device, Viewer, Server };
inline constexpr std::array<std::string_view, 3> kParticipantRoleWire = {"device", "viewer",
                                                                         "server"};

// For example, FastControl is ordinal 4, so wire(FastControl) gives kQualityProfileWire[4],
// "FAST_CONTROL".
enum class QualityProfile : std::uint8_t {
  Auto,
  High,
  Balanced,
  Low,
  FastControl,
  Meeting,
  WssFallback,
};
inline constexpr std::array<std::string_view, 7> kQualityProfileWire = {
    "AUTO", "HIGH", "BALANCED", "LOW", "FAST_CONTROL", "MEETING", "WSS_FALLBACK"};

enum class VideoCodec : std::uint8_t { H264, Vp9, JpegDiff };
inline constexpr std::array<std::string_view, 3> kVideoCodecWire = {"h264", "vp9", "jpeg_diff"};

// There are two tables here: the wire form is upper case and the name form, used by fmt_debug, is
// capitalised.
enum class ConsentDecision : std::uint8_t { Pending, Consented, Rejected };
inline constexpr std::array<std::string_view, 3> kConsentDecisionWire = {"PENDING", "CONSENTED",
                                                                         "REJECTED"};
inline constexpr std::array<std::string_view, 3> kConsentDecisionName = {"Pending", "Consented",
                                                                         "Rejected"};

// The value is cast to its ordinal and used as an index. Because std::array::operator[] does no
// bounds check, v must be one of the named enumerators.
inline std::string_view wire(SignalingErrorCode v) {
  return kSignalingErrorCodeWire[static_cast<std::size_t>(v)];
}
inline std::string_view wire(PeerRole v) { return kPeerRoleWire[static_cast<std::size_t>(v)]; }
inline std::string_view wire(ParticipantRole v) {
  return kParticipantRoleWire[static_cast<std::size_t>(v)];
}
inline std::string_view wire(QualityProfile v) {
  return kQualityProfileWire[static_cast<std::size_t>(v)];
}
inline std::string_view wire(VideoCodec v) { return kVideoCodecWire[static_cast<std::size_t>(v)]; }
inline std::string_view wire(ConsentDecision v) {
  return kConsentDecisionWire[static_cast<std::size_t>(v)];
}

// The name forms used in logs and error texts (`fmt_debug`).
inline std::string_view fmt_debug(SignalingErrorCode v) {
  // This uses the same ordinal indexing as wire, but reads the name table, so logs show
  // "RoleTaken" where the wire carries "ROLE_TAKEN".
  return kSignalingErrorCodeName[static_cast<std::size_t>(v)];
}
inline std::string_view fmt_debug(ConsentDecision v) {
  return kConsentDecisionName[static_cast<std::size_t>(v)];
}

}  // namespace quorin_agent::signaling
