// libFuzzer entry: arbitrary bytes as the viewer's SDP offer. The reader either refuses the text
// with a message or gives a description whose chosen video format names one of its sections.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "peer/sdp_offer.h"

using namespace quorin_agent::peer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = parse_offer_sdp(text);
  if (!offer) {
    if (offer.error().empty()) std::abort();
    return 0;
  }
  if (auto format = choose_video_send_format(**offer)) {
    if (format->media_index >= gst_sdp_message_medias_len(offer->get())) std::abort();
  }
  return 0;
}
