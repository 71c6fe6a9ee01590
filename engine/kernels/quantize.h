// SPDX-License-Identifier: Apache-2.0
// Run-time quantization of float activations to int8, as the hybrid
// operators (float activations, int8 weights) do it before their integer
// products, and the small integer helpers that go with it.
//
// Every rule here is reproduced exactly, down to the rounding of each step:
// a one-step difference in an int8 value moves the model's scores visibly.
#ifndef FENWO_ENGINE_KERNELS_QUANTIZE_H_
#define FENWO_ENGINE_KERNELS_QUANTIZE_H_

#include <cstdint>

namespace fenwo {

// The scale and zero point of one quantized block: value ~ scale * (q -
// zero_point).
struct QuantizedScale {
  float scale;
  int32_t zero_point;
};

// The float-to-int32 conversion as x86 performs it (truncation toward zero):
// NaN and values outside the int32 range give INT32_MIN. Infinite or NaN
// inputs reach this conversion in the hybrid kernels; spelling it out keeps
// their results the same on every host.
int32_t truncate_to_int32_x86(float value);

// round-half-away-from-zero, then the conversion above.
int32_t round_to_int32(float value);

// Symmetric quantization of `count` values into [-127, 127] (-128 is never
// produced): range = max(|min|, |max|), scale = range / 127 and the inverse
// 127 / range as two separate float divisions, q = round(x * inverse). An
// all-zero block gives q = 0 and scale 1. The zero point is always 0.
QuantizedScale quantize_symmetric(const float* values, int64_t count, int8_t* quantized);

// Asymmetric quantization of `count` values into [-128, 127]. The range
// always includes 0; the scale and the zero point are chosen in double, the
// zero point from whichever end (min or max) loses less, then nudged into
// [-128, 127]; q = round(zero_point + x * (1 / scale)) in float. A block
// whose range is empty (all zero) gives q = 0, scale 1, zero point 0.
QuantizedScale quantize_asymmetric(const float* values, int64_t count, int8_t* quantized);

// quantize_symmetric and quantize_asymmetric four values at a time: the
// same int8 values, scale and zero point, bit for bit. Blocks the vector
// path cannot take exactly (NaN, infinities, extreme ranges) go to the
// plain functions. Large blocks are split over the kernel threads (both the
// search for the extremes and the quantization), with the same results.
QuantizedScale quantize_symmetric_fast(const float* values, int64_t count, int8_t* quantized);
QuantizedScale quantize_asymmetric_fast(const float* values, int64_t count, int8_t* quantized);

// True when every value compares equal to 0 as a float (so -0, and
// subnormals while denormals-are-zero is set, count as zero).
bool all_values_zero(const float* values, int64_t count);

// sums[r] = the int32 sum of row r of the int8 matrix [rows, cols]. With
// high_sums, high_sums[r] = the sum of the second halves of row r's whole
// 16-byte blocks (columns c < cols - cols % 16 with c % 16 >= 8), found in
// the same pass (int8_gemm's NEON kernel takes them; Int8GemmEpilogue).
void int8_row_sums(const int8_t* matrix, int rows, int cols, int32_t* sums,
                   int32_t* high_sums = nullptr);

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_QUANTIZE_H_
