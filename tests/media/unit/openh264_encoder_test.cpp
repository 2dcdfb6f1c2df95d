#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "fixtures/h264_decoder.h"
#include "fixtures/h264_sps.h"
#include "fixtures/test_images.h"
#include "media/encoder/bgra_to_i420.h"
#include "media/encoder/openh264.h"
#include "support/test_support.h"

namespace quorin_agent::media::encoder {
namespace {

using media::capture::CapturedFrame;
using media::capture::SharedBytes;

constexpr int kNalIdr = 5, kNalSps = 7, kNalPps = 8;

CapturedFrame make_frame(std::uint32_t w, std::uint32_t h, std::uint32_t index = 0,
                         std::uint64_t timestamp_us = 0) {
  return CapturedFrame{SharedBytes(test::desktop_like_bgra(w, h, index)), timestamp_us, w, h,
                       w * 4};
}

EncoderSettings settings(std::uint32_t kbps = 4000, std::uint32_t fps = 30) {
  return EncoderSettings{1920, 1080, fps, kbps, 2};
}

bool contains(const std::vector<int>& v, int x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::string error_text(const Result<std::vector<EncodedFrame>>& r) {
  return r ? std::string("(success)") : r.error().display();
}

TEST(OpenH264Encoder, EncodeBeforeConfigureFails) {
  OpenH264Encoder encoder;
  for (bool force : {false, true}) {
    auto r = encoder.encode_now(make_frame(64, 48), force);
    EXPECT_EQ(error_text(r), "internal: encoder not initialised");
  }
}

TEST(OpenH264Encoder, RefusesFramesItCannotEncode) {
  OpenH264Encoder encoder;
  ASSERT_TRUE(encoder.configure_now(settings()));
  struct Case {
    CapturedFrame frame;
    const char* error;
  };
  const Case cases[] = {
      {CapturedFrame{SharedBytes(std::vector<std::uint8_t>(16)), 0, 0, 2, 0},
       "internal: encoder received zero-sized frame"},
      {CapturedFrame{SharedBytes(std::vector<std::uint8_t>(16)), 0, 2, 0, 8},
       "internal: encoder received zero-sized frame"},
      {CapturedFrame{SharedBytes(std::vector<std::uint8_t>(4)), 0, 1, 1, 4},
       "internal: openh264 requires even dimensions, got 1x1"},
      {CapturedFrame{SharedBytes(std::vector<std::uint8_t>(48)), 0, 3, 2, 12},
       "internal: openh264 requires even dimensions, got 3x2"},
      {CapturedFrame{SharedBytes(std::vector<std::uint8_t>(63)), 0, 4, 4, 16},
       "internal: frame buffer too small: 63 < 16 * 4 = 64"},
      {CapturedFrame{SharedBytes(), 0, 4, 4, 16},
       "internal: frame buffer too small: 0 < 16 * 4 = 64"},
      {CapturedFrame{SharedBytes(std::vector<std::uint8_t>(64)), 0, 4, 4, 12},
       "internal: frame stride too small: 12 < 4 * 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(encoder.encode_now(c.frame, false)), c.error);
  // The encoder stays usable after refusals.
  EXPECT_TRUE(encoder.encode_now(make_frame(64, 48), false));
}

TEST(OpenH264Encoder, PictureSizeLimit) {
  struct Case {
    std::uint32_t w, h;
    bool accepted;
  };
  const Case cases[] = {{5120, 2880, false}, {3842, 2160, false}, {3840, 2162, false},
                        {2162, 3840, false}, {2160, 3842, false}, {2160, 3840, true}};
  for (const auto& c : cases) {
    OpenH264Encoder encoder;
    ASSERT_TRUE(encoder.configure_now(settings()));
    // Blank pixels: only the size matters here.
    CapturedFrame frame{SharedBytes(std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 4)), 0, c.w,
                        c.h, c.w * 4};
    for (int attempt = 0; attempt < 2; ++attempt) {  // refused every time, not only once
      auto r = encoder.encode_now(frame, false);
      EXPECT_EQ(r.has_value(), c.accepted) << c.w << "x" << c.h << ": " << error_text(r);
      if (!c.accepted) {
        EXPECT_TRUE(error_text(r).starts_with("internal: openh264 encode: ")) << error_text(r);
      }
    }
  }
}

TEST(OpenH264Encoder, BitrateLimit) {
  struct Case {
    std::uint32_t kbps;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {100000, nullptr},
      // Below 2^31 bit/s the library decides (it refuses more than its level allows).
      {2147483, "internal: openh264 encode: InitializeExt returned 1"},
      {2147484, "internal: openh264 encode: target bitrate 2147484000 bit/s is out of range"},
      // kbit/s * 1000 overflows 32 bits: held at the largest value.
      {4294968, "internal: openh264 encode: target bitrate 4294967295 bit/s is out of range"},
      {4294967295u, "internal: openh264 encode: target bitrate 4294967295 bit/s is out of range"},
  };
  for (const auto& c : cases) {
    OpenH264Encoder encoder;
    ASSERT_TRUE(encoder.configure_now(settings(c.kbps)));
    for (std::uint32_t attempt = 0; attempt < 2; ++attempt) {  // every encode, not only the first
      auto r = encoder.encode_now(make_frame(64, 48, attempt), false);
      EXPECT_EQ(error_text(r), c.error ? c.error : "(success)") << c.kbps;
    }
  }
}

TEST(OpenH264Encoder, EncodedPictureDecodesCloseToTheSource) {
  OpenH264Encoder encoder;
  // The requested size is not the picture size: pictures have the frame's own size.
  ASSERT_TRUE(encoder.configure_now(EncoderSettings{1280, 720, 30, 4000, 2}));
  test::H264Decoder decoder;
  for (std::uint32_t index = 0; index < 3; ++index) {
    const CapturedFrame frame = make_frame(320, 240, index, 1000 + index * 33333);
    auto encoded = encoder.encode_now(frame, false);
    ASSERT_TRUE(encoded) << encoded.error().display();
    ASSERT_EQ(encoded->size(), 1u);
    const EncodedFrame& out = encoded->front();
    EXPECT_EQ(out.timestamp_us, frame.timestamp_us);
    EXPECT_EQ(out.keyframe, index == 0);
    auto types = test::nal_unit_types(out.data.span());
    if (index == 0) {
      EXPECT_EQ(types.front(), kNalSps);
      EXPECT_TRUE(contains(types, kNalPps));
      EXPECT_TRUE(contains(types, kNalIdr));
    } else {
      EXPECT_FALSE(contains(types, kNalIdr));
    }
    auto picture = decoder.decode(out.data.span());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 320u);
    EXPECT_EQ(picture->height, 240u);
    const auto source = bgra_to_i420(frame.data.data(), frame.stride, 320, 240);
    const std::size_t luma = 320 * 240;
    const std::span<const std::uint8_t> src(source);
    EXPECT_GT(test::psnr(src.subspan(0, luma), picture->y), 32.0) << "frame " << index;
    EXPECT_GT(test::psnr(src.subspan(luma, luma / 4), picture->u), 32.0) << "frame " << index;
    EXPECT_GT(test::psnr(src.subspan(luma + luma / 4), picture->v), 32.0) << "frame " << index;
  }
}

TEST(OpenH264Encoder, ForcedKeyFrames) {
  OpenH264Encoder encoder;
  ASSERT_TRUE(encoder.configure_now(settings()));
  test::H264Decoder decoder;
  std::uint32_t index = 0;
  auto encode = [&](bool force) {
    auto r = encoder.encode_now(make_frame(160, 120, index++), force);
    EXPECT_TRUE(r && r->size() == 1) << error_text(r);
    const EncodedFrame out = r && !r->empty() ? r->front() : EncodedFrame{};
    EXPECT_EQ(out.keyframe, contains(test::nal_unit_types(out.data.span()), kNalIdr));
    EXPECT_TRUE(decoder.decode(out.data.span()));
    return out.keyframe;
  };
  EXPECT_TRUE(encode(false));  // the first picture of an instance
  EXPECT_FALSE(encode(false));
  EXPECT_TRUE(encode(true));  // forced
  EXPECT_FALSE(encode(false));
  // Forced on a frame that is then refused: the next picture is still intra.
  CapturedFrame odd{SharedBytes(std::vector<std::uint8_t>(12)), 0, 1, 3, 4};
  EXPECT_FALSE(encoder.encode_now(odd, true));
  EXPECT_TRUE(encode(false));
  EXPECT_FALSE(encode(false));
  // configure makes a new instance, whose first picture is intra, forced or not.
  ASSERT_TRUE(encoder.configure_now(settings(2000, 15)));
  EXPECT_TRUE(encode(true));
  EXPECT_FALSE(encode(false));
  ASSERT_TRUE(encoder.configure_now(settings(2000, 15)));
  EXPECT_TRUE(encode(false));
}

TEST(OpenH264Encoder, SizeChangeReinitialises) {
  OpenH264Encoder encoder;
  ASSERT_TRUE(encoder.configure_now(settings()));
  test::H264Decoder decoder;
  struct Step {
    std::uint32_t w, h;
    bool keyframe;
  };
  const Step steps[] = {
      {320, 240, true}, {320, 240, false}, {160, 96, true}, {160, 96, false}, {320, 240, true}};
  std::uint32_t index = 0;
  for (const Step& s : steps) {
    auto r = encoder.encode_now(make_frame(s.w, s.h, index++), false);
    ASSERT_TRUE(r && r->size() == 1) << error_text(r);
    EXPECT_EQ(r->front().keyframe, s.keyframe) << s.w << "x" << s.h;
    auto picture = decoder.decode(r->front().data.span());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, s.w);
    EXPECT_EQ(picture->height, s.h);
  }
}

// The pictures are BT.601 limited range, and every SPS says so: video format unspecified (5),
// limited range, SMPTE 170M primaries, transfer and matrix (6). A viewer that is not told takes
// them for BT.709.
TEST(OpenH264Encoder, EverySequenceHeaderDescribesTheColours) {
  const test::VideoSignalType bt601_limited{5, false, true, 6, 6, 6};
  OpenH264Encoder encoder;
  struct Step {
    const char* what;
    std::uint32_t w, h;
    bool reconfigure, force;
  };
  const Step steps[] = {
      {"first picture", 320, 240, true, false},
      {"forced key frame", 320, 240, false, true},
      {"size change", 160, 96, false, false},
      {"new instance", 160, 96, true, false},
  };
  std::uint32_t index = 0;
  for (const Step& s : steps) {
    if (s.reconfigure) {
      ASSERT_TRUE(encoder.configure_now(settings()));
    }
    auto r = encoder.encode_now(make_frame(s.w, s.h, index++), s.force);
    ASSERT_TRUE(r && r->size() == 1) << s.what << ": " << error_text(r);
    ASSERT_TRUE(r->front().keyframe) << s.what;
    const auto sps = test::read_sps(r->front().data.span());
    ASSERT_TRUE(sps) << s.what << ": no readable SPS";
    EXPECT_EQ(sps->width, s.w) << s.what;
    EXPECT_EQ(sps->height, s.h) << s.what;
    ASSERT_TRUE(sps->signal) << s.what << ": no video signal type";
    EXPECT_EQ(*sps->signal, bt601_limited) << s.what;
  }
}

TEST(OpenH264Encoder, SkippedPicturesGiveNoFrame) {
  // At 1 kbit/s the rate control must drop pictures of noise.
  OpenH264Encoder encoder;
  ASSERT_TRUE(encoder.configure_now(settings(1, 30)));
  std::mt19937 rng(3);
  std::size_t produced = 0, skipped = 0;
  for (int i = 0; i < 10; ++i) {
    std::vector<std::uint8_t> noise(160 * 120 * 4);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    auto r =
        encoder.encode_now(CapturedFrame{SharedBytes(std::move(noise)), 0, 160, 120, 640}, false);
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_LE(r->size(), 1u);
    if (r->empty()) {
      ++skipped;
    } else {
      EXPECT_FALSE(r->front().data.empty());
      ++produced;
    }
  }
  EXPECT_GT(produced, 0u);
  EXPECT_GT(skipped, 0u);
}

TEST(OpenH264Encoder, AsyncOperationsAndFlush) {
  runtime::Runtime rt(2);
  auto encoder = OpenH264Encoder::create();
  auto flushed = test::block_on(rt, encoder->flush());
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(flushed->empty());
  ASSERT_TRUE(test::block_on(rt, encoder->configure(settings())));
  auto encoded = test::block_on(rt, encoder->encode(make_frame(64, 48, 0, 77), true));
  ASSERT_TRUE(encoded && encoded->size() == 1) << error_text(encoded);
  EXPECT_EQ(encoded->front().timestamp_us, 77u);
  EXPECT_TRUE(encoded->front().keyframe);
  flushed = test::block_on(rt, encoder->flush());
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(flushed->empty());
}

}  // namespace
}  // namespace quorin_agent::media::encoder
