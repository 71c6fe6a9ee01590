// SPDX-License-Identifier: Apache-2.0
// The four-lane vectors of simd.h on ARM with NEON (ARMv7 and AArch64).
//
// ARMv7 NEON float arithmetic always flushes subnormals to zero; AArch64's
// follows FPCR.FZ like its scalar unit. The interpreter runs every model with
// flush-to-zero set (engine/fp_env.h), so vector and scalar code agree while
// a model runs on both.
#ifndef FENWO_ENGINE_KERNELS_SIMD_NEON_H_
#define FENWO_ENGINE_KERNELS_SIMD_NEON_H_

#include <arm_neon.h>

#include <cstdint>

#define FENWO_SIMD_LANES4 1

namespace fenwo {
namespace simd {

using F32x4 = float32x4_t;
using I32x4 = int32x4_t;

inline F32x4 load(const float* p) { return vld1q_f32(p); }
inline void store(float* p, F32x4 v) { vst1q_f32(p, v); }
inline F32x4 splat(float v) { return vdupq_n_f32(v); }
inline F32x4 add(F32x4 a, F32x4 b) { return vaddq_f32(a, b); }
inline F32x4 mul(F32x4 a, F32x4 b) { return vmulq_f32(a, b); }
// a > b and a >= b per lane (all ones where true, false for NaN). On ARMv7
// GCC writes the comparison intrinsics as generic vector comparisons, which
// it then splits into scalar VFP compares (NEON's flushing of subnormals is
// not IEEE); the engine runs with subnormals flushed on both units, so the
// NEON instruction gives the same answers, and is emitted directly.
inline uint32x4_t greater(F32x4 a, F32x4 b) {
#if defined(__aarch64__)
  return vcgtq_f32(a, b);
#else
  uint32x4_t r;
  __asm__("vcgt.f32 %q0, %q1, %q2" : "=w"(r) : "w"(a), "w"(b));
  return r;
#endif
}
inline uint32x4_t greater_equal(F32x4 a, F32x4 b) {
#if defined(__aarch64__)
  return vcgeq_f32(a, b);
#else
  uint32x4_t r;
  __asm__("vcge.f32 %q0, %q1, %q2" : "=w"(r) : "w"(a), "w"(b));
  return r;
#endif
}

// (a < b) ? a : b and (a > b) ? a : b per lane, by comparison and select:
// VMIN and VMAX would return NaN for a NaN in either operand and order -0
// below +0, which the scalar kernels do not.
inline F32x4 select_if_less(F32x4 a, F32x4 b) { return vbslq_f32(greater(b, a), a, b); }
inline F32x4 select_if_greater(F32x4 a, F32x4 b) { return vbslq_f32(greater(a, b), a, b); }

inline I32x4 load_i32(const int32_t* p) { return vld1q_s32(p); }
inline void store_i32(int32_t* p, I32x4 v) { vst1q_s32(p, v); }
inline I32x4 splat_i32(int32_t v) { return vdupq_n_s32(v); }
inline I32x4 add_i32(I32x4 a, I32x4 b) { return vaddq_s32(a, b); }
inline I32x4 sub_i32(I32x4 a, I32x4 b) { return vsubq_s32(a, b); }
// The low 32 bits of each product.
inline I32x4 mul_i32(I32x4 a, I32x4 b) { return vmulq_s32(a, b); }
inline F32x4 to_float(I32x4 v) { return vcvtq_f32_s32(v); }

inline I32x4 load_i8_as_i32(const int8_t* p) {
  int32_t word;
  __builtin_memcpy(&word, p, sizeof(word));
  const int8x8_t bytes = vreinterpret_s8_s32(vdup_n_s32(word));
  return vmovl_s16(vget_low_s16(vmovl_s8(bytes)));
}

// Eight int16 lanes, for the depthwise int8 products.
using I16x8 = int16x8_t;

inline I16x8 load_i8_as_i16(const int8_t* p) { return vmovl_s8(vld1_s8(p)); }
inline I16x8 splat_i16(int16_t v) { return vdupq_n_s16(v); }
inline I16x8 sub_i16(I16x8 a, I16x8 b) { return vsubq_s16(a, b); }
// The low 16 bits of each product: the whole product when it fits.
inline I16x8 mul_i16(I16x8 a, I16x8 b) { return vmulq_s16(a, b); }
inline I32x4 widen_low_i16(I16x8 v) { return vmovl_s16(vget_low_s16(v)); }
inline I32x4 widen_high_i16(I16x8 v) { return vmovl_s16(vget_high_s16(v)); }
// lo += the low four products a * b, hi += the high four, as int32 (VMLAL
// forms the products in 32 bits directly).
inline void add_products_i16(I32x4& lo, I32x4& hi, I16x8 a, I16x8 b) {
  lo = vmlal_s16(lo, vget_low_s16(a), vget_low_s16(b));
  hi = vmlal_s16(hi, vget_high_s16(a), vget_high_s16(b));
}

// The sum of n int8 values (n a multiple of 16) as int32.
inline int32_t sum_i8(const int8_t* p, int64_t n) {
  int32x4_t total = vdupq_n_s32(0);
  for (int64_t i = 0; i < n; i += 16) {
    total = vpadalq_s16(total, vpaddlq_s8(vld1q_s8(p + i)));
  }
  const int32x2_t half = vadd_s32(vget_low_s32(total), vget_high_s32(total));
  return vget_lane_s32(vpadd_s32(half, half), 0);
}

// round-half-away-from-zero to int32 of values whose magnitude is below
// 2^22. ARMv7 has no such conversion: truncate, then step away from zero
// when the dropped fraction, computed exactly, is at least one half.
inline I32x4 round_half_away(F32x4 v) {
#if defined(__aarch64__)
  // AArch64 converts rounding to nearest with ties away from zero (FCVTAS).
  return vcvtaq_s32_f32(v);
#else
  const int32x4_t truncated = vcvtq_s32_f32(v);
  const float32x4_t fraction = vsubq_f32(v, vcvtq_f32_s32(truncated));
  // The fraction, exact and in (-1, 1), doubled (exactly) and truncated is
  // the step away from zero: 1 from 0.5 up, -1 from -0.5 down, else 0.
  return vaddq_s32(truncated, vcvtq_s32_f32(vaddq_f32(fraction, fraction)));
#endif
}

// Sixteen int32 values clamped to [lo, hi] (a sub-range of int8) and stored
// as int8.
inline void store_clamped_i8(int8_t* p, I32x4 a, I32x4 b, I32x4 c, I32x4 d, int16_t lo,
                             int16_t hi) {
#if defined(__aarch64__)
  // Narrowed with saturation to int8 first (the upper halves in place),
  // then clamped: the same as clamping first, as [lo, hi] lies inside int8.
  const int16x8_t ab = vqmovn_high_s32(vqmovn_s32(a), b);
  const int16x8_t cd = vqmovn_high_s32(vqmovn_s32(c), d);
  const int8x16_t bytes = vqmovn_high_s16(vqmovn_s16(ab), cd);
  vst1q_s8(p, vminq_s8(vmaxq_s8(bytes, vdupq_n_s8(static_cast<int8_t>(lo))),
                       vdupq_n_s8(static_cast<int8_t>(hi))));
#else
  const int16x8_t vlo = vdupq_n_s16(lo);
  const int16x8_t vhi = vdupq_n_s16(hi);
  int16x8_t ab = vcombine_s16(vqmovn_s32(a), vqmovn_s32(b));
  int16x8_t cd = vcombine_s16(vqmovn_s32(c), vqmovn_s32(d));
  ab = vminq_s16(vmaxq_s16(ab, vlo), vhi);
  cd = vminq_s16(vmaxq_s16(cd, vlo), vhi);
  vst1q_s8(p, vcombine_s8(vqmovn_s16(ab), vqmovn_s16(cd)));
#endif
}

struct MinMax {
  float min;
  float max;
  bool has_nan;
};
// The extremes over the lanes of running minima `lo` and maxima `hi`
// (VPMIN and VPMAX carry a NaN through, as VMIN and VMAX do).
inline MinMax min_max_of_lanes(float32x4_t lo, float32x4_t hi) {
  float32x2_t lo2 = vpmin_f32(vget_low_f32(lo), vget_high_f32(lo));
  lo2 = vpmin_f32(lo2, lo2);
  float32x2_t hi2 = vpmax_f32(vget_low_f32(hi), vget_high_f32(hi));
  hi2 = vpmax_f32(hi2, hi2);
  const float min = vget_lane_f32(lo2, 0);
  const float max = vget_lane_f32(hi2, 0);
  return {min, max, min != min || max != max};
}

// The smallest and largest of n >= 4 values and whether any is NaN (then
// the extremes mean nothing). NEON's VMIN and VMAX give NaN when either
// operand is NaN, so a NaN anywhere reaches both extremes and is found
// there, at the end, rather than tested value by value. Eight values a step
// in two pairs of running extremes.
inline MinMax min_max(const float* p, int64_t n) {
#if defined(__aarch64__)
  // Sixteen values a step into four pairs of running extremes, then the
  // across-lanes FMINV and FMAXV.
  if (n >= 16) {
    float32x4_t lo0 = vld1q_f32(p), lo1 = vld1q_f32(p + 4);
    float32x4_t lo2 = vld1q_f32(p + 8), lo3 = vld1q_f32(p + 12);
    float32x4_t hi0 = lo0, hi1 = lo1, hi2 = lo2, hi3 = lo3;
    // From the last, possibly overlapping, sixteen back to the first.
    for (int64_t i = n - 16; i > 0; i -= 16) {
      const float* q = p + i;
      const float32x4_t a = vld1q_f32(q), b = vld1q_f32(q + 4);
      const float32x4_t c = vld1q_f32(q + 8), d = vld1q_f32(q + 12);
      lo0 = vminq_f32(lo0, a);
      hi0 = vmaxq_f32(hi0, a);
      lo1 = vminq_f32(lo1, b);
      hi1 = vmaxq_f32(hi1, b);
      lo2 = vminq_f32(lo2, c);
      hi2 = vmaxq_f32(hi2, c);
      lo3 = vminq_f32(lo3, d);
      hi3 = vmaxq_f32(hi3, d);
    }
    const float min = vminvq_f32(vminq_f32(vminq_f32(lo0, lo1), vminq_f32(lo2, lo3)));
    const float max = vmaxvq_f32(vmaxq_f32(vmaxq_f32(hi0, hi1), vmaxq_f32(hi2, hi3)));
    return {min, max, min != min || max != max};
  }
#endif
  float32x4_t lo = vld1q_f32(p);
  float32x4_t hi = lo;
  float32x4_t lo1 = lo;
  float32x4_t hi1 = lo;
  int64_t i = 4;
  for (; i + 8 <= n; i += 8) {
    const float32x4_t a = vld1q_f32(p + i);
    const float32x4_t b = vld1q_f32(p + i + 4);
    lo = vminq_f32(lo, a);
    hi = vmaxq_f32(hi, a);
    lo1 = vminq_f32(lo1, b);
    hi1 = vmaxq_f32(hi1, b);
  }
  // The last, possibly overlapping, group or two of four.
  if (i + 4 <= n) {
    const float32x4_t v = vld1q_f32(p + i);
    lo = vminq_f32(lo, v);
    hi = vmaxq_f32(hi, v);
  }
  const float32x4_t v = vld1q_f32(p + n - 4);
  lo = vminq_f32(vminq_f32(lo, lo1), v);
  hi = vmaxq_f32(vmaxq_f32(hi, hi1), v);
  return min_max_of_lanes(lo, hi);
}

}  // namespace simd
}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_SIMD_NEON_H_
