// Canary of scripts/sanitize: webrtcbin answers a create-offer on its own thread and calls our
// promise callback there, with its own code as the callback's caller on the stack; the callback
// writes a count that the asking thread then reads with nothing ordering the two (the flag they
// share is relaxed). An entry that names webrtcbin's module with race: would hide this race of
// ours; tsan.supp must leave it reported.
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

struct Asked {
  int replies = 0;
  std::atomic<bool> answered{false};
};

__attribute__((noinline)) void count_reply(GstPromise*, gpointer data) {
  auto* asked = static_cast<Asked*>(data);
  asked->replies += 1;
  asked->answered.store(true, std::memory_order_relaxed);
}

__attribute__((noinline)) int read_unordered(const Asked& asked) { return asked.replies; }

}  // namespace

int main() {
  if (!gst_init_check(nullptr, nullptr, nullptr)) return 2;
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (webrtc == nullptr) {
    std::fprintf(stderr, "no webrtcbin element\n");
    return 2;
  }
  gst_bin_add(GST_BIN(pipeline), webrtc);
  gst_element_set_state(pipeline, GST_STATE_READY);

  Asked asked;
  GstPromise* promise = gst_promise_new_with_change_func(count_reply, &asked, nullptr);
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!asked.answered.load(std::memory_order_relaxed)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "webrtcbin never answered\n");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int replies = read_unordered(asked);

  gst_promise_unref(promise);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  std::printf("%d\n", replies);
}
