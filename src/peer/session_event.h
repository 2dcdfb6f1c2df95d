// What the peer connection reports to the session: the events of its bounded channel.
#pragma once

#include <variant>

#include "media/capture/capturer.h"
#include "signaling/types.h"

namespace quorin_agent::peer {

struct SessionEvent {
  // A candidate gathered locally: "candidate:..." with sdpMid "" and sdpMLineIndex 0.
  struct LocalIceCandidate {
    signaling::IceCandidatePayload candidate;
  };
  // One message of the "input" data channel; text and binary messages look alike.
  struct Input {
    media::capture::SharedBytes payload;
  };
  // The connection state became Disconnected or Failed.
  struct IceFailed {};
  // The connection state became Closed.
  struct Closed {};

  std::variant<LocalIceCandidate, Input, IceFailed, Closed> value;
};

}  // namespace quorin_agent::peer
