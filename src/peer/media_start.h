// When the video of a peer may start, and the pipeline's latency.
//
// webrtcbin builds its transport bins while an offer is applied and starts them once ICE and
// DTLS are up; only then can the latency be configured through them (earlier, the attempt fails
// inside webrtcbin). So the pipeline learns its latency when the connection comes up, and anew
// whenever an element posts LATENCY after that; the video track's sender opens right after the
// first time, so no RTP packet passes the RTP session before it knows when packets are due.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>

#include "peer/video_track_sender.h"

namespace quorin_agent::peer {

class MediaStart : public std::enable_shared_from_this<MediaStart> {
 public:
  // Installs the handler of `pipeline`'s bus (the only one: nobody else reads that bus) and
  // follows `webrtc`'s connection state. Both hold the object until the pipeline goes.
  static std::shared_ptr<MediaStart> install(GstElement* pipeline, GstElement* webrtc,
                                             std::weak_ptr<VideoTrackSender> sender);

  MediaStart(GstElement* pipeline, std::weak_ptr<VideoTrackSender> sender);
  ~MediaStart();
  MediaStart(const MediaStart&) = delete;
  MediaStart& operator=(const MediaStart&) = delete;

 private:
  static GstBusSyncReply on_bus_message(GstBus* bus, GstMessage* message, gpointer data);
  static void on_connection_state(GstElement* webrtc, GParamSpec* spec, gpointer data);
  // Recalculates the latency on GStreamer's own thread (never on the thread that posted a
  // message or changed the state, which may hold locks the latency query needs), then opens the
  // sender.
  void recalculate_latency();

  GWeakRef pipeline_;
  std::weak_ptr<VideoTrackSender> sender_;
  std::atomic<bool> connected_{false};
};

}  // namespace quorin_agent::peer
