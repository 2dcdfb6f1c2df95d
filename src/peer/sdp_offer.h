// Reading the viewer's offer: a strict syntax check in front of GStreamer's lenient SDP parser,
// and the choice of the H.264 format the agent answers with.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "peer/gst_handles.h"

namespace quorin_agent::peer {

inline constexpr std::string_view kTwccExtensionUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The description, or a plain error text. GStreamer's parser skips lines it does not understand
// (so it "parses" any text at all); this one insists on SDP's line grammar and its leading
// version, origin and session-name lines.
std::expected<gst::SdpMessagePtr, std::string> parse_offer_sdp(std::string_view text);

struct VideoSendFormat {
  unsigned media_index = 0;
  int payload_type = 0;
  std::optional<int> twcc_extension_id;
  bool operator==(const VideoSendFormat&) const = default;
};

// The first H.264 format, in the offer's order of sections and formats, that the agent can
// send: packetization mode 1 (the payloader fragments large NAL units) and a profile of the
// agent's H.264 table (42 00, 42 e0 or 64 00; the level is not compared). nullopt when there is
// none.
std::optional<VideoSendFormat> choose_video_send_format(const GstSDPMessage& offer);

}  // namespace quorin_agent::peer
