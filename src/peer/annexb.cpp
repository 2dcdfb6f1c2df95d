#include "peer/annexb.h"

namespace quorin_agent::peer {

bool has_idr_slice(std::span<const std::uint8_t> au) {
  // Every NAL unit follows a 00 00 01 start code (the four-byte form ends in the same three).
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if ((au[i + 3] & 0x1f) == 5) return true;
      i += 2;
    }
  }
  return false;
}

}  // namespace quorin_agent::peer
