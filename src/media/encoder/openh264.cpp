#include "media/encoder/openh264.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "media/capture/page_buffer.h"
#include "media/encoder/bgra_to_i420.h"

namespace quorin_agent::media::encoder {

namespace {

struct SvcEncoderRelease {
  void operator()(ISVCEncoder* encoder) const {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};
using SvcEncoder = std::unique_ptr<ISVCEncoder, SvcEncoderRelease>;

// The largest picture the encoder is given: 3840 x 2160 in landscape or portrait.
constexpr std::uint32_t kMaxLongSide = 3840;
constexpr std::uint32_t kMaxShortSide = 2160;

// The bytes of a layer's NAL units, which lie one after the other in its buffer.
std::size_t layer_bytes(const SLayerBSInfo& layer) {
  std::size_t size = 0;
  for (int nal = 0; nal < layer.iNalCount; ++nal) {
    size += static_cast<std::size_t>(layer.pNalLengthInByte[nal]);
  }
  return size;
}

AgentError encode_failure(const std::string& what) {
  return AgentError::internal("openh264 encode: " + what);
}

std::string call_failed(const char* call, long result) {
  return std::string(call) + " returned " + std::to_string(result);
}

// bgra_to_i420 writes BT.601 limited-range pictures. The SPS says so (VUI video signal type and
// colour description); without it browsers take the stream for BT.709 and shift every colour.
void describe_colour(SSpatialLayerConfig& layer) {
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_SMPTE170M;
  layer.uiTransferCharacteristics = TRC_SMPTE170M;
  layer.uiColorMatrix = CM_SMPTE170M;
}

}  // namespace

struct OpenH264Encoder::Library {
  SvcEncoder instance;
  // Fixed at configure; the picture size is added at each (re)initialisation.
  std::uint32_t target_bitrate = 0;
  float max_frame_rate = 0;
  SFrameBSInfo info{};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> initialised_for;
  // The I420 picture, kept across frames of one size: the Y plane, then U, then V.
  media::capture::PageBuffer planes;

  // Initialises the instance for a picture size, or re-parameterises it when the size changed
  // (the next picture is then intra).
  Result<void> prepare(std::uint32_t width, std::uint32_t height) {
    if (initialised_for == std::pair{width, height}) return {};
    if (std::max(width, height) > kMaxLongSide || std::min(width, height) > kMaxShortSide) {
      return std::unexpected(encode_failure(
          "picture " + std::to_string(width) + "x" + std::to_string(height) + " exceeds the " +
          std::to_string(kMaxLongSide) + "x" + std::to_string(kMaxShortSide) + " limit"));
    }
    SEncParamExt params;
    std::memset(&params, 0, sizeof params);
    if (int rc = instance->GetDefaultParams(&params); rc != 0) {
      return std::unexpected(encode_failure(call_failed("GetDefaultParams", rc)));
    }
    if (target_bitrate > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
      return std::unexpected(encode_failure("target bitrate " + std::to_string(target_bitrate) +
                                            " bit/s is out of range"));
    }
    params.iUsageType = CAMERA_VIDEO_REAL_TIME;
    params.iPicWidth = static_cast<int>(width);
    params.iPicHeight = static_cast<int>(height);
    params.iTargetBitrate = static_cast<int>(target_bitrate);
    params.iRCMode = RC_QUALITY_MODE;
    params.fMaxFrameRate = max_frame_rate;
    params.bEnableFrameSkip = true;
    params.bEnableDenoise = false;
    params.eSpsPpsIdStrategy = CONSTANT_ID;
    params.iMultipleThreadIdc = 0;  // the library chooses
    describe_colour(params.sSpatialLayers[0]);
    if (!initialised_for) {
      if (int rc = instance->InitializeExt(&params); rc != 0) {
        return std::unexpected(encode_failure(call_failed("InitializeExt", rc)));
      }
      int trace_level = 0;
      if (int rc = instance->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level); rc != 0) {
        return std::unexpected(encode_failure(call_failed("SetOption(trace level)", rc)));
      }
      int format = videoFormatI420;
      if (int rc = instance->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
        return std::unexpected(encode_failure(call_failed("SetOption(data format)", rc)));
      }
    } else {
      if (int rc = instance->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params); rc != 0) {
        return std::unexpected(encode_failure(call_failed("SetOption(encode parameters)", rc)));
      }
      if (int rc = instance->ForceIntraFrame(true); rc != 0) {
        return std::unexpected(encode_failure(call_failed("ForceIntraFrame", rc)));
      }
    }
    initialised_for = std::pair{width, height};
    return {};
  }

  // Converts `frame` (checked by the caller) into the kept planes and encodes it; the access unit
  // (possibly empty when the picture was skipped) and whether it is intra.
  Result<std::pair<std::vector<std::uint8_t>, bool>> encode(
      const media::capture::CapturedFrame& frame) {
    const std::uint32_t width = frame.width, height = frame.height;
    if (auto prepared = prepare(width, height); !prepared) {
      return std::unexpected(prepared.error());
    }
    const std::size_t luma = std::size_t{width} * height;
    const std::size_t chroma = luma / 4;
    if (planes.size() != luma + 2 * chroma) {
      planes = {};  // the old size's pages go before the new ones are mapped
      auto mapped = media::capture::PageBuffer::map(luma + 2 * chroma);
      if (!mapped) return std::unexpected(encode_failure(mapped.error().text()));
      planes = std::move(*mapped);
    }
    std::uint8_t* y = planes.data();
    bgra_to_i420(frame.data.data(), frame.stride, width, height, y, y + luma, y + luma + chroma);
    SSourcePicture picture;
    std::memset(&picture, 0, sizeof picture);
    picture.iColorFormat = videoFormatI420;
    picture.iStride[0] = static_cast<int>(width);
    picture.iStride[1] = static_cast<int>(width / 2);
    picture.iStride[2] = static_cast<int>(width / 2);
    picture.pData[0] = y;
    picture.pData[1] = y + luma;
    picture.pData[2] = y + luma + chroma;
    picture.iPicWidth = static_cast<int>(width);
    picture.iPicHeight = static_cast<int>(height);
    picture.uiTimeStamp = 0;
    std::memset(&info, 0, sizeof info);
    if (int rc = instance->EncodeFrame(&picture, &info); rc != 0) {
      return std::unexpected(encode_failure(call_failed("EncodeFrame", rc)));
    }
    std::size_t total = 0;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      total += layer_bytes(info.sLayerInfo[layer]);
    }
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& l = info.sLayerInfo[layer];
      out.insert(out.end(), l.pBsBuf, l.pBsBuf + layer_bytes(l));
    }
    const bool intra = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    return std::pair{std::move(out), intra};
  }
};

std::unique_ptr<VideoEncoder> OpenH264Encoder::create() {
  return std::make_unique<OpenH264Encoder>();
}

OpenH264Encoder::OpenH264Encoder() = default;
OpenH264Encoder::~OpenH264Encoder() = default;

Result<void> OpenH264Encoder::configure_now(const EncoderSettings& settings) {
  const std::uint64_t bits = std::uint64_t{settings.bitrate_kbps} * 1000;
  const auto target = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bits, std::numeric_limits<std::uint32_t>::max()));
  ISVCEncoder* raw = nullptr;
  if (int rc = WelsCreateSVCEncoder(&raw); rc != 0 || raw == nullptr) {
    return std::unexpected(
        AgentError::internal("openh264 encoder init: " + call_failed("WelsCreateSVCEncoder", rc)));
  }
  auto library = std::make_unique<Library>();
  library->instance.reset(raw);
  library->target_bitrate = target;
  library->max_frame_rate = static_cast<float>(settings.fps);
  library_ = std::move(library);  // the previous instance is uninitialised and destroyed
  settings_ = settings;
  return {};
}

Result<std::vector<EncodedFrame>> OpenH264Encoder::encode_now(
    const media::capture::CapturedFrame& frame, bool force_keyframe) {
  if (!library_) return std::unexpected(AgentError::internal("encoder not initialised"));
  // Asked for before the frame is checked, so a refused frame still makes the next one intra.
  if (force_keyframe) library_->instance->ForceIntraFrame(true);
  if (frame.width == 0 || frame.height == 0) {
    return std::unexpected(AgentError::internal("encoder received zero-sized frame"));
  }
  if (frame.width % 2 != 0 || frame.height % 2 != 0) {
    return std::unexpected(AgentError::internal("openh264 requires even dimensions, got " +
                                                std::to_string(frame.width) + "x" +
                                                std::to_string(frame.height)));
  }
  const std::uint64_t needed = std::uint64_t{frame.stride} * frame.height;
  if (frame.data.size() < needed) {
    return std::unexpected(
        AgentError::internal("frame buffer too small: " + std::to_string(frame.data.size()) +
                             " < " + std::to_string(frame.stride) + " * " +
                             std::to_string(frame.height) + " = " + std::to_string(needed)));
  }
  // Rows shorter than their pixels would make the conversion read past the buffer.
  if (std::uint64_t{frame.stride} < std::uint64_t{frame.width} * 4) {
    return std::unexpected(
        AgentError::internal("frame stride too small: " + std::to_string(frame.stride) + " < " +
                             std::to_string(frame.width) + " * 4"));
  }
  auto encoded = library_->encode(frame);
  if (!encoded) return std::unexpected(encoded.error());
  std::vector<EncodedFrame> frames;
  if (!encoded->first.empty()) {
    frames.push_back(EncodedFrame{media::capture::SharedBytes(std::move(encoded->first)),
                                  frame.timestamp_us, encoded->second});
  }
  return frames;
}

awaitable<Result<void>> OpenH264Encoder::configure(EncoderSettings settings) {
  co_return configure_now(settings);
}

awaitable<Result<std::vector<EncodedFrame>>> OpenH264Encoder::encode(
    media::capture::CapturedFrame frame, bool force_keyframe) {
  co_return encode_now(frame, force_keyframe);
}

awaitable<Result<std::vector<EncodedFrame>>> OpenH264Encoder::flush() {
  co_return std::vector<EncodedFrame>{};
}

}  // namespace quorin_agent::media::encoder
