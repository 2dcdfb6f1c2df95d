// The row kernels behind bgra_to_i420, one per instruction set, and the choice among them. Meant
// for the conversion itself and for tests and benchmarks that exercise each kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorin_agent::media::encoder::detail {

// Converts two rows of `width` pixels (even, at least 2): the Y of each to `y0` and `y1`, the U
// and V of each 2 x 2 block to `u` and `v`. Every kernel gives the same bytes.
using RowPairKernel = void (*)(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                               std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v,
                               std::size_t width);

struct ConversionPath {
  std::string_view name;
  RowPairKernel kernel;
};

// The kernels this CPU can run, fastest first; the last is the portable one.
std::span<const ConversionPath> supported_conversion_paths();

// The path bgra_to_i420 takes: the first of those, chosen once.
const ConversionPath& conversion_path();

// bgra_to_i420 (same contract) through `path`.
void bgra_to_i420_via(const ConversionPath& path, const std::uint8_t* bgra, std::uint32_t stride,
                      std::uint32_t width, std::uint32_t height, std::uint8_t* y, std::uint8_t* u,
                      std::uint8_t* v);

// Plain C++ for any CPU; the vector kernels use it for the pixels past their last full vector.
void convert_rows_portable(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                           std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t width);

#if defined(__x86_64__) && defined(__GNUC__)
#define QUORIN_X86_CONVERSION_KERNELS 1
// Built for their instruction set only (function attributes), so the rest of the program needs
// no -mssse3 or -mavx2; call them only where the CPU has it.
void convert_rows_ssse3(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                        std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t width);
void convert_rows_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                       std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t width);
#endif

}  // namespace quorin_agent::media::encoder::detail
