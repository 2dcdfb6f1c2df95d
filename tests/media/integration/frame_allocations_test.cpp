// Grabbing and encoding a steady stream of frames allocates no frame-sized buffer on the heap:
// the grab's pixels and the I420 planes are kept from frame to frame. Heap allocations are
// counted through this executable's own operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "fixtures/test_images.h"
#include "media/capture/x11.h"
#include "media/encoder/openh264.h"
#include "support/test_support.h"

namespace {

constexpr std::size_t kLarge = 1 << 20;  // below a 720p frame's I420 planes (1.3 MiB)
std::atomic<bool> counting{false};
std::atomic<int> large_allocations{0};

void* allocate(std::size_t size, std::size_t alignment) {
  if (size >= kLarge && counting.load()) large_allocations.fetch_add(1);
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Large allocations made while it lives.
class LargeAllocations {
 public:
  LargeAllocations() {
    large_allocations = 0;
    counting = true;
  }
  ~LargeAllocations() { counting = false; }
  int count() const { return large_allocations.load(); }
};

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace quorin_agent {
namespace {

using media::capture::CapturedFrame;
using media::capture::SharedBytes;

TEST(FrameAllocations, SteadyGrabsAllocateNoFrameBuffer) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  for (const char* no_shm : {"0", "1"}) {
    SCOPED_TRACE(std::string("QUORIN_X11_NO_SHM=") + no_shm);
    test::ScopedEnv env("QUORIN_X11_NO_SHM", no_shm);
    runtime::Runtime rt(2);
    auto cap = media::capture::X11Capturer::create(rt.blocking_executor());
    ASSERT_TRUE(test::block_on(rt, cap->start({})));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(test::block_on(rt, cap->capture_frame()));
    LargeAllocations large;
    for (int i = 0; i < 10; ++i) {
      auto frame = test::block_on(rt, cap->capture_frame());
      ASSERT_TRUE(frame) << frame.error().display();
      ASSERT_GE(frame->data.size(), kLarge);
    }
    EXPECT_EQ(large.count(), 0);
  }
}

TEST(FrameAllocations, SteadyEncodesAllocateNoPlanes) {
  constexpr std::uint32_t w = 1280, h = 720;
  std::vector<CapturedFrame> frames;
  for (std::uint32_t i = 0; i < 4; ++i) {
    frames.push_back({SharedBytes(test::desktop_like_bgra(w, h, i)), 0, w, h, w * 4});
  }
  media::encoder::OpenH264Encoder encoder;
  ASSERT_TRUE(encoder.configure_now({w, h, 30, 2500, 0}));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(encoder.encode_now(frames[i % 4], i == 0));
  LargeAllocations large;
  for (int i = 0; i < 10; ++i) {
    auto encoded = encoder.encode_now(frames[i % 4], false);
    ASSERT_TRUE(encoded) << encoded.error().display();
  }
  EXPECT_EQ(large.count(), 0);
}

}  // namespace
}  // namespace quorin_agent
