// SSSE3 and AVX2 kernels of the BGRA to I420 conversion, exact to the integer formulas of
// bgra_to_i420.h. Each function carries its instruction set as an attribute; helpers are inlined
// into functions of the same set only.
//
// Luma: pmaddubsw multiplies unsigned by signed bytes, and 129 is no signed byte, so the pixels
// are made signed instead (x - 128, an XOR with 0x80) and the unsigned coefficients 25, 129, 66
// applied to them: 25 B' + 129 G' + 66 R' lies within +-28160, and adding back
// 220 * 128 + 128 (offset and rounding) plus 16 << 8 (the +16 after the shift) gives a sum below
// 65536, so a logical 16-bit shift yields Y.
//
// Chroma: the four pixels of a block are summed exactly in 16 bits (never pavgb, which rounds)
// and divided by 4 with truncation. The averages are unsigned bytes and the U and V coefficients
// signed bytes, so pmaddubsw applies them directly; 112 x - 74 y - 38 z lies within +-28560,
// so after + 128 and an arithmetic shift the result is already within 16..240 and the clamp of
// the formula never changes it.
#include "media/encoder/bgra_to_i420_paths.h"

#ifdef QUORIN_X86_CONVERSION_KERNELS

#include <immintrin.h>

namespace quorin_agent::media::encoder::detail {
namespace {

// Offset added to the signed luma sums, see above.
constexpr short kLumaBias = 220 * 128 + 128 + (16 << 8);

#define QUORIN_SSSE3 __attribute__((target("ssse3"), always_inline)) inline
#define QUORIN_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Per pixel B, G, R, A.
QUORIN_SSSE3 __m128i luma_coefficients_128() { return _mm_set1_epi32(0x00428119); }
QUORIN_SSSE3 __m128i u_coefficients_128() {
  return _mm_set1_epi32(static_cast<int>(0x00dab670u));  // 112, -74, -38, 0
}
QUORIN_SSSE3 __m128i v_coefficients_128() {
  return _mm_set1_epi32(static_cast<int>(0x0070a2eeu));  // -18, -94, 112, 0
}
// Puts the same channel of neighbouring pixels side by side: B0 B1 G0 G1 R0 R1 A0 A1 B2 B3 ...
QUORIN_SSSE3 __m128i pair_channels_128() {
  return _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
}

// Y of 16 pixels, four in each of `p0` to `p3`.
QUORIN_SSSE3 __m128i luma16_ssse3(__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i coefficients = luma_coefficients_128();
  const __m128i m0 = _mm_maddubs_epi16(coefficients, _mm_xor_si128(p0, flip));
  const __m128i m1 = _mm_maddubs_epi16(coefficients, _mm_xor_si128(p1, flip));
  const __m128i m2 = _mm_maddubs_epi16(coefficients, _mm_xor_si128(p2, flip));
  const __m128i m3 = _mm_maddubs_epi16(coefficients, _mm_xor_si128(p3, flip));
  const __m128i bias = _mm_set1_epi16(kLumaBias);
  const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(m0, m1), bias), 8);
  const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(m2, m3), bias), 8);
  return _mm_packus_epi16(lo, hi);
}

// Channel averages of the two blocks of four pixels of row 0 (`top`) and row 1 (`bottom`), as
// 16-bit lanes B G R A B G R A.
QUORIN_SSSE3 __m128i block_average_ssse3(__m128i top, __m128i bottom) {
  const __m128i pairs = pair_channels_128();
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(top, pairs), ones),
                                    _mm_maddubs_epi16(_mm_shuffle_epi8(bottom, pairs), ones));
  return _mm_srli_epi16(sum, 2);
}

// One chroma value per block from averages packed as bytes, four blocks in each of `lo`, `hi`.
QUORIN_SSSE3 __m128i chroma8_ssse3(__m128i lo, __m128i hi, __m128i coefficients) {
  const __m128i sums =
      _mm_hadd_epi16(_mm_maddubs_epi16(lo, coefficients), _mm_maddubs_epi16(hi, coefficients));
  const __m128i c128 = _mm_set1_epi16(128);
  return _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(sums, c128), 8), c128);
}

// Y of 32 pixels, eight in each of `p0` to `p3`.
QUORIN_AVX2 __m256i luma32_avx2(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i coefficients = _mm256_set1_epi32(0x00428119);
  const __m256i m0 = _mm256_maddubs_epi16(coefficients, _mm256_xor_si256(p0, flip));
  const __m256i m1 = _mm256_maddubs_epi16(coefficients, _mm256_xor_si256(p1, flip));
  const __m256i m2 = _mm256_maddubs_epi16(coefficients, _mm256_xor_si256(p2, flip));
  const __m256i m3 = _mm256_maddubs_epi16(coefficients, _mm256_xor_si256(p3, flip));
  const __m256i bias = _mm256_set1_epi16(kLumaBias);
  const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m0, m1), bias), 8);
  const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m2, m3), bias), 8);
  // Within each 128-bit lane the sums come as groups of four pixels: 0 2 4 6 | 1 3 5 7.
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Channel averages of the blocks of eight pixels of row 0 (`top`) and row 1 (`bottom`).
QUORIN_AVX2 __m256i block_average_avx2(__m256i top, __m256i bottom) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4,
                                         1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sum =
      _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, pairs), ones),
                       _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, pairs), ones));
  return _mm256_srli_epi16(sum, 2);
}

QUORIN_AVX2 __m256i chroma16_avx2(__m256i lo, __m256i hi, __m256i coefficients) {
  const __m256i sums = _mm256_hadd_epi16(_mm256_maddubs_epi16(lo, coefficients),
                                         _mm256_maddubs_epi16(hi, coefficients));
  const __m256i c128 = _mm256_set1_epi16(128);
  return _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(sums, c128), 8), c128);
}

#undef QUORIN_SSSE3
#undef QUORIN_AVX2

}  // namespace

__attribute__((target("ssse3"))) void convert_rows_ssse3(const std::uint8_t* row0,
                                                         const std::uint8_t* row1, std::uint8_t* y0,
                                                         std::uint8_t* y1, std::uint8_t* u,
                                                         std::uint8_t* v, std::size_t width) {
  const __m128i u_coefficients = u_coefficients_128();
  const __m128i v_coefficients = v_coefficients_128();
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto* a = reinterpret_cast<const __m128i*>(row0 + 4 * x);
    const auto* b = reinterpret_cast<const __m128i*>(row1 + 4 * x);
    _mm_prefetch(reinterpret_cast<const char*>(row0 + 4 * x + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(row1 + 4 * x + 1024), _MM_HINT_T0);
    const __m128i a0 = _mm_loadu_si128(a), a1 = _mm_loadu_si128(a + 1), a2 = _mm_loadu_si128(a + 2),
                  a3 = _mm_loadu_si128(a + 3);
    const __m128i b0 = _mm_loadu_si128(b), b1 = _mm_loadu_si128(b + 1), b2 = _mm_loadu_si128(b + 2),
                  b3 = _mm_loadu_si128(b + 3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16_ssse3(a0, a1, a2, a3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16_ssse3(b0, b1, b2, b3));
    // Blocks 0-3 and 4-7 of the 16 pixels, their channel averages as bytes.
    const __m128i lo = _mm_packus_epi16(block_average_ssse3(a0, b0), block_average_ssse3(a1, b1));
    const __m128i hi = _mm_packus_epi16(block_average_ssse3(a2, b2), block_average_ssse3(a3, b3));
    const __m128i uv = _mm_packus_epi16(chroma8_ssse3(lo, hi, u_coefficients),
                                        chroma8_ssse3(lo, hi, v_coefficients));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi64(uv, uv));
  }
  if (x < width) {
    convert_rows_portable(row0 + 4 * x, row1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2,
                          width - x);
  }
}

__attribute__((target("avx2"))) void convert_rows_avx2(const std::uint8_t* row0,
                                                       const std::uint8_t* row1, std::uint8_t* y0,
                                                       std::uint8_t* y1, std::uint8_t* u,
                                                       std::uint8_t* v, std::size_t width) {
  const __m256i u_coefficients = _mm256_set1_epi32(static_cast<int>(0x00dab670u));
  const __m256i v_coefficients = _mm256_set1_epi32(static_cast<int>(0x0070a2eeu));
  // Interleaves the 16-bit pairs of chroma values that the lanes hold alternately.
  const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1,
                                         8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const auto* a = reinterpret_cast<const __m256i*>(row0 + 4 * x);
    const auto* b = reinterpret_cast<const __m256i*>(row1 + 4 * x);
    // Frames past the last-level cache wait on memory: ask for the pixels a few iterations ahead
    // (a prefetch past the end of the image does nothing).
    _mm_prefetch(reinterpret_cast<const char*>(row0 + 4 * x + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(row0 + 4 * x + 1088), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(row1 + 4 * x + 1024), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(row1 + 4 * x + 1088), _MM_HINT_T0);
    const __m256i a0 = _mm256_loadu_si256(a), a1 = _mm256_loadu_si256(a + 1),
                  a2 = _mm256_loadu_si256(a + 2), a3 = _mm256_loadu_si256(a + 3);
    const __m256i b0 = _mm256_loadu_si256(b), b1 = _mm256_loadu_si256(b + 1),
                  b2 = _mm256_loadu_si256(b + 2), b3 = _mm256_loadu_si256(b + 3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32_avx2(a0, a1, a2, a3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32_avx2(b0, b1, b2, b3));
    // Lane 0 holds blocks 0 1 4 5 (lo) or 8 9 12 13 (hi), lane 1 blocks 2 3 6 7 or 10 11 14 15.
    const __m256i lo = _mm256_packus_epi16(block_average_avx2(a0, b0), block_average_avx2(a1, b1));
    const __m256i hi = _mm256_packus_epi16(block_average_avx2(a2, b2), block_average_avx2(a3, b3));
    // Lane 0: U of blocks (0 1)(4 5)(8 9)(12 13), then V of those; lane 1 the others.
    const __m256i uv = _mm256_packus_epi16(chroma16_avx2(lo, hi, u_coefficients),
                                           chroma16_avx2(lo, hi, v_coefficients));
    // Lane 0 all of U, lane 1 all of V, each in block order.
    const __m256i planar = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(uv, 0xd8), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(planar));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(planar, 1));
  }
  if (x < width) {
    convert_rows_ssse3(row0 + 4 * x, row1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2, width - x);
  }
}

}  // namespace quorin_agent::media::encoder::detail

#endif
