// The copy that takes pixels out of an X11 image and makes them opaque, both through the cache
// and around it, at every alignment of the destination and with tails of every length.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/x11/x11_image.h"

namespace quorin_agent::media::x11 {
namespace {

constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xa5;

TEST(OpaqueCopy, EveryAlignmentAndLengthCopiesWithOpaqueAlphaAndNothingMore) {
  std::mt19937 rng(11);
  for (Stores stores : {Stores::Cached, Stores::Streaming}) {
    for (std::size_t misalign = 0; misalign < 16; ++misalign) {
      for (std::size_t pixels : {0, 1, 3, 4, 15, 16, 17, 31, 63, 64, 65, 1000, 4099}) {
        const std::string what = std::string(stores == Stores::Cached ? "cached" : "streaming") +
                                 ", destination +" + std::to_string(misalign) + ", " +
                                 std::to_string(pixels) + " pixels";
        std::vector<std::uint8_t> src(pixels * 4);
        for (auto& b : src) b = static_cast<std::uint8_t>(rng());
        // operator new aligns to 16 bytes, so `misalign` is the destination's offset from it.
        std::vector<std::uint8_t> dst(kGuard + misalign + pixels * 4 + kGuard, kGuardByte);
        std::uint8_t* out = dst.data() + kGuard + misalign;
        copy_opaque(src.data(), out, pixels, stores);

        std::size_t wrong = 0;
        for (std::size_t i = 0; i < pixels * 4; ++i) {
          const std::uint8_t want = i % 4 == 3 ? 0xff : src[i];
          wrong += out[i] != want;
        }
        EXPECT_EQ(wrong, 0u) << what;
        std::size_t touched = 0;
        for (std::size_t i = 0; i < kGuard + misalign; ++i) touched += dst[i] != kGuardByte;
        for (std::size_t i = kGuard + misalign + pixels * 4; i < dst.size(); ++i) {
          touched += dst[i] != kGuardByte;
        }
        EXPECT_EQ(touched, 0u) << what;
      }
    }
  }
}

}  // namespace
}  // namespace quorin_agent::media::x11
