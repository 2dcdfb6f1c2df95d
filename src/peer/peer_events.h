// How the peer's notifications become SessionEvents: the rules, apart from the GStreamer wiring.
#pragma once

#include <optional>
#include <string_view>

#include "peer/session_event.h"

namespace quorin_agent::peer {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

// The payload for a locally gathered candidate: "candidate:" and the SDP candidate attribute,
// sdpMid "" and sdpMLineIndex 0 whatever section it was gathered for. nullopt for the end of
// gathering (an empty text) and for text that is not a candidate attribute.
std::optional<signaling::IceCandidatePayload> local_candidate_payload(std::string_view stack_text);

// Disconnected and Failed → IceFailed, Closed → Closed, anything else → nothing.
std::optional<SessionEvent> event_for_state(PeerConnectionState state);

// Only the channel labelled exactly "input" is read.
inline bool is_input_channel(std::string_view label) { return label == "input"; }

}  // namespace quorin_agent::peer
