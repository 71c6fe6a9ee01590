#include "kernels/quantize.h"

#include <algorithm>
#include <cmath>

namespace fenwo {
namespace {

constexpr int32_t kSymmetricMax = 127;
constexpr int32_t kAsymmetricMin = -128;
constexpr int32_t kAsymmetricMax = 127;

int8_t clamp_to_int8(int32_t value, int32_t lo, int32_t hi) {
  return static_cast<int8_t>(std::min(hi, std::max(lo, value)));
}

}  // namespace

int32_t truncate_to_int32_x86(float value) {
  // The int32 range is [-2^31, 2^31); both bounds are exact floats. The
  // negated test also catches NaN.
  if (!(value >= -2147483648.0f && value < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t round_to_int32(float value) {
  return truncate_to_int32_x86(std::round(value));
}

QuantizedScale quantize_symmetric(const float* values, int64_t count,
                                  int8_t* quantized) {
  if (count <= 0) return {1.0f, 0};
  // The extremes as std::minmax_element finds them; with NaNs in the block
  // they depend on where the NaNs sit, as for any scan by comparisons.
  const auto minmax = std::minmax_element(values, values + count);
  const float range =
      std::max(std::fabs(*minmax.first), std::fabs(*minmax.second));
  if (range == 0.0f) {
    std::fill(quantized, quantized + count, int8_t{0});
    return {1.0f, 0};
  }
  // Two divisions, not a division and a reciprocal: the inverse is rounded
  // on its own.
  const float scale = range / 127.0f;
  const float inverse = 127.0f / range;
  for (int64_t i = 0; i < count; ++i) {
    const float scaled = values[i] * inverse;
    quantized[i] =
        clamp_to_int8(round_to_int32(scaled), -kSymmetricMax, kSymmetricMax);
  }
  return {scale, 0};
}

QuantizedScale quantize_asymmetric(const float* values, int64_t count,
                                   int8_t* quantized) {
  if (count <= 0) return {1.0f, 0};
  const auto minmax = std::minmax_element(values, values + count);
  const double rmin = static_cast<double>(std::min(0.0f, *minmax.first));
  const double rmax = static_cast<double>(std::max(0.0f, *minmax.second));
  if (rmin == rmax) {
    std::fill(quantized, quantized + count, int8_t{0});
    return {1.0f, 0};
  }
  const double qmin = kAsymmetricMin;
  const double qmax = kAsymmetricMax;
  const double scale = (rmax - rmin) / (qmax - qmin);
  const double zero_point_from_min = qmin - rmin / scale;
  const double zero_point_from_max = qmax - rmax / scale;
  const double error_from_min = std::fabs(qmin) + std::fabs(rmin / scale);
  const double error_from_max = std::fabs(qmax) + std::fabs(rmax / scale);
  const double zero_point_double = error_from_min < error_from_max
                                       ? zero_point_from_min
                                       : zero_point_from_max;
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
  const float inverse = 1.0f / scale_f;
  const float zero_point_f = static_cast<float>(zero_point);
  for (int64_t i = 0; i < count; ++i) {
    const float scaled = values[i] * inverse;
    const float shifted = zero_point_f + scaled;
    quantized[i] =
        clamp_to_int8(round_to_int32(shifted), kAsymmetricMin, kAsymmetricMax);
  }
  return {scale_f, zero_point};
}

bool all_values_zero(const float* values, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    if (values[i] != 0.0f) return false;
  }
  return true;
}

void int8_row_sums(const int8_t* matrix, int rows, int cols, int32_t* sums) {
  for (int r = 0; r < rows; ++r) {
    const int8_t* row = matrix + static_cast<int64_t>(r) * cols;
    int32_t sum = 0;
    for (int c = 0; c < cols; ++c) sum += row[c];
    sums[r] = sum;
  }
}

}  // namespace fenwo
