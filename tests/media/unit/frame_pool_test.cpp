/*
 * Checks that the pool hands out page buffers as shared pointers inside a result, takes a buffer
 * back only when its last holder lets go, keeps at most a set number of idle buffers and only of
 * the size asked for last, and lets buffers outlive the pool. kept() counts idle buffers.
 */
#include "media/capture/frame_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace quorin_agent::media::capture {
namespace {

TEST(FramePool, ABufferComesBackWhenItsLastHolderLetsGo) {
  FramePool pool;
  auto first = pool.acquire(10000);
  ASSERT_TRUE(first);
  const std::uint8_t* bytes = (*first)->data();
  EXPECT_EQ((*first)->size(), 10000u);
  std::memset((*first)->data(), 7, 10000);
  auto copy = *first;  // a second holder
  // Only one holder is dropped; the copy still holds the buffer, so none is kept.
  first->reset();
  EXPECT_EQ(pool.kept(), 0u);
  // Held elsewhere: a new buffer is mapped.
  auto second = pool.acquire(10000);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->data(), bytes);
  copy.reset();
  EXPECT_EQ(pool.kept(), 1u);
  auto third = pool.acquire(10000);
  ASSERT_TRUE(third);
  // The returned buffer is reused as is: its bytes are not cleared, so byte 9999 is still 7.
  EXPECT_EQ((*third)->data(), bytes);
  EXPECT_EQ((*third)->data()[9999], 7);
  EXPECT_EQ(pool.kept(), 0u);
}

TEST(FramePool, KeepsAFewBuffersOfTheSizeAskedForLast) {
  // With a limit of two, five buffers coming back leave two kept.
  FramePool pool(2);
  std::vector<std::shared_ptr<PageBuffer>> held;
  for (int i = 0; i < 5; ++i) {
    auto buffer = pool.acquire(4096);
    ASSERT_TRUE(buffer);
    held.push_back(std::move(*buffer));
  }
  held.clear();
  EXPECT_EQ(pool.kept(), 2u);
  // Another size: the kept ones go, and so does a buffer of the old size that comes back.
  auto old_size = pool.acquire(4096);
  ASSERT_TRUE(old_size);
  auto other = pool.acquire(8192);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->size(), 8192u);
  EXPECT_EQ(pool.kept(), 0u);
  // Its size is no longer the current one, so it is dropped rather than kept.
  old_size->reset();
  EXPECT_EQ(pool.kept(), 0u);
  other->reset();
  EXPECT_EQ(pool.kept(), 1u);
}

TEST(FramePool, BuffersMayOutliveThePool) {
  std::shared_ptr<PageBuffer> buffer;
  {
    FramePool pool;
    auto acquired = pool.acquire(4096);
    ASSERT_TRUE(acquired);
    buffer = std::move(*acquired);
  }
  buffer->data()[0] = 1;
  EXPECT_EQ(buffer->data()[0], 1);
  buffer.reset();  // unmapped, with no pool to return to
}

TEST(FramePool, AnEmptyBufferIsRefused) {
  FramePool pool;
  auto buffer = pool.acquire(0);
  // A size of zero fails before any mapping.
  ASSERT_FALSE(buffer);
  EXPECT_EQ(buffer.error().display(), "internal: cannot map an empty frame buffer");
}

}  // namespace
}  // namespace quorin_agent::media::capture
