// SPDX-License-Identifier: Apache-2.0
// The four-lane vectors of simd.h on x86-64, with SSE2 only.
#ifndef FENWO_ENGINE_KERNELS_SIMD_X86_H_
#define FENWO_ENGINE_KERNELS_SIMD_X86_H_

#include <emmintrin.h>

#include <cstdint>

#define FENWO_SIMD_LANES4 1

namespace fenwo {
namespace simd {

using F32x4 = __m128;
using I32x4 = __m128i;

inline F32x4 load(const float* p) { return _mm_loadu_ps(p); }
inline void store(float* p, F32x4 v) { _mm_storeu_ps(p, v); }
inline F32x4 splat(float v) { return _mm_set1_ps(v); }
inline F32x4 add(F32x4 a, F32x4 b) { return _mm_add_ps(a, b); }
inline F32x4 mul(F32x4 a, F32x4 b) { return _mm_mul_ps(a, b); }
// (a < b) ? a : b and (a > b) ? a : b per lane: the second operand wins
// every unordered comparison, exactly as MINPS and MAXPS define it.
inline F32x4 select_if_less(F32x4 a, F32x4 b) { return _mm_min_ps(a, b); }
inline F32x4 select_if_greater(F32x4 a, F32x4 b) { return _mm_max_ps(a, b); }

inline I32x4 load_i32(const int32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store_i32(int32_t* p, I32x4 v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline I32x4 splat_i32(int32_t v) { return _mm_set1_epi32(v); }
inline I32x4 add_i32(I32x4 a, I32x4 b) { return _mm_add_epi32(a, b); }
inline I32x4 sub_i32(I32x4 a, I32x4 b) { return _mm_sub_epi32(a, b); }
// The low 32 bits of each product (SSE2 has only the 32 x 32 -> 64 bit
// multiply of the even lanes).
inline I32x4 mul_i32(I32x4 a, I32x4 b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
// Rounded to nearest as the scalar int-to-float conversion does.
inline F32x4 to_float(I32x4 v) { return _mm_cvtepi32_ps(v); }

// Four int8 values widened to int32.
inline I32x4 load_i8_as_i32(const int8_t* p) {
  int32_t word;
  __builtin_memcpy(&word, p, sizeof(word));
  const __m128i bytes = _mm_cvtsi32_si128(word);
  const __m128i words = _mm_unpacklo_epi8(bytes, bytes);
  return _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 24);
}

// Eight int16 lanes, for the depthwise int8 products.
using I16x8 = __m128i;

// Eight int8 values widened to int16.
inline I16x8 load_i8_as_i16(const int8_t* p) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
}
inline I16x8 splat_i16(int16_t v) { return _mm_set1_epi16(v); }
inline I16x8 sub_i16(I16x8 a, I16x8 b) { return _mm_sub_epi16(a, b); }
// The low 16 bits of each product: the whole product when it fits.
inline I16x8 mul_i16(I16x8 a, I16x8 b) { return _mm_mullo_epi16(a, b); }
inline I32x4 widen_low_i16(I16x8 v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
inline I32x4 widen_high_i16(I16x8 v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }
// lo += the low four products a * b, hi += the high four, as int32; each
// product must fit int16.
inline void add_products_i16(I32x4& lo, I32x4& hi, I16x8 a, I16x8 b) {
  const I16x8 product = mul_i16(a, b);
  lo = _mm_add_epi32(lo, widen_low_i16(product));
  hi = _mm_add_epi32(hi, widen_high_i16(product));
}

// The sum of n int8 values (n a multiple of 16) as int32: PSADBW adds the
// bytes as unsigned, so each is taken with its sign bit flipped (q + 128)
// and 128 per value is subtracted at the end.
inline int32_t sum_i8(const int8_t* p, int64_t n) {
  const __m128i sign = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i total = _mm_setzero_si128();
  for (int64_t i = 0; i < n; i += 16) {
    const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), sign);
    total = _mm_add_epi64(total, _mm_sad_epu8(v, _mm_setzero_si128()));
  }
  const int64_t unsigned_sum =
      _mm_cvtsi128_si64(total) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total));
  return static_cast<int32_t>(unsigned_sum - 128 * n);
}

// round-half-away-from-zero to int32 of values whose magnitude is below
// 2^22 (the callers guarantee it): truncate, then step away from zero when
// the dropped fraction, computed exactly, is at least one half.
inline I32x4 round_half_away(F32x4 v) {
  const __m128i truncated = _mm_cvttps_epi32(v);
  const __m128 fraction = _mm_sub_ps(v, _mm_cvtepi32_ps(truncated));
  // The masks are -1 where true: subtracting the first adds one.
  const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f)));
  const __m128i down = _mm_castps_si128(_mm_cmple_ps(fraction, _mm_set1_ps(-0.5f)));
  return _mm_add_epi32(_mm_sub_epi32(truncated, up), down);
}

// Sixteen int32 values clamped to [lo, hi] (a sub-range of int8) and stored
// as int8.
inline void store_clamped_i8(int8_t* p, I32x4 a, I32x4 b, I32x4 c, I32x4 d, int16_t lo,
                             int16_t hi) {
  const __m128i vlo = _mm_set1_epi16(lo);
  const __m128i vhi = _mm_set1_epi16(hi);
  __m128i ab = _mm_packs_epi32(a, b);
  __m128i cd = _mm_packs_epi32(c, d);
  ab = _mm_min_epi16(_mm_max_epi16(ab, vlo), vhi);
  cd = _mm_min_epi16(_mm_max_epi16(cd, vlo), vhi);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi16(ab, cd));
}

// The smallest and largest of n >= 4 values and whether any is NaN (then
// the extremes mean nothing). Order does not matter without NaN: the only
// ties the scan can break differently are +0 against -0.
struct MinMax {
  float min;
  float max;
  bool has_nan;
};
inline MinMax min_max(const float* p, int64_t n) {
  __m128 lo = _mm_loadu_ps(p);
  __m128 hi = lo;
  __m128 nan = _mm_cmpunord_ps(lo, lo);
  int64_t i = 4;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(p + i);
    lo = _mm_min_ps(lo, v);
    hi = _mm_max_ps(hi, v);
    nan = _mm_or_ps(nan, _mm_cmpunord_ps(v, v));
  }
  // The last, possibly overlapping, group of four.
  const __m128 v = _mm_loadu_ps(p + n - 4);
  lo = _mm_min_ps(lo, v);
  hi = _mm_max_ps(hi, v);
  nan = _mm_or_ps(nan, _mm_cmpunord_ps(v, v));
  lo = _mm_min_ps(lo, _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(1, 0, 3, 2)));
  lo = _mm_min_ps(lo, _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(2, 3, 0, 1)));
  hi = _mm_max_ps(hi, _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 3, 2)));
  hi = _mm_max_ps(hi, _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(2, 3, 0, 1)));
  return {_mm_cvtss_f32(lo), _mm_cvtss_f32(hi), _mm_movemask_ps(nan) != 0};
}

}  // namespace simd
}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_SIMD_X86_H_
