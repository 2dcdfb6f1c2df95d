// Canary of scripts/sanitize: the viewer's streaming threads run unwatched (fixtures/
// unwatched_tasks.h), and GLib lends an idle thread of one pool to the next pool that needs one.
// A first pipeline runs its task through the unwatched pool and stops; a second one, on
// GStreamer's own pool, then most likely runs on that same thread, where our pad probe writes a
// count the main thread reads with nothing ordering the two. A thread left unwatched after a job
// would hide this race of ours.
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "fixtures/unwatched_tasks.h"

namespace {

struct Seen {
  int buffers = 0;
  std::atomic<bool> done{false};
};

__attribute__((noinline)) GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  seen->buffers += 1;
  seen->done.store(true, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

__attribute__((noinline)) int read_unordered(const Seen& seen) { return seen.buffers; }

// Plays `pipeline` until its source's one buffer reached the sink, then stops it.
bool play_once(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
  if (end != nullptr) gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return ok;
}

}  // namespace

int main() {
  if (!gst_init_check(nullptr, nullptr, nullptr)) return 2;

  GstElement* viewer = gst_parse_launch("fakesrc num-buffers=1 ! fakesink", nullptr);
  {
    quorin_agent::test::UnwatchedTasks tasks(viewer);
    if (!play_once(viewer)) return 2;
    gst_object_unref(viewer);
  }
  // Long enough for the pool's thread to wait out its idle time and be lent to other pools.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  GstElement* ours = gst_parse_launch("fakesrc name=source num-buffers=1 ! fakesink", nullptr);
  GstElement* source = gst_bin_get_by_name(GST_BIN(ours), "source");
  GstPad* pad = gst_element_get_static_pad(source, "src");
  Seen seen;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &seen, nullptr);
  gst_object_unref(pad);
  gst_object_unref(source);
  gst_element_set_state(ours, GST_STATE_PLAYING);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!seen.done.load(std::memory_order_relaxed)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the buffer never came\n");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int buffers = read_unordered(seen);
  gst_element_set_state(ours, GST_STATE_NULL);
  gst_object_unref(ours);
  std::printf("%d\n", buffers);
}
