// SPDX-License-Identifier: Apache-2.0
#include "kernels/quantize.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "kernel_api.h"
#include "kernels/simd.h"
#include "kernels/simd_avx512.h"

namespace fenwo {
namespace {

constexpr int32_t kSymmetricMax = 127;
constexpr int32_t kAsymmetricMin = -128;
constexpr int32_t kAsymmetricMax = 127;

int8_t clamp_to_int8(int32_t value, int32_t lo, int32_t hi) {
  return static_cast<int8_t>(std::min(hi, std::max(lo, value)));
}

// What the symmetric rule derives from a block's extremes.
struct SymmetricStep {
  bool all_zero;
  float scale;
  float inverse;
};

SymmetricStep symmetric_step(float min, float max) {
  const float range = std::max(std::fabs(min), std::fabs(max));
  if (range == 0.0f) return {true, 1.0f, 0.0f};
  // Two divisions, not a division and a reciprocal: the inverse is rounded
  // on its own.
  return {false, range / 127.0f, 127.0f / range};
}

int8_t quantize_symmetric_value(float value, float inverse) {
  const float scaled = value * inverse;
  return clamp_to_int8(round_to_int32(scaled), -kSymmetricMax, kSymmetricMax);
}

// What the asymmetric rule derives from a block's extremes.
struct AsymmetricStep {
  bool all_zero;
  float scale;
  int32_t zero_point;
  float inverse;
  float zero_point_f;
};

AsymmetricStep asymmetric_step(float min, float max) {
  const double rmin = static_cast<double>(std::min(0.0f, min));
  const double rmax = static_cast<double>(std::max(0.0f, max));
  if (rmin == rmax) return {true, 1.0f, 0, 0.0f, 0.0f};
  const double qmin = kAsymmetricMin;
  const double qmax = kAsymmetricMax;
  const double scale = (rmax - rmin) / (qmax - qmin);
  const double zero_point_from_min = qmin - rmin / scale;
  const double zero_point_from_max = qmax - rmax / scale;
  const double error_from_min = std::fabs(qmin) + std::fabs(rmin / scale);
  const double error_from_max = std::fabs(qmax) + std::fabs(rmax / scale);
  const double zero_point_double =
      error_from_min < error_from_max ? zero_point_from_min : zero_point_from_max;
  int32_t zero_point;
  if (zero_point_double <= qmin) {
    zero_point = kAsymmetricMin;
  } else if (zero_point_double >= qmax) {
    zero_point = kAsymmetricMax;
  } else if (std::isnan(zero_point_double)) {
    // Only an infinite maximum gets here (inf / inf). The zero point is an
    // int8 narrowed from the x86 conversion of NaN, INT32_MIN, whose low
    // byte is 0.
    zero_point = 0;
  } else {
    zero_point = static_cast<int32_t>(std::round(zero_point_double));
  }
  // The scale is narrowed to float before its inverse is taken, in float.
  const float scale_f = static_cast<float>(scale);
  return {false, scale_f, zero_point, 1.0f / scale_f, static_cast<float>(zero_point)};
}

int8_t quantize_asymmetric_value(float value, float inverse, float zero_point_f) {
  const float scaled = value * inverse;
  const float shifted = zero_point_f + scaled;
  return clamp_to_int8(round_to_int32(shifted), kAsymmetricMin, kAsymmetricMax);
}

#if defined(FENWO_SIMD_LANES4)
constexpr int64_t kFastBlock = 16;

#if defined(__x86_64__)
FENWO_AVX512_CODE_BEGIN

// simd::min_max sixteen lanes at a time, for n >= 16.
FENWO_TARGET_AVX512 simd::MinMax min_max_avx512(const float* p, int64_t n) {
  __m512 lo = _mm512_loadu_ps(p);
  __m512 hi = lo;
  __mmask16 nan = _mm512_cmp_ps_mask(lo, lo, _CMP_UNORD_Q);
  int64_t i = 16;
  for (; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_loadu_ps(p + i);
    lo = _mm512_min_ps(lo, v);
    hi = _mm512_max_ps(hi, v);
    nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  }
  // The last, possibly overlapping, sixteen.
  const __m512 v = _mm512_loadu_ps(p + n - 16);
  lo = _mm512_min_ps(lo, v);
  hi = _mm512_max_ps(hi, v);
  nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  return {_mm512_reduce_min_ps(lo), _mm512_reduce_max_ps(hi), nan != 0};
}

// quantize_block_fast sixteen lanes at a time, the same operations in each.
FENWO_TARGET_AVX512 void quantize_block_avx512(const float* values, int64_t count, float inverse,
                                               float zero_point_f, int32_t lo, int32_t hi,
                                               int8_t* quantized) {
  const __m512 inv = _mm512_set1_ps(inverse);
  const __m512 zero_point = _mm512_set1_ps(zero_point_f);
  const bool shift = zero_point_f != 0.0f;
  const __m512i vlo = _mm512_set1_epi32(lo);
  const __m512i vhi = _mm512_set1_epi32(hi);
  const __m512i one = _mm512_set1_epi32(1);
  for (int64_t i = 0; i + kFastBlock <= count; i += kFastBlock) {
    __m512 v = _mm512_mul_ps(_mm512_loadu_ps(values + i), inv);
    if (shift) v = _mm512_add_ps(zero_point, v);
    // Half away from zero: truncate, then step away when the dropped
    // fraction, exact, is at least one half.
    __m512i q = _mm512_cvttps_epi32(v);
    const __m512 fraction = _mm512_sub_ps(v, _mm512_cvtepi32_ps(q));
    q = _mm512_mask_add_epi32(q, _mm512_cmp_ps_mask(fraction, _mm512_set1_ps(0.5f), _CMP_GE_OQ), q,
                              one);
    q = _mm512_mask_sub_epi32(q, _mm512_cmp_ps_mask(fraction, _mm512_set1_ps(-0.5f), _CMP_LE_OQ), q,
                              one);
    q = _mm512_min_epi32(_mm512_max_epi32(q, vlo), vhi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(quantized + i), _mm512_cvtepi32_epi8(q));
  }
}

FENWO_AVX512_CODE_END
#endif  // __x86_64__

// The vector rounding is exact only for magnitudes well inside int32; with
// finite extremes and a finite inverse every product stays near 255 at most,
// but a block of huge or tiny values is left to the plain loop rather than
// argued about.
bool products_are_small(float min, float max, float inverse) {
  const float largest = std::max(std::fabs(min), std::fabs(max));
  return std::isfinite(largest) && std::isfinite(inverse) && largest * inverse < 4096.0f;
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
// ARMv7: 32 values a pass in one block of assembly, loaded by one VLDM.
// Rounding half away from zero in three steps: VCVT to fixed point with one
// fraction bit gives t = trunc(2v) exactly; t + (t >> 31) then a rounding
// shift right by one (VQRSHRN, which also narrows to int16 with saturation)
// is (t + 1) >> 1 for t >= 0 and t >> 1 below: round(v), ties away. Two
// saturating narrowings reach int8, whose range is the asymmetric rule's;
// the symmetric one's -127 comes from VMAX. `passes` must be at least 1;
// `values` is word-aligned (any float array is).
#define FENWO_A32_QUANTIZE_ROUND(q) \
  "vcvt.s32.f32 " q ", " q          \
  ", #1\n\t"                        \
  "vsra.s32 " q ", " q ", #31\n\t"
#define FENWO_A32_QUANTIZE_LOOP(shift, clamp) \
  "1:\n\t"                                                                                      \
  "vldmia %[p]!, {d16-d31}\n\t"                                                                  \
  "vmul.f32 q8, q8, %q[inv]\n\t"                                                                 \
  "vmul.f32 q9, q9, %q[inv]\n\t"                                                                 \
  "vmul.f32 q10, q10, %q[inv]\n\t"                                                               \
  "vmul.f32 q11, q11, %q[inv]\n\t"                                                               \
  "vmul.f32 q12, q12, %q[inv]\n\t"                                                               \
  "vmul.f32 q13, q13, %q[inv]\n\t"                                                               \
  "vmul.f32 q14, q14, %q[inv]\n\t"                                                               \
  "vmul.f32 q15, q15, %q[inv]\n\t" shift FENWO_A32_QUANTIZE_ROUND("q8")                           \
      FENWO_A32_QUANTIZE_ROUND("q9") FENWO_A32_QUANTIZE_ROUND("q10") FENWO_A32_QUANTIZE_ROUND("q11") \
          FENWO_A32_QUANTIZE_ROUND("q12") FENWO_A32_QUANTIZE_ROUND("q13")                         \
              FENWO_A32_QUANTIZE_ROUND("q14") FENWO_A32_QUANTIZE_ROUND("q15")                     \
  "vqrshrn.s32 d16, q8, #1\n\t"                                                                  \
  "vqrshrn.s32 d17, q9, #1\n\t"                                                                  \
  "vqrshrn.s32 d18, q10, #1\n\t"                                                                 \
  "vqrshrn.s32 d19, q11, #1\n\t"                                                                 \
  "vqrshrn.s32 d20, q12, #1\n\t"                                                                 \
  "vqrshrn.s32 d21, q13, #1\n\t"                                                                 \
  "vqrshrn.s32 d22, q14, #1\n\t"                                                                 \
  "vqrshrn.s32 d23, q15, #1\n\t"                                                                 \
  "vqmovn.s16 d16, q8\n\t"                                                                       \
  "vqmovn.s16 d17, q9\n\t"                                                                       \
  "vqmovn.s16 d18, q10\n\t"                                                                      \
  "vqmovn.s16 d19, q11\n\t" clamp                                                                \
  "vst1.8 {d16-d19}, [%[q]]!\n\t"                                                                \
  "subs %[n], %[n], #1\n\t"                                                                      \
  "bne 1b\n\t"
#define FENWO_A32_QUANTIZE_SHIFT  \
  "vadd.f32 q8, %q[zp], q8\n\t"   \
  "vadd.f32 q9, %q[zp], q9\n\t"   \
  "vadd.f32 q10, %q[zp], q10\n\t" \
  "vadd.f32 q11, %q[zp], q11\n\t" \
  "vadd.f32 q12, %q[zp], q12\n\t" \
  "vadd.f32 q13, %q[zp], q13\n\t" \
  "vadd.f32 q14, %q[zp], q14\n\t" \
  "vadd.f32 q15, %q[zp], q15\n\t"
#define FENWO_A32_QUANTIZE_CLAMP \
  "vmax.s8 q8, q8, %q[lo]\n\t"   \
  "vmax.s8 q9, q9, %q[lo]\n\t"   \
  "vmin.s8 q8, q8, %q[hi]\n\t"   \
  "vmin.s8 q9, q9, %q[hi]\n\t"
void a32_quantize_passes(const float*& p, int passes, float32x4_t inv, float32x4_t zp, int8x16_t lo,
                         int8x16_t hi, bool shift, bool clamp, int8_t*& q) {
#define FENWO_A32_QUANTIZE(shift_code, clamp_code)                                                \
  __asm__ volatile(FENWO_A32_QUANTIZE_LOOP(shift_code, clamp_code)                                \
                   : [p] "+r"(p), [q] "+r"(q), [n] "+r"(passes)                                   \
                   : [inv] "w"(inv), [zp] "w"(zp), [lo] "w"(lo), [hi] "w"(hi)                     \
                   : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", \
                     "d27", "d28", "d29", "d30", "d31", "cc", "memory")
  if (shift) {
    if (clamp) {
      FENWO_A32_QUANTIZE(FENWO_A32_QUANTIZE_SHIFT, FENWO_A32_QUANTIZE_CLAMP);
    } else {
      FENWO_A32_QUANTIZE(FENWO_A32_QUANTIZE_SHIFT, "");
    }
  } else {
    if (clamp) {
      FENWO_A32_QUANTIZE("", FENWO_A32_QUANTIZE_CLAMP);
    } else {
      FENWO_A32_QUANTIZE("", "");
    }
  }
#undef FENWO_A32_QUANTIZE
}
#undef FENWO_A32_QUANTIZE_ROUND
#undef FENWO_A32_QUANTIZE_LOOP
#undef FENWO_A32_QUANTIZE_SHIFT
#undef FENWO_A32_QUANTIZE_CLAMP

// The same steps for one block of sixteen.
void a32_quantize16(const float* p, float32x4_t inv, float32x4_t zp, int8x16_t lo, int8x16_t hi,
                    bool shift, int8_t* q) {
  int16x4_t h[4];
  for (int i = 0; i < 4; ++i) {
    float32x4_t v = vmulq_f32(vld1q_f32(p + 4 * i), inv);
    if (shift) v = vaddq_f32(zp, v);
    int32x4_t t = vcvtq_n_s32_f32(v, 1);
    t = vsraq_n_s32(t, t, 31);
    h[i] = vqrshrn_n_s32(t, 1);
  }
  int8x16_t b =
      vcombine_s8(vqmovn_s16(vcombine_s16(h[0], h[1])), vqmovn_s16(vcombine_s16(h[2], h[3])));
  vst1q_s8(q, vminq_s8(vmaxq_s8(b, lo), hi));
}
#endif

// q = clamp(round(zero_point_f + value * inverse)) for the whole blocks of
// sixteen values, the sum skipped when the zero point is 0 (the symmetric
// rule has no addition; +0 + v would only change a -0, which rounds to 0
// either way).
void quantize_block_fast(const float* values, int64_t count, float inverse, float zero_point_f,
                         int32_t lo, int32_t hi, int8_t* quantized) {
  using namespace simd;
#if defined(__x86_64__)
  if (use_avx512()) {
    quantize_block_avx512(values, count, inverse, zero_point_f, lo, hi, quantized);
    return;
  }
#endif
#if defined(__ARM_NEON) && !defined(__aarch64__)
  {
    const float32x4_t inv = vdupq_n_f32(inverse);
    const float32x4_t zp = vdupq_n_f32(zero_point_f);
    const int8x16_t lo16 = vdupq_n_s8(static_cast<int8_t>(lo));
    const int8x16_t hi16 = vdupq_n_s8(static_cast<int8_t>(hi));
    const bool shift = zero_point_f != 0.0f;
    const float* p = values;
    int8_t* q = quantized;
    const int64_t passes = count / 32;
    if (passes > 0) {
      // A pass count fits int: a block holds at most kMaxTensorBytes.
      a32_quantize_passes(p, static_cast<int>(passes), inv, zp, lo16, hi16, shift,
                          lo > -128 || hi < 127, q);
    }
    if (count % 32 >= 16) a32_quantize16(p, inv, zp, lo16, hi16, shift, q);
    return;
  }
#endif
  const F32x4 inv = splat(inverse);
  const F32x4 zero_point = splat(zero_point_f);
  const bool shift = zero_point_f != 0.0f;
  auto quantize4 = [&](const float* p) {
    F32x4 v = mul(load(p), inv);
    if (shift) v = add(zero_point, v);
    return round_half_away(v);
  };
  int64_t i = 0;
#if defined(__aarch64__)
  // The saturating narrowing clamps to int8 already: only the bounds inside
  // it take SMAX or SMIN, and 32 values a pass.
  const bool clamp_lo = lo > -128;
  const bool clamp_hi = hi < 127;
  auto passes = [&](auto kLo, auto kHi) {
    const int8x16_t lo16 = vdupq_n_s8(static_cast<int8_t>(lo));
    const int8x16_t hi16 = vdupq_n_s8(static_cast<int8_t>(hi));
    auto store16 = [&](int8_t* q, const float* p) {
      const int16x8_t ab = vqmovn_high_s32(vqmovn_s32(quantize4(p)), quantize4(p + 4));
      const int16x8_t cd = vqmovn_high_s32(vqmovn_s32(quantize4(p + 8)), quantize4(p + 12));
      int8x16_t bytes = vqmovn_high_s16(vqmovn_s16(ab), cd);
      if (decltype(kLo)::value) bytes = vmaxq_s8(bytes, lo16);
      if (decltype(kHi)::value) bytes = vminq_s8(bytes, hi16);
      vst1q_s8(q, bytes);
    };
    for (; i + 2 * kFastBlock <= count; i += 2 * kFastBlock) {
      store16(quantized + i, values + i);
      store16(quantized + i + 16, values + i + 16);
    }
    if (i + kFastBlock <= count) store16(quantized + i, values + i);
  };
  using Yes = std::true_type;
  using No = std::false_type;
  if (clamp_lo && clamp_hi) {
    passes(Yes(), Yes());
  } else if (clamp_lo) {
    passes(Yes(), No());
  } else if (clamp_hi) {
    passes(No(), Yes());
  } else {
    passes(No(), No());
  }
  return;
#endif
  for (; i + kFastBlock <= count; i += kFastBlock) {
    const float* p = values + i;
    store_clamped_i8(quantized + i, quantize4(p), quantize4(p + 4), quantize4(p + 8),
                     quantize4(p + 12), static_cast<int16_t>(lo), static_cast<int16_t>(hi));
  }
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
// ARMv7: simd::min_max 32 values a pass, loaded by one VLDM, for n >= 32.
// VMIN and VMAX carry a NaN through to the extremes as simd::min_max's do.
simd::MinMax a32_min_max(const float* p, int64_t n) {
  float32x4_t lo = vld1q_f32(p);
  float32x4_t hi = lo;
  int passes = static_cast<int>(n / 32);
  const float* q = p;
  __asm__ volatile(
      "1:\n\t"
      "vldmia %[q]!, {d16-d31}\n\t"
      "vmin.f32 %q[lo], %q[lo], q8\n\t"
      "vmax.f32 %q[hi], %q[hi], q8\n\t"
      "vmin.f32 %q[lo], %q[lo], q9\n\t"
      "vmax.f32 %q[hi], %q[hi], q9\n\t"
      "vmin.f32 %q[lo], %q[lo], q10\n\t"
      "vmax.f32 %q[hi], %q[hi], q10\n\t"
      "vmin.f32 %q[lo], %q[lo], q11\n\t"
      "vmax.f32 %q[hi], %q[hi], q11\n\t"
      "vmin.f32 %q[lo], %q[lo], q12\n\t"
      "vmax.f32 %q[hi], %q[hi], q12\n\t"
      "vmin.f32 %q[lo], %q[lo], q13\n\t"
      "vmax.f32 %q[hi], %q[hi], q13\n\t"
      "vmin.f32 %q[lo], %q[lo], q14\n\t"
      "vmax.f32 %q[hi], %q[hi], q14\n\t"
      "vmin.f32 %q[lo], %q[lo], q15\n\t"
      "vmax.f32 %q[hi], %q[hi], q15\n\t"
      "subs %[n], %[n], #1\n\t"
      "bne 1b\n\t"
      : [q] "+r"(q), [n] "+r"(passes), [lo] "+w"(lo), [hi] "+w"(hi)
      :
      : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28",
        "d29", "d30", "d31", "cc", "memory");
  // The rest, by groups of four, the last one possibly overlapping.
  for (int64_t i = n - n % 32; i < n; i += 4) {
    const float32x4_t v = vld1q_f32(p + std::min(i, n - 4));
    lo = vminq_f32(lo, v);
    hi = vmaxq_f32(hi, v);
  }
  return simd::min_max_of_lanes(lo, hi);
}
#endif

// simd::min_max, on sixteen lanes where the processor has AVX-512.
simd::MinMax min_max_fast(const float* values, int64_t count) {
#if defined(__x86_64__)
  if (count >= 16 && simd::use_avx512()) return min_max_avx512(values, count);
#endif
#if defined(__ARM_NEON) && !defined(__aarch64__)
  if (count >= 32) return a32_min_max(values, count);
#endif
  return simd::min_max(values, count);
}

// Below this many values a pass is not worth splitting over threads.
constexpr int64_t kMinValuesPerPart = 4096;
constexpr int kMaxParts = 8;

int parts_for(int64_t count) {
  return static_cast<int>(
      std::min<int64_t>({KernelThreadCount(), kMaxParts, count / kMinValuesPerPart}));
}

// Bounds of part `part` of `parts`: multiples of 64 values (whole cache
// lines of the int8 output, whole blocks of the vector pass) but the end.
int64_t part_bound(int64_t count, int part, int parts) {
  return part == parts ? count : count / 64 * part / parts * 64;
}

// The extremes of the whole block, its parts scanned side by side. Without
// NaN the smallest and largest values do not depend on the order of the
// scan (only the sign of a zero extreme could, and neither rule reads it).
simd::MinMax min_max_over_threads(const float* values, int64_t count) {
  const int parts = parts_for(count);
  if (parts < 2) return min_max_fast(values, count);
  simd::MinMax found[kMaxParts];
  RunOnKernelThreads(parts, [&](int part) {
    const int64_t begin = part_bound(count, part, parts);
    found[part] = min_max_fast(values + begin, part_bound(count, part + 1, parts) - begin);
  });
  simd::MinMax all = found[0];
  for (int part = 1; part < parts; ++part) {
    all.min = std::min(all.min, found[part].min);
    all.max = std::max(all.max, found[part].max);
    all.has_nan = all.has_nan || found[part].has_nan;
  }
  return all;
}

// quantize_block_fast over parts of the block side by side; the parts'
// blocks of sixteen are the whole block's.
void quantize_blocks_over_threads(const float* values, int64_t count, float inverse,
                                  float zero_point_f, int32_t lo, int32_t hi, int8_t* quantized) {
  const int parts = parts_for(count);
  if (parts < 2) {
    quantize_block_fast(values, count, inverse, zero_point_f, lo, hi, quantized);
    return;
  }
  RunOnKernelThreads(parts, [&](int part) {
    const int64_t begin = part_bound(count, part, parts);
    quantize_block_fast(values + begin, part_bound(count, part + 1, parts) - begin, inverse,
                        zero_point_f, lo, hi, quantized + begin);
  });
}
#endif

#if defined(__x86_64__)
FENWO_AVX512_CODE_BEGIN
// int8_row_sums in one pass of 64 bytes at a time: VPSADBW adds the bytes,
// sign bits flipped (q + 128), in eight 64-bit lanes, and 128 per byte comes
// off at the end. Masked loads take each row's end.
FENWO_TARGET_AVX512 void int8_row_sums_avx512(const int8_t* matrix, int rows, int cols,
                                              int32_t* sums) {
  const __m512i sign = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int r = 0; r < rows; ++r) {
    const int8_t* row = matrix + static_cast<int64_t>(r) * cols;
    __m512i total = _mm512_setzero_si512();
    for (int c = 0; c < cols; c += 64) {
      const int left = cols - c;
      const __mmask64 m = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
      // Lanes past the row's end read as 0: 128 each once flipped.
      const __m512i v = _mm512_maskz_loadu_epi8(m, row + c);
      total = _mm512_add_epi64(total,
                               _mm512_sad_epu8(_mm512_xor_si512(v, sign), _mm512_setzero_si512()));
    }
    const int64_t lanes = (static_cast<int64_t>(cols) + 63) / 64 * 64;
    sums[r] = static_cast<int32_t>(_mm512_reduce_add_epi64(total) - 128 * lanes);
  }
}
FENWO_AVX512_CODE_END

// int8_row_sums where the processor has AVX2 but not AVX-512: 64 bytes a
// pass in two 32-byte halves, VPSADBW as above; a row's last bytes by 32,
// by 16 and by one.
__attribute__((target("avx2"))) void int8_row_sums_avx2(const int8_t* matrix, int rows, int cols,
                                                        int32_t* sums) {
  const __m256i sign = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i zero = _mm256_setzero_si256();
  const int whole64 = cols - cols % 64;
  const bool has32 = cols % 64 >= 32;
  const bool has16 = cols % 32 >= 16;
  for (int r = 0; r < rows; ++r) {
    const int8_t* row = matrix + static_cast<int64_t>(r) * cols;
    // One accumulator: GCC copies a second one each pass.
    __m256i total = _mm256_setzero_si256();
    int c = 0;
    for (; c < whole64; c += 64) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c + 32));
      total = _mm256_add_epi64(total,
                               _mm256_add_epi64(_mm256_sad_epu8(_mm256_xor_si256(a, sign), zero),
                                                _mm256_sad_epu8(_mm256_xor_si256(b, sign), zero)));
    }
    if (has32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c));
      total = _mm256_add_epi64(total, _mm256_sad_epu8(_mm256_xor_si256(a, sign), zero));
      c += 32;
    }
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    if (has16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
      half = _mm_add_epi64(
          half, _mm_sad_epu8(_mm_xor_si128(a, _mm256_castsi256_si128(sign)), _mm_setzero_si128()));
      c += 16;
    }
    // Each byte counted above is 128 too many once flipped.
    int64_t sum = _mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1) - 128 * int64_t{c};
    for (; c < cols; ++c) sum += row[c];
    sums[r] = static_cast<int32_t>(sum);
  }
}
#endif

}  // namespace

int32_t truncate_to_int32_x86(float value) {
  // The int32 range is [-2^31, 2^31); both bounds are exact floats. The
  // negated test also catches NaN.
  if (!(value >= -2147483648.0f && value < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t round_to_int32(float value) { return truncate_to_int32_x86(std::round(value)); }

QuantizedScale quantize_symmetric(const float* values, int64_t count, int8_t* quantized) {
  if (count <= 0) return {1.0f, 0};
  // The extremes as std::minmax_element finds them; with NaNs in the block
  // they depend on where the NaNs sit, as for any scan by comparisons.
  const auto minmax = std::minmax_element(values, values + count);
  const SymmetricStep step = symmetric_step(*minmax.first, *minmax.second);
  if (step.all_zero) {
    std::fill(quantized, quantized + count, int8_t{0});
    return {1.0f, 0};
  }
  for (int64_t i = 0; i < count; ++i) {
    quantized[i] = quantize_symmetric_value(values[i], step.inverse);
  }
  return {step.scale, 0};
}

QuantizedScale quantize_asymmetric(const float* values, int64_t count, int8_t* quantized) {
  if (count <= 0) return {1.0f, 0};
  const auto minmax = std::minmax_element(values, values + count);
  const AsymmetricStep step = asymmetric_step(*minmax.first, *minmax.second);
  if (step.all_zero) {
    std::fill(quantized, quantized + count, int8_t{0});
    return {1.0f, 0};
  }
  for (int64_t i = 0; i < count; ++i) {
    quantized[i] = quantize_asymmetric_value(values[i], step.inverse, step.zero_point_f);
  }
  return {step.scale, step.zero_point};
}

QuantizedScale quantize_symmetric_fast(const float* values, int64_t count, int8_t* quantized) {
#if defined(FENWO_SIMD_LANES4)
  if (count >= kFastBlock) {
    const simd::MinMax extremes = min_max_over_threads(values, count);
    if (!extremes.has_nan) {
      const SymmetricStep step = symmetric_step(extremes.min, extremes.max);
      if (step.all_zero) {
        std::fill(quantized, quantized + count, int8_t{0});
        return {1.0f, 0};
      }
      if (products_are_small(extremes.min, extremes.max, step.inverse)) {
        quantize_blocks_over_threads(values, count, step.inverse, 0.0f, -kSymmetricMax,
                                     kSymmetricMax, quantized);
        for (int64_t i = count - count % kFastBlock; i < count; ++i) {
          quantized[i] = quantize_symmetric_value(values[i], step.inverse);
        }
        return {step.scale, 0};
      }
    }
  }
#endif
  return quantize_symmetric(values, count, quantized);
}

QuantizedScale quantize_asymmetric_fast(const float* values, int64_t count, int8_t* quantized) {
#if defined(FENWO_SIMD_LANES4)
  if (count >= kFastBlock) {
    const simd::MinMax extremes = min_max_over_threads(values, count);
    if (!extremes.has_nan) {
      const AsymmetricStep step = asymmetric_step(extremes.min, extremes.max);
      if (step.all_zero) {
        std::fill(quantized, quantized + count, int8_t{0});
        return {1.0f, 0};
      }
      if (products_are_small(extremes.min, extremes.max, step.inverse)) {
        quantize_blocks_over_threads(values, count, step.inverse, step.zero_point_f, kAsymmetricMin,
                                     kAsymmetricMax, quantized);
        for (int64_t i = count - count % kFastBlock; i < count; ++i) {
          quantized[i] = quantize_asymmetric_value(values[i], step.inverse, step.zero_point_f);
        }
        return {step.scale, step.zero_point};
      }
    }
  }
#endif
  return quantize_asymmetric(values, count, quantized);
}

bool all_values_zero(const float* values, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    if (values[i] != 0.0f) return false;
  }
  return true;
}

namespace {

#if defined(__ARM_NEON)
#if defined(__arm__)
// One block of 128 bytes into a and b, for the loop below.
#define FENWO_SUM_128           \
  "vldmia %[p]!, {d16-d31}\n\t" \
  "vpadal.s8 %q[a], q8\n\t"     \
  "vpadal.s8 %q[b], q9\n\t"     \
  "vpadal.s8 %q[a], q10\n\t"    \
  "vpadal.s8 %q[b], q11\n\t"    \
  "vpadal.s8 %q[a], q12\n\t"    \
  "vpadal.s8 %q[b], q13\n\t"    \
  "vpadal.s8 %q[a], q14\n\t"    \
  "vpadal.s8 %q[b], q15\n\t"
// An odd block first, then two blocks a step: the loop's count and branch
// come once per 256 bytes. `passes` must be at least 1.
#define FENWO_BLOCK_LOOP(block) \
  "tst %[n], #1\n\t"            \
  "beq 2f\n\t" block            \
  "subs %[n], %[n], #1\n\t"     \
  "beq 3f\n\t"                  \
  "2:\n\t" block block          \
  "subs %[n], %[n], #2\n\t"     \
  "bne 2b\n\t"                  \
  "3:\n\t"

// ARMv7: `passes` blocks of 128 bytes from p on (p advances past them), one
// VLDM each; four VPADAL.S8 steps into each of a and b. Intrinsics cannot
// express the one load of sixteen registers, which makes a third of the
// instructions of the loop otherwise. VLDM needs a word-aligned address.
// Each quad register holds one 16-byte block: its first eight bytes reach
// lanes 0-3 of a or b, its last eight lanes 4-7.
inline void add_blocks_128(const int8_t*& p, int passes, int16x8_t& a, int16x8_t& b) {
  __asm__ __volatile__(FENWO_BLOCK_LOOP(FENWO_SUM_128)
                       : [p] "+r"(p), [n] "+r"(passes), [a] "+w"(a), [b] "+w"(b)
                       :
                       : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25",
                         "d26", "d27", "d28", "d29", "d30", "d31", "cc", "memory");
}

// The same for a row of exactly kPasses blocks, unrolled: the first block
// sets a and b (VPADDL), so nothing is cleared and no loop is counted.
template <int kPasses>
inline __attribute__((always_inline)) int32x4_t row_of_blocks(const int8_t*& p) {
  int16x8_t a, b;
  __asm__ __volatile__(
      "vldmia %[p]!, {d16-d31}\n\t"
      "vpaddl.s8 %q[a], q8\n\t"
      "vpaddl.s8 %q[b], q9\n\t"
      "vpadal.s8 %q[a], q10\n\t"
      "vpadal.s8 %q[b], q11\n\t"
      "vpadal.s8 %q[a], q12\n\t"
      "vpadal.s8 %q[b], q13\n\t"
      "vpadal.s8 %q[a], q14\n\t"
      "vpadal.s8 %q[b], q15\n\t"
      : [p] "+r"(p), [a] "=w"(a), [b] "=w"(b)
      :
      : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28",
        "d29", "d30", "d31", "memory");
#pragma GCC unroll 8
  for (int i = 1; i < kPasses; ++i) {
    __asm__ __volatile__(FENWO_SUM_128
                         : [p] "+r"(p), [a] "+w"(a), [b] "+w"(b)
                         :
                         : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25",
                           "d26", "d27", "d28", "d29", "d30", "d31", "memory");
  }
  return vpadalq_s16(vpaddlq_s16(a), b);
}
#undef FENWO_BLOCK_LOOP
#undef FENWO_SUM_128
#endif

// The sum of one row as four int32 lanes: lanes 0 and 1 add the first
// halves of its whole 16-byte blocks (and the bytes past the last whole
// block), lanes 2 and 3 their second halves. `aligned` says the row starts
// on a word.
inline int32x4_t neon_row_total(const int8_t* row, int cols, bool aligned) {
  int32x4_t total = vdupq_n_s32(0);
  int c = 0;
  // 128 bytes a pass into two int16 partial sums, four VPADAL.S8 steps each
  // (a step adds at most 2 * 128): 31 passes stay below 2^15.
  const int whole128 = cols - cols % 128;
  while (c < whole128) {
    const int end = std::min(whole128, c + 128 * 31);
    int16x8_t a = vdupq_n_s16(0);
    int16x8_t b = a;
#if defined(__arm__)
    if (aligned) {
      const int8_t* p = row + c;
      add_blocks_128(p, (end - c) / 128, a, b);
      c = end;
    }
#else
    (void)aligned;
#endif
    for (; c < end; c += 128) {
      for (int v = 0; v < 8; v += 2) {
        a = vpadalq_s8(a, vld1q_s8(row + c + 16 * v));
        b = vpadalq_s8(b, vld1q_s8(row + c + 16 * v + 16));
      }
    }
    total = vpadalq_s16(vpadalq_s16(total, a), b);
  }
  // Then up to seven blocks of 16.
  const int whole16 = cols - cols % 16;
  if (c < whole16) {
    int16x8_t a = vdupq_n_s16(0);
    for (; c < whole16; c += 16) a = vpadalq_s8(a, vld1q_s8(row + c));
    total = vpadalq_s16(total, a);
  }
  if (c < cols) {
    int32_t tail = 0;
    for (; c < cols; ++c) tail += row[c];
    total = vaddq_s32(total, vsetq_lane_s32(tail, vdupq_n_s32(0), 0));
  }
  return total;
}

// Four rows' totals (neon_row_total) into their sums, and with `high` the
// sums of their second halves, in order.
inline void store_four(int32x4_t t0, int32x4_t t1, int32x4_t t2, int32x4_t t3, int32_t* sums,
                       int32_t* high) {
  const int32x2_t s01 = vpadd_s32(vpadd_s32(vget_low_s32(t0), vget_high_s32(t0)),
                                  vpadd_s32(vget_low_s32(t1), vget_high_s32(t1)));
  const int32x2_t s23 = vpadd_s32(vpadd_s32(vget_low_s32(t2), vget_high_s32(t2)),
                                  vpadd_s32(vget_low_s32(t3), vget_high_s32(t3)));
  vst1q_s32(sums, vcombine_s32(s01, s23));
  if (high != nullptr) {
    vst1q_s32(high, vcombine_s32(vpadd_s32(vget_high_s32(t0), vget_high_s32(t1)),
                                 vpadd_s32(vget_high_s32(t2), vget_high_s32(t3))));
  }
}

inline void store_one(int32x4_t t, int32_t* sum, int32_t* high) {
  const int32x2_t half = vpadd_s32(vget_low_s32(t), vget_high_s32(t));
  *sum = vget_lane_s32(vpadd_s32(half, half), 0);
  if (high != nullptr) *high = vgetq_lane_s32(t, 2) + vgetq_lane_s32(t, 3);
}

#if defined(__arm__)
// The usual shape of weights: word-aligned rows of whole 128-byte blocks,
// at most 31 of them (one pair of int16 partial sums per row), read as one
// run with nothing computed between rows but their totals. RowTotal(p)
// returns the next row's total and moves p past it.
template <typename RowTotal>
void armv7_rows_of_blocks(const int8_t* matrix, int rows, int32_t* sums, int32_t* high,
                          RowTotal row_total) {
  const int8_t* p = matrix;
  int r = 0;
  for (; r + 4 <= rows; r += 4) {
    const int32x4_t t0 = row_total(p);
    const int32x4_t t1 = row_total(p);
    const int32x4_t t2 = row_total(p);
    const int32x4_t t3 = row_total(p);
    store_four(t0, t1, t2, t3, sums + r, high != nullptr ? high + r : nullptr);
  }
  for (; r < rows; ++r) store_one(row_total(p), sums + r, high != nullptr ? high + r : nullptr);
}

template <int kPasses>
void armv7_fixed_row_sums(const int8_t* matrix, int rows, int32_t* sums, int32_t* high) {
  armv7_rows_of_blocks(
      matrix, rows, sums, high,
      [](const int8_t*& p) __attribute__((always_inline)) { return row_of_blocks<kPasses>(p); });
}

void armv7_block_row_sums(const int8_t* matrix, int rows, int cols, int32_t* sums, int32_t* high) {
  const int passes = cols / 128;
  // The weights' usual depths, 128 to 1024, unrolled.
  switch (passes) {
    case 1:
      return armv7_fixed_row_sums<1>(matrix, rows, sums, high);
    case 2:
      return armv7_fixed_row_sums<2>(matrix, rows, sums, high);
    case 4:
      return armv7_fixed_row_sums<4>(matrix, rows, sums, high);
    case 8:
      return armv7_fixed_row_sums<8>(matrix, rows, sums, high);
    default:
      break;
  }
  armv7_rows_of_blocks(matrix, rows, sums, high, [passes](const int8_t*& p) {
    int16x8_t a = vdupq_n_s16(0);
    int16x8_t b = a;
    add_blocks_128(p, passes, a, b);
    return vpadalq_s16(vpaddlq_s16(a), b);
  });
}
#endif

// Four rows at a time, their four totals reduced and stored together.
void neon_row_sums(const int8_t* matrix, int rows, int cols, int32_t* sums, int32_t* high) {
  const bool aligned = reinterpret_cast<uintptr_t>(matrix) % 4 == 0 && cols % 4 == 0;
#if defined(__arm__)
  if (aligned && cols >= 128 && cols % 128 == 0 && cols <= 128 * 31) {
    armv7_block_row_sums(matrix, rows, cols, sums, high);
    return;
  }
#endif
  int r = 0;
  for (; r + 4 <= rows; r += 4) {
    const int8_t* row = matrix + static_cast<int64_t>(r) * cols;
    const int32x4_t t0 = neon_row_total(row, cols, aligned);
    const int32x4_t t1 = neon_row_total(row + cols, cols, aligned);
    const int32x4_t t2 = neon_row_total(row + 2 * cols, cols, aligned);
    const int32x4_t t3 = neon_row_total(row + 3 * cols, cols, aligned);
    store_four(t0, t1, t2, t3, sums + r, high != nullptr ? high + r : nullptr);
  }
  for (; r < rows; ++r) {
    store_one(neon_row_total(matrix + static_cast<int64_t>(r) * cols, cols, aligned), sums + r,
              high != nullptr ? high + r : nullptr);
  }
}
#else
void plain_row_sums(const int8_t* matrix, int rows, int cols, int32_t* sums) {
  for (int r = 0; r < rows; ++r) {
    const int8_t* row = matrix + static_cast<int64_t>(r) * cols;
    int32_t sum = 0;
    int c = 0;
#if defined(FENWO_SIMD_LANES4)
    // Integer sums: any grouping gives the same value.
    c = cols - cols % 16;
    sum = simd::sum_i8(row, c);
#endif
    for (; c < cols; ++c) sum += row[c];
    sums[r] = sum;
  }
}

void plain_high_sums(const int8_t* matrix, int rows, int cols, int32_t* high) {
  const int whole16 = cols - cols % 16;
  for (int r = 0; r < rows; ++r) {
    const int8_t* row = matrix + static_cast<int64_t>(r) * cols;
    int32_t sum = 0;
    for (int c = 0; c < whole16; c += 16) {
      for (int k = 8; k < 16; ++k) sum += row[c + k];
    }
    high[r] = sum;
  }
}
#endif

}  // namespace

void int8_row_sums(const int8_t* matrix, int rows, int cols, int32_t* sums, int32_t* high_sums) {
#if defined(__ARM_NEON)
  neon_row_sums(matrix, rows, cols, sums, high_sums);
#else
#if defined(__x86_64__)
  if (simd::use_avx512()) {
    int8_row_sums_avx512(matrix, rows, cols, sums);
  } else if (simd::use_avx2()) {
    int8_row_sums_avx2(matrix, rows, cols, sums);
  } else {
    plain_row_sums(matrix, rows, cols, sums);
  }
#else
  plain_row_sums(matrix, rows, cols, sums);
#endif
  if (high_sums != nullptr) plain_high_sums(matrix, rows, cols, high_sums);
#endif
}

}  // namespace fenwo
