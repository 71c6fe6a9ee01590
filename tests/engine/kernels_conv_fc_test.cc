// SPDX-License-Identifier: Apache-2.0
// The plain CONV_2D, DEPTHWISE_CONV_2D, FULLY_CONNECTED and DEQUANTIZE
// kernels and the run-time input quantization they share, on tiny cases
// whose results are worked out by hand. Where a case exists to pin a
// rounding order, it also checks that the tempting other order would give a
// different float, so that the case keeps its teeth.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kernels/conv.h"
#include "kernels/depthwise_conv.h"
#include "kernels/dequantize.h"
#include "kernels/fully_connected.h"
#include "kernels/kernel_util.h"
#include "kernels/quantize.h"
#include "test_models.h"

namespace fenwo {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// The sign and payload bits of this NaN are not relied on: ExpectSameFloats takes any NaN as a
// match where a NaN is expected.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// 2^-24: half an ulp of 1.0, so 1 + kHalfUlp rounds back to 1.
constexpr float kHalfUlp = 5.9604644775390625e-8f;
// The asymmetric scale of an image whose values span [0, 1].
const float kScaleOf0To1 = static_cast<float>(1.0 / 255.0);

using fenwo_test::Bits;

// Bit-for-bit comparison: tells -0 from +0 and NaN from NaN.
void ExpectSameFloats(const std::vector<float>& got,
                      const std::vector<float>& want,
                      const std::string& context) {
  // The sizes must agree before the loop, which indexes got and want with one counter. A failed
  // ASSERT returns from this helper alone, so the calling test goes on to its next case.
  ASSERT_EQ(got.size(), want.size()) << context;
  for (size_t i = 0; i < got.size(); ++i) {
    // A NaN is checked by class, not by bits: kernels may arrive at NaNs with different signs or
    // payloads, and an equality test on the values would fail even for identical ones.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << context << " [" << i << "]";
    } else {
      // Bits are compared because == on floats holds for -0 and +0. The all-zero FULLY_CONNECTED
      // cases and the -0 expected from DEQUANTIZE would lose their point with a plain float
      // comparison.
      EXPECT_EQ(Bits(got[i]), Bits(want[i]))
          << context << " [" << i << "]: got " << got[i] << ", want "
          << want[i];
    }
  }
}

// --- run-time quantization -------------------------------------------------

TEST(RoundToInt32, HalfAwayFromZeroAndX86ConversionOfTheUnrepresentable) {
  struct Case {
    float value;
    int32_t want;
  };
  // 0.49999997f is the largest float below 0.5. Adding 0.5 to it in float gives exactly 1, so
  // rounding by "add a half and truncate" would return 1 instead of 0. 2147483520 is 2^31 - 128,
  // the largest float that still fits an int32; the next float up, 2^31, is expected to give
  // INT32_MIN.
  const Case cases[] = {
      {2.5f, 3},
      {-2.5f, -3},
      {0.49999997f, 0},
      {-0.5f, -1},
      {126.5f, 127},
      {2147483520.0f, 2147483520},
      {-2147483648.0f, INT32_MIN},
      {2147483648.0f, INT32_MIN},  // just past the range
      {kInf, INT32_MIN},
      {-kInf, INT32_MIN},
      {kNaN, INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_to_int32(c.value), c.want) << "value " << c.value;
  }
}

// One row for both quantizers: the values go in, and the quantized bytes, the scale and the zero
// point are expected out. The symmetric cases all expect zero point 0.
struct QuantizeCase {
  const char* name;
  std::vector<float> values;
  // Held as int, not int8_t, so that the lists above and below can be written as plain numbers;
  // CheckQuantization widens the kernel's bytes to match.
  std::vector<int> want_q;
  float want_scale;
  int32_t want_zero_point;
};

// Uses EXPECT throughout, so a wrong scale is still reported next to the wrong bytes it led to.
void CheckQuantization(const QuantizeCase& c, QuantizedScale got,
                       const std::vector<int8_t>& q) {
  std::vector<int> got_q(q.begin(), q.end());
  EXPECT_EQ(got_q, c.want_q) << c.name;
  // The scale must match to the last bit, since it is multiplied into the kernels' sums and one
  // ulp here would show in their outputs.
  EXPECT_EQ(Bits(got.scale), Bits(c.want_scale))
      << c.name << ": scale " << got.scale << ", want " << c.want_scale;
  EXPECT_EQ(got.zero_point, c.want_zero_point) << c.name;
}

TEST(QuantizeSymmetric, Cases) {
  // In the first case the scale is 63.5 / 127 = 0.5 and the inverse 2, so -1.25 becomes -2.5 and
  // rounds to -3, 0.25 becomes 0.5 and rounds to 1, and -0.75 becomes -1.5 and rounds to -2. The
  // all-zero case has no range to divide by; scale 1 with zero point 0 is the agreed answer.
  const QuantizeCase cases[] = {
      // range 63.5: inverse exactly 2, so the products are exact ties.
      {"ties round away from zero",
       {63.5f, -1.25f, 0.25f, -0.75f, 1.0f},
       {127, -3, 1, -2, 2},
       0.5f,
       0},
      {"the range may come from the negative side",
       {-127.0f, 2.5f, 0.0f},
       {-127, 3, 0},
       1.0f,
       0},
      // inverse fl(127/3) = 42.333332: 3 -> 127, 1 -> 42, -2 -> -84.666664.
      {"scale and inverse are two float divisions",
       {3.0f, 1.0f, -2.0f},
       {127, 42, -85},
       3.0f / 127.0f,
       0},
      {"all zero, signed zeros included",
       {0.0f, -0.0f, 0.0f},
       {0, 0, 0},
       1.0f,
       0},
      // range inf: the inverse is 0 and -inf * 0 is NaN, which converts to
      // INT32_MIN and clamps to -127, never -128.
      {"-128 is never produced", {-kInf, 1.0f}, {-127, 0}, kInf, 0},
  };
  for (const QuantizeCase& c : cases) {
    // Filled with 99, a value none of the cases expects, so that an element the quantizer leaves
    // unwritten fails the comparison.
    std::vector<int8_t> q(c.values.size(), 99);
    const QuantizedScale got = quantize_symmetric(
        c.values.data(), static_cast<int64_t>(c.values.size()), q.data());
    CheckQuantization(c, got, q);
  }
}

TEST(QuantizeAsymmetric, Cases) {
  // The scale is the width of the range over 255. With zero point -128, 1.5 maps to -126.5 and
  // rounds to -127, and 100.5 maps to -27.5 and rounds to -28. With zero point 127, -0.5 maps to
  // 126.5 and rounds up to 127. In the tie case both ends of the range give the same -72.5: -128 +
  // 55.5 and 127 - 199.5.
  const QuantizeCase cases[] = {
      // [0, 255]: scale 1, zero point -128, q = round(x - 128).
      {"non-negative values take zero point -128; ties round away",
       {0.0f, 255.0f, 1.5f, 100.5f},
       {-128, 127, -127, -28},
       1.0f,
       -128},
      // [-255, 0]: the zero point from the maximum has the smaller error.
      {"non-positive values take zero point 127",
       {-255.0f, 0.0f, -0.5f},
       {-128, 127, 127},
       1.0f,
       127},
      // [-55.5, 199.5]: scale 1, zero point -72.5 rounds away to -73; then
      // -55.5 - 73 = -128.5 rounds to -129 and clamps to -128.
      {"a zero point tie rounds away; q clamps to -128",
       {-55.5f, 199.5f, 0.0f, 0.5f},
       {-128, 127, -73, -73},
       1.0f,
       -73},
      {"the double scale is narrowed to float",
       {0.0f, 1.0f},
       {-128, 127},
       kScaleOf0To1,
       -128},
      {"all zero", {0.0f, -0.0f}, {0, 0}, 1.0f, 0},
  };
  for (const QuantizeCase& c : cases) {
    // As in the symmetric test, 99 is expected nowhere, so an unwritten byte shows.
    std::vector<int8_t> q(c.values.size(), 99);
    const QuantizedScale got = quantize_asymmetric(
        c.values.data(), static_cast<int64_t>(c.values.size()), q.data());
    CheckQuantization(c, got, q);
  }
}

TEST(QuantizeHelpers, RowSumsAndZeroTest) {
  // Two rows of three: 1 + 2 + 3 = 6 and -128 + 127 + 0 = -1. The second row holds both ends of
  // the int8 range, so a sum that lost the sign of a byte would come out wrong.
  const int8_t matrix[] = {1, 2, 3, -128, 127, 0};
  int32_t sums[2] = {};
  int8_row_sums(matrix, 2, 3, sums);
  EXPECT_EQ(sums[0], 6);
  EXPECT_EQ(sums[1], -1);

  // Both signed zeros count as zero, while a NaN does not: an input holding one must not be
  // mistaken for an all-zero input, whose result is the bare bias.
  const float zeros[] = {0.0f, -0.0f};
  const float with_nan[] = {0.0f, kNaN};
  EXPECT_TRUE(all_values_zero(zeros, 2));
  EXPECT_FALSE(all_values_zero(with_nan, 2));
}

// --- FULLY_CONNECTED -------------------------------------------------------

struct HybridFcCase {
  const char* name;
  // Chooses how a row is quantized: false gives a zero point of 0, true gives a zero point per row
  // whose effect on the sum is taken out with the weights' row sums.
  bool asymmetric;
  // The input has batches rows of depth values, the weights units rows of depth values, and the
  // output batches rows of units values.
  int batches, depth, units;
  std::vector<float> input;
  std::vector<int8_t> weights;
  float weight_scale;
  std::vector<float> bias;  // empty: none
  int8_t activation;
  // Written as bias plus scaled sum where both are present, which shows the trace. Its length also
  // sets the size of the output buffer, so it must hold batches * units values.
  std::vector<float> want;
};

TEST(FullyConnectedHybrid, Cases) {
  // Row-major: unit 0 has weights (1, 2), unit 1 has (-3, 4). For q {127, -64} the sums are 127 -
  // 128 = -1 and -381 - 256 = -637; times 0.125 they give the -0.125 and -79.625 in the cases
  // below. For q - z = {255, 0} they are 255 and -765, times 0.25 63.75 and -191.25.
  const std::vector<int8_t> w2x2 = {1, 2, -3, 4};
  // clang-format off
  const HybridFcCase cases[] = {
      // Row 0: s_x 0.5, q {127, -64}; scale 0.5 * 0.25. Row 1 is zero on
      // its own but the input is not: q 0, the bias stays.
      {"symmetric with bias, one zero row", false, 2, 2, 2,
       {63.5f, -31.75f, 0.0f, 0.0f}, w2x2, 0.25f, {10.0f, -1.0f}, kActNone,
       {10.0f - 0.125f, -1.0f - 79.625f, 10.0f, -1.0f}},
      {"symmetric without bias", false, 2, 2, 2,
       {63.5f, -31.75f, 0.0f, 0.0f}, w2x2, 0.25f, {}, kActNone,
       {-0.125f, -79.625f, 0.0f, 0.0f}},
      // s_x 1, z -128, q - z = {255, 0}; the row sums cancel the zero point.
      {"asymmetric with bias", true, 1, 2, 2,
       {255.0f, 0.0f}, w2x2, 0.25f, {10.0f, -1.0f}, kActNone,
       {10.0f + 63.75f, -1.0f - 191.25f}},
      // z 127, q - z = {-255, 0}.
      {"asymmetric, negative row", true, 1, 2, 2,
       {-255.0f, 0.0f}, w2x2, 0.25f, {10.0f, -1.0f}, kActNone,
       {10.0f - 63.75f, -1.0f + 191.25f}},
      // Computing on would give +0 + -0 = +0: only the early exit keeps -0.
      {"all-zero input leaves the bias as it is (symmetric)", false, 2, 2, 2,
       {0.0f, -0.0f, 0.0f, 0.0f}, w2x2, 0.25f, {-0.0f, 2.0f}, kActNone,
       {-0.0f, 2.0f, -0.0f, 2.0f}},
      {"all-zero input leaves the bias as it is (asymmetric)", true, 1, 2, 2,
       {0.0f, 0.0f}, w2x2, 0.25f, {-0.0f, 2.0f}, kActNone,
       {-0.0f, 2.0f}},
      {"all-zero input without bias gives +0", true, 1, 2, 2,
       {0.0f, 0.0f}, w2x2, 0.25f, {}, kActNone,
       {0.0f, 0.0f}},
      // s_x * 1e38 overflows: +-inf. NONE leaves it, RELU clamps.
      {"NONE applies no clamp", false, 1, 1, 2,
       {1000.0f}, {127, -127}, 1e38f, {}, kActNone,
       {kInf, -kInf}},
      {"RELU clamps to [0, FLT_MAX]", false, 1, 1, 2,
       {1000.0f}, {127, -127}, 1e38f, {}, kActRelu,
       {FLT_MAX, 0.0f}},
      {"RELU6 clamps to [0, 6]", false, 1, 2, 2,
       {63.5f, -31.75f}, w2x2, 0.25f, {10.0f, -1.0f}, kActRelu6,
       {6.0f, 0.0f}},
  };
  // clang-format on
  for (const HybridFcCase& c : cases) {
    FullyConnectedParams params;
    params.batches = c.batches;
    params.depth = c.depth;
    params.units = c.units;
    params.activation = c.activation;
    // The sums are worked out before the call, as the kernel takes them ready made. They let it
    // use the raw q in its products and subtract zero point * row sum afterwards: sum((q - z) * w)
    // = sum(q * w) - z * sum(w).
    std::vector<int32_t> row_sums(c.units);
    int8_row_sums(c.weights.data(), c.units, c.depth, row_sums.data());
    // Room for one row of depth bytes, even when there are two batches, so rows have to be
    // quantized and used one after the other.
    std::vector<int8_t> scratch(c.depth);
    // The fill shows an output that was added to without being set first, or not written at all;
    // the early exit for all-zero input has to write its outputs too.
    std::vector<float> out(c.want.size(), 12345.0f);
    // An empty bias vector is passed as a null pointer, which is how the kernel is told that there
    // is no bias.
    fully_connected_hybrid(params, c.asymmetric, c.input.data(),
                           c.weights.data(), c.weight_scale, row_sums.data(),
                           c.bias.empty() ? nullptr : c.bias.data(),
                           scratch.data(), out.data());
    ExpectSameFloats(out, c.want, c.name);
  }
}

TEST(FullyConnectedHybrid, WeightScaleIsFoldedIntoTheRowScaleFirst) {
  // input 1: s_x = fl(1/127), q 127; weight 3: acc 381.
  const float input[] = {1.0f};
  const int8_t weights[] = {3};
  const float weight_scale = 0.3f;
  const float s_x = 1.0f / 127.0f;
  // 381 is 127 * 3, the integer sum. The two groupings are equal on paper but round differently in
  // float, and the kernel is expected to multiply the two scales together before it touches the
  // sum.
  const float folded = 381.0f * (s_x * weight_scale);
  const float unfolded = (381.0f * s_x) * weight_scale;
  // Guards the case itself: if both groupings gave the same float, the final check could not tell
  // which one the kernel used.
  ASSERT_NE(Bits(folded), Bits(unfolded));
  // The batch count and the activation keep their defaults. The output has room for one value, so
  // the case counts on a default of one batch.
  FullyConnectedParams params;
  params.depth = 1;
  params.units = 1;
  int8_t scratch[1];
  float out[1];
  // The row sums are null as well as the bias: with symmetric quantization the zero point is 0, so
  // there is no correction to take out and the sums must not be read.
  fully_connected_hybrid(params, false, input, weights, weight_scale, nullptr,
                         nullptr, scratch, out);
  EXPECT_EQ(Bits(out[0]), Bits(0.0f + folded));
}

TEST(FullyConnectedFloat, DotProductThenBiasThenClamp) {
  const float input[] = {1.0f, 1.0f, 2.0f, -1.0f};
  const float weights[] = {1.0f, 2.0f, 3.0f, 4.0f};
  const float bias[] = {0.5f, -20.0f};
  FullyConnectedParams params;
  params.batches = 2;
  params.depth = 2;
  params.units = 2;
  params.activation = kActRelu;
  std::vector<float> out(4);
  fully_connected_float(params, input, weights, bias, out.data());
  ExpectSameFloats(out, {3.5f, 0.0f, 0.5f, 0.0f}, "relu");
}

// --- CONV_2D ----------------------------------------------------------------

// Geometry from the sizes and options, as Prepare derives it.
ConvParams MakeConvParams(int batches, int height, int width, int in_depth,
                          int filter_height, int filter_width, int out_depth,
                          int stride, int dilation, int8_t padding,
                          int8_t activation) {
  // One stride and one dilation serve both directions. The checks are EXPECTs because a gtest
  // ASSERT cannot be used in a function that returns a value; after a failure the parameters are
  // returned as they are.
  ConvParams p;
  p.batches = batches;
  p.in_height = height;
  p.in_width = width;
  p.in_depth = in_depth;
  p.filter_height = filter_height;
  p.filter_width = filter_width;
  p.out_depth = out_depth;
  p.stride_h = p.stride_w = stride;
  p.dilation_h = p.dilation_w = dilation;
  // Yields the output size as well as the padding before the first row or column. Padding after
  // the last one is not stored; it follows from the sizes.
  EXPECT_TRUE(ComputePadding(padding, height, filter_height, stride, dilation,
                             &p.out_height, &p.pad_top));
  EXPECT_TRUE(ComputePadding(padding, width, filter_width, stride, dilation,
                             &p.out_width, &p.pad_left));
  EXPECT_TRUE(GetActivationRange(activation, &p.activation));
  return p;
}

std::vector<float> RunConvFloat(const ConvParams& p,
                                const std::vector<float>& input,
                                const std::vector<float>& filter,
                                const std::vector<float>& bias) {
  // The cast comes first so that the whole product is computed in size_t rather than int. The
  // buffer size comes from the output geometry, so p must have been through MakeConvParams.
  std::vector<float> out(static_cast<size_t>(p.batches) * p.out_height *
                         p.out_width * p.out_depth);
  conv2d_float(p, input.data(), filter.data(),
               bias.empty() ? nullptr : bias.data(), out.data());
  return out;
}

std::vector<float> Iota(int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

// DepthwiseConv2DFloat.AccumulatorStartsAtTheBias uses the same numbers and expects 1: the two
// kernels add the bias at opposite ends of the sum, and code shared between them must keep that
// difference.
TEST(Conv2DFloat, BiasIsAddedAfterTheWholeSum) {
  // 2^-24 + 2^-24 first, then 1: 1 + 2^-23. Bias first would lose both.
  const ConvParams p =
      MakeConvParams(1, 1, 1, 2, 1, 1, 1, 1, 1, kPaddingValid, kActNone);
  ExpectSameFloats(RunConvFloat(p, {kHalfUlp, kHalfUlp}, {1.0f, 1.0f}, {1.0f}),
                   {1.0f + 2 * kHalfUlp}, "bias last");
}

TEST(Conv2DFloat, SumsKernelRowThenColumnThenChannel) {
  // Two pixels of two channels: (1, 2^-24) and (-1, 2^-24). In tap order
  // 1 + 2^-24 rounds to 1, then -1, then + 2^-24: 2^-24. Channel-major
  // order would give 2^-23.
  const ConvParams p =
      MakeConvParams(1, 1, 2, 2, 1, 2, 1, 1, 1, kPaddingValid, kActNone);
  // With weights of 1 the products are exact, so the additions are the sole source of rounding and
  // the result depends on their order alone.
  ExpectSameFloats(RunConvFloat(p, {1.0f, kHalfUlp, -1.0f, kHalfUlp},
                                {1.0f, 1.0f, 1.0f, 1.0f}, {}),
                   {kHalfUlp}, "tap order");
}

TEST(Conv2DFloat, SameStride2OnEvenSizePadsOnlyAfter) {
  // 4x4 input 0..15, 3x3 ones: outputs at rows/cols {0, 2}; the one row and
  // column of padding is at the bottom and right.
  const ConvParams p =
      MakeConvParams(1, 4, 4, 1, 3, 3, 1, 2, 1, kPaddingSame, kActRelu);
  // Two outputs at stride 2 with a filter of 3 span 5 positions, one more than the input has. Half
  // of that single position rounds down to 0, so nothing is padded in front.
  EXPECT_EQ(p.out_height, 2);
  EXPECT_EQ(p.out_width, 2);
  EXPECT_EQ(p.pad_top, 0);
  EXPECT_EQ(p.pad_left, 0);
  // The first output sums rows 0 to 2 and columns 0 to 2: 3 + 15 + 27 = 45. The second has columns
  // 2 and 3 left: 5 + 13 + 21 = 39. The third sums rows 2 and 3: 27 + 39 = 66, and the corner is
  // 10 + 11 + 14 + 15 = 50.
  ExpectSameFloats(RunConvFloat(p, Iota(16), std::vector<float>(9, 1.0f), {}),
                   {45.0f, 39.0f, 66.0f, 50.0f}, "same stride 2");
}

TEST(Conv2DFloat, PaddingTapsAreProductsWithZero) {
  // An infinite weight on a padding tap: inf * 0 = NaN, as in the
  // reference's zero-padded patches. (DEPTHWISE_CONV_2D skips such taps.)
  std::vector<float> filter(9, 1.0f);
  filter[0] = kInf;
  const ConvParams p =
      MakeConvParams(1, 1, 1, 1, 3, 3, 1, 1, 1, kPaddingSame, kActRelu);
  // The NaN is also expected to come through RELU unchanged. The depthwise kernel's clamp differs:
  // there a NaN turns into the upper bound.
  ExpectSameFloats(RunConvFloat(p, {2.0f}, filter, {0.5f}), {kNaN},
                   "padding tap");
}

TEST(Conv2DFloat, DilationStrideAndBatches) {
  // 1x5 rows, a 1x3 filter of ones dilated by 2 (taps 0, 2, 4), VALID.
  const ConvParams p =
      MakeConvParams(2, 1, 5, 1, 1, 3, 1, 1, 2, kPaddingValid, kActNone);
  // A filter of 3 dilated by 2 covers (3 - 1) * 2 + 1 = 5 columns, the full width, which leaves
  // one output per row: 1 + 3 + 5 = 9 and 10 + 30 + 50 = 90. The dilation also applies to the
  // height but has no effect on a filter one row high.
  EXPECT_EQ(p.out_width, 1);
  ExpectSameFloats(RunConvFloat(p, {1, 2, 3, 4, 5, 10, 20, 30, 40, 50},
                                {1.0f, 1.0f, 1.0f}, {}),
                   {9.0f, 90.0f}, "dilation 2");
}

TEST(Conv2DFloat, Activations) {
  struct Case {
    int8_t activation;
    std::vector<float> want;
  };
  const Case cases[] = {
      {kActNone, {-2.0f, 0.5f, 7.0f}},
      {kActRelu, {0.0f, 0.5f, 7.0f}},
      {kActRelu6, {0.0f, 0.5f, 6.0f}},
      {kActReluN1To1, {-1.0f, 0.5f, 1.0f}},
  };
  for (const Case& c : cases) {
    // An input of 1 through three 1x1 filters makes the sums equal to the weights, so one run
    // shows a value below, inside and above the clamped ranges.
    const ConvParams p =
        MakeConvParams(1, 1, 1, 1, 1, 1, 3, 1, 1, kPaddingValid, c.activation);
    ExpectSameFloats(RunConvFloat(p, {1.0f}, {-2.0f, 0.5f, 7.0f}, {}), c.want,
                     "activation " + std::to_string(c.activation));
  }
}

TEST(Conv2DHybridPerTensor, EachImageIsQuantizedAsAWhole) {
  // Image 0: (63.5, 1) and (-0.25, 0.5): one range 63.5, s_x 0.5, q (127, 2)
  // and (-1, 1); with filter scale 0.25 every sum is scaled by 0.125.
  // Image 1 is image 0 doubled: the same q, twice the scale.
  const ConvParams p =
      MakeConvParams(2, 1, 2, 2, 1, 1, 2, 1, 1, kPaddingValid, kActRelu);
  // Pixel 1 of image 0 has a range of just 0.5. Quantized on its own it would get q (-64, 127)
  // rather than (-1, 1), so a kernel that took its range per pixel would fail here.
  const std::vector<float> input = {63.5f,  1.0f, -0.25f, 0.5f,
                                    127.0f, 2.0f, -0.5f,  1.0f};
  const std::vector<int8_t> filter = {1, 1, 2, -1};
  const std::vector<float> bias = {1.0f, -1.0f};
  // Four bytes hold one image of 1 * 2 * 2 values, so the second image has to reuse the space of
  // the first.
  std::vector<int8_t> scratch(4);
  std::vector<float> out(8);
  // Out channel 0 has weights (1, 1), channel 1 has (2, -1). For pixel 0, 127 + 2 = 129 and 254 -
  // 2 = 252; times 0.125 plus the bias this gives 17.125 and 30.5. Image 1 has the same sums times
  // 0.25, hence 33.25 and 62.
  conv2d_hybrid_per_tensor(p, input.data(), filter.data(), 0.25f, bias.data(),
                           scratch.data(), out.data());
  // Sums: pixel 0 (129, 252), pixel 1 (0, -3).
  ExpectSameFloats(out,
                   {17.125f, 30.5f, 1.0f, 0.0f,  // -0.375 - 1 -> RELU 0
                    33.25f, 62.0f, 1.0f, 0.0f},
                   "per tensor");
}

TEST(Conv2DHybridPerChannel, ChannelScaleTimesImageScaleThenTheSum) {
  // One value 1.0: s_x = float(1/255), z = -128, q - z = 255.
  const ConvParams p =
      MakeConvParams(1, 1, 1, 1, 1, 1, 2, 1, 1, kPaddingValid, kActNone);
  const float input[] = {1.0f};
  const int8_t filter[] = {1, 1};
  const float scales[] = {0.1f, 0.2f};
  const float bias[] = {0.0f, 0.0f};
  int8_t scratch[1];
  std::vector<float> out(2);
  conv2d_hybrid_per_channel(p, input, filter, scales, bias, scratch,
                            out.data());
  // The two scales are multiplied first and the sum last. DEPTHWISE_CONV_2D groups the same three
  // factors the other way, so the two kernels cannot share this step.
  const float want0 = 255.0f * (0.1f * kScaleOf0To1);
  // Confirms that the numbers chosen separate the two groupings; without it a change of constants
  // could make the test pass for either.
  ASSERT_NE(Bits(want0), Bits((255.0f * kScaleOf0To1) * 0.1f));
  ExpectSameFloats(out, {want0, 255.0f * (0.2f * kScaleOf0To1)}, "per channel");
}

TEST(Conv2DHybridPerChannel, PaddingTapsCountAsTheZeroPoint) {
  // 3x3 SAME over one pixel: only the centre tap is in the image. With the
  // padding read as q = 0 instead of z = -128, eight more taps would add
  // 8 * 2 * 128.
  const ConvParams p =
      MakeConvParams(1, 1, 1, 1, 3, 3, 1, 1, 1, kPaddingSame, kActNone);
  const float input[] = {1.0f};
  const std::vector<int8_t> filter(9, 2);
  const float scales[] = {1.0f};
  int8_t scratch[1];
  float out[1];
  conv2d_hybrid_per_channel(p, input, filter.data(), scales, nullptr, scratch,
                            out);
  // The centre tap gives 2 * 255 = 510 and the eight padding taps add q - z = 0.
  EXPECT_EQ(Bits(out[0]), Bits(510.0f * (1.0f * kScaleOf0To1)));
}

// --- DEPTHWISE_CONV_2D -------------------------------------------------------

std::vector<float> RunDepthwiseFloat(const ConvParams& p,
                                     const std::vector<float>& input,
                                     const std::vector<float>& filter,
                                     const std::vector<float>& bias) {
  std::vector<float> out(static_cast<size_t>(p.batches) * p.out_height *
                         p.out_width * p.out_depth);
  depthwise_conv2d_float(p, input.data(), filter.data(),
                         bias.empty() ? nullptr : bias.data(), out.data());
  return out;
}

TEST(DepthwiseConv2DFloat, AccumulatorStartsAtTheBias) {
  // 1 + 2^-24 rounds to 1, twice: 1. Bias last would give 1 + 2^-23.
  const ConvParams p =
      MakeConvParams(1, 1, 2, 1, 1, 2, 1, 1, 1, kPaddingValid, kActNone);
  ExpectSameFloats(
      RunDepthwiseFloat(p, {kHalfUlp, kHalfUlp}, {1.0f, 1.0f}, {1.0f}), {1.0f},
      "bias first");
}

TEST(DepthwiseConv2DFloat, PaddingTapsAreSkipped) {
  // The infinite weight sits on a padding tap and is never multiplied.
  std::vector<float> filter(9, 1.0f);
  filter[0] = kInf;
  // Index 4 is the centre of the 3x3 filter, the one tap inside the image: 2 * 3 + 0.5 = 6.5. The
  // eight others, the infinite one among them, must leave no trace.
  filter[4] = 3.0f;
  const ConvParams p =
      MakeConvParams(1, 1, 1, 1, 3, 3, 1, 1, 1, kPaddingSame, kActRelu);
  ExpectSameFloats(RunDepthwiseFloat(p, {2.0f}, filter, {0.5f}), {6.5f},
                   "padding skipped");
}

TEST(DepthwiseConv2DFloat, ClampTakesMinWithUpperBoundFirst) {
  // NaN compares into the upper bound; the infinities clamp.
  struct Case {
    int8_t activation;
    std::vector<float> want;
  };
  // Taking min(value, upper) first with a comparison that fails on NaN yields the upper bound, so
  // a NaN ends as FLT_MAX or 6. kActNone also clamps here, to [-FLT_MAX, FLT_MAX], while the
  // hybrid FULLY_CONNECTED kernel leaves infinities alone under the same code.
  const Case cases[] = {
      {kActRelu, {FLT_MAX, FLT_MAX, 0.0f, 0.0f}},
      {kActRelu6, {6.0f, 6.0f, 0.0f, 0.0f}},
      {kActNone, {FLT_MAX, FLT_MAX, -FLT_MAX, -2.0f}},
  };
  for (const Case& c : cases) {
    const ConvParams p =
        MakeConvParams(1, 1, 1, 4, 1, 1, 4, 1, 1, kPaddingValid, c.activation);
    ExpectSameFloats(RunDepthwiseFloat(p, {kNaN, kInf, -kInf, -2.0f},
                                       {1.0f, 1.0f, 1.0f, 1.0f}, {}),
                     c.want, "activation " + std::to_string(c.activation));
  }
}

TEST(DepthwiseConv2DFloat, DepthMultiplierTwo) {
  // Input channel c feeds outputs 2c and 2c + 1.
  const ConvParams p =
      MakeConvParams(1, 1, 1, 2, 1, 1, 4, 1, 1, kPaddingValid, kActNone);
  // Channel 0 holds 3 and uses weights 1 and 2: 3.5 and 6.5 with the bias. Channel 1 holds 5 and
  // uses weights 3 and 4: 15.5 and 20.5. The multiplier is not passed; it follows from 4 output
  // channels over 2 input channels.
  ExpectSameFloats(RunDepthwiseFloat(p, {3.0f, 5.0f}, {1, 2, 3, 4},
                                     {0.5f, 0.5f, 0.5f, 0.5f}),
                   {3.5f, 6.5f, 15.5f, 20.5f}, "multiplier 2");
}

TEST(DepthwiseConv2DFloat, SameStride2OnEvenSize) {
  const ConvParams p =
      MakeConvParams(1, 4, 4, 1, 3, 3, 1, 2, 1, kPaddingSame, kActNone);
  // The same sums as in the CONV_2D test: with finite weights, skipping a padding tap and
  // multiplying it by zero come to the same result.
  ExpectSameFloats(
      RunDepthwiseFloat(p, Iota(16), std::vector<float>(9, 1.0f), {}),
      {45.0f, 39.0f, 66.0f, 50.0f}, "same stride 2");
}

TEST(DepthwiseConv2DHybrid, ImageScaleThenChannelScaleThenBias) {
  // One value 1.0: q - z = 255. Not the CONV_2D grouping.
  const ConvParams p =
      MakeConvParams(1, 1, 1, 1, 1, 1, 1, 1, 1, kPaddingValid, kActNone);
  const float input[] = {1.0f};
  const int8_t filter[] = {1};
  const float scales[] = {0.1f};
  int8_t scratch[1];
  float out[1];
  depthwise_conv2d_hybrid(p, input, filter, scales, nullptr, scratch, out);
  // The sum meets the image scale first and the channel scale second, the reverse of the grouping
  // pinned for CONV_2D.
  const float want = (255.0f * kScaleOf0To1) * 0.1f;
  ASSERT_NE(Bits(want), Bits(255.0f * (0.1f * kScaleOf0To1)));
  EXPECT_EQ(Bits(out[0]), Bits(want));
}

TEST(DepthwiseConv2DHybrid, PaddingTapsAreSkipped) {
  // Only the centre tap: 2 * 255 (padding as q = 0 would add 8 * 2 * 128).
  const ConvParams p =
      MakeConvParams(1, 1, 1, 1, 3, 3, 1, 1, 1, kPaddingSame, kActNone);
  const float input[] = {1.0f};
  const std::vector<int8_t> filter(9, 2);
  const float scales[] = {1.0f};
  int8_t scratch[1];
  float out[1];
  depthwise_conv2d_hybrid(p, input, filter.data(), scales, nullptr, scratch,
                          out);
  EXPECT_EQ(Bits(out[0]), Bits((510.0f * kScaleOf0To1) * 1.0f));
}

TEST(DepthwiseConv2DHybrid, DepthMultiplierTwoWithChannelScales) {
  // (255, 127.5): s_x 1, z -128, q - z = (255, 127) (127.5 - 128 = -0.5
  // rounds away to -1). Outputs 2c, 2c + 1 use input channel c.
  const ConvParams p =
      MakeConvParams(1, 1, 1, 2, 1, 1, 4, 1, 1, kPaddingValid, kActRelu);
  const float input[] = {255.0f, 127.5f};
  const int8_t filter[] = {1, 2, 3, -4};
  const float scales[] = {0.5f, 0.25f, 2.0f, 4.0f};
  const float bias[] = {1.0f, 1.0f, 1.0f, 1.0f};
  // Two bytes, one per input channel: the scratch holds the quantized image, not the four outputs.
  int8_t scratch[2];
  std::vector<float> out(4);
  depthwise_conv2d_hybrid(p, input, filter, scales, bias, scratch, out.data());
  // 255 * 1 * 0.5 and 255 * 2 * 0.25 are both 127.5, plus 1. Then 127 * 3 * 2 + 1 = 763, and 127 *
  // -4 * 4 + 1 is negative, so RELU gives 0. Were channel 1 rounded to q - z = 128, the third
  // value would be 769.
  ExpectSameFloats(out, {128.5f, 128.5f, 763.0f, 0.0f}, "multiplier 2");
}

// --- DEQUANTIZE --------------------------------------------------------------

TEST(Dequantize, PerTensorAndPerChannel) {
  {
    const int8_t q[] = {-128, 0, 127};
    const float scale = 0.5f;
    const int32_t zero_point = -1;
    std::vector<float> out(3);
    // The shape is given as three factors: the elements before the quantized dimension, its size,
    // and the elements after it. A size of 1 in the middle means one scale for the whole tensor.
    // Here -128 + 1 = -127 times 0.5 is -63.5.
    dequantize_int8({3, 1, 1}, q, &scale, &zero_point, out.data());
    ExpectSameFloats(out, {-63.5f, 0.5f, 64.0f}, "int8 per tensor");
  }
  {
    // [2, 3] quantized on dimension 1: the scale follows the column.
    const int8_t q[] = {1, 1, 1, -2, -2, -2};
    const float scales[] = {1.0f, 2.0f, 4.0f};
    const int32_t zero_points[] = {0, 0, 0};
    std::vector<float> out(6);
    dequantize_int8({2, 3, 1}, q, scales, zero_points, out.data());
    ExpectSameFloats(out, {1, 2, 4, -2, -4, -8}, "int8 dimension 1");
  }
  {
    // [2, 3] quantized on dimension 0: the scale follows the row.
    const int8_t q[] = {1, 2, 3, 1, 2, 3};
    const float scales[] = {1.0f, -0.5f};
    const int32_t zero_points[] = {0, 1};
    std::vector<float> out(6);
    dequantize_int8({1, 2, 3}, q, scales, zero_points, out.data());
    // The second row uses scale -0.5 and zero point 1, so its first value is -0.5 * 0 = -0. The
    // bitwise comparison keeps that sign.
    ExpectSameFloats(out, {1, 2, 3, -0.0f, -0.5f, -1.0f}, "int8 dimension 0");
  }
  {
    const uint8_t q[] = {0, 128, 255};
    const float scale = 1.0f;
    const int32_t zero_point = 128;
    std::vector<float> out(3);
    // The difference has to be taken in a signed type: 0 - 128 must come out as -128.
    dequantize_uint8({3, 1, 1}, q, &scale, &zero_point, out.data());
    ExpectSameFloats(out, {-128.0f, 0.0f, 127.0f}, "uint8");
  }
  {
    const int16_t q[] = {-32768, 32767};
    const float scale = 0.25f;
    const int32_t zero_point = 0;
    std::vector<float> out(2);
    dequantize_int16({2, 1, 1}, q, &scale, &zero_point, out.data());
    ExpectSameFloats(out, {-8192.0f, 8191.75f}, "int16");
  }
}

}  // namespace
}  // namespace fenwo

// --- Through the interpreter: what Prepare chooses and what it refuses ------

namespace fenwo_test {
namespace {

namespace fb = fenwo::fb;

// These are the operator numbers of the TensorFlow Lite schema, as stored in a model. kFloat32 and
// kInt8 below belong to another enumeration, that of tensor types, so the 9 in both lists is a
// coincidence.
constexpr int kAddCode = 0;
constexpr int kConv2DCode = 3;
constexpr int kDepthwiseConv2DCode = 4;
constexpr int kDequantizeCode = 6;
constexpr int kFullyConnectedCode = 9;
constexpr int8_t kFloat32 = 0;
constexpr int8_t kInt8 = 9;

// Leaves the options unset. The inputs and outputs are indices into the model's tensor list; -1
// stands for an optional input that is left out.
OpSpec MakeOp(int builtin_code, int version, std::vector<int> inputs,
              std::vector<int> outputs) {
  OpSpec op;
  op.builtin_code = builtin_code;
  op.version = version;
  op.inputs = std::move(inputs);
  op.outputs = std::move(outputs);
  return op;
}

OpSpec ConvOp(int version, int stride, int8_t activation) {
  OpSpec op = MakeOp(kConv2DCode, version, {0, 1, 2}, {3});
  op.options_type = fb::BuiltinOptions::Conv2DOptions;
  // The values are captured by copy because the function is stored in the OpSpec and called after
  // ConvOp has returned.
  op.options = [stride, activation](flatbuffers::FlatBufferBuilder& b) {
    return fb::CreateConv2DOptions(b, 0, stride, stride, activation).Union();
  };
  return op;
}

// CONV_2D v5: input [1,1,1,2], int8 filter [2,1,1,2] with `scales`.
ModelSpec HybridConvModel(std::vector<float> scales) {
  // Tensor order is input, filter, bias, output, matching the indices in ConvOp. The filter has
  // two 1x1 output channels with weights (1, 1) and (3, -2). One scale stands for the whole
  // filter, two for one per output channel, and each scale gets a zero point of 0.
  ModelSpec m;
  m.tensors = {
      {kFloat32, {1, 1, 1, 2}, {}, {}, {}},
      {kInt8,
       {2, 1, 1, 2},
       Bytes(std::vector<int8_t>{1, 1, 3, -2}),
       scales,
       std::vector<int64_t>(scales.size(), 0)},
      {kFloat32, {2}, Bytes(std::vector<float>{0.0f, 0.0f}), {}, {}},
      {kFloat32, {1, 1, 1, 2}, {}, {}, {}},
  };
  m.ops = {ConvOp(5, 1, 0)};
  m.inputs = {0};
  m.outputs = {3};
  return m;
}

// Loads the model, runs it once and copies the output out before the interpreter goes away. The
// input must not hold more floats than the model's first input, since its own length decides how
// much is copied.
std::vector<float> RunOneInput(const ModelSpec& spec,
                               const std::vector<float>& input) {
  std::string errors;
  auto loaded = Load(BuildModel(spec), &errors);
  EXPECT_NE(loaded, nullptr) << errors;
  // After a failed load an empty result is returned, so a caller's ExpectSameFloats stops at the
  // size check instead of reading an output that does not exist.
  if (loaded == nullptr) return {};
  tflite::Interpreter& interp = *loaded->interpreter;
  std::memcpy(interp.input_tensor(0)->data.raw, input.data(),
              input.size() * sizeof(float));
  EXPECT_EQ(interp.Invoke(), kTfLiteOk) << loaded->reporter.text;
  const TfLiteTensor* out = interp.output_tensor(0);
  const float* data = reinterpret_cast<const float*>(out->data.raw_const);
  return std::vector<float>(data, data + out->bytes / sizeof(float));
}

TEST(HybridConvPath, EqualChannelScalesTakeThePerTensorPath) {
  // (1, 0.004): symmetric q (127, 1), asymmetric q - z (255, 1): the two
  // paths give visibly different sums.
  const std::vector<float> input = {1.0f, 0.004f};
  const int8_t filter[] = {1, 1, 3, -2};
  const fenwo::ConvParams p = fenwo::MakeConvParams(
      1, 1, 1, 2, 1, 1, 2, 1, 1, fenwo::kPaddingValid, fenwo::kActNone);
  const float bias[] = {0.0f, 0.0f};
  int8_t scratch[2];

  std::vector<float> per_tensor(2);
  // The kernels are called directly to get the reference results, and the interpreter must then
  // reproduce one of them bit for bit. This shows which path Prepare picked without looking inside
  // it.
  fenwo::conv2d_hybrid_per_tensor(p, input.data(), filter, 0.5f, bias, scratch,
                                  per_tensor.data());
  // Two scales that are equal count as one: the model states them per channel but must give the
  // per-tensor result.
  fenwo::ExpectSameFloats(RunOneInput(HybridConvModel({0.5f, 0.5f}), input),
                          per_tensor, "equal scales");
  fenwo::ExpectSameFloats(RunOneInput(HybridConvModel({0.5f}), input),
                          per_tensor, "one scale");

  const float scales[] = {0.5f, 0.25f};
  std::vector<float> per_channel(2);
  fenwo::conv2d_hybrid_per_channel(p, input.data(), filter, scales, bias,
                                   scratch, per_channel.data());
  // With scales that differ the per-channel path is required, including its asymmetric image
  // quantization.
  fenwo::ExpectSameFloats(RunOneInput(HybridConvModel({0.5f, 0.25f}), input),
                          per_channel, "different scales");
}

// A pointwise filter's sums, found once the arena is placed, hold through
// repeated runs of two such nodes (each quantizes its image into scratch
// before it reads them), and a node folded into constants at allocation
// finds them too.
TEST(HybridConvPath, PointwiseSumsSurviveTheRunAndFolding) {
  // A negative value: the image's zero point is not -128, so the kernels
  // that offset it to unsigned bytes read the sums too.
  const std::vector<float> input = {1.0f, -0.5f};
  const int8_t filter[] = {1, 1, 3, -2};
  const fenwo::ConvParams p = fenwo::MakeConvParams(
      1, 1, 1, 2, 1, 1, 2, 1, 1, fenwo::kPaddingValid, fenwo::kActNone);
  const float bias[] = {0.0f, 0.0f};
  const float scales[] = {0.5f, 0.25f};
  int8_t scratch[2];
  std::vector<float> want(2), twice(2);
  fenwo::conv2d_hybrid_per_channel(p, input.data(), filter, scales, bias,
                                   scratch, want.data());
  // The expected result of two nodes in a row: the first output is fed back through the same
  // filter. The first image spans [-0.5, 1] and has zero point -43.
  fenwo::conv2d_hybrid_per_channel(p, want.data(), filter, scales, bias,
                                   scratch, twice.data());

  {
    // Two in a row.
    ModelSpec m = HybridConvModel({0.5f, 0.25f});
    m.tensors.push_back({kFloat32, {1, 1, 1, 2}, {}, {}, {}});
    OpSpec second = ConvOp(5, 1, 0);
    // The second node reads the first one's output and shares its filter and bias, so both need
    // the sums of the same constant weights while their images are quantized differently.
    second.inputs = {3, 1, 2};
    second.outputs = {4};
    m.ops.push_back(second);
    m.outputs = {4};
    std::string errors;
    auto loaded = Load(BuildModel(m), &errors);
    ASSERT_NE(loaded, nullptr) << errors;
    tflite::Interpreter& interp = *loaded->interpreter;
    // The second and third runs take the packed weights.
    for (int run = 0; run < 3; ++run) {
      // The input is written again before each run, so the runs do not depend on what the previous
      // one left in that memory.
      std::memcpy(interp.input_tensor(0)->data.raw, input.data(),
                  2 * sizeof(float));
      ASSERT_EQ(interp.Invoke(), kTfLiteOk) << loaded->reporter.text;
      const float* out = reinterpret_cast<const float*>(
          interp.output_tensor(0)->data.raw_const);
      fenwo::ExpectSameFloats(std::vector<float>(out, out + 2), twice,
                              "run " + std::to_string(run));
    }
  }

  // The image a constant: CONV_2D runs once at allocation, and an ADD of
  // zeros hands its output on.
  ModelSpec m = HybridConvModel({0.5f, 0.25f});
  // Giving the input data turns it into a constant. All inputs of the CONV_2D are then known at
  // allocation, so its sums are needed before any Invoke.
  m.tensors[0].data = Bytes(input);
  m.tensors.push_back({kFloat32, {1, 1, 1, 2}, {}, {}, {}});
  m.tensors.push_back({kFloat32, {1, 1, 1, 2}, {}, {}, {}});
  OpSpec add = MakeOp(kAddCode, 1, {3, 4}, {5});
  add.options_type = fb::BuiltinOptions::AddOptions;
  add.options = [](flatbuffers::FlatBufferBuilder& b) {
    return fb::CreateAddOptions(b, 0).Union();
  };
  m.ops.push_back(add);
  // Tensor 0 is no longer fed from outside; the zeros go to tensor 4. Adding +0 to the positive
  // results, about 0.25 and 1, changes no bit, so the folded output can be compared exactly.
  m.inputs = {4};
  m.outputs = {5};
  fenwo::ExpectSameFloats(RunOneInput(m, {0.0f, 0.0f}), want, "folded");
}

TEST(FullyConnectedShapes, KeepNumDimsAndMissingBias) {
  struct Case {
    bool keep_num_dims;
    std::vector<int> want_shape;
  };
  const Case cases[] = {{true, {2, 1, 3}}, {false, {2, 3}}};
  for (const Case& c : cases) {
    ModelSpec m;
    // The output's shape is left empty so that the one checked further down is derived by the
    // kernel, not copied from the model.
    m.tensors = {
        {kFloat32, {2, 1, 2}, {}, {}, {}},
        {kFloat32, {3, 2}, Bytes(std::vector<float>{1, 0, 0, 1, 1, 1}), {}, {}},
        {kFloat32, {}, {}, {}, {}},
    };
    OpSpec op = MakeOp(kFullyConnectedCode, 1, {0, 1, -1}, {2});
    op.options_type = fb::BuiltinOptions::FullyConnectedOptions;
    // A copy for the lambda to capture by value; a member of c cannot be captured by name.
    const bool keep = c.keep_num_dims;
    op.options = [keep](flatbuffers::FlatBufferBuilder& b) {
      return fb::CreateFullyConnectedOptions(b, 0, 0, keep).Union();
    };
    m.ops = {op};
    m.inputs = {0};
    m.outputs = {2};
    std::string errors;
    auto loaded = Load(BuildModel(m), &errors);
    ASSERT_NE(loaded, nullptr) << errors;
    tflite::Interpreter& interp = *loaded->interpreter;
    const float input[] = {1, 2, 3, 4};
    std::memcpy(interp.input_tensor(0)->data.raw, input, sizeof(input));
    ASSERT_EQ(interp.Invoke(), kTfLiteOk) << loaded->reporter.text;
    const TfLiteTensor* out = interp.output_tensor(0);
    EXPECT_EQ(
        std::vector<int>(out->dims->data, out->dims->data + out->dims->size),
        c.want_shape);
    const float* data = reinterpret_cast<const float*>(out->data.raw_const);
    // The weight rows (1, 0), (0, 1) and (1, 1) return the first value, the second and their sum:
    // 1, 2, 3 for the first input row and 3, 4, 7 for the second. The values must not depend on
    // the shape option.
    fenwo::ExpectSameFloats(std::vector<float>(data, data + 6),
                            {1, 2, 3, 3, 4, 7}, "no bias");
  }
}

// A valid hybrid FULLY_CONNECTED: input [2, 4], int8 weights [3, 4].
ModelSpec HybridFcModel() {
  // A starting point for the refusal cases, which each spoil one property of it. It must therefore
  // stay loadable, or they would be refused for the wrong reason.
  ModelSpec m;
  m.tensors = {
      {kFloat32, {2, 4}, {}, {}, {}},
      {kInt8, {3, 4}, Bytes(std::vector<int8_t>(12, 1)), {0.5f}, {0}},
      {kFloat32, {3}, Bytes(std::vector<float>{0, 0, 0}), {}, {}},
      {kFloat32, {2, 3}, {}, {}, {}},
  };
  OpSpec op = MakeOp(kFullyConnectedCode, 9, {0, 1, 2}, {3});
  m.ops = {op};
  m.inputs = {0};
  m.outputs = {3};
  return m;
}

// A valid hybrid DEPTHWISE_CONV_2D: input [1, 3, 3, 2], int8 filter
// [1, 3, 3, 2] with scales on dimension 3.
ModelSpec HybridDepthwiseModel() {
  ModelSpec m;
  m.tensors = {
      {kFloat32, {1, 3, 3, 2}, {}, {}, {}},
      {kInt8,
       {1, 3, 3, 2},
       Bytes(std::vector<int8_t>(18, 1)),
       {0.5f, 0.25f},
       {0, 0},
       3},
      {kFloat32, {2}, Bytes(std::vector<float>{0, 0}), {}, {}},
      {kFloat32, {1, 3, 3, 2}, {}, {}, {}},
  };
  OpSpec op = MakeOp(kDepthwiseConv2DCode, 6, {0, 1, 2}, {3});
  op.options_type = fb::BuiltinOptions::DepthwiseConv2DOptions;
  // The last two arguments are the depth multiplier, 1 to agree with two channels in and two out,
  // and the activation.
  op.options = [](flatbuffers::FlatBufferBuilder& b) {
    return fb::CreateDepthwiseConv2DOptions(b, 0, 1, 1, 1, 1).Union();
  };
  m.ops = {op};
  m.inputs = {0};
  m.outputs = {3};
  return m;
}

TEST(Prepare, RefusesWhatTheKernelsDoNotImplement) {
  struct Case {
    const char* name;
    // A function rather than a finished model, so that each case starts from a fresh valid one and
    // its changes do not reach the others.
    std::function<ModelSpec()> build;
    // A part of the reported error. It names the check that has to fire, so a model refused for
    // some other reason does not pass the test.
    const char* want_message;
  };
  const Case cases[] = {
      {"shuffled FULLY_CONNECTED weights",
       [] {
         ModelSpec m = HybridFcModel();
         m.ops[0].options_type = fb::BuiltinOptions::FullyConnectedOptions;
         m.ops[0].options = [](flatbuffers::FlatBufferBuilder& b) {
           return fb::CreateFullyConnectedOptions(b, 0, 1).Union();
         };
         return m;
       },
       "weights format 1 is not supported"},
      {"FULLY_CONNECTED weights with different scales",
       [] {
         ModelSpec m = HybridFcModel();
         // One scale per unit, with 0.25 in the middle. The hybrid kernel takes a single weight
         // scale, so scales that differ cannot be expressed.
         m.tensors[1].scales = {0.5f, 0.25f, 0.5f};
         m.tensors[1].zero_points = {0, 0, 0};
         return m;
       },
       "input 1 is int8 with 3 different scales"},
      {"FULLY_CONNECTED input not a multiple of the depth",
       [] {
         ModelSpec m = HybridFcModel();
         // 2 * 3 = 6 values cannot be divided into rows of depth 4.
         m.tensors[0].shape = {2, 3};
         return m;
       },
       "expected a multiple of the depth 4"},
      {"FULLY_CONNECTED int8 weights fed at run time",
       [] {
         ModelSpec m = HybridFcModel();
         // Without data the weights need another source, so the tensor is also listed as a model
         // input. The refusal is then about the weights not being constant, not about a tensor
         // that nothing provides.
         m.tensors[1].data.clear();
         m.inputs = {0, 1};
         return m;
       },
       "input 1 is int8 but not a constant"},
      {"CONV_2D with scales on the input-channel dimension",
       [] {
         ModelSpec m = HybridConvModel({0.5f, 0.25f});
         m.tensors[1].quantized_dimension = 3;
         return m;
       },
       "input 1 is quantized on dimension 3, expected 0"},
      {"CONV_2D grouped",
       [] {
         ModelSpec m = HybridConvModel({0.5f});
         // Four input channels against a filter depth of 2 would mean two groups.
         m.tensors[0].shape = {1, 1, 1, 4};
         return m;
       },
       "grouped convolution is not supported"},
      {"CONV_2D with TANH",
       [] {
         ModelSpec m = HybridConvModel({0.5f});
         m.ops[0] = ConvOp(5, 1, 4);
         return m;
       },
       "fused activation 4 is not supported"},
      {"CONV_2D without options (stride 0)",
       [] {
         ModelSpec m = HybridConvModel({0.5f});
         // Without an options table the strides read as 0. They must be refused before the output
         // size is divided by them.
         m.ops[0].options_type = fb::BuiltinOptions::NONE;
         m.ops[0].options = nullptr;
         return m;
       },
       "expected positive values"},
      {"DEPTHWISE_CONV_2D multiplier that disagrees with the filter",
       [] {
         ModelSpec m = HybridDepthwiseModel();
         m.ops[0].options = [](flatbuffers::FlatBufferBuilder& b) {
           return fb::CreateDepthwiseConv2DOptions(b, 0, 1, 1, 2, 1).Union();
         };
         return m;
       },
       "depth multiplier 2"},
      {"DEPTHWISE_CONV_2D filter with a zero point",
       [] {
         ModelSpec m = HybridDepthwiseModel();
         // The bad zero point sits on the second channel, so a check of the first entry alone
         // would let it through.
         m.tensors[1].zero_points = {0, 3};
         return m;
       },
       "input 1 has zero point 3, expected 0"},
      {"DEPTHWISE_CONV_2D hybrid with a run-time bias",
       [] {
         ModelSpec m = HybridDepthwiseModel();
         m.tensors[2].data.clear();
         m.inputs = {0, 2};
         return m;
       },
       "input 2 (bias) is not a constant"},
      {"DEQUANTIZE of a float tensor",
       [] {
         // Tensor 0 is a constant here, so the model needs no inputs; what remains to refuse is
         // its type.
         ModelSpec m;
         m.tensors = {{kFloat32, {2}, Bytes(std::vector<float>{1, 2}), {}, {}},
                      {kFloat32, {2}, {}, {}, {}}};
         m.ops = {MakeOp(kDequantizeCode, 2, {0}, {1})};
         m.outputs = {1};
         return m;
       },
       "input 0 is FLOAT32, expected INT8, UINT8 or INT16"},
  };
  // The unmodified models load: each refusal is the mutation's doing.
  ASSERT_NE(Load(BuildModel(HybridFcModel())), nullptr);
  ASSERT_NE(Load(BuildModel(HybridConvModel({0.5f}))), nullptr);
  ASSERT_NE(Load(BuildModel(HybridDepthwiseModel())), nullptr);
  for (const Case& c : cases) {
    std::string errors;
    // Load has to give back nothing and also explain why: the next check looks for the expected
    // text in the collected errors.
    EXPECT_EQ(Load(BuildModel(c.build()), &errors), nullptr) << c.name;
    EXPECT_NE(errors.find(c.want_message), std::string::npos)
        << c.name << ": " << errors;
  }
}

}  // namespace
}  // namespace fenwo_test
