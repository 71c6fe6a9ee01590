#include "kernels/quantize.h"

#include <algorithm>
#include <cmath>

#include "kernel_api.h"
#include "kernels/simd.h"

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

// The vector rounding is exact only for magnitudes well inside int32; with
// finite extremes and a finite inverse every product stays near 255 at most,
// but a block of huge or tiny values is left to the plain loop rather than
// argued about.
bool products_are_small(float min, float max, float inverse) {
  const float largest = std::max(std::fabs(min), std::fabs(max));
  return std::isfinite(largest) && std::isfinite(inverse) && largest * inverse < 4096.0f;
}

// q = clamp(round(zero_point_f + value * inverse)) for the whole blocks of
// sixteen values, the sum skipped when the zero point is 0 (the symmetric
// rule has no addition; +0 + v would only change a -0, which rounds to 0
// either way).
void quantize_block_fast(const float* values, int64_t count, float inverse, float zero_point_f,
                         int32_t lo, int32_t hi, int8_t* quantized) {
  using namespace simd;
  const F32x4 inv = splat(inverse);
  const F32x4 zero_point = splat(zero_point_f);
  const bool shift = zero_point_f != 0.0f;
  auto quantize4 = [&](const float* p) {
    F32x4 v = mul(load(p), inv);
    if (shift) v = add(zero_point, v);
    return round_half_away(v);
  };
  for (int64_t i = 0; i + kFastBlock <= count; i += kFastBlock) {
    const float* p = values + i;
    store_clamped_i8(quantized + i, quantize4(p), quantize4(p + 4), quantize4(p + 8),
                     quantize4(p + 12), static_cast<int16_t>(lo), static_cast<int16_t>(hi));
  }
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
  if (parts < 2) return simd::min_max(values, count);
  simd::MinMax found[kMaxParts];
  RunOnKernelThreads(parts, [&](int part) {
    const int64_t begin = part_bound(count, part, parts);
    found[part] = simd::min_max(values + begin, part_bound(count, part + 1, parts) - begin);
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

bool int8_row_sums(const int8_t* matrix, int rows, int cols, int32_t* sums) {
#if defined(__ARM_NEON)
  // Up to 127 steps of VPADAL.S8 fit each int16 lane (2 * 128 * 127 <
  // 2^15) before it is added into int32; VMIN keeps the smallest byte.
  int8x16_t low = vdupq_n_s8(0);
  for (int r = 0; r < rows; ++r) {
    const int8_t* row = matrix + static_cast<int64_t>(r) * cols;
    const int whole = cols - cols % 16;
    int32x4_t total = vdupq_n_s32(0);
    int c = 0;
    // Sixty-four bytes a pass into four partial sums, then 16 at a time.
    const int whole64 = cols - cols % 64;
    while (c < whole64) {
      const int end = std::min(whole64, c + 64 * 127);
      int16x8_t p0 = vdupq_n_s16(0), p1 = p0, p2 = p0, p3 = p0;
      for (; c < end; c += 64) {
        const int8x16_t v0 = vld1q_s8(row + c);
        const int8x16_t v1 = vld1q_s8(row + c + 16);
        const int8x16_t v2 = vld1q_s8(row + c + 32);
        const int8x16_t v3 = vld1q_s8(row + c + 48);
        p0 = vpadalq_s8(p0, v0);
        p1 = vpadalq_s8(p1, v1);
        p2 = vpadalq_s8(p2, v2);
        p3 = vpadalq_s8(p3, v3);
        low = vminq_s8(low, vminq_s8(vminq_s8(v0, v1), vminq_s8(v2, v3)));
      }
      total = vpadalq_s16(vpadalq_s16(total, p0), p1);
      total = vpadalq_s16(vpadalq_s16(total, p2), p3);
    }
    while (c < whole) {
      const int end = std::min(whole, c + 16 * 127);
      int16x8_t part = vdupq_n_s16(0);
      for (; c < end; c += 16) {
        const int8x16_t v = vld1q_s8(row + c);
        part = vpadalq_s8(part, v);
        low = vminq_s8(low, v);
      }
      total = vpadalq_s16(total, part);
    }
    const int32x2_t half = vadd_s32(vget_low_s32(total), vget_high_s32(total));
    int32_t sum = vget_lane_s32(vpadd_s32(half, half), 0);
    for (; c < cols; ++c) {
      sum += row[c];
      low = vminq_s8(low, vdupq_n_s8(row[c]));
    }
    sums[r] = sum;
  }
  int8x8_t low8 = vpmin_s8(vget_low_s8(low), vget_high_s8(low));
  low8 = vpmin_s8(low8, low8);
  low8 = vpmin_s8(low8, low8);
  low8 = vpmin_s8(low8, low8);
  return vget_lane_s8(low8, 0) == INT8_MIN;
#else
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
  return int8_holds_min(matrix, static_cast<int64_t>(rows) * cols);
#endif
}

bool int8_holds_min(const int8_t* values, int64_t count) {
  // Whole blocks without an early exit, so that the compiler vectorizes.
  constexpr int64_t kBlock = 4096;
  for (int64_t i = 0; i < count; i += kBlock) {
    const int64_t end = std::min(count, i + kBlock);
    int8_t low = 0;
    for (int64_t k = i; k < end; ++k) low = std::min(low, values[k]);
    if (low == INT8_MIN) return true;
  }
  return false;
}

}  // namespace fenwo
