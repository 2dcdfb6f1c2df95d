// webrtcbin's connection states in the peer's own terms.
#pragma once

#include "peer/gst_handles.h"
#include "peer/peer_events.h"

namespace quorin_agent::peer {

// Maps each webrtcbin state one to one onto the peer's enum.
inline PeerConnectionState peer_connection_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::Closed;
  }
  // Reached only for a value outside the enum, such as a cast integer; it counts as New, so the
  // function still returns.
  return PeerConnectionState::New;
}

}  // namespace quorin_agent::peer
