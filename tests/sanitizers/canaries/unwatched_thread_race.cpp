// Canary of scripts/sanitize: the viewer's streaming threads run unwatched (fixtures/
// unwatched_tasks.h), and GLib lends an idle thread of one pool to the next pool that needs one.
// A first pipeline runs its task through the unwatched pool and stops; a second one, on
// GStreamer's own pool, runs on that same thread (tried again until it does), where our pad probe
// writes a count the main thread reads with nothing ordering the two. A thread left unwatched
// after a job would hide this race of ours.
#include <gst/gst.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "fixtures/unwatched_tasks.h"

namespace {

struct Seen {
  pthread_t viewer_thread{};  // the thread that ran the unwatched task
  int buffers = 0;
  std::atomic<int> outcome{0};  // 1: our probe ran there; 2: elsewhere
};

GstPadProbeReturn note_viewer_thread(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<Seen*>(data)->viewer_thread = pthread_self();
  return GST_PAD_PROBE_OK;
}

__attribute__((noinline)) GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  if (pthread_equal(pthread_self(), seen->viewer_thread) == 0) {
    seen->outcome.store(2, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
  }
  seen->buffers += 1;
  seen->outcome.store(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

__attribute__((noinline)) int read_unordered(const Seen& seen) { return seen.buffers; }

// A one-buffer pipeline whose source pad has `probe`.
GstElement* one_buffer(GstPadProbeCallback probe, Seen* seen) {
  GstElement* pipeline = gst_parse_launch("fakesrc name=source num-buffers=1 ! fakesink", nullptr);
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  GstPad* pad = gst_element_get_static_pad(source, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, seen, nullptr);
  gst_object_unref(pad);
  gst_object_unref(source);
  return pipeline;
}

// Plays `pipeline` to its end, then stops it and lets it go.
bool play_to_end(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = end != nullptr && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
  if (end != nullptr) gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

}  // namespace

int main() {
  if (!gst_init_check(nullptr, nullptr, nullptr)) return 2;
  for (int attempt = 0; attempt < 50; ++attempt) {
    Seen seen;
    GstElement* viewer = one_buffer(note_viewer_thread, &seen);
    {
      quorin_agent::test::UnwatchedTasks tasks(viewer);
      if (!play_to_end(viewer)) return 2;
    }
    GstElement* ours = one_buffer(count_buffer, &seen);
    gst_element_set_state(ours, GST_STATE_PLAYING);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int outcome = 0;
    while ((outcome = seen.outcome.load(std::memory_order_relaxed)) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "the buffer never came\n");
        return 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int buffers = outcome == 1 ? read_unordered(seen) : 0;
    gst_element_set_state(ours, GST_STATE_NULL);
    gst_object_unref(ours);
    if (outcome == 1) {
      std::printf("%d after %d attempts\n", buffers, attempt + 1);
      return 0;
    }
  }
  std::fprintf(stderr, "GLib never ran our task on the viewer's thread\n");
  return 2;
}
