// Reading NAL unit headers out of an H.264 Annex B byte stream.
#pragma once

#include <cstdint>
#include <span>

namespace quorin_agent::peer {

// True when one of the NAL units is an IDR slice (type 5).
bool has_idr_slice(std::span<const std::uint8_t> access_unit);

}  // namespace quorin_agent::peer
