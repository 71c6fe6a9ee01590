// SPDX-License-Identifier: Apache-2.0
// MEAN (float) over any set of axes. For each output element the reduced
// values are summed in memory order, starting from the first value itself,
// each addition rounded, and the sum is divided (not multiplied by a
// reciprocal) by the count.
#include <cmath>

#include "kernels/kernel_util.h"
#include "kernels/kernels.h"

namespace fenwo {
namespace {

class Mean : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 2 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr) {
      return ctx.Fail("expected 2 inputs and 1 output");
    }
    const TfLiteTensor* in = ctx.input(0);
    if (in->type != kTfLiteFloat32 || ctx.output(0)->type != kTfLiteFloat32) {
      return ctx.Fail("only FLOAT32 input and output are supported");
    }
    std::vector<int64_t> axes;
    if (!ctx.input_is_constant(1) || !ReadIndexTensor(ctx.input(1), &axes)) {
      return ctx.Fail("the axes must be a constant int32 or int64 tensor");
    }
    const int rank = Rank(in);
    reduced_.assign(rank, false);
    for (int64_t a : axes) {
      if (a < 0) a += rank;
      if (a < 0 || a >= rank)
        return ctx.Fail("axis %lld is outside a rank-%d input", static_cast<long long>(a), rank);
      reduced_[a] = true;
    }
    const auto* options = ctx.op().builtin_options_as_ReducerOptions();
    const bool keep_dims = options != nullptr && options->keep_dims();
    std::vector<int> dims;
    count_ = 1;
    for (int i = 0; i < rank; ++i) {
      if (reduced_[i]) {
        count_ *= Dim(in, i);
        if (keep_dims) dims.push_back(1);
      } else {
        dims.push_back(Dim(in, i));
      }
    }
    // Each input dimension's step in the output (0 along reduced ones).
    out_stride_.assign(rank, 0);
    int64_t step = 1;
    for (int i = rank - 1; i >= 0; --i) {
      if (!reduced_[i]) {
        out_stride_[i] = step;
        step *= Dim(in, i);
      }
    }
    // The output's size is checked first: with an empty reduced axis the
    // input holds nothing, yet the kept axes may still claim a huge output.
    if (ctx.ResizeOutput(0, dims) != kTfLiteOk) return kTfLiteError;
    // Kept axes, then reduced ones, then kept ones (axes of size 1 aside):
    // the input is [outer, count, inner] and each output's values lie
    // inner apart, in the same memory order as the walk below takes them.
    int phase = 0;  // 0: leading kept axes, 1: reduced axes, 2: trailing kept axes
    block_ = count_ > 0;
    outer_ = 1;
    inner_ = 1;
    for (int i = 0; i < rank && block_; ++i) {
      if (Dim(in, i) == 1) continue;
      if (reduced_[i]) {
        if (phase == 2) block_ = false;
        phase = 1;
      } else if (phase == 0) {
        outer_ *= Dim(in, i);
      } else {
        phase = 2;
        inner_ *= Dim(in, i);
      }
    }
    started_.assign(static_cast<size_t>(NumElements(dims)), 0);
    return kTfLiteOk;
  }

  TfLiteStatus Eval(NodeContext& ctx) override {
    const TfLiteTensor* in_t = ctx.input(0);
    const float* in = Data<float>(in_t);
    float* out = Data<float>(ctx.output(0));
    const int64_t n = NumElements(in_t);
    const int64_t outputs = NumElements(ctx.output(0));
    if (count_ == 0) {
      for (int64_t o = 0; o < outputs; ++o) out[o] = NAN;
      return kTfLiteOk;
    }
    if (block_) {
      // Each output's sum in the walk's order, a row of inner outputs at a
      // time.
      for (int64_t a = 0; a < outer_; ++a) {
        const float* from = in + a * count_ * inner_;
        float* sums = out + a * inner_;
        for (int64_t b = 0; b < inner_; ++b) sums[b] = from[b];
        for (int64_t r = 1; r < count_; ++r) {
          const float* row = from + r * inner_;
          for (int64_t b = 0; b < inner_; ++b) sums[b] = sums[b] + row[b];
        }
      }
      const float divisor = static_cast<float>(count_);
      for (int64_t k = 0; k < outputs; ++k) out[k] = out[k] / divisor;
      return kTfLiteOk;
    }
    // Walk the input in memory order; each value goes to the output element
    // of its kept coordinates. The first value of each output starts its sum.
    const int rank = Rank(in_t);
    const std::vector<int64_t>& out_stride = out_stride_;
    int index[kMaxTensorRank] = {};
    int64_t o = 0;
    std::vector<char>& started = started_;
    std::fill(started.begin(), started.end(), 0);
    for (int64_t i = 0; i < n; ++i) {
      if (started[o]) {
        out[o] = out[o] + in[i];
      } else {
        out[o] = in[i];
        started[o] = 1;
      }
      for (int k = rank - 1; k >= 0; --k) {
        o += out_stride[k];
        if (++index[k] < Dim(in_t, k)) break;
        o -= out_stride[k] * index[k];
        index[k] = 0;
      }
    }
    const float divisor = static_cast<float>(count_);
    for (int64_t k = 0; k < outputs; ++k) out[k] = out[k] / divisor;
    return kTfLiteOk;
  }

 private:
  std::vector<bool> reduced_;
  int64_t count_ = 1;
  std::vector<char> started_;
  std::vector<int64_t> out_stride_;
  // The input as [outer_, count_, inner_], when its axes allow it.
  bool block_ = false;
  int64_t outer_ = 1;
  int64_t inner_ = 1;
};

}  // namespace

std::unique_ptr<Kernel> CreateMean() { return std::make_unique<Mean>(); }

}  // namespace fenwo
