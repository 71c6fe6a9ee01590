// SPDX-License-Identifier: Apache-2.0
// DEQUANTIZE: integer tensors back to float32.
#ifndef FENWO_ENGINE_KERNELS_DEQUANTIZE_H_
#define FENWO_ENGINE_KERNELS_DEQUANTIZE_H_

#include <cstdint>

namespace fenwo {

// The tensor seen as [outer, channels, inner], channels being the quantized
// dimension (per-tensor: channels = 1). Element (o, c, i) becomes
// float(double(scales[c]) * (q - zero_points[c])): the product is taken in
// double and rounded to float once.
struct DequantizeShape {
  int64_t outer = 1;
  int channels = 1;
  int64_t inner = 1;
};

void dequantize_int8(const DequantizeShape& shape, const int8_t* input,
                     const float* scales, const int32_t* zero_points,
                     float* output);
// dequantize_int8 four values at a time, with the same bits.
void dequantize_int8_fast(const DequantizeShape& shape, const int8_t* input,
                          const float* scales, const int32_t* zero_points,
                          float* output);
void dequantize_uint8(const DequantizeShape& shape, const uint8_t* input,
                      const float* scales, const int32_t* zero_points,
                      float* output);
void dequantize_int16(const DequantizeShape& shape, const int16_t* input,
                      const float* scales, const int32_t* zero_points,
                      float* output);

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_DEQUANTIZE_H_
