// SPDX-License-Identifier: Apache-2.0
// DEPTHWISE_CONV_2D: each input channel c feeds its own depth_multiplier
// output channels c * depth_multiplier + m, each with its own filter.
//
// Filters are [1, filter_height, filter_width, out_depth]; the depth
// multiplier is out_depth / in_depth. Geometry as in conv.h.
#ifndef FENWO_ENGINE_KERNELS_DEPTHWISE_CONV_H_
#define FENWO_ENGINE_KERNELS_DEPTHWISE_CONV_H_

#include <cstdint>

#include "kernels/conv.h"

namespace fenwo {

// Float filter. The sum starts at the bias (+0 without one) and takes only
// the in-image taps, kh then kw ascending; then min with the upper bound
// before max with the lower, which turns NaN into the upper bound.
void depthwise_conv2d_float(const ConvParams& params, const float* input,
                            const float* filter, const float* bias,
                            float* output);

// Int8 filter with a scale per output channel (or one for all: pass the
// same value out_depth times). Each input image is quantized as a whole,
// asymmetrically (s_x, z); padding taps are skipped (q = z). out =
// ((float(sum of w * (q - z)) * s_x) * filter_scales[o]) + bias, then the
// clamp, max before min. `quantized_image` holds one image.
void depthwise_conv2d_hybrid(const ConvParams& params, const float* input,
                             const int8_t* filter, const float* filter_scales,
                             const float* bias, int8_t* quantized_image,
                             float* output);

// The two kernels above eight channels at a time, with the same bits (each
// output keeps its own sum in its own order). Depth multipliers other than
// 1 go to the plain kernels.
void depthwise_conv2d_float_fast(const ConvParams& params, const float* input,
                                 const float* filter, const float* bias,
                                 float* output);
void depthwise_conv2d_hybrid_fast(const ConvParams& params, const float* input,
                                  const int8_t* filter,
                                  const float* filter_scales,
                                  const float* bias, int8_t* quantized_image,
                                  float* output);

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_DEPTHWISE_CONV_H_
