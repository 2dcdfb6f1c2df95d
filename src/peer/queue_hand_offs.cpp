/*
 * Under ThreadSanitizer, this watches every element added anywhere in the pipeline. For each
 * queue, it probes the sink pad to release each data item as it enters and the src pad to acquire
 * it as it leaves. Other builds compile it to an empty function.
 */
#include "peer/queue_hand_offs.h"

#include "peer/gst_handles.h"
#include "runtime/hand_off.h"

namespace quorin_agent::peer {

#if defined(__SANITIZE_THREAD__)
namespace {

// The item as it enters the queue, on the pushing thread; and as it leaves, on the queue's.
GstPadProbeReturn on_enter(GstPad*, GstPadProbeInfo* info, gpointer) {
  runtime::hand_off_release(GST_PAD_PROBE_INFO_DATA(info));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_leave(GstPad*, GstPadProbeInfo* info, gpointer) {
  runtime::hand_off_acquire(GST_PAD_PROBE_INFO_DATA(info));
  return GST_PAD_PROBE_OK;
}

void probe(GstElement* queue, const char* pad_name, GstPadProbeCallback callback) {
  gst::PadPtr pad(gst_element_get_static_pad(queue, pad_name));
  if (pad) gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, callback, nullptr, {});
}

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  // Queues are matched by factory name rather than element name, so queues nested inside webrtcbin
  // are caught as well as top-level ones.
  if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "queue") != 0) return;
  probe(element, "sink", on_enter);
  probe(element, "src", on_leave);
}

}  // namespace

void mark_queue_hand_offs(GstElement* pipeline) {
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_deep_element_added), nullptr);
}
#else
void mark_queue_hand_offs(GstElement*) {}
#endif

}  // namespace quorin_agent::peer
