#include "peer/media_start.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <utility>

#include "core/glib_ptr.h"
#include "log/log.h"
#include "runtime/hand_off.h"

namespace quorin_agent::peer {
namespace {

constexpr std::string_view kLogTarget = "quorin_agent::session::peer";

using Handle = std::shared_ptr<MediaStart>;

Handle* copy_of(const Handle& handle) { return runtime::handed_off(new Handle(handle)); }
// GStreamer calls these once every call given the handle has returned, on whichever thread lets
// go last (see runtime/hand_off.h).
constexpr auto destroy_handle = runtime::destroy_handed_off<Handle>;
constexpr auto destroy_handle_closure = runtime::destroy_handed_off_closure<Handle, GClosure>;

}  // namespace

std::shared_ptr<MediaStart> MediaStart::install(GstElement* pipeline, GstElement* webrtc,
                                                std::weak_ptr<VideoTrackSender> sender) {
  auto start = std::make_shared<MediaStart>(pipeline, std::move(sender));
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, on_bus_message, copy_of(start), destroy_handle);
  gst_object_unref(bus);
  g_signal_connect_data(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state),
                        copy_of(start), destroy_handle_closure, GConnectFlags{});
  return start;
}

MediaStart::MediaStart(GstElement* pipeline, std::weak_ptr<VideoTrackSender> sender)
    : sender_(std::move(sender)) {
  g_weak_ref_init(&pipeline_, pipeline);
}

MediaStart::~MediaStart() { g_weak_ref_clear(&pipeline_); }

// Runs on whichever thread posts, on several at once: it touches nothing but atomics and
// GStreamer's thread-safe calls.
GstBusSyncReply MediaStart::on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  const runtime::CallbackScope use(data);
  auto& self = **static_cast<Handle*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_LATENCY:
      // Before the connection is up it is taken care of when it comes up.
      if (self.connected_.load()) self.recalculate_latency();
      break;
    case GST_MESSAGE_ERROR:
      if (log::enabled(log::Level::Debug, kLogTarget)) {
        GError* raw = nullptr;
        gst_message_parse_error(message, &raw, nullptr);
        GErrorPtr error(raw);
        log::debug(kLogTarget, "stack error",
                   {log::text("element", GST_OBJECT_NAME(GST_MESSAGE_SRC(message))),
                    log::text("error", error ? error->message : "")});
      }
      break;
    default:
      break;
  }
  // Nobody pops this bus: dropping here keeps messages from piling up. A dropped message is the
  // handler's to release.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

void MediaStart::on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  const runtime::CallbackScope use(data);
  auto& self = **static_cast<Handle*>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
  if (!self.connected_.exchange(true)) self.recalculate_latency();
}

void MediaStart::recalculate_latency() {
  gpointer pipeline = g_weak_ref_get(&pipeline_);
  if (pipeline == nullptr) return;
  gst_element_call_async(
      GST_ELEMENT(pipeline),
      [](GstElement* element, gpointer data) {
        const runtime::CallbackScope use(data);
        gst_bin_recalculate_latency(GST_BIN(element));
        if (auto sender = (*static_cast<Handle*>(data))->sender_.lock()) sender->connected();
      },
      copy_of(shared_from_this()), destroy_handle);
  gst_object_unref(pipeline);
}

}  // namespace quorin_agent::peer
