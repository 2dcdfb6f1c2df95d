/*
 * Turns what webrtcbin reports into session-level values. A gathered candidate line becomes a
 * signaling payload once its fields look like an SDP candidate, and a connection state maps to an
 * optional SessionEvent. Both functions keep no state and can be called from any thread.
 */
#include "peer/peer_events.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorin_agent::peer {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<signaling::IceCandidatePayload> local_candidate_payload(std::string_view stack_text) {
  std::string_view text = stack_text;
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (!text.starts_with("candidate:")) return std::nullopt;
  const std::string_view body = text.substr(10);

  // foundation component transport priority address port "typ" type [...]
  std::vector<std::string_view> fields;
  // Runs of spaces yield no empty fields. `start` may step one past the end, and the `<=` bound
  // lets the last field be taken before the loop stops. For example, "1 1 udp 2122 host.local 5000
  // typ host" gives exactly 8 fields.
  for (std::size_t start = 0; start <= body.size();) {
    const auto end = std::min(body.find(' ', start), body.size());
    if (end > start) fields.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  // Component, priority and port must be plain digits, and the seventh field must be literally
  // "typ". So a line ending at "typ" with no type word still fails the count of eight.
  if (fields.size() < 8 || !all_digits(fields[1]) || !all_digits(fields[3]) ||
      !all_digits(fields[5]) || fields[6] != "typ") {
    return std::nullopt;
  }
  return signaling::IceCandidatePayload{
      .candidate = std::string(text),
      .sdp_mid = std::string(),
      .sdp_m_line_index = 0,
      .username_fragment = std::nullopt,
  };
}

std::optional<SessionEvent> event_for_state(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Disconnected:
    case PeerConnectionState::Failed:
      return SessionEvent{SessionEvent::IceFailed{}};
    case PeerConnectionState::Closed:
      return SessionEvent{SessionEvent::Closed{}};
    case PeerConnectionState::New:
    case PeerConnectionState::Connecting:
    case PeerConnectionState::Connected:
      return std::nullopt;
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return std::nullopt;
}

}  // namespace quorin_agent::peer
