// SPDX-License-Identifier: Apache-2.0
// Operators that move bytes without arithmetic: RESHAPE, SLICE,
// STRIDED_SLICE, GATHER, PAD. Values are copied unchanged, so signed zeros
// and NaN payloads survive.
#include <algorithm>
#include <cstring>

#include "kernels/kernel_util.h"
#include "kernels/kernels.h"

namespace fenwo {
namespace {

// Byte strides of a row-major shape.
std::vector<int64_t> ByteStrides(const std::vector<int>& shape, size_t element) {
  // The strides are built from the last dimension outwards, each being the byte size of everything
  // inside it. Shape [2, 3, 4] with 4-byte elements gives {48, 16, 4}; an empty shape gives an
  // empty vector.
  std::vector<int64_t> strides(shape.size());
  int64_t s = static_cast<int64_t>(element);
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    // A dimension of 0 turns the strides outside it into 0; the copies planned from such a shape
    // hold no elements, so Run returns before using them.
    s *= shape[i];
  }
  return strides;
}

// A block copy worked out once, in Prepare: element (i0, i1, ...) of `shape`
// comes from src + src_offset + sum(ik * src_strides[k]) and goes to
// dst + dst_offset + sum(ik * dst_strides[k]) (all in bytes). Runs of the
// innermost dimension that are contiguous on both sides move with one memcpy.
struct BlockCopy {
  // The number of elements to take along each dimension, not the shape of either tensor. Both
  // stride vectors must have the same length as this one.
  std::vector<int> shape;
  // Signed, because a source stride is negative where a slice walks a dimension backwards.
  std::vector<int64_t> src_strides, dst_strides;
  // Where element (0, 0, ...) of the block lies on each side; the strides count from there.
  int64_t src_offset = 0, dst_offset = 0;
  size_t element = 0;

  // The regions read and written must not overlap, since the bytes move with memcpy. Nothing is
  // checked against the buffer sizes here: the offsets and strides from Prepare have to stay
  // inside both tensors.
  void Run(const char* src, char* dst) const {
    const size_t rank = shape.size();
    // An empty block has to leave here, because the loop below copies first and tests its indices
    // afterwards. It also means the offsets of an empty block are never applied.
    for (int d : shape) {
      if (d == 0) return;
    }
    src += src_offset;
    dst += dst_offset;
    // A scalar has no innermost dimension to index, so its single element is copied directly.
    if (rank == 0) {
      std::memcpy(dst, src, element);
      return;
    }
    const int inner = shape[rank - 1];
    // A step other than 1 on the innermost dimension makes its source stride differ from the
    // element size, and the row is then copied element by element. Steps on outer dimensions don't
    // affect this choice.
    const bool contiguous = src_strides[rank - 1] == static_cast<int64_t>(element) &&
                            dst_strides[rank - 1] == static_cast<int64_t>(element);
    // Fixed size to avoid an allocation on each run, so the rank may not exceed kMaxTensorRank.
    // The innermost entry stays unused.
    int index[kMaxTensorRank] = {};
    for (;;) {
      int64_t so = 0, dso = 0;
      // The offsets are recomputed from the indices for every row, so advancing the odometer needs
      // no stride bookkeeping when a digit wraps.
      for (size_t k = 0; k + 1 < rank; ++k) {
        so += index[k] * src_strides[k];
        dso += index[k] * dst_strides[k];
      }
      if (contiguous) {
        std::memcpy(dst + dso, src + so, element * static_cast<size_t>(inner));
      } else {
        for (int i = 0; i < inner; ++i) {
          std::memcpy(dst + dso + i * dst_strides[rank - 1], src + so + i * src_strides[rank - 1],
                      element);
        }
      }
      // Advance the odometer over all but the innermost dimension.
      size_t k = rank - 1;
      for (;;) {
        // Reaching k == 0 here means every outer digit has wrapped, or that there are none (rank
        // 1), so the copy is complete. For shape [2, 3, 4] the outer pair goes (0,0), (0,1),
        // (0,2), (1,0), (1,1), (1,2): six rows of four elements.
        if (k == 0) return;
        --k;
        if (++index[k] < shape[k]) break;
        index[k] = 0;
      }
    }
  }
};

// The operators size their copies by the input's element type and apply that size to the output
// too, so differing types have to be refused before anything is planned.
TfLiteStatus CheckSameType(NodeContext& ctx, const TfLiteTensor* in, const TfLiteTensor* out) {
  if (in->type != out->type) {
    return ctx.Fail("input is %s but output is %s", TfLiteTypeGetName(in->type),
                    TfLiteTypeGetName(out->type));
  }
  return kTfLiteOk;
}

// The row-major order of the elements doesn't depend on the shape, so all the work is in settling
// the output shape in Prepare; Eval at most copies the buffer as a whole.
class Reshape : public Kernel {
 public:
  int AliasableInput() const override { return 0; }
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() < 1 || ctx.num_inputs() > 2 || ctx.num_outputs() != 1 ||
        ctx.input(0) == nullptr) {
      return ctx.Fail("expected 1 or 2 inputs and 1 output, found %d and %d", ctx.num_inputs(),
                      ctx.num_outputs());
    }
    const TfLiteTensor* in = ctx.input(0);
    TfLiteTensor* out = ctx.output(0);
    if (CheckSameType(ctx, in, out) != kTfLiteOk) return kTfLiteError;
    std::vector<int64_t> requested;
    // The shape comes from the first source present: the second input, then the options, then the
    // shape the output tensor already has. A constant is required because the output is sized
    // here, before Eval.
    if (const TfLiteTensor* shape = ctx.input(1)) {
      if (!ctx.input_is_constant(1)) return ctx.Fail("the shape input must be a constant");
      if (Rank(shape) > 1 || !ReadIndexTensor(shape, &requested)) {
        return ctx.Fail("the shape input must be a 1-D int32 or int64 tensor");
      }
    } else if (const auto* options = ctx.op().builtin_options_as_ReshapeOptions();
               options != nullptr && options->new_shape() != nullptr) {
      requested.assign(options->new_shape()->begin(), options->new_shape()->end());
    } else {
      for (int d : Shape(out)) requested.push_back(d);
    }
    const int64_t count = NumElements(in);
    int64_t known = 1;
    int unknown = -1;
    std::vector<int> dims(requested.size());
    for (size_t i = 0; i < requested.size(); ++i) {
      // The first -1 is remembered and left out of the product. A second one falls through to the
      // next branch and fails as a negative dimension.
      if (requested[i] == -1 && unknown < 0) {
        unknown = static_cast<int>(i);
      } else if (requested[i] < 0 || requested[i] > INT32_MAX) {
        return ctx.Fail("the new shape has an invalid dimension (%lld)",
                        static_cast<long long>(requested[i]));
      } else {
        dims[i] = static_cast<int>(requested[i]);
        known *= requested[i];
        // Tested after every factor, so the product is known to be within the limit before it is
        // multiplied again.
        if (known > static_cast<int64_t>(kMaxTensorBytes)) {
          return ctx.Fail("the new shape is too large");
        }
      }
    }
    if (unknown >= 0) {
      // With 24 elements and a requested [2, -1, 4], known is 8 and the open dimension becomes 3.
      // A product of 0 is refused, as it would divide by zero and leave the dimension
      // undetermined.
      if (known == 0 || count % known != 0) {
        return ctx.Fail("cannot infer the -1 dimension of a %lld-element tensor",
                        static_cast<long long>(count));
      }
      dims[unknown] = static_cast<int>(count / known);
      known = count;
    }
    // For an empty requested shape the product stays 1, so only a one-element input can become a
    // scalar.
    if (known != count) {
      return ctx.Fail("the new shape holds %lld elements, the input %lld",
                      static_cast<long long>(known), static_cast<long long>(count));
    }
    return ctx.ResizeOutput(0, dims);
  }
  TfLiteStatus Eval(NodeContext& ctx) override {
    const TfLiteTensor* in = ctx.input(0);
    // Both cases must work: when the buffers are the same there is nothing to do, and memcpy may
    // not be given overlapping ranges.
    TfLiteTensor* out = ctx.output(0);
    // Usually a view: the planner gives the output the input's memory.
    if (out->data.raw != in->data.raw_const)
      std::memcpy(out->data.raw, in->data.raw_const, in->bytes);
    return kTfLiteOk;
  }
};

// SLICE and STRIDED_SLICE both reduce to a start and a step per dimension.
class SliceBase : public Kernel {
 public:
  TfLiteStatus Eval(NodeContext& ctx) override {
    copy_.Run(ctx.input(0)->data.raw_const, ctx.output(0)->data.raw);
    return kTfLiteOk;
  }

 protected:
  // Takes block[i] elements along input dimension i, from start[i] on, every
  // step[i]-th one.
  void PrepareCopy(const TfLiteTensor* in, const std::vector<int>& block,
                   const std::vector<int64_t>& start, const std::vector<int64_t>& step) {
    // Must run before Eval, with bounds already checked by the caller: the values of block, start
    // and step are taken as they are. All three need one entry per input dimension.
    copy_.element = ElementSize(in->type);
    const std::vector<int64_t> in_strides = ByteStrides(Shape(in), copy_.element);
    copy_.shape = block;
    copy_.src_offset = 0;
    copy_.src_strides.resize(block.size());
    for (size_t i = 0; i < block.size(); ++i) {
      // The offset leads to the first element taken, also when stepping backwards. For five 4-byte
      // elements with start 4, step -2 and block 3, the offset is 16 and the stride -8, so bytes
      // 16, 8 and 0 are read in turn.
      copy_.src_offset += start[i] * in_strides[i];
      copy_.src_strides[i] = step[i] * in_strides[i];
    }
    // The output is packed, so its strides follow from the block alone.
    copy_.dst_strides = ByteStrides(block, copy_.element);
  }

 private:
  // Written by PrepareCopy and only read by Eval, so a change of input shape requires Prepare to
  // run again.
  BlockCopy copy_;
};

class Slice : public SliceBase {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 3 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr) {
      return ctx.Fail("expected 3 inputs and 1 output");
    }
    const TfLiteTensor* in = ctx.input(0);
    if (CheckSameType(ctx, in, ctx.output(0)) != kTfLiteOk) return kTfLiteError;
    std::vector<int64_t> begin, size;
    // Begin and size decide both the output shape and the copy plan, and Eval doesn't look at them
    // again; hence they must be constants.
    if (!ctx.input_is_constant(1) || !ctx.input_is_constant(2) ||
        !ReadIndexTensor(ctx.input(1), &begin) || !ReadIndexTensor(ctx.input(2), &size)) {
      return ctx.Fail("begin and size must be constant int32 or int64 tensors");
    }
    const int rank = Rank(in);
    if (static_cast<int>(begin.size()) != rank || static_cast<int>(size.size()) != rank) {
      return ctx.Fail("begin and size need %d values, found %zu and %zu", rank, begin.size(),
                      size.size());
    }
    std::vector<int> block(rank, 0);
    std::vector<int64_t> start(rank, 0), step(rank, 1);
    for (int i = 0; i < rank; ++i) {
      const int64_t dim = Dim(in, i);
      const int64_t b = begin[i];
      // A size of -1 takes the rest of the dimension: begin 2 in a dimension of 5 gives 3
      // elements.
      const int64_t n = size[i] == -1 ? dim - b : size[i];
      // Begin may equal the dimension, which leaves room only for size 0. Comparing n with dim -
      // b, once b is known to lie in 0..dim, avoids the overflow that b + n could have with a huge
      // 64-bit size.
      if (b < 0 || b > dim || n < 0 || n > dim - b) {
        return ctx.Fail("dimension %d: begin %lld and size %lld do not fit in %lld", i,
                        static_cast<long long>(b), static_cast<long long>(size[i]),
                        static_cast<long long>(dim));
      }
      start[i] = b;
      block[i] = static_cast<int>(n);
    }
    PrepareCopy(in, block, start, step);
    return ctx.ResizeOutput(0, block);
  }
};

class StridedSlice : public SliceBase {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 4 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr) {
      return ctx.Fail("expected 4 inputs and 1 output");
    }
    const TfLiteTensor* in = ctx.input(0);
    if (CheckSameType(ctx, in, ctx.output(0)) != kTfLiteOk) return kTfLiteError;
    std::vector<int64_t> begin, end, strides;
    for (int i = 1; i <= 3; ++i) {
      if (!ctx.input_is_constant(i)) return ctx.Fail("input %d must be a constant", i);
    }
    if (!ReadIndexTensor(ctx.input(1), &begin) || !ReadIndexTensor(ctx.input(2), &end) ||
        !ReadIndexTensor(ctx.input(3), &strides)) {
      return ctx.Fail("begin, end and strides must be int32 or int64 tensors");
    }
    const int rank = Rank(in);
    if (static_cast<int>(begin.size()) != rank || static_cast<int>(end.size()) != rank ||
        static_cast<int>(strides.size()) != rank) {
      return ctx.Fail("begin, end and strides need %d values each", rank);
    }
    const fb::StridedSliceOptions* options = ctx.op().builtin_options_as_StridedSliceOptions();
    int begin_mask = 0, end_mask = 0, shrink_mask = 0;
    bool offset = false;
    if (options != nullptr) {
      if (options->ellipsis_mask() != 0 || options->new_axis_mask() != 0) {
        return ctx.Fail("ellipsis and new-axis masks are not supported");
      }
      begin_mask = options->begin_mask();
      end_mask = options->end_mask();
      shrink_mask = options->shrink_axis_mask();
      offset = options->offset();
    }
    // block keeps one entry per input dimension for the copy, while out_dims leaves out the shrunk
    // ones. Both describe the same bytes, because a dimension of 1 doesn't alter a row-major
    // layout.
    std::vector<int> block(rank, 0);
    std::vector<int64_t> start(rank, 0), step(rank, 1);
    std::vector<int> out_dims;
    for (int i = 0; i < rank; ++i) {
      const int64_t dim = Dim(in, i);
      const int64_t s = strides[i];
      if (s == 0) return ctx.Fail("dimension %d has stride 0", i);
      // The bound keeps the sums and the negation in the element count below far from the limits
      // of int64.
      if (s < -INT32_MAX || s > INT32_MAX) return ctx.Fail("dimension %d: stride out of range", i);
      const bool shrink = (shrink_mask >> i) & 1;
      int64_t b = begin[i];
      int64_t e = offset ? begin[i] + end[i] : end[i];
      // A shrunk dimension takes the single element at begin; its end and the begin and end masks
      // have no effect. An index out of range is an error here, whereas the ranges below are
      // clamped.
      if (shrink) {
        if (b < 0) b += dim;
        if (b < 0 || b >= dim) {
          return ctx.Fail("dimension %d: index %lld is outside 0..%lld", i,
                          static_cast<long long>(begin[i]), static_cast<long long>(dim - 1));
        }
        start[i] = b;
        block[i] = 1;
        continue;
      }
      // Negative indices count from the end; the result is clamped to the
      // range the stride's direction can reach.
      const int64_t lo = s > 0 ? 0 : -1;
      // Going forwards, positions run from 0 to dim, where dim is the end past the last element.
      // Going backwards they run from dim - 1 down to -1, the end before element 0.
      const int64_t hi = s > 0 ? dim : dim - 1;
      if ((begin_mask >> i) & 1) {
        b = s > 0 ? 0 : dim - 1;
      } else {
        if (b < 0) b += dim;
        b = std::min(std::max(b, lo), hi);
      }
      if ((end_mask >> i) & 1) {
        // Set directly to -1 for a negative stride, past the adjustment for negative values: an
        // explicit end of -1 would become dim - 1 instead.
        e = s > 0 ? dim : -1;
      } else {
        if (e < 0) e += dim;
        e = std::min(std::max(e, lo), hi);
      }
      // The distance divided by the stride, rounded up. Dimension 5 with both masks set gives (5 -
      // 0 + 2 - 1) / 2 = 3 for stride 2 (elements 0, 2, 4) and (4 + 1 + 2 - 1) / 2 = 3 for stride
      // -2 (elements 4, 2, 0).
      int64_t n = s > 0 ? (e - b + s - 1) / s : (b - e + (-s) - 1) / (-s);
      // An end on the wrong side of begin, such as 4 to 1 with stride 1, yields an empty dimension
      // rather than an error.
      if (n < 0) n = 0;
      // An empty range can have begin at dim or -1, which is no element; start 0 keeps the source
      // offset inside the tensor.
      start[i] = n > 0 ? b : 0;
      step[i] = s;
      block[i] = static_cast<int>(n);
      out_dims.push_back(static_cast<int>(n));
    }
    PrepareCopy(in, block, start, step);
    return ctx.ResizeOutput(0, out_dims);
  }
};

class Gather : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 2 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr ||
        ctx.input(1) == nullptr) {
      return ctx.Fail("expected 2 inputs and 1 output");
    }
    const TfLiteTensor* params = ctx.input(0);
    const TfLiteTensor* indices = ctx.input(1);
    if (CheckSameType(ctx, params, ctx.output(0)) != kTfLiteOk) return kTfLiteError;
    if (indices->type != kTfLiteInt32 && indices->type != kTfLiteInt64) {
      return ctx.Fail("indices are %s, expected INT32 or INT64", TfLiteTypeGetName(indices->type));
    }
    int axis = 0;
    if (const auto* options = ctx.op().builtin_options_as_GatherOptions()) {
      if (options->batch_dims() != 0) return ctx.Fail("batch_dims other than 0 is not supported");
      axis = options->axis();
    }
    const int rank = Rank(params);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return ctx.Fail("axis %d is outside a rank-%d input", axis, rank);
    // The input is seen as [outer_, axis_size_, inner_bytes_]. Floats of shape [2, 5, 3] gathered
    // on axis 1 give 2, 5 and 12 bytes.
    outer_ = 1;
    for (int i = 0; i < axis; ++i) outer_ *= Dim(params, i);
    axis_size_ = Dim(params, axis);
    inner_bytes_ = ElementSize(params->type);
    for (int i = axis + 1; i < rank; ++i) inner_bytes_ *= static_cast<size_t>(Dim(params, i));
    constant_indices_ = ctx.input_is_constant(1);
    // The check needs axis_size_, and FindRuns must see only indices that passed it, since Eval
    // copies whole runs without testing them again.
    if (constant_indices_ && CheckIndices(ctx) != kTfLiteOk) return kTfLiteError;
    // Prepare may be called more than once; without this, old runs would stay in front of the new
    // ones.
    runs_.clear();
    if (constant_indices_) FindRuns(indices);
    // The whole shape of the indices takes the place of the axis dimension, so a scalar index
    // removes that dimension from the output.
    std::vector<int> dims(params->dims->data, params->dims->data + axis);
    for (int d : Shape(indices)) dims.push_back(d);
    for (int i = axis + 1; i < rank; ++i) dims.push_back(Dim(params, i));
    return ctx.ResizeOutput(0, dims);
  }
  TfLiteStatus Eval(NodeContext& ctx) override {
    // Indices computed at run time are checked here, the only place they can be.
    if (!constant_indices_ && CheckIndices(ctx) != kTfLiteOk) return kTfLiteError;
    const TfLiteTensor* indices = ctx.input(1);
    const int64_t n = NumElements(indices);
    const char* src = ctx.input(0)->data.raw_const;
    char* dst = ctx.output(0)->data.raw;
    if (constant_indices_) {
      const int64_t inner = static_cast<int64_t>(inner_bytes_);
      for (int64_t o = 0; o < outer_; ++o) {
        for (const Run& run : runs_) {
          // With outer size 2, axis size 5, 12-byte slices and indices {0, 3, 4, 0}, the run {1,
          // 3, 2} in outer slice 1 copies 24 bytes from (1 * 5 + 3) * 12 = 96 to (1 * 4 + 1) * 12
          // = 60.
          std::memcpy(dst + (o * n + run.first) * inner, src + (o * axis_size_ + run.index) * inner,
                      static_cast<size_t>(run.count * inner));
        }
      }
      return kTfLiteOk;
    }
    // Each copy is independent: the threads take bands of them (copy k is
    // index k % n of outer slice k / n), at least 16 KiB each.
    const int64_t copy_bytes = static_cast<int64_t>(inner_bytes_);
    // The minimum band is counted in copies: 64-byte copies give 256. The max avoids a division by
    // zero when a dimension after the axis is 0 and the copies are empty.
    SplitOverKernelThreads(outer_ * n, (16 << 10) / std::max<int64_t>(copy_bytes, 1), 1,
                           [&](int64_t begin, int64_t end) {
                             for (int64_t k = begin; k < end; ++k) {
                               // With n = 4, copy 6 is index 2 of outer slice 1. When there are no
                               // indices the range is empty, so the division by n isn't reached.
                               const int64_t o = k / n;
                               const int64_t j = k % n;
                               const int64_t idx = indices->type == kTfLiteInt32
                                                       ? Data<int32_t>(indices)[j]
                                                       : Data<int64_t>(indices)[j];
                               std::memcpy(dst + k * copy_bytes,
                                           src + (o * axis_size_ + idx) * copy_bytes, inner_bytes_);
                             }
                           });
    return kTfLiteOk;
  }

 private:
  // Negative indices are refused, not counted from the end. The scan finishes before any copying,
  // so a bad index fails the node with its output untouched.
  TfLiteStatus CheckIndices(NodeContext& ctx) const {
    const TfLiteTensor* indices = ctx.input(1);
    const int64_t n = NumElements(indices);
    for (int64_t j = 0; j < n; ++j) {
      const int64_t idx =
          indices->type == kTfLiteInt32 ? Data<int32_t>(indices)[j] : Data<int64_t>(indices)[j];
      if (idx < 0 || idx >= axis_size_) {
        return ctx.Fail("index %lld is outside 0..%lld", static_cast<long long>(idx),
                        static_cast<long long>(axis_size_ - 1));
      }
    }
    return kTfLiteOk;
  }
  // Constant indices as runs of consecutive ones (a frame of samples, say):
  // outputs [first, first + count) take inputs [index, index + count).
  struct Run {
    int64_t first, index, count;
  };
  void FindRuns(const TfLiteTensor* indices) {
    const int64_t n = NumElements(indices);
    for (int64_t j = 0; j < n; ++j) {
      const int64_t idx =
          indices->type == kTfLiteInt32 ? Data<int32_t>(indices)[j] : Data<int64_t>(indices)[j];
      // A run grows only when the next index follows its last one directly, so repeats and
      // backward steps start a new run. {0, 3, 4, 0} becomes {0, 0, 1}, {1, 3, 2} and {3, 0, 1}.
      if (!runs_.empty() && runs_.back().index + runs_.back().count == idx) {
        ++runs_.back().count;
      } else {
        runs_.push_back({j, idx, 1});
      }
    }
  }

  int64_t outer_ = 0;
  int64_t axis_size_ = 0;
  size_t inner_bytes_ = 0;
  bool constant_indices_ = false;
  std::vector<Run> runs_;
};

class Pad : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 2 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr) {
      return ctx.Fail("expected 2 inputs and 1 output");
    }
    const TfLiteTensor* in = ctx.input(0);
    if (CheckSameType(ctx, in, ctx.output(0)) != kTfLiteOk) return kTfLiteError;
    std::vector<int64_t> paddings;
    if (!ctx.input_is_constant(1) || !ReadIndexTensor(ctx.input(1), &paddings)) {
      return ctx.Fail("paddings must be a constant int32 or int64 tensor");
    }
    const int rank = Rank(in);
    if (paddings.size() != static_cast<size_t>(rank) * 2) {
      return ctx.Fail("paddings need %d values, found %zu", rank * 2, paddings.size());
    }
    std::vector<int64_t> before(rank, 0);
    std::vector<int> dims(rank);
    for (int i = 0; i < rank; ++i) {
      // The paddings are stored as pairs, before and after, one pair per dimension.
      const int64_t b = paddings[2 * i], a = paddings[2 * i + 1];
      const int64_t d = Dim(in, i) + b + a;
      if (b < 0 || a < 0 || d > INT32_MAX) {
        return ctx.Fail("dimension %d: padding %lld, %lld is negative or too large", i,
                        static_cast<long long>(b), static_cast<long long>(a));
      }
      before[i] = b;
      dims[i] = static_cast<int>(d);
    }
    // Quantized tensors pad with their zero point, the others with zero bytes.
    fill_ = (in->type == kTfLiteInt8 || in->type == kTfLiteUInt8)
                ? static_cast<uint8_t>(in->params.zero_point)
                : 0;
    copy_.element = ElementSize(in->type);
    // The block is the entire input; only the destination strides and offset know about the
    // padding.
    copy_.shape = Shape(in);
    copy_.src_strides = ByteStrides(copy_.shape, copy_.element);
    copy_.dst_strides = ByteStrides(dims, copy_.element);
    copy_.dst_offset = 0;
    // Floats of shape [2, 3] with paddings {1, 0, 2, 1} give an output of [3, 6] with strides 24
    // and 4, so the input starts at byte 1 * 24 + 2 * 4 = 32.
    for (int i = 0; i < rank; ++i) copy_.dst_offset += before[i] * copy_.dst_strides[i];
    return ctx.ResizeOutput(0, dims);
  }
  TfLiteStatus Eval(NodeContext& ctx) override {
    TfLiteTensor* out = ctx.output(0);
    // The fill has to come first, since it covers the whole output and the input is then written
    // over its interior. An empty input leaves an output of padding alone.
    std::memset(out->data.raw, fill_, out->bytes);
    copy_.Run(ctx.input(0)->data.raw_const, out->data.raw);
    return kTfLiteOk;
  }

 private:
  BlockCopy copy_;
  uint8_t fill_ = 0;
};

}  // namespace

// The classes are local to this translation unit, so other code obtains them through these
// functions. Each node needs its own object, as all but Reshape keep what Prepare worked out for
// Eval.
std::unique_ptr<Kernel> CreateReshape() { return std::make_unique<Reshape>(); }
std::unique_ptr<Kernel> CreateSlice() { return std::make_unique<Slice>(); }
std::unique_ptr<Kernel> CreateStridedSlice() { return std::make_unique<StridedSlice>(); }
std::unique_ptr<Kernel> CreateGather() { return std::make_unique<Gather>(); }
std::unique_ptr<Kernel> CreatePad() { return std::make_unique<Pad>(); }

}  // namespace fenwo
