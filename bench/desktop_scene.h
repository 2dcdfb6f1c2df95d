// Desktop-like screen content drawn frame by frame in code, for the media benchmarks: a wallpaper,
// a top panel with a clock, an editor whose text scrolls smoothly now and then, a terminal that
// prints bursts of output and scrolls by lines, a dock, a blinking caret and a moving mouse
// pointer. Text is anti-aliased glyph rows of a fixed pixel size, so a larger screen shows more
// of it, as a real desktop does. Frames are a pure function of their index.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorin_agent::bench {

class DesktopScene {
 public:
  DesktopScene(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Draws frame `index` into `bgra`: width * height * 4 bytes, packed rows, alpha 255.
  void render(std::uint32_t index, std::span<std::uint8_t> bgra) const;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> wallpaper_;  // the frame's background, drawn once
  std::vector<std::uint8_t> glyphs_;     // coverage of each glyph's cell, 0..255
};

}  // namespace quorin_agent::bench
