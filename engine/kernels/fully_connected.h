// SPDX-License-Identifier: Apache-2.0
// FULLY_CONNECTED: output[b][u] = sum over k of weights[u][k] * input[b][k],
// plus bias[u], then the fused activation. Weights are [units, depth].
#ifndef FENWO_ENGINE_KERNELS_FULLY_CONNECTED_H_
#define FENWO_ENGINE_KERNELS_FULLY_CONNECTED_H_

#include <cstdint>

#include "kernels/gemm_int8.h"
#include "kernels/kernel_util.h"

namespace fenwo {

struct FullyConnectedParams {
  int batches = 1;               // rows of the input and of the output
  int depth = 0;                 // values per input row
  int units = 0;                 // values per output row
  int8_t activation = kActNone;  // one GetActivationRange accepts
};

// Float weights: each unit's dot product is summed from +0 in index order,
// then the bias (may be null) is added and the activation clamp applied.
void fully_connected_float(const FullyConnectedParams& params, const float* input,
                           const float* weights, const float* bias, float* output);

// Int8 weights with one scale, float input and output. Each input row is
// quantized on its own (symmetric, or asymmetric with a zero point that the
// weight row sums cancel); the row's scale times the weight scale, one float
// multiply, scales each unit's int32 sum, which is added to the bias (+0
// without one). An all-zero input leaves the bias. Activation NONE applies
// no clamp at all. `weight_row_sums` is needed only when asymmetric;
// `quantized_row` holds `depth` values.
void fully_connected_hybrid(const FullyConnectedParams& params, bool asymmetric_inputs,
                            const float* input, const int8_t* weights, float weight_scale,
                            const int32_t* weight_row_sums, const float* bias,
                            int8_t* quantized_row, float* output);

// fully_connected_hybrid through int8_gemm, with the same bits: every row
// is quantized first, into `quantized_rows` (batches * depth values) with
// its combined scale in `row_scales` and zero point in `row_zero_points`
// (batches each), then all rows go through one matrix product.
// `weight_row_sums` is needed in both variants. `packed` is null or
// int8_gemm_pack_weights of the weights.
void fully_connected_hybrid_fast(const FullyConnectedParams& params, bool asymmetric_inputs,
                                 const float* input, const int8_t* weights, float weight_scale,
                                 const int32_t* weight_row_sums, const float* bias,
                                 int8_t* quantized_rows, float* row_scales,
                                 int32_t* row_zero_points, float* output,
                                 const Int8PackedWeights* packed = nullptr);

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_FULLY_CONNECTED_H_
