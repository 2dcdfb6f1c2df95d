#include "desktop_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorin_agent::bench {
namespace {

constexpr std::uint32_t kCellW = 8, kCellH = 16, kLineH = 19, kGlyphs = 94;

struct Rgb {
  std::uint8_t r, g, b;
};

struct Rect {
  std::int64_t x, y, w, h;
};

std::uint32_t mix(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  return v ^ (v >> 16);
}

std::uint32_t mix2(std::uint32_t a, std::uint32_t b) { return mix(a * 0x9e3779b9U ^ mix(b)); }

// A glyph is a hashed 5 x 9 stroke pattern with one column of softened edge on either side;
// some reach up (ascenders) or down (descenders) of the x-height.
std::vector<std::uint8_t> make_glyphs() {
  std::vector<std::uint8_t> atlas(std::size_t{kGlyphs} * kCellH * kCellW, 0);
  for (std::uint32_t g = 0; g < kGlyphs; ++g) {
    std::uint8_t* cell = &atlas[std::size_t{g} * kCellH * kCellW];
    const std::uint32_t h = mix(g + 1);
    const std::uint32_t top = h % 3 == 0 ? 2 : 5, bottom = h % 5 == 0 ? 15 : 13;
    for (std::uint32_t y = top; y < bottom; ++y) {
      for (std::uint32_t x = 1; x < 6; ++x) {
        // Stems on the sides and bars across, as letters mostly are.
        const bool stem = (x == 1 && (h & 2)) || (x == 5 && (h & 4)) || (x == 3 && (h & 8));
        const bool bar = (y == top && (h & 16)) || (y == bottom - 1 && (h & 32)) ||
                         (y == (top + bottom) / 2 && (h & 64));
        if (stem || bar || mix2(g, y * 8 + x) % 11 == 0) {
          cell[y * kCellW + x] = 255;
        }
      }
    }
    for (std::uint32_t y = 0; y < kCellH; ++y) {
      std::uint8_t* row = cell + y * kCellW;
      for (std::uint32_t x = 0; x < kCellW; ++x) {
        if (row[x] == 255) continue;
        const bool beside = (x > 0 && row[x - 1] == 255) || (x + 1 < kCellW && row[x + 1] == 255);
        if (beside) row[x] = 90;
      }
    }
  }
  return atlas;
}

class Canvas {
 public:
  Canvas(std::span<std::uint8_t> px, std::uint32_t width, std::uint32_t height)
      : px_(px), width_(width), height_(height) {}

  Rect clip(Rect r) const {
    const std::int64_t x0 = std::max<std::int64_t>(r.x, 0), y0 = std::max<std::int64_t>(r.y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(r.x + r.w, width_);
    const std::int64_t y1 = std::min<std::int64_t>(r.y + r.h, height_);
    return {x0, y0, std::max<std::int64_t>(x1 - x0, 0), std::max<std::int64_t>(y1 - y0, 0)};
  }

  std::uint8_t* at(std::int64_t x, std::int64_t y) {
    return &px_[(static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)) * 4];
  }

  void put(std::int64_t x, std::int64_t y, Rgb c) {
    std::uint8_t* p = at(x, y);
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 255;
  }

  void fill(Rect r, Rgb c) {
    r = clip(r);
    for (std::int64_t y = r.y; y < r.y + r.h; ++y) {
      for (std::int64_t x = r.x; x < r.x + r.w; ++x) put(x, y, c);
    }
  }

  // Lines of text in `area`, the document scrolled up by `scroll` pixels. `glyph(line, column)`
  // gives a glyph index or -1 for a space, `colour(line, column)` its colour.
  template <class Glyph, class Colour>
  void text(Rect area, std::int64_t scroll, Rgb background, const std::vector<std::uint8_t>& atlas,
            Glyph glyph, Colour colour) {
    const Rect r = clip(area);
    for (std::int64_t y = r.y; y < r.y + r.h; ++y) {
      const std::int64_t doc_y = y - area.y + scroll;
      const std::int64_t line = doc_y / kLineH, gy = doc_y % kLineH;
      for (std::int64_t x = r.x; x < r.x + r.w; ++x) {
        const std::int64_t doc_x = x - area.x;
        const int g = gy < kCellH ? glyph(line, doc_x / kCellW) : -1;
        if (g < 0) {
          put(x, y, background);
          continue;
        }
        const std::uint32_t cover =
            atlas[(static_cast<std::size_t>(g) * kCellH + static_cast<std::size_t>(gy)) * kCellW +
                  static_cast<std::size_t>(doc_x % kCellW)];
        const Rgb fg = colour(line, doc_x / kCellW);
        auto blend = [cover](std::uint8_t b, std::uint8_t f) {
          return static_cast<std::uint8_t>((b * (255 - cover) + f * cover + 127) / 255);
        };
        put(x, y,
            {blend(background.r, fg.r), blend(background.g, fg.g), blend(background.b, fg.b)});
      }
    }
  }

 private:
  std::span<std::uint8_t> px_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// Source-like lines: indentation, words of varying length, some blank lines.
int source_glyph(std::uint32_t seed, std::int64_t line, std::int64_t column) {
  if (line < 0 || column < 0) return -1;
  const std::uint32_t h = mix2(seed, static_cast<std::uint32_t>(line));
  if (h % 9 == 0) return -1;
  const std::int64_t indent = (h >> 4) % 4 * 4, length = indent + 8 + (h >> 8) % 64;
  if (column < indent || column >= length) return -1;
  const std::uint32_t c = mix2(h, static_cast<std::uint32_t>(column));
  if (c % 6 == 0) return -1;
  return static_cast<int>(c % kGlyphs);
}

Rgb syntax_colour(std::int64_t line, std::int64_t column) {
  static constexpr Rgb kPalette[] = {{36, 36, 36},  {36, 36, 36}, {0, 92, 197},
                                     {163, 21, 21}, {0, 128, 0},  {111, 66, 193}};
  return kPalette[mix2(static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column / 6)) %
                  6];
}

// Frame counts of the scene's rhythms.
constexpr std::uint32_t kEditorCycle = 120, kTerminalCycle = 90;

// The editor rests, scrolls 3 px a frame for 40 frames, and rests again.
std::int64_t editor_scroll(std::uint32_t frame) {
  const std::int64_t within = frame % kEditorCycle;
  return std::int64_t{frame / kEditorCycle} * 120 +
         std::clamp<std::int64_t>(within - 40, 0, 40) * 3;
}

// The terminal prints a line a frame for 30 frames, then idles.
std::int64_t terminal_lines(std::uint32_t frame) {
  return std::int64_t{frame / kTerminalCycle} * 30 +
         std::min<std::int64_t>(frame % kTerminalCycle, 30);
}

// The page's height before it repeats, in pixels.
constexpr std::int64_t kPagePeriod = 4096;
// The browser's tab strip and toolbar below the panel; the page fills the rest of the screen.
constexpr std::int64_t kPanelH = 28, kTabsH = 34, kToolbarH = 40,
                       kPageTop = kPanelH + kTabsH + kToolbarH;

// The panel's clock, which ticks once a second.
void draw_clock(Canvas& c, const std::vector<std::uint8_t>& atlas, std::int64_t W,
                std::uint32_t second, Rgb panel) {
  c.text(
      {W - 12 - 8 * kCellW, 6, 8 * kCellW, kCellH}, 0, panel, atlas,
      [second](std::int64_t, std::int64_t col) {
        return col == 2 || col == 5 ? -1 : static_cast<int>(mix2(second, col) % 10);
      },
      [](std::int64_t, std::int64_t) {
        return Rgb{230, 230, 230};
      });
}

// The mouse pointer at (px, py): an arrow, black with a white edge.
void draw_pointer(Canvas& c, std::int64_t W, std::int64_t H, std::int64_t px, std::int64_t py) {
  for (std::int64_t row = 0; row < 19; ++row) {
    const std::int64_t span = row < 12 ? row + 1 : (row < 16 ? 5 - (row - 12) : 3);
    const std::int64_t from = row < 12 ? 0 : 3 + (row - 12);
    for (std::int64_t col = from; col < from + span; ++col) {
      const std::int64_t x = px + col, y = py + row;
      if (x < 0 || y < 0 || x >= W || y >= H) continue;
      const bool edge = col == from || col == from + span - 1 || row == 18 || row == 11;
      c.put(x, y, edge ? Rgb{255, 255, 255} : Rgb{0, 0, 0});
    }
  }
}

// Prose: words of a few letters, full lines but the paragraph's last, which ends short.
int prose_glyph(std::uint32_t seed, std::int64_t line, std::int64_t column, std::int64_t columns,
                std::int64_t lines) {
  if (line < 0 || column < 0 || column >= columns || line >= lines) return -1;
  const std::uint32_t h = mix2(seed, static_cast<std::uint32_t>(line));
  if (line == lines - 1 && column >= columns * (30 + h % 60) / 100) return -1;
  const std::uint32_t c = mix2(h, static_cast<std::uint32_t>(column));
  return c % 6 == 0 ? -1 : static_cast<int>(c % kGlyphs);
}

// A photo: soft light over two colours, a rounded subject with a sharp edge, and grain.
void draw_photo(Canvas& c, Rect r, std::uint32_t seed) {
  const Rect k = c.clip(r);
  const std::uint32_t h = mix(seed);
  const double a = 1.5 + h % 5, b = 1.0 + (h >> 3) % 4, phase = (h >> 6) % 628 / 100.0;
  const Rgb sky{static_cast<std::uint8_t>(60 + (h >> 9) % 150),
                static_cast<std::uint8_t>(80 + (h >> 13) % 140),
                static_cast<std::uint8_t>(90 + (h >> 17) % 160)};
  const Rgb subject{static_cast<std::uint8_t>((h >> 20) % 200),
                    static_cast<std::uint8_t>((h >> 24) % 160),
                    static_cast<std::uint8_t>(40 + (h >> 27) % 60)};
  const double cx = r.x + r.w * (0.3 + (h >> 4) % 40 / 100.0), cy = r.y + r.h * 0.6;
  const double radius = std::min(r.w, r.h) * 0.35;
  for (std::int64_t y = k.y; y < k.y + k.h; ++y) {
    for (std::int64_t x = k.x; x < k.x + k.w; ++x) {
      const double fx = double(x - r.x) / r.w, fy = double(y - r.y) / r.h;
      const double light =
          0.65 + 0.25 * std::sin(a * fx * 3.1 + phase) * std::cos(b * fy * 2.7 - phase);
      const bool inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius;
      const Rgb base = inside ? subject : sky;
      const int grain =
          static_cast<int>(mix2(seed, static_cast<std::uint32_t>(y * 8192 + x)) % 13) - 6;
      auto channel = [&](std::uint8_t v) {
        return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v * light) + grain, 0, 255));
      };
      c.put(x, y, {channel(base.r), channel(base.g), channel(base.b)});
    }
  }
}

// `lines` lines of prose at (x, y), `columns` glyph cells wide.
void draw_paragraph(Canvas& c, const std::vector<std::uint8_t>& atlas, std::int64_t x,
                    std::int64_t y, std::int64_t columns, std::int64_t lines, std::uint32_t seed,
                    Rgb background, Rgb ink) {
  c.text(
      {x, y, columns * kCellW, lines * kLineH}, 0, background, atlas,
      [=](std::int64_t line, std::int64_t col) {
        return prose_glyph(seed, line, col, columns, lines);
      },
      [=](std::int64_t line, std::int64_t col) {
        // About one word in nine is a link.
        return mix2(seed, static_cast<std::uint32_t>(line * 4096 + col / 7)) % 9 == 0
                   ? Rgb{26, 13, 171}
                   : ink;
      });
}

// One period of a long web page, screen-wide: a main column of headings, paragraphs and photos,
// and a side column of cards (a photo over a few lines). Blocks end before the period does, so
// the page repeats without a seam.
std::vector<std::uint8_t> make_page(std::uint32_t width, const std::vector<std::uint8_t>& atlas) {
  std::vector<std::uint8_t> px(std::size_t{width} * kPagePeriod * 4);
  Canvas c(px, width, kPagePeriod);
  const std::int64_t W = width;
  const Rgb page{250, 250, 250}, ink{32, 33, 36};
  c.fill({0, 0, W, kPagePeriod}, page);
  const std::int64_t main_x = W * 6 / 100, main_w = W * 58 / 100;
  const std::int64_t main_columns = main_w / kCellW;
  std::int64_t y = 24;
  for (std::uint32_t block = 0;; ++block) {
    const std::uint32_t h = mix2(101, block);
    if (h % 10 < 2) {  // a heading
      if (y + kLineH + 40 > kPagePeriod) break;
      y += 16;
      draw_paragraph(c, atlas, main_x, y, std::min<std::int64_t>(main_columns, 24 + h % 30), 1, h,
                     page, {20, 30, 80});
      y += kLineH + 14;
    } else if (h % 10 < 4) {  // a photo, full width or two thirds
      const std::int64_t height = 160 + (h >> 8) % 220;
      if (y + height + 20 > kPagePeriod) break;
      draw_photo(c, {main_x, y, h & 1 ? main_w : main_w * 2 / 3, height}, h);
      y += height + 20;
    } else {  // a paragraph
      const std::int64_t lines = 3 + (h >> 8) % 8;
      if (y + lines * kLineH + 16 > kPagePeriod) break;
      draw_paragraph(c, atlas, main_x, y, main_columns, lines, h, page, ink);
      y += lines * kLineH + 16;
    }
  }
  const std::int64_t side_x = W * 68 / 100, side_w = W * 26 / 100;
  const Rgb card{238, 241, 245};
  y = 24;
  for (std::uint32_t n = 0;; ++n) {
    const std::uint32_t h = mix2(202, n);
    const std::int64_t thumb = 100 + h % 80, lines = 2 + (h >> 8) % 3;
    const std::int64_t height = thumb + 12 + lines * kLineH + 12;
    if (y + height + 24 > kPagePeriod) break;
    c.fill({side_x, y, side_w, height}, card);
    draw_photo(c, {side_x, y, side_w, thumb}, h);
    draw_paragraph(c, atlas, side_x + 10, y + thumb + 12, (side_w - 20) / kCellW, lines, h, card,
                   ink);
    y += height + 24;
  }
  return px;
}

}  // namespace

DesktopScene::DesktopScene(std::uint32_t width, std::uint32_t height, Kind kind, std::uint32_t fps)
    : width_(width),
      height_(height),
      kind_(kind),
      fps_(std::max<std::uint32_t>(fps, 1)),
      glyphs_(make_glyphs()),
      background_(std::size_t{width} * height * 4) {
  Canvas c(background_, width, height);
  // Smooth colour with gentle waves, like a photo out of focus.
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double fx = double(x) / width, fy = double(y) / height;
      const double wave = 0.5 + 0.5 * std::sin(6.0 * fx + 4.0 * fy) * std::cos(3.0 * fy - 2.0 * fx);
      c.put(x, y,
            {static_cast<std::uint8_t>(30 + 60 * fy + 40 * wave),
             static_cast<std::uint8_t>(60 + 50 * wave), static_cast<std::uint8_t>(110 + 90 * fx)});
    }
  }
  if (kind != Kind::scrolling) return;
  // The browser, maximised below the panel: a tab strip with the current tab lighter, and a
  // toolbar with the address field.
  const std::int64_t W = width;
  const Rgb panel{36, 36, 40}, tabs{222, 225, 230}, toolbar{247, 248, 250};
  c.fill({0, 0, W, kPanelH}, panel);
  c.fill({0, kPanelH, W, kTabsH}, tabs);
  c.fill({8, kPanelH + 4, 240, kTabsH - 4}, toolbar);
  c.text(
      {20, kPanelH + 11, 26 * kCellW, kCellH}, 0, toolbar, glyphs_,
      [](std::int64_t, std::int64_t col) { return prose_glyph(7, 0, col, 26, 2); },
      [](std::int64_t, std::int64_t) {
        return Rgb{40, 40, 40};
      });
  c.fill({0, kPanelH + kTabsH, W, kToolbarH}, toolbar);
  const Rect address{120, kPanelH + kTabsH + 6, W - 240, kToolbarH - 12};
  c.fill(address, {233, 235, 238});
  c.text(
      {address.x + 12, address.y + 7, 48 * kCellW, kCellH}, 0, {233, 235, 238}, glyphs_,
      [](std::int64_t, std::int64_t col) { return prose_glyph(9, 0, col, 48, 2); },
      [](std::int64_t, std::int64_t) {
        return Rgb{60, 60, 60};
      });
  page_ = make_page(width, glyphs_);
}

void DesktopScene::render(std::uint32_t index, std::span<std::uint8_t> bgra) const {
  if (kind_ == Kind::scrolling) {
    render_scrolling(index, bgra);
  } else {
    render_light(index, bgra);
  }
}

void DesktopScene::render_scrolling(std::uint32_t index, std::span<std::uint8_t> bgra) const {
  std::memcpy(bgra.data(), background_.data(), background_.size());
  const std::int64_t W = width_, H = height_;
  const std::size_t row_bytes = std::size_t{width_} * 4;
  const std::int64_t offset = std::int64_t{index} * kScrollPerSecond / fps_ % kPagePeriod;
  for (std::int64_t y = kPageTop; y < H; ++y) {
    const std::int64_t from = (offset + y - kPageTop) % kPagePeriod;
    std::memcpy(&bgra[static_cast<std::size_t>(y) * row_bytes],
                &page_[static_cast<std::size_t>(from) * row_bytes], row_bytes);
  }
  Canvas c(bgra, width_, height_);
  // The scroll bar's thumb follows the page.
  const std::int64_t track = H - kPageTop,
                     thumb = std::max<std::int64_t>(track * track / kPagePeriod, 24);
  c.fill({W - 12, kPageTop, 12, track}, {241, 241, 241});
  c.fill({W - 10, kPageTop + (track - thumb) * offset / kPagePeriod, 8, thumb}, {168, 168, 168});
  draw_clock(c, glyphs_, W, index / fps_, {36, 36, 40});
  // The hand is on the wheel: the pointer rests.
  draw_pointer(c, W, H, W * 2 / 5, H / 2);
}

void DesktopScene::render_light(std::uint32_t index, std::span<std::uint8_t> bgra) const {
  std::memcpy(bgra.data(), background_.data(), background_.size());
  Canvas c(bgra, width_, height_);
  const std::int64_t W = width_, H = height_;
  const auto& atlas = glyphs_;
  auto title = [&](Rect bar, Rgb bg, Rgb fg, std::uint32_t seed) {
    c.fill(bar, bg);
    const Rect text{bar.x + 12, bar.y + 7, std::min<std::int64_t>(bar.w - 24, 40 * kCellW), kCellH};
    c.text(
        text, 0, bg, atlas,
        [seed](std::int64_t, std::int64_t col) {
          const std::uint32_t h = mix2(seed, static_cast<std::uint32_t>(col));
          return col < 24 && h % 7 != 0 ? static_cast<int>(h % kGlyphs) : -1;
        },
        [fg](std::int64_t, std::int64_t) { return fg; });
  };

  // Top panel with a clock.
  const Rgb panel{36, 36, 40};
  c.fill({0, 0, W, kPanelH}, panel);
  draw_clock(c, atlas, W, index / fps_, panel);

  // The editor: title bar, a file tree, and source text that scrolls now and then.
  const Rect editor{W * 4 / 100, H * 7 / 100, W * 55 / 100, H * 80 / 100};
  title({editor.x, editor.y, editor.w, 32}, {226, 226, 226}, {40, 40, 40}, 11);
  const std::int64_t tree_w = std::max<std::int64_t>(W * 12 / 100, 120);
  const Rect tree{editor.x, editor.y + 32, tree_w, editor.h - 32};
  const Rgb tree_bg{243, 243, 243};
  c.text(
      tree, 0, tree_bg, atlas,
      [](std::int64_t line, std::int64_t col) {
        const int g = source_glyph(5, line, col);
        return col < 2 + line % 3 * 2 ? -1 : g;
      },
      [](std::int64_t, std::int64_t) {
        return Rgb{60, 60, 60};
      });
  const Rect source{tree.x + tree.w, tree.y, editor.w - tree.w, tree.h};
  c.text(
      source, editor_scroll(index) - 6, {255, 255, 255}, atlas,
      [](std::int64_t line, std::int64_t col) { return source_glyph(17, line, col - 2); },
      syntax_colour);

  // The terminal, partly over the editor: the last lines of its output and a blinking block.
  const Rect terminal{W * 45 / 100, H * 30 / 100, W * 50 / 100, H * 60 / 100};
  title({terminal.x, terminal.y, terminal.w, 32}, {52, 52, 56}, {210, 210, 210}, 23);
  const Rect shell{terminal.x, terminal.y + 32, terminal.w, terminal.h - 32};
  const Rgb shell_bg{24, 24, 28};
  const std::int64_t rows = (shell.h - 8) / kLineH;
  const std::int64_t last = terminal_lines(index);
  const std::int64_t first = std::max<std::int64_t>(last - rows + 1, 0);
  c.text(
      {shell.x + 8, shell.y + 6, shell.w - 16, shell.h - 12}, first * kLineH, shell_bg, atlas,
      [last](std::int64_t line, std::int64_t col) {
        return line > last ? -1 : source_glyph(41, line, col);
      },
      [](std::int64_t line, std::int64_t) {
        return line % 7 == 0 ? Rgb{120, 220, 120} : Rgb{205, 205, 205};
      });
  c.fill({terminal.x, shell.y, terminal.w, 6}, shell_bg);
  if (index / 15 % 2 == 0) {
    c.fill({shell.x + 8, shell.y + 6 + (last - first + 1) * kLineH, kCellW, kCellH},
           {205, 205, 205});
  }

  // A dock of flat icons.
  const Rgb dock{28, 28, 32};
  c.fill({W / 2 - 300, H - 56, 600, 56}, dock);
  for (std::int64_t i = 0; i < 9; ++i) {
    const std::uint32_t h = mix(static_cast<std::uint32_t>(i) + 99);
    c.fill({W / 2 - 290 + i * 65, H - 48, 44, 40},
           {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
            static_cast<std::uint8_t>(h >> 16)});
  }

  // The mouse pointer on a slow looping path.
  const auto px = static_cast<std::int64_t>(W / 2 + W * 0.35 * std::sin(index * 0.031));
  const auto py = static_cast<std::int64_t>(H / 2 + H * 0.3 * std::sin(index * 0.047 + 1.0));
  draw_pointer(c, W, H, px, py);
}

}  // namespace quorin_agent::bench
