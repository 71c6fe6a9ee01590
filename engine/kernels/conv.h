// SPDX-License-Identifier: Apache-2.0
// CONV_2D (and the geometry DEPTHWISE_CONV_2D shares with it).
//
// Layouts are the format's: input and output NHWC, CONV_2D filters
// [out_depth, filter_height, filter_width, in_depth].
#ifndef FENWO_ENGINE_KERNELS_CONV_H_
#define FENWO_ENGINE_KERNELS_CONV_H_

#include <cfloat>
#include <cstdint>
#include <vector>

#include "kernels/gemm_int8.h"
#include "kernels/kernel_util.h"

namespace fenwo {

// Input position of output pixel y and filter tap k along one dimension:
// y * stride + k * dilation - pad_before; outside [0, size) is padding.
struct ConvParams {
  int batches = 1;
  int in_height = 0;
  int in_width = 0;
  int in_depth = 0;
  int filter_height = 1;
  int filter_width = 1;
  int out_height = 0;
  int out_width = 0;
  int out_depth = 0;
  int stride_h = 1;
  int stride_w = 1;
  int dilation_h = 1;
  int dilation_w = 1;
  int pad_top = 0;
  int pad_left = 0;
  ActivationRange activation = {-FLT_MAX, FLT_MAX};
};

// Float filter. Each output sums from +0 over kh, kw, then input channel
// (kh outermost), padding taps included as products with +0, and adds the
// bias (may be null) after the whole sum; then clamps, max before min.
void conv2d_float(const ConvParams& params, const float* input, const float* filter,
                  const float* bias, float* output);

// Int8 filter with one scale. Each input image is quantized as a whole,
// symmetrically; padding taps count as q = 0. out = (+0 + float(acc) *
// (image scale * filter scale)) + bias, then the clamp, max before min.
// `quantized_image` holds in_height * in_width * in_depth values.
void conv2d_hybrid_per_tensor(const ConvParams& params, const float* input, const int8_t* filter,
                              float filter_scale, const float* bias, int8_t* quantized_image,
                              float* output);

// Int8 filter with one scale per output channel. Each input image is
// quantized as a whole, asymmetrically (scale s_x, zero point z); padding
// taps count as q = z. out = float(sum of w * (q - z)) * (filter_scales[o] *
// s_x) + bias, then min with the upper bound before max with the lower.
void conv2d_hybrid_per_channel(const ConvParams& params, const float* input, const int8_t* filter,
                               const float* filter_scales, const float* bias,
                               int8_t* quantized_image, float* output);

// --- Fast paths: the same bits as the plain kernels above. ---

// True for a 1x1 filter with stride 1 and no padding: each output pixel
// then reads its own input pixel only, and a hybrid convolution is one int8
// matrix product of the image [pixels, in_depth] with the filter
// [out_depth, in_depth].
bool conv2d_is_pointwise(const ConvParams& params);

// conv2d_hybrid_per_tensor and conv2d_hybrid_per_channel for pointwise
// filters (conv2d_is_pointwise), through int8_gemm. `filter_sums[o]` is the
// sum of filter o's weights (int8_row_sums); the per-tensor variant, whose
// image is quantized symmetrically, needs them only when
// int8_gemm_needs_weight_sums() (null otherwise). `filter_high_sums` are
// int8_row_sums' high sums of the filter, or null (Int8GemmEpilogue).
// `packed` is null or int8_gemm_pack_weights of the filter (the filter sums
// are then required).
void conv2d_hybrid_per_tensor_pointwise(const ConvParams& params, const float* input,
                                        const int8_t* filter, const int32_t* filter_sums,
                                        float filter_scale, const float* bias,
                                        int8_t* quantized_image, float* output,
                                        const Int8PackedWeights* packed = nullptr);
void conv2d_hybrid_per_channel_pointwise(const ConvParams& params, const float* input,
                                         const int8_t* filter, const int32_t* filter_sums,
                                         const float* filter_scales, const float* bias,
                                         int8_t* quantized_image, float* output,
                                         const int32_t* filter_high_sums = nullptr,
                                         const Int8PackedWeights* packed = nullptr);

// The float filter rearranged for conv2d_float_fast: [filter_height,
// filter_width, in_depth, out_depth rounded up to a multiple of 4], the
// extra channels zero.
std::vector<float> conv2d_float_arrange_filter(const ConvParams& params, const float* filter);

// conv2d_float with four output channels per vector: each output still sums
// its own products from +0 in the plain order, then adds the bias.
void conv2d_float_fast(const ConvParams& params, const float* input, const float* arranged_filter,
                       const float* bias, float* output);

// For Prepare of both convolutions: with the batches, input and filter sizes
// already in `params`, reads the output size and leading padding of both
// spatial dimensions from the options' values; reports and fails when they
// are out of range or give an empty output.
// Checks what CONV_2D and DEPTHWISE_CONV_2D share: 2 or 3 inputs and 1
// output, a float input and output, rank-4 input and filter.
TfLiteStatus check_conv_operands(NodeContext& ctx);

// Checks the int8 filter (input 1) and optional bias (input 2) of a hybrid
// convolution: both constants of the model, zero points 0, and one scale or
// one per output channel on `channel_dimension`. `*scales` is set to one
// scale per output channel: the model's own when it has that many (they live
// as long as the interpreter), else the one scale repeated in `storage`, or,
// where `storage` is null, the model's one scale alone (for a caller that
// then reads only the first).
TfLiteStatus check_hybrid_filter(NodeContext& ctx, int out_depth, int channel_dimension,
                                 std::vector<float>* storage, const float** scales);

TfLiteStatus set_conv_output_geometry(NodeContext& ctx, int8_t padding, int stride_h, int stride_w,
                                      int dilation_h, int dilation_w, ConvParams* params);

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_CONV_H_
