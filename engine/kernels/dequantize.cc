// SPDX-License-Identifier: Apache-2.0
// DEQUANTIZE: int8, uint8 and int16 tensors to float32, with one scale per
// tensor or one per slice of the quantized dimension.
#include "kernels/dequantize.h"

#include <vector>

#include "kernels/kernel_util.h"
#include "kernels/kernels.h"
#include "kernels/simd.h"

namespace fenwo {
namespace {

// Turns quantized integers into floats by subtracting a zero point and multiplying by a scale,
// walking the tensor as outer blocks of channels of inner values. The kernel's Prepare checks the
// tensors and reduces them to that shape plus one scale and one zero point per channel; Eval
// relies on this state and only picks a loop by element type. Int8 goes to a vector form, which
// falls back to the plain template when it cannot promise the same bits. Uint8 and int16 use the
// template directly.
template <typename Q>
void dequantize(const DequantizeShape& shape, const Q* input, const float* scales,
                const int32_t* zero_points, float* output) {
  // One running index is enough because the three loops follow storage order: in a 2 x 3 x 4
  // shape, (1, 2, 3) is element 23.
  int64_t index = 0;
  for (int64_t o = 0; o < shape.outer; ++o) {
    for (int c = 0; c < shape.channels; ++c) {
      const double scale = static_cast<double>(scales[c]);
      const int32_t zero_point = zero_points[c];
      for (int64_t i = 0; i < shape.inner; ++i, ++index) {
        const int32_t centered = static_cast<int32_t>(input[index]) - zero_point;
        // With scale 0.5 and zero point -128, q = 127 is centered to 255 and gives 127.5.
        output[index] = static_cast<float>(scale * centered);
      }
    }
  }
}

class DequantizeKernel : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 1 || ctx.num_outputs() != 1) {
      return ctx.Fail("has %d inputs and %d outputs, expected 1 and 1", ctx.num_inputs(),
                      ctx.num_outputs());
    }
    const TfLiteTensor* input = ctx.input(0);
    const TfLiteTensor* output = ctx.output(0);
    if (input == nullptr) return ctx.Fail("input 0 is missing");
    type_ = input->type;
    if (type_ != kTfLiteInt8 && type_ != kTfLiteUInt8 && type_ != kTfLiteInt16) {
      return ctx.Fail("input 0 is %s, expected INT8, UINT8 or INT16", TfLiteTypeGetName(type_));
    }
    if (ExpectType(ctx, output, "output 0", kTfLiteFloat32) != kTfLiteOk) {
      return kTfLiteError;
    }
    const QuantParams& quant = ctx.input_quant(0);
    const int num_scales = static_cast<int>(quant.scales.size());
    if (num_scales == 0) return ctx.Fail("input 0 has no quantization scale");
    const int rank = Rank(input);
    // A single scale needs no axis, so quantized_dimension is not read and the whole count sits in
    // outer.
    shape_ = DequantizeShape{NumElements(input), 1, 1};
    if (num_scales > 1) {
      const int axis = quant.quantized_dimension;
      if (axis < 0 || axis >= rank) {
        return ctx.Fail("input 0 is quantized on dimension %d, expected 0..%d", axis, rank - 1);
      }
      // The loops index scales by channel, so the count must equal the dimension's size.
      if (Dim(input, axis) != num_scales) {
        return ctx.Fail("input 0 has %d scales, expected 1 or %d (dimension %d)", num_scales,
                        Dim(input, axis), axis);
      }
      // Dimensions before the axis multiply into outer, those after it into inner: [2, 3, 4, 5]
      // with 3 scales on axis 1 becomes 2, 3, 20.
      shape_.outer = 1;
      for (int d = 0; d < axis; ++d) shape_.outer *= Dim(input, d);
      shape_.channels = num_scales;
      shape_.inner = 1;
      for (int d = axis + 1; d < rank; ++d) shape_.inner *= Dim(input, d);
    }
    const int num_zero_points = static_cast<int>(quant.zero_points.size());
    if (num_zero_points != 0 && num_zero_points != 1 && num_zero_points != num_scales) {
      return ctx.Fail("input 0 has %d zero points for %d scales", num_zero_points, num_scales);
    }
    scales_ = quant.scales.data();  // the model's own, which outlives the kernel
    // Zero points left out of the model stay 0; a single one is repeated for every scale, so the
    // loops can index by channel in each case.
    zero_points_.assign(num_scales, 0);
    for (int c = 0; c < num_scales && num_zero_points > 0; ++c) {
      const int64_t z = quant.zero_points[num_zero_points == 1 ? 0 : c];
      // Checked before narrowing, since a cast of 2^32 would quietly become 0.
      if (z < INT32_MIN || z > INT32_MAX) {
        return ctx.Fail("input 0 has zero point %lld, outside int32", static_cast<long long>(z));
      }
      zero_points_[c] = static_cast<int32_t>(z);
    }
    return ctx.ResizeOutput(0, Shape(input));
  }

  TfLiteStatus Eval(NodeContext& ctx) override {
    const TfLiteTensor* input = ctx.input(0);
    float* output = Data<float>(ctx.output(0));
    switch (type_) {
      case kTfLiteInt8:
        dequantize_int8_fast(shape_, Data<int8_t>(input), scales_, zero_points_.data(), output);
        break;
      case kTfLiteUInt8:
        dequantize_uint8(shape_, Data<uint8_t>(input), scales_, zero_points_.data(), output);
        break;
      // Only int16 gets here, as Prepare rejects other types.
      default:
        dequantize_int16(shape_, Data<int16_t>(input), scales_, zero_points_.data(), output);
        break;
    }
    return kTfLiteOk;
  }

 private:
  TfLiteType type_ = kTfLiteNoType;
  DequantizeShape shape_;
  const float* scales_ = nullptr;
  std::vector<int32_t> zero_points_;
};

}  // namespace

// Takes the plain double-precision loop on every platform.
void dequantize_int8(const DequantizeShape& shape, const int8_t* input, const float* scales,
                     const int32_t* zero_points, float* output) {
  dequantize(shape, input, scales, zero_points, output);
}

void dequantize_int8_fast(const DequantizeShape& shape, const int8_t* input, const float* scales,
                          const int32_t* zero_points, float* output) {
#if defined(FENWO_SIMD_LANES4)
  // With |z| <= 2^16, q - z has at most 18 significant bits: exact as a
  // float, and its double product with a float scale is exact, so rounding
  // that product to float once equals the float product fl(scale * (q - z)).
  // Subnormal scales read as zero under the interpreter's flush either way.
  constexpr int32_t kExactZeroPoint = 1 << 16;
  // One zero point out of range, such as 65537, sends the whole tensor to the plain loop.
  bool exact = true;
  for (int c = 0; c < shape.channels; ++c) {
    exact = exact && zero_points[c] >= -kExactZeroPoint && zero_points[c] <= kExactZeroPoint;
  }
  if (exact) {
    using namespace simd;
    int64_t index = 0;
    // Prepare's per-tensor shape {1000, 1, 1} becomes {1, 1, 1000} here, so the long-run loop
    // below applies rather than the channels-last one. The new outer is 1, so the call recurses
    // only once.
    if (shape.channels == 1 && shape.outer > 1) {
      // One scale for everything (per-tensor): a single run of values.
      dequantize_int8_fast({1, 1, shape.outer * shape.inner}, input, scales, zero_points, output);
      return;
    }
    if (shape.inner == 1) {
      // Channels last (a depthwise filter's per-channel scales): four
      // channels at a time.
      for (int64_t o = 0; o < shape.outer; ++o) {
        int c = 0;
        // Neighbouring values belong to neighbouring channels, so scales and zero points are
        // loaded four at a time too. Ten channels take two vector steps, then two single ones.
        for (; c + 4 <= shape.channels; c += 4, index += 4) {
          const I32x4 centered = sub_i32(load_i8_as_i32(input + index), load_i32(zero_points + c));
          store(output + index, mul(load(scales + c), to_float(centered)));
        }
        for (; c < shape.channels; ++c, ++index) {
          // A float product is enough here only because the zero points passed the range check
          // above.
          output[index] = scales[c] * static_cast<float>(input[index] - zero_points[c]);
        }
      }
      return;
    }
    for (int64_t o = 0; o < shape.outer; ++o) {
      for (int c = 0; c < shape.channels; ++c) {
        const F32x4 scale = splat(scales[c]);
        const I32x4 zero_point = splat_i32(zero_points[c]);
        int64_t i = 0;
        // Eight values a step, widened once to int16 and then to int32;
        // local pointers and count, which the stores cannot change.
        const int8_t* in = input + index;
        float* out = output + index;
        // An inner of 23 takes two steps of eight, one of four and three single values.
        const int64_t eights = shape.inner / 8;
        for (const int8_t* end = in + eights * 8; in != end; in += 8, out += 8) {
          const I16x8 q = load_i8_as_i16(in);
          // The subtraction waits for int32 because a zero point may reach 65536, beyond int16.
          const I32x4 lo = sub_i32(widen_low_i16(q), zero_point);
          const I32x4 hi = sub_i32(widen_high_i16(q), zero_point);
          store(out, mul(scale, to_float(lo)));
          store(out + 4, mul(scale, to_float(hi)));
        }
        // The pointer loop moved neither i nor index; both catch up here so the tails start after
        // the last full eight.
        i = eights * 8;
        index += i;
        for (; i + 4 <= shape.inner; i += 4, index += 4) {
          const I32x4 centered = sub_i32(load_i8_as_i32(input + index), zero_point);
          store(output + index, mul(scale, to_float(centered)));
        }
        for (; i < shape.inner; ++i, ++index) {
          output[index] = scales[c] * static_cast<float>(input[index] - zero_points[c]);
        }
      }
    }
    return;
  }
#endif
  // Reached without four-lane SIMD or when a zero point is out of range.
  dequantize(shape, input, scales, zero_points, output);
}

void dequantize_uint8(const DequantizeShape& shape, const uint8_t* input, const float* scales,
                      const int32_t* zero_points, float* output) {
  dequantize(shape, input, scales, zero_points, output);
}

void dequantize_int16(const DequantizeShape& shape, const int16_t* input, const float* scales,
                      const int32_t* zero_points, float* output) {
  dequantize(shape, input, scales, zero_points, output);
}

std::unique_ptr<Kernel> CreateDequantize() { return std::make_unique<DequantizeKernel>(); }

}  // namespace fenwo
