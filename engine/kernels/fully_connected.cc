// SPDX-License-Identifier: Apache-2.0
// FULLY_CONNECTED, float and hybrid (float activations, int8 weights).
#include "kernels/fully_connected.h"

#include <cfloat>
#include <vector>

#include "kernels/gemm_int8.h"
#include "kernels/kernels.h"
#include "kernels/quantize.h"

namespace fenwo {

// Multiplies rows of float input by a [units, depth] weight matrix, adds the bias and clamps, with
// the weights held either as floats or as int8 values. The kernel's Prepare checks the tensors,
// derives the sizes and, for int8 weights, has PrepareHybrid request the memory. FillPersistent
// must then run before the first hybrid Eval that needs row sums, and before PrepareRepeatedRuns,
// which packs weights only once those sums exist. Eval picks the path by the weight type: the
// float loop, or rows quantized one by one and handed together to int8_gemm.
void fully_connected_float(const FullyConnectedParams& params, const float* input,
                           const float* weights, const float* bias, float* output) {
  ActivationRange range = {-FLT_MAX, FLT_MAX};
  GetActivationRange(params.activation, &range);
  // Each output is its own sum: the threads take bands of units, each
  // reading its share of the weights.
  SplitOverKernelThreads(
      params.units, 32 * 1024 / std::max<int64_t>(1, int64_t{params.batches} * params.depth), 16,
      [&](int64_t begin, int64_t end) {
        // Bands divide the units and not the batches, so even a single input row is shared between
        // threads, and no two threads write the same output element.
        for (int b = 0; b < params.batches; ++b) {
          const float* row = input + static_cast<int64_t>(b) * params.depth;
          for (int64_t u = begin; u < end; ++u) {
            const float* w = weights + u * params.depth;
            float sum = 0.0f;
            // Float addition is not associative: summing in another order, or splitting one unit's
            // sum between threads, would change the result's bits.
            for (int k = 0; k < params.depth; ++k) sum += w[k] * row[k];
            if (bias != nullptr) sum += bias[u];
            output[static_cast<int64_t>(b) * params.units + u] = ClampMaxThenMin(sum, range);
          }
        }
      });
}

// Works in three passes over the output: fill with the bias, add the scaled products, clamp. The
// fill must come first because the products are added in place.
void fully_connected_hybrid(const FullyConnectedParams& params, bool asymmetric_inputs,
                            const float* input, const int8_t* weights, float weight_scale,
                            const int32_t* weight_row_sums, const float* bias,
                            int8_t* quantized_row, float* output) {
  const int64_t output_count = static_cast<int64_t>(params.batches) * params.units;
  for (int64_t i = 0; i < output_count; ++i) {
    // The output is [batches][units], so the remainder picks the unit: with 3 units, element 4 is
    // row 1, unit 1 and takes bias[1].
    output[i] = bias != nullptr ? bias[i % params.units] : 0.0f;
  }
  const int64_t input_count = static_cast<int64_t>(params.batches) * params.depth;
  // Skipping the products keeps the bias bit for bit. Adding even a zero product would turn a bias
  // of -0 into +0.
  if (!all_values_zero(input, input_count)) {
    for (int b = 0; b < params.batches; ++b) {
      const float* row = input + static_cast<int64_t>(b) * params.depth;
      // The one-row buffer is overwritten for each batch, so every unit has to use it before the
      // next row is quantized.
      const QuantizedScale row_scale = asymmetric_inputs
                                           ? quantize_asymmetric(row, params.depth, quantized_row)
                                           : quantize_symmetric(row, params.depth, quantized_row);
      // One scale per tensor is folded into the row's scale first.
      const float scale = row_scale.scale * weight_scale;
      float* out = output + static_cast<int64_t>(b) * params.units;
      for (int u = 0; u < params.units; ++u) {
        const int8_t* w = weights + static_cast<int64_t>(u) * params.depth;
        int64_t dot = 0;
        for (int k = 0; k < params.depth; ++k) {
          // A product of two int8 values is at most 16384 in magnitude, so the int64 sum cannot
          // overflow for any int depth.
          dot += static_cast<int32_t>(w[k]) * quantized_row[k];
        }
        if (asymmetric_inputs) {
          // Sum of w * (q - z) equals sum of w * q less z * sum of w. With w = {2, 3}, q = {10,
          // 20} and z = 5: 80 - 5 * 5 = 55, which is 2 * 5 + 3 * 15.
          dot -= static_cast<int64_t>(weight_row_sums[u]) * row_scale.zero_point;
        }
        // The sum is an int32 in the reference; wrap as it would.
        const int32_t acc = static_cast<int32_t>(dot);
        out[u] += static_cast<float>(acc) * scale;
      }
    }
  }
  // NONE is no clamp here, not the clamp to the finite floats: an infinite
  // result stays infinite.
  if (params.activation != kActNone) {
    ActivationRange range = {-FLT_MAX, FLT_MAX};
    GetActivationRange(params.activation, &range);
    for (int64_t i = 0; i < output_count; ++i) {
      output[i] = ClampMaxThenMin(output[i], range);
    }
  }
}

// Quantizes all rows before the product starts, then leaves zero points, scaling, bias and clamp
// to int8_gemm's epilogue, which applies them in the order of the plain version.
void fully_connected_hybrid_fast(const FullyConnectedParams& params, bool asymmetric_inputs,
                                 const float* input, const int8_t* weights, float weight_scale,
                                 const int32_t* weight_row_sums, const float* bias,
                                 int8_t* quantized_rows, float* row_scales,
                                 int32_t* row_zero_points, float* output,
                                 const Int8PackedWeights* packed) {
  const int64_t input_count = static_cast<int64_t>(params.batches) * params.depth;
  ActivationRange range = {-FLT_MAX, FLT_MAX};
  GetActivationRange(params.activation, &range);
  // The test covers the whole input, as in the plain version: one zero row among others is still
  // quantized and multiplied.
  if (all_values_zero(input, input_count)) {
    // Nothing is added to the bias, not even +0.
    for (int b = 0; b < params.batches; ++b) {
      float* out = output + static_cast<int64_t>(b) * params.units;
      for (int u = 0; u < params.units; ++u) {
        const float v = bias != nullptr ? bias[u] : 0.0f;
        out[u] = params.activation != kActNone ? ClampMaxThenMin(v, range) : v;
      }
    }
    return;
  }
  // Rows are quantized each on its own: the threads take bands of them.
  SplitOverKernelThreads(params.batches, 8192 / params.depth, 1, [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) {
      // b is 64 bits wide, so the offset cannot overflow an int. Each row has its own slice of the
      // buffer and its own scale and zero point, so the bands need no locking.
      const int64_t offset = b * params.depth;
      const QuantizedScale row_scale =
          asymmetric_inputs
              ? quantize_asymmetric_fast(input + offset, params.depth, quantized_rows + offset)
              : quantize_symmetric_fast(input + offset, params.depth, quantized_rows + offset);
      // The two scales are multiplied with each other before either meets the sum. Scaling the sum
      // twice could round differently from the plain version.
      row_scales[b] = row_scale.scale * weight_scale;
      row_zero_points[b] = row_scale.zero_point;
    }
  });
  // The epilogue only points at the caller's arrays, which must stay valid and unchanged until
  // int8_gemm returns.
  Int8GemmEpilogue e;
  // Symmetric rows can need these too: a tile set that adds 128 to every row value has 128 times
  // the weight sum taken off again, 640 for weights {2, 3}.
  e.weight_sums = weight_row_sums;
  e.row_zero_points = row_zero_points;
  e.row_scales = row_scales;
  // Makes int8_gemm index the scales and zero points by row, and advance both pointers when it
  // hands a thread a band of rows.
  e.per_row = true;
  // bias + v, or +0 + v without a bias: the output starts as one or the
  // other and the product is added to it.
  e.bias = bias;
  // Matters for the sign of zero: 0.0f + -0.0f is +0, as when the plain version adds to an output
  // filled with 0.0f.
  e.add_to_positive_zero = bias == nullptr;
  if (params.activation != kActNone) {
    e.clamp = ClampOrder::kMaxThenMin;
    e.lo = range.lo;
    e.hi = range.hi;
  }
  // Symmetric rows lie in [-127, 127].
  int8_gemm({params.batches, params.depth, params.units, !asymmetric_inputs}, quantized_rows,
            weights, e, output, packed);
}

namespace {

// Weight storage layouts of the format; only the plain row-major one is
// read (the shuffled int8 layout is refused).
constexpr int8_t kWeightsFormatDefault = 0;

class FullyConnectedKernel : public Kernel {
 public:
  // The order counts: units, depth and batches must be set before PrepareHybrid, which sizes its
  // buffers from them.
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() < 2 || ctx.num_inputs() > 3 || ctx.num_outputs() != 1) {
      return ctx.Fail("has %d inputs and %d outputs, expected 2 or 3 and 1", ctx.num_inputs(),
                      ctx.num_outputs());
    }
    const fb::FullyConnectedOptions* options = ctx.op().builtin_options_as_FullyConnectedOptions();
    // Without options the defaults of the fields stay: no activation, a two-dimensional output and
    // symmetric rows.
    if (options != nullptr) {
      params_.activation = options->fused_activation_function();
      if (options->weights_format() != kWeightsFormatDefault) {
        return ctx.Fail(
            "weights format %d is not supported, expected 0 "
            "(DEFAULT)",
            options->weights_format());
      }
      keep_num_dims_ = options->keep_num_dims();
      asymmetric_inputs_ = options->asymmetric_quantize_inputs();
    }
    ActivationRange unused;
    // Refused here because the compute functions ignore GetActivationRange's result.
    if (!GetActivationRange(params_.activation, &unused)) {
      return ctx.Fail("fused activation %d is not supported", params_.activation);
    }

    const TfLiteTensor* input = ctx.input(0);
    const TfLiteTensor* weights = ctx.input(1);
    const TfLiteTensor* bias = ctx.input(2);
    const TfLiteTensor* output = ctx.output(0);
    if (input == nullptr || weights == nullptr) {
      return ctx.Fail("input %d is missing", input == nullptr ? 0 : 1);
    }
    if (ExpectType(ctx, input, "input 0", kTfLiteFloat32) != kTfLiteOk) {
      return kTfLiteError;
    }
    if (ExpectType(ctx, output, "output 0", kTfLiteFloat32) != kTfLiteOk) {
      return kTfLiteError;
    }
    if (weights->type != kTfLiteFloat32 && weights->type != kTfLiteInt8) {
      return ctx.Fail("input 1 is %s, expected FLOAT32 or INT8", TfLiteTypeGetName(weights->type));
    }
    hybrid_ = weights->type == kTfLiteInt8;
    // Positive dimensions also protect the divisions by depth, here and in
    // fully_connected_hybrid_fast.
    if (Rank(weights) != 2 || Dim(weights, 0) <= 0 || Dim(weights, 1) <= 0) {
      return ctx.Fail(
          "input 1 has rank %d, expected a non-empty "
          "[units, depth] matrix",
          Rank(weights));
    }
    params_.units = Dim(weights, 0);
    params_.depth = Dim(weights, 1);
    const int64_t input_count = NumElements(input);
    // Only the number of values counts, not how the input is shaped: [2, 3, 4] with depth 12 is 24
    // / 12 = 2 rows.
    if (Rank(input) < 1 || input_count % params_.depth != 0) {
      return ctx.Fail(
          "input 0 has %lld values, expected a multiple of the "
          "depth %d",
          static_cast<long long>(input_count), params_.depth);
    }
    if (input_count / params_.depth > INT32_MAX) {
      return ctx.Fail("input 0 has too many rows");
    }
    params_.batches = static_cast<int>(input_count / params_.depth);
    if (bias != nullptr) {
      if (bias->type != kTfLiteFloat32) {
        return ctx.Fail("input 2 is %s, expected FLOAT32", TfLiteTypeGetName(bias->type));
      }
      if (NumElements(bias) != params_.units) {
        return ctx.Fail("input 2 has %lld values, expected %d",
                        static_cast<long long>(NumElements(bias)), params_.units);
      }
    }

    if (CheckWorkload(ctx, {params_.batches, params_.units, params_.depth}) != kTfLiteOk) {
      return kTfLiteError;
    }
    if (hybrid_) {
      TfLiteStatus status = PrepareHybrid(ctx, bias);
      if (status != kTfLiteOk) return status;
    }

    std::vector<int> output_shape;
    if (keep_num_dims_) {
      // Only the last dimension is replaced, so it has to be the depth. Input [2, 3, 4] with depth
      // 4 and 5 units gives [2, 3, 5], the same 6 rows of 5 that would otherwise be shaped [6, 5].
      if (Dim(input, Rank(input) - 1) != params_.depth) {
        return ctx.Fail(
            "input 0 ends in %d, expected the depth %d "
            "(keep_num_dims)",
            Dim(input, Rank(input) - 1), params_.depth);
      }
      output_shape = Shape(input);
      output_shape.back() = params_.units;
    } else {
      output_shape = {params_.batches, params_.units};
    }
    return ctx.ResizeOutput(0, output_shape);
  }

  void PrepareRepeatedRuns(NodeContext& ctx) override {
    // Non-null row sums show that FillPersistent has run; the packed AVX-512 product reads them
    // even for symmetric rows. The emptiness test avoids packing the same weights twice.
    if (hybrid_ && row_sums_ != nullptr && packed_weights_.empty()) {
      int8_gemm_pack_weights(Data<int8_t>(ctx.input(1)), params_.units, params_.depth,
                             &packed_weights_);
    }
  }

  // The weights' row sums, in the arena's pages.
  void FillPersistent(NodeContext& ctx) override {
    // No block was requested, so row_sums_ stays null: the weights are float, or neither the rows
    // nor any supported kernel needs sums.
    if (sums_ < 0) return;
    row_sums_ = static_cast<int32_t*>(ctx.scratch(sums_));
    int8_row_sums(Data<int8_t>(ctx.input(1)), params_.units, params_.depth, row_sums_);
  }

  TfLiteStatus Eval(NodeContext& ctx) override {
    const float* input = Data<float>(ctx.input(0));
    const TfLiteTensor* bias_tensor = ctx.input(2);
    const float* bias = bias_tensor != nullptr ? Data<float>(bias_tensor) : nullptr;
    float* output = Data<float>(ctx.output(0));
    if (hybrid_) {
      // The packed weights are passed even when empty; int8_gemm checks for that and then reads
      // the plain weights.
      fully_connected_hybrid_fast(
          params_, asymmetric_inputs_, input, Data<int8_t>(ctx.input(1)), weight_scale_, row_sums_,
          bias, static_cast<int8_t*>(ctx.scratch(quantized_rows_)), row_scales_.data(),
          row_zero_points_.data(), output, &packed_weights_);
    } else {
      fully_connected_float(params_, input, Data<float>(ctx.input(1)), bias, output);
    }
    return kTfLiteOk;
  }

 private:
  TfLiteStatus PrepareHybrid(NodeContext& ctx, const TfLiteTensor* bias) {
    // The row sums and packed weights are computed outside Eval, so weights that changed between
    // runs would leave them stale.
    if (!ctx.input_is_constant(1)) {
      return ctx.Fail(
          "input 1 is int8 but not a constant; int8 weights "
          "must be part of the model");
    }
    if (bias != nullptr && !ctx.input_is_constant(2)) {
      return ctx.Fail(
          "input 2 (bias) is not a constant, expected one with "
          "int8 weights");
    }
    const QuantParams& quant = ctx.input_quant(1);
    if (quant.scales.empty()) {
      return ctx.Fail("input 1 is int8 without a scale");
    }
    // Several scales pass when they are all equal: {0.5, 0.5} is accepted, {0.5, 0.25} is not.
    for (float s : quant.scales) {
      if (s != quant.scales[0]) {
        return ctx.Fail(
            "input 1 is int8 with %d different scales, expected "
            "one scale for the whole tensor",
            static_cast<int>(quant.scales.size()));
      }
    }
    for (int64_t z : quant.zero_points) {
      // The arithmetic corrects for the zero point of the rows only; it has no term for one on the
      // weights.
      if (z != 0) {
        return ctx.Fail("input 1 has zero point %lld, expected 0", static_cast<long long>(z));
      }
    }
    weight_scale_ = quant.scales[0];
    // Rows quantized symmetrically have zero point 0: the weight sums are
    // read only by a kernel that offsets the rows.
    // Found once the arena is placed (FillPersistent).
    if (asymmetric_inputs_ || int8_gemm_needs_weight_sums()) {
      sums_ = ctx.RequestPersistent(static_cast<size_t>(params_.units) * sizeof(int32_t));
      if (sums_ < 0) return ctx.Fail("too many persistent blocks");
    }
    // The quantized rows live in the arena, planned like a tensor.
    quantized_rows_ = ctx.RequestScratch(static_cast<size_t>(params_.batches) *
                                         static_cast<size_t>(params_.depth));
    // Sized once here, so that Eval only overwrites the entries and allocates nothing for them.
    row_scales_.resize(params_.batches);
    row_zero_points_.resize(params_.batches);
    return kTfLiteOk;
  }

  FullyConnectedParams params_;
  bool keep_num_dims_ = false;
  bool asymmetric_inputs_ = false;
  bool hybrid_ = false;
  float weight_scale_ = 1.0f;
  int sums_ = -1;                // the persistent block of the row sums, or -1
  int32_t* row_sums_ = nullptr;  // [units] in the arena; null when not needed
  int quantized_rows_ = -1;      // scratch index
  // One entry per batch, rewritten by hybrid runs with non-zero input: the row's scale already
  // multiplied by weight_scale_.
  std::vector<float> row_scales_;
  std::vector<int32_t> row_zero_points_;
  Int8PackedWeights packed_weights_;  // empty when no kernel takes it
};

}  // namespace

std::unique_ptr<Kernel> CreateFullyConnected() { return std::make_unique<FullyConnectedKernel>(); }

}  // namespace fenwo
