// Desktop-like screen content drawn frame by frame in code, for the media benchmarks. Two kinds:
//   light      a wallpaper, a top panel with a clock, an editor whose text scrolls smoothly now
//              and then, a terminal that prints bursts of output and scrolls by lines, a dock, a
//              blinking caret and a moving mouse pointer: between bursts, little changes;
//   scrolling  the top panel with its clock and a maximised browser whose page (text, headings,
//              photos, a column of cards) scrolls kScrollPerSecond pixels a second, moving every
//              frame, as while a user skims through a long page; the pointer rests over it.
// Text is anti-aliased glyph rows of a fixed pixel size, so a larger screen shows more of it, as
// a real desktop does. Frames are a pure function of their index, at `fps` frames a second (the
// light scene's editor and terminal keep their rhythms in frames, set for 30).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorin_agent::bench {

class DesktopScene {
 public:
  enum class Kind { light, scrolling };
  static constexpr std::uint32_t kScrollPerSecond = 300;

  DesktopScene(std::uint32_t width, std::uint32_t height, Kind kind = Kind::light,
               std::uint32_t fps = 30);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Draws frame `index` into `bgra`: width * height * 4 bytes, packed rows, alpha 255.
  void render(std::uint32_t index, std::span<std::uint8_t> bgra) const;

 private:
  void render_light(std::uint32_t index, std::span<std::uint8_t> bgra) const;
  void render_scrolling(std::uint32_t index, std::span<std::uint8_t> bgra) const;

  std::uint32_t width_;
  std::uint32_t height_;
  Kind kind_;
  std::uint32_t fps_;
  std::vector<std::uint8_t> glyphs_;      // coverage of each glyph's cell, 0..255
  std::vector<std::uint8_t> background_;  // the frame's still parts, drawn once
  std::vector<std::uint8_t> page_;        // scrolling: one period of the page, screen-wide
};

}  // namespace quorin_agent::bench
