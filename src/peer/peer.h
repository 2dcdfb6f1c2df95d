// peer/: the WebRTC peer on webrtcbin, its events to the session, ICE, SDP, video track.
// May use: core/, runtime/, log/, media/, signaling/.

// The session's one WebRTC peer connection, on GStreamer's webrtcbin. The agent always answers:
// the viewer's offer comes in, the answer goes back, candidates trickle both ways, one H.264
// track goes out and the viewer's "input" data channel comes in as SessionEvents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "media/encoder/encoder.h"
#include "peer/event_channel.h"
#include "peer/key_frame_request.h"
#include "peer/session_event.h"
#include "peer/video_track_sender.h"
#include "runtime/asio.h"
#include "signaling/types.h"

namespace quorin_agent::peer {

struct SessionDescription {
  std::string type;  // "answer"
  std::string sdp;
};

namespace detail {
class PeerCore;
}

class WebRtcPeer {
 public:
  explicit WebRtcPeer(std::shared_ptr<detail::PeerCore> core) : core_(std::move(core)) {}
  WebRtcPeer(WebRtcPeer&&) noexcept = default;
  WebRtcPeer& operator=(WebRtcPeer&&) noexcept = default;
  WebRtcPeer(const WebRtcPeer&) = delete;
  WebRtcPeer& operator=(const WebRtcPeer&) = delete;
  // Stops the connection if close() was not called.
  ~WebRtcPeer();

  // Answers the viewer's offer (a later offer renegotiates the same connection). Errors:
  // "parse offer: …", "set_remote_description: …", "create_answer: …",
  // "set_local_description: …".
  awaitable<Result<SessionDescription>> accept_offer(std::string offer_sdp);

  // Errors: "add_ice_candidate: …", among them "add_ice_candidate: remote description is not
  // set" before the first offer. An empty candidate text ends the viewer's candidates.
  awaitable<Result<void>> add_remote_candidate(signaling::IceCandidatePayload candidate);

  // Sends the frame's access unit (its bytes are shared, not copied) as lasting `duration_us`.
  // It is stamped with the moment it is written, so it leaves at once and its RTP timestamp
  // follows the real capture times; the frame's own timestamp and key-frame flag play no part.
  // Before an answer is applied and the connection is up nothing is sent; then the stream starts
  // at the first IDR picture, and earlier pictures raise the key-frame request instead. A backlog
  // in front of the stack is dropped in favour of the next IDR picture (video_track_sender.h).
  // Error: "write_sample: …".
  awaitable<Result<void>> write_encoded_frame(media::encoder::EncodedFrame frame,
                                              std::uint64_t duration_us);

  // Closes the connection; the event channel then reports Closed. Error: "pc close: …".
  awaitable<Result<void>> close();

  // Raised when the viewer reports picture loss or asks for a full intra picture, and when the
  // stream needs an IDR picture to start; the capture loop takes it on each encode.
  std::shared_ptr<KeyFrameRequest> key_frame_request() const;

  // What the video track sent, dropped and holds waiting in front of the stack.
  VideoSendStats send_stats() const;

 private:
  std::shared_ptr<detail::PeerCore> core_;
};

struct CreatedPeer {
  WebRtcPeer peer;
  SessionEventReceiver events;  // bounded, 64 events
};

// Builds the peer from the session's ICE server URLs. Errors: "new_peer_connection: …" (a URL
// that does not parse, "turn server credentials required" for any TURN URL, the stack missing
// or not starting) and "add_track: …".
awaitable<Result<CreatedPeer>> create_peer(std::vector<std::string> ice_server_urls);

}  // namespace quorin_agent::peer
