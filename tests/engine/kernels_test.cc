// SPDX-License-Identifier: Apache-2.0
// Table tests of the data-movement, element-wise, reduction and FFT kernels
// on tiny one-operator models with hand-computed expectations.
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "fp_env.h"
#include "gtest/gtest.h"
#include "kernels/builtin_codes.h"
#include "kernels/simd_avx512.h"
#include "test_models.h"

namespace fenwo_test {
namespace {

namespace fb = fenwo::fb;

// Builds tiny models around a single operator, runs them through the TensorFlow Lite interpreter
// and compares the outputs with expected numbers. Tensor specs go through OneOp into a ModelSpec,
// which RunModel builds, loads, feeds and invokes, handing back a RunResult of plain floats. Table
// cases are checked bit for bit, or against an error text when the model must be refused; the
// tests further down compute their references with the C++ math library or Eigen. The tests share
// one piece of state, the simd::avx512_allowed() switch, which has to be true again when a test
// ends.
constexpr int8_t kF32 = 0, kI32 = 2, kC64 = 8;
using namespace fenwo;  // builtin codes

// Leaves the data empty, which is what makes OneOp treat the tensor as a graph input, or as the
// output when it comes last.
TensorSpec Act(std::vector<int> shape, int8_t type = kF32) { return {type, shape, {}, {}, {}}; }
TensorSpec Ints(std::vector<int> shape, const std::vector<int32_t>& v) {
  return {kI32, shape, Bytes(v), {}, {}};
}
TensorSpec Floats(std::vector<int> shape, const std::vector<float>& v) {
  return {kF32, shape, Bytes(v), {}, {}};
}

// A model of one operator: tensors[0..n_inputs) feed it (those without data
// are graph inputs), the last tensor is its output.
ModelSpec OneOp(int code, std::vector<TensorSpec> tensors,
                fb::BuiltinOptions type = fb::BuiltinOptions::NONE,
                OptionsWriter options = nullptr) {
  ModelSpec m;
  m.tensors = std::move(tensors);
  // Counted on m.tensors because the parameter has just been moved from.
  const int out = static_cast<int>(m.tensors.size()) - 1;
  OpSpec op{code, 1, {}, {out}, type, std::move(options)};
  // Stops before the output, which carries no data either and would otherwise be listed as a graph
  // input. For reshape's {Act, Ints, Act} the operator gets inputs {0, 1}, the graph only {0}.
  for (int i = 0; i < out; ++i) {
    op.inputs.push_back(i);
    if (m.tensors[i].data.empty()) m.inputs.push_back(i);
  }
  m.ops.push_back(op);
  m.outputs = {out};
  return m;
}

// ok turns true only after the output has been copied, so on a failure shape and values stay empty
// and errors holds the text.
struct RunResult {
  bool ok = false;
  std::string errors;
  std::vector<int> shape;
  std::vector<float> values;  // complex outputs as re, im pairs
};

// Inputs are matched to graph inputs by position, in the order of the tensors without data. A
// refused model returns before any input is touched, which is why the refusal cases can pass none.
RunResult RunModel(const ModelSpec& spec, const std::vector<std::vector<float>>& inputs) {
  RunResult r;
  auto loaded = Load(BuildModel(spec), &r.errors);
  if (loaded == nullptr) return r;
  tflite::Interpreter& interp = *loaded->interpreter;
  for (size_t i = 0; i < inputs.size(); ++i) {
    TfLiteTensor* t = interp.input_tensor(i);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void. A
    // wrong size is recorded and the run goes on, so the copy below takes the smaller of the two
    // sizes.
    EXPECT_EQ(t->bytes, inputs[i].size() * sizeof(float));
    std::memcpy(t->data.raw, inputs[i].data(), std::min(t->bytes, inputs[i].size() * 4));
  }
  if (interp.Invoke() != kTfLiteOk) {
    r.errors += loaded->reporter.text;
    return r;
  }
  const TfLiteTensor* out = interp.output_tensor(0);
  r.shape.assign(out->dims->data, out->dims->data + out->dims->size);
  // Sized from bytes, not from the element count, so a complex element fills two floats: shape {2,
  // 1, 9} in complex form is 144 bytes, 36 floats.
  r.values.resize(out->bytes / sizeof(float));
  std::memcpy(r.values.data(), out->data.raw_const, out->bytes);
  r.ok = true;
  return r;
}

// std::to_string prints six decimals, so 1e-40 shows as 0.000000, and values that differ only in
// their last bits can look equal in a failure message.
std::string Describe(const std::vector<float>& v) {
  std::string s;
  for (float x : v) s += std::to_string(x) + " ";
  return s;
}

// A refusal case leaves inputs, shape and values empty and sets error to a fragment that must
// occur somewhere in the reported text.
struct Case {
  const char* name;
  ModelSpec model;
  std::vector<std::vector<float>> inputs;
  std::vector<int> shape;       // expected output shape
  std::vector<float> values;    // expected output, compared bit for bit
  const char* error = nullptr;  // when set: building or allocating fails with this text
};

// Each value is its own flat index, so an expected output reads directly as the list of source
// positions the kernel must pick.
std::vector<float> Iota(int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

OptionsWriter Activation(int code, int8_t activation) {
  // Captures by copy, because the writer is called when the model is built, after this function
  // has returned. The options type handed to OneOp beside it has to name the same table.
  return [=](flatbuffers::FlatBufferBuilder& b) -> flatbuffers::Offset<void> {
    if (code == kAdd) return fb::CreateAddOptions(b, activation).Union();
    return fb::CreateMulOptions(b, activation).Union();
  };
}

std::vector<Case> Cases() {
  const float kMax = FLT_MAX;
  const float kSub = 1e-40f;  // subnormal
  std::vector<Case> c;
  c.push_back({"reshape_infers_minus_one",
               OneOp(kReshape, {Act({2, 3}), Ints({2}, {3, -1}), Act({3, 2})}),
               {Iota(6)},
               {3, 2},
               Iota(6)});
  // The declared output shape {1, 6} differs from the options' {2, 3} on purpose: the expected
  // shape shows that the options decide.
  c.push_back(
      {"reshape_from_options",
       OneOp(kReshape, {Act({6}), Act({1, 6})}, fb::BuiltinOptions::ReshapeOptions,
             [](flatbuffers::FlatBufferBuilder& b) {
               return fb::CreateReshapeOptions(b, b.CreateVector(std::vector<int>{2, 3})).Union();
             }),
       {Iota(6)},
       {2, 3},
       Iota(6)});
  c.push_back({"reshape_wrong_count",
               OneOp(kReshape, {Act({2, 3}), Ints({1}, {4}), Act({4})}),
               {},
               {},
               {},
               "holds 4 elements, the input 6"});
  // Size -1 runs to the end of the axis: row 1, columns 1 and 2, at flat positions 3 + 1 = 4 and
  // 5.
  c.push_back({"slice_to_end",
               OneOp(kSlice, {Act({2, 3}), Ints({2}, {1, 1}), Ints({2}, {1, -1}), Act({1, 2})}),
               {Iota(6)},
               {1, 2},
               {4, 5}});
  // Column begin 2 plus size 2 reaches 4, past the 3 columns.
  c.push_back({"slice_out_of_range",
               OneOp(kSlice, {Act({2, 3}), Ints({2}, {1, 2}), Ints({2}, {1, 2}), Act({1, 2})}),
               {},
               {},
               {},
               "do not fit"});
  // Row 1 holds 4 5 6 7. Begin -1 means column 3, and stride -2 visits columns 3 and 1 before
  // passing the exclusive end 0, giving 7, 5. Shrink bit 0 drops the row axis, so the shape is {2}
  // and not {1, 2}.
  c.push_back(
      {"strided_slice_reverse_and_shrink",
       OneOp(kStridedSlice,
             {Act({2, 4}), Ints({2}, {1, -1}), Ints({2}, {2, 0}), Ints({2}, {1, -2}), Act({2})},
             fb::BuiltinOptions::StridedSliceOptions,
             [](flatbuffers::FlatBufferBuilder& b) {
               return fb::CreateStridedSliceOptions(b, 0, 0, 0, 0, /*shrink=*/1).Union();
             }),
       {Iota(8)},
       {2},
       {7, 5}});
  // Mask 3 sets the bits of both axes, so begin and end are ignored. Without the masks the same
  // numbers would select only element (1, 2), the value 5.
  c.push_back(
      {"strided_slice_masks_take_everything",
       OneOp(kStridedSlice,
             {Act({2, 3}), Ints({2}, {1, 2}), Ints({2}, {1, 2}), Ints({2}, {1, 1}), Act({2, 3})},
             fb::BuiltinOptions::StridedSliceOptions,
             [](flatbuffers::FlatBufferBuilder& b) {
               return fb::CreateStridedSliceOptions(b, 3, 3).Union();
             }),
       {Iota(6)},
       {2, 3},
       Iota(6)});
  c.push_back({"gather_rows",
               OneOp(kGather, {Act({3, 2}), Ints({2, 2}, {2, 0, 1, 1}), Act({2, 2, 2})}),
               {Iota(6)},
               {2, 2, 2},
               {4, 5, 0, 1, 2, 3, 2, 3}});
  c.push_back(
      {"gather_axis_1",
       OneOp(
           kGather, {Act({2, 3}), Ints({1}, {2}), Act({2, 1})}, fb::BuiltinOptions::GatherOptions,
           [](flatbuffers::FlatBufferBuilder& b) { return fb::CreateGatherOptions(b, 1).Union(); }),
       {Iota(6)},
       {2, 1},
       {2, 5}});
  // Overlapping frames: runs of consecutive indices, one running on into
  // the next frame; then runs along an inner axis.
  c.push_back({"gather_frames",
               OneOp(kGather, {Act({8}), Ints({3, 3}, {0, 1, 2, 2, 3, 4, 5, 6, 7}), Act({3, 3})}),
               {Iota(8)},
               {3, 3},
               {0, 1, 2, 2, 3, 4, 5, 6, 7}});
  // The run 1, 2, 3 breaks at index 0 and must be repeated for each outer row with an offset of 5:
  // 6, 7, 8, then 5.
  c.push_back({"gather_run_on_axis_1",
               OneOp(kGather, {Act({2, 5}), Ints({4}, {1, 2, 3, 0}), Act({2, 4})},
                     fb::BuiltinOptions::GatherOptions,
                     [](flatbuffers::FlatBufferBuilder& b) {
                       return fb::CreateGatherOptions(b, 1).Union();
                     }),
               {Iota(10)},
               {2, 4},
               {1, 2, 3, 0, 6, 7, 8, 5}});
  c.push_back({"gather_index_out_of_range",
               OneOp(kGather, {Act({3, 2}), Ints({1}, {3}), Act({1, 2})}),
               {},
               {},
               {},
               "index 3 is outside 0..2"});
  // The pairs are (before, after) for each axis: 0 + 1 + 1 = 2 rows and 1 + 2 + 2 = 5 columns.
  c.push_back({"pad_both_sides",
               OneOp(kPad, {Act({1, 2}), Ints({2, 2}, {0, 1, 1, 2}), Act({2, 5})}),
               {{-1, -2}},
               {2, 5},
               {0, -1, -2, 0, 0, 0, 0, 0, 0, 0}});
  c.push_back({"pad_negative",
               OneOp(kPad, {Act({2}), Ints({1, 2}, {-1, 0}), Act({1})}),
               {},
               {},
               {},
               "negative"});
  c.push_back({"mul_broadcasts_a_row",
               OneOp(kMul, {Act({2, 3}), Floats({3}, {1, 10, 100}), Act({2, 3})}),
               {Iota(6)},
               {2, 3},
               {0, 10, 200, 3, 40, 500}});
  c.push_back({"add_broadcasts_both_ways",
               OneOp(kAdd, {Act({2, 1}), Act({1, 3}), Act({2, 3})}),
               {{0, 10}, {1, 2, 3}},
               {2, 3},
               {1, 2, 3, 11, 12, 13}});
  // FLT_MAX times 2 is infinity in float arithmetic; even with activation 0 the result is held to
  // the finite range.
  c.push_back({"mul_overflow_clamps_to_float_max_under_none",
               OneOp(kMul, {Act({3}), Act({3}), Act({3})}, fb::BuiltinOptions::MulOptions,
                     Activation(kMul, 0)),
               {{kMax, -kMax, 2}, {2, 2, 3}},
               {3},
               {kMax, -kMax, 6}});
  // The sums are -4, 3 and 10, which hit the lower bound, neither bound and the upper bound of
  // 0..6.
  c.push_back({"add_relu6",
               OneOp(kAdd, {Act({3}), Act({3}), Act({3})}, fb::BuiltinOptions::AddOptions,
                     Activation(kAdd, 3)),
               {{-5, 2, 5}, {1, 1, 5}},
               {3},
               {0, 3, 6}});
  c.push_back({"add_incompatible_shapes",
               OneOp(kAdd, {Act({2}), Act({3}), Act({3})}),
               {},
               {},
               {},
               "cannot be broadcast"});
  // The product, 1e-40, lies below the smallest normal float, about 1.18e-38, and must come out as
  // +0.0.
  c.push_back({"mul_subnormal_product_flushes_to_zero",
               OneOp(kMul, {Act({1}), Act({1}), Act({1})}),
               {{1e-20f}, {1e-20f}},
               {1},
               {0.0f}});
  // The root of 1e-40 would be about 1e-20, a normal float, so the expected 0 shows that the
  // subnormal input itself is read as zero.
  c.push_back({"sqrt", OneOp(kSqrt, {Act({3}), Act({3})}), {{4, 0, kSub}}, {3}, {2, 0, 0}});
  // Past one vector of sixteen; a negative gives the processor's default
  // NaN and a NaN comes through, as from sqrtf on the same processor.
  volatile float minus_one = -1.0f;
  // Reading a volatile keeps the compiler from folding the root at compile time, where the NaN
  // could carry another sign bit than the processor's. The table compares bits, so that sign
  // matters.
  const float sqrt_of_negative = std::sqrt(minus_one);
  c.push_back({"sqrt_special_values_as_sqrtf",
               OneOp(kSqrt, {Act({18}), Act({18})}),
               {{-1, -0.0f, INFINITY, -INFINITY, NAN, 9, 2, 1e30f, 1e-30f, 0.25f, 16, 3, 5, 7, kMax,
                 100, 0, -4}},
               {18},
               {sqrt_of_negative, -0.0f, INFINITY, sqrt_of_negative, NAN, 3, std::sqrt(2.0f), 1e15f,
                1e-15f, 0.5f, 4, std::sqrt(3.0f), std::sqrt(5.0f), std::sqrt(7.0f), std::sqrt(kMax),
                10, 0, sqrt_of_negative}});
  c.push_back({"log_of_zero_and_subnormal",
               OneOp(kLog, {Act({3}), Act({3})}),
               {{1, 0, kSub}},
               {3},
               {0, -INFINITY, -103.972076f}});
  // Channel 0 averages 0, 2, 4, 6, 8, 10 to 5; channel 1 averages the odd numbers up to 11 to 6.
  c.push_back({"mean_over_middle_axes",
               OneOp(kMean, {Act({1, 3, 2, 2}), Ints({2}, {1, 2}), Act({1, 2})}),
               {Iota(12)},
               {1, 2},
               {5, 6}});
  // Reduced axes between kept ones on both sides, and reduced axes on both
  // sides of a kept one.
  c.push_back({"mean_over_the_middle_axis_with_outer_and_inner_axes",
               OneOp(kMean, {Act({2, 3, 2}), Ints({1}, {1}), Act({2, 2})}),
               {Iota(12)},
               {2, 2},
               {2, 3, 8, 9}});
  // Entry 0 gathers 0, 1, 6 and 7, whose sum 14 over 4 elements is 3.5.
  c.push_back({"mean_over_the_first_and_last_axes",
               OneOp(kMean, {Act({2, 3, 2}), Ints({2}, {0, 2}), Act({3})}),
               {Iota(12)},
               {3},
               {3.5f, 5.5f, 7.5f}});
  // The expectation repeats the float steps in order, adding left to right and then dividing once.
  // Multiplying by a rounded 1/3 or summing in another order can change the last bit. Axis -1
  // counts from the end.
  c.push_back(
      {"mean_keep_dims_divides_by_count",
       OneOp(kMean, {Act({1, 3}), Ints({1}, {-1}), Act({1, 1})}, fb::BuiltinOptions::ReducerOptions,
             [](flatbuffers::FlatBufferBuilder& b) {
               return fb::CreateReducerOptions(b, true).Union();
             }),
       {{0.1f, 0.2f, 0.4f}},
       {1, 1},
       {((0.1f + 0.2f) + 0.4f) / 3.0f}});
  // A small file can describe a huge amount of work: a tall filter fed at
  // run time over a small image. It is refused at allocation.
  c.push_back({"depthwise_work_beyond_the_cap",
               OneOp(kDepthwiseConv2D,
                     {Act({1, 24, 16, 128}), Act({1, 65539, 3, 128}),
                      Floats({128}, std::vector<float>(128, 0.0f)), Act({1, 24, 16, 128})},
                     fb::BuiltinOptions::DepthwiseConv2DOptions,
                     [](flatbuffers::FlatBufferBuilder& b) {
                       // Counting the whole filter at each output element, 24 * 16 * 128 elements
                       // times 65539 * 3 products is about 9.66 billion multiply-adds.
                       return fb::CreateDepthwiseConv2DOptions(b, 0, 1, 1, 1).Union();
                     }),
               {},
               {},
               {},
               "multiply-adds, more than the"});
  // The second pair, -0.0 and 0, must give +0.0; the bit comparison would reject -0.0.
  c.push_back({"complex_abs",
               OneOp(kComplexAbs, {Act({2}, kC64), Act({2})}),
               {{3, 4, -0.0f, 0}},
               {2},
               {5, 0}});
  return c;
}

// gtest finds this through argument-dependent lookup, so it has to stay in Case's namespace;
// without it failures would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KernelTable : public ::testing::TestWithParam<Case> {};

// A failing ASSERT leaves only this function, so the caller still gets to switch the sixteen-lane
// paths back on.
void ExpectHandResult(const Case& c, const char* width) {
  const RunResult r = RunModel(c.model, c.inputs);
  if (c.error != nullptr) {
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.errors.find(c.error), std::string::npos) << r.errors;
    return;
  }
  ASSERT_TRUE(r.ok) << r.errors;
  EXPECT_EQ(r.shape, c.shape);
  // Has to hold before the loop, which indexes both vectors by the expected size.
  ASSERT_EQ(r.values.size(), c.values.size());
  for (size_t i = 0; i < c.values.size(); ++i) {
    // Comparing bits tells -0.0 from +0.0 and lets equal NaNs match, neither of which a float
    // comparison does.
    EXPECT_EQ(Bits(r.values[i]), Bits(c.values[i]))
        << width << "element " << i << ": got " << Describe(r.values);
  }
}

// On x86 with AVX-512 each case runs with the sixteen-lane paths and
// without them.
TEST_P(KernelTable, ComputesHandResult) {
  ExpectHandResult(GetParam(), "");
#if defined(__x86_64__)
  // On a processor without AVX-512 the second pass would only repeat the first.
  if (simd::cpu_has_avx512()) {
    simd::avx512_allowed() = false;
    ExpectHandResult(GetParam(), "four lanes: ");
    // The switch outlives this test, so leaving it off would quietly take the sixteen-lane paths
    // out of the tests that run later.
    simd::avx512_allowed() = true;
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           // gtest requires these names to be unique and made of letters, digits
                           // and underscores, which binds the name field of every Case.
                           return std::string(param.param.name);
                         });

// The last n mod 4 elements take the C library's expf, the others the
// polynomial; both must agree with the true logistic to a few ulps, and the
// polynomial flushes very negative inputs to +0.
TEST(Logistic, PolynomialAndTailAgreeWithTheTrueFunction) {
  // With six elements the first four take the polynomial, while 30 and -3 form the tail.
  const std::vector<float> x = {-120.0f, -20.0f, 0.0f, 3.5f, 30.0f, -3.0f};
  const RunResult r = RunModel(OneOp(kLogistic, {Act({6}), Act({6})}), {x});
  ASSERT_TRUE(r.ok) << r.errors;
  EXPECT_EQ(r.values[0], 0.0f);
  // Needed beside the equality above, which -0.0 would pass too.
  EXPECT_FALSE(std::signbit(r.values[0]));
  EXPECT_EQ(r.values[2], 0.5f);
  EXPECT_EQ(r.values[4], 1.0f);
  // Element 0 is left out: its true value, about 8e-53, is too small for a float, and the relative
  // tolerance below would reject the flushed zero.
  for (size_t i = 1; i < x.size(); ++i) {
    const double want = 1.0 / (1.0 + std::exp(-double(x[i])));
    EXPECT_NEAR(r.values[i], want, 4 * std::numeric_limits<float>::epsilon() * want) << i;
  }
}

// COMPLEX_ABS gives hypotf's bits for every kind of float pair (random bit
// patterns: subnormals, huge values, infinities, NaNs), computed as the
// interpreter runs, subnormals flushed; on x86 also with the sixteen-lane
// paths switched off.
TEST(ComplexAbs, HypotfBitsForEveryKindOfValue) {
  // The fixed seed makes each run see the same bit patterns, so a failing element can be
  // reproduced.
  std::mt19937 rng(23);
  // 4099 is 512 groups of eight and 3 left over.
  const int n = 4099;  // a tail after the groups of eight
  std::vector<float> parts(2 * n);
  for (float& v : parts) {
    const uint32_t bits = rng();
    std::memcpy(&v, &bits, sizeof(v));
  }
  for (int i = 0; i < 64; ++i) parts[2 * i] = static_cast<float>(i) * 0.75f;  // ordinary pairs
  std::vector<float> want(n);
  {
    // The block ends the guard's life before the interpreter runs, so the flushing a run shows is
    // the interpreter's own and not borrowed from the test.
    ScopedFlushDenormals flush;
    for (int i = 0; i < n; ++i) want[i] = std::hypot(parts[2 * i], parts[2 * i + 1]);
  }
  // As a lambda returning void it may use ASSERT, and a failure returns only to the test body,
  // which then still restores the switch.
  auto check = [&](const char* width) {
    const RunResult r = RunModel(OneOp(kComplexAbs, {Act({n}, kC64), Act({n})}), {parts});
    ASSERT_TRUE(r.ok) << r.errors;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(Bits(r.values[i]), Bits(want[i]))
          << width << " element " << i << " of " << parts[2 * i] << ", " << parts[2 * i + 1];
    }
  };
  check("default");
#if defined(__x86_64__)
  simd::avx512_allowed() = false;
  check("four lanes");
  simd::avx512_allowed() = true;
#endif
}

// RFFT2D of known signals: an impulse has a flat spectrum, a cosine at bin k
// puts N/2 in bin k only; zero imaginary parts come out as -0.0.
TEST(Rfft2D, KnownSignals) {
  const int n = 16;
  std::vector<float> signal(2 * n, 0.0f);
  signal[0] = 1.0f;  // row 0: impulse
  // Three full periods over the 16 samples, so the energy falls in bin 3.
  for (int j = 0; j < n; ++j) signal[n + j] = static_cast<float>(std::cos(2 * M_PI * 3 * j / n));
  const RunResult r = RunModel(
      OneOp(kRfft2D, {Act({2, 1, n}), Ints({2}, {1, n}), Act({2, 1, n / 2 + 1}, kC64)}), {signal});
  ASSERT_TRUE(r.ok) << r.errors;
  ASSERT_EQ(r.shape, (std::vector<int>{2, 1, n / 2 + 1}));
  for (int k = 0; k <= n / 2; ++k) {
    EXPECT_EQ(r.values[2 * k], 1.0f) << k;
    EXPECT_EQ(r.values[2 * k + 1], 0.0f) << k;
    // The equality above holds for either zero, so the sign is checked on its own.
    EXPECT_TRUE(std::signbit(r.values[2 * k + 1])) << k;
    // Row 0 takes 9 bins of two floats, so row 1 starts at value 18 and its bin 3 sits at 24 and
    // 25.
    const float re = r.values[2 * (n / 2 + 1) + 2 * k];
    const float im = r.values[2 * (n / 2 + 1) + 2 * k + 1];
    // N/2 is 8 here. The tolerance allows for the cosine samples having been rounded to float.
    EXPECT_NEAR(re, k == 3 ? n / 2.0 : 0.0, 1e-5) << k;
    EXPECT_NEAR(im, 0.0, 1e-5) << k;
  }
}

// Each row's bins are the double transform's (Eigen's, from the widened
// floats) rounded once, zeros written +0.0 (real) and -0.0 (imaginary):
// rows shorter than the transform padded with zeros, rows with an infinity
// or a NaN too (the one-row transform leaves those to the general one).
TEST(Rfft2D, RowsAreTheDoubleTransformRoundedOnce) {
  const int n = 64;
  // 64 columns fill the transform exactly; 50 leave 14 to be padded with zeros.
  for (int in_cols : {n, 50}) {
    const int rows = 4;
    std::mt19937 rng(in_cols);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> signal(rows * in_cols);
    for (float& v : signal) v = normal(rng);
    // From here each row has its own role: row 0 stays random, row 1 is all zeros, row 2 gets one
    // infinity and row 3 one NaN.
    std::fill(signal.begin() + in_cols, signal.begin() + 2 * in_cols, 0.0f);  // all zero
    signal[2 * in_cols + 7] = std::numeric_limits<float>::infinity();
    signal[3 * in_cols + 1] = std::numeric_limits<float>::quiet_NaN();
    const RunResult r = RunModel(OneOp(kRfft2D, {Act({rows, 1, in_cols}), Ints({2}, {1, n}),
                                                 Act({rows, 1, n / 2 + 1}, kC64)}),
                                 {signal});
    ASSERT_TRUE(r.ok) << r.errors;
    Eigen::FFT<double> fft;
    // Makes Eigen return only bins 0 to n/2, the 33 that the kernel writes.
    fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    for (int row = 0; row < rows; ++row) {
      // Starts as n zeros, so a row of 50 values comes out already padded.
      std::vector<double> widened(n, 0.0);
      std::copy(signal.begin() + row * in_cols, signal.begin() + (row + 1) * in_cols,
                widened.begin());
      // As the interpreter runs: subnormals flushed.
      ScopedFlushDenormals flush;
      std::vector<std::complex<double>> bins;
      fft.fwd(bins, widened);
      for (int b = 0; b <= n / 2; ++b) {
        float re = static_cast<float>(bins[b].real());
        float im = static_cast<float>(bins[b].imag());
        // The comparison is true for -0.0 as well, so the assignment turns either zero into +0.0;
        // the next line does the same towards -0.0.
        if (re == 0.0f) re = 0.0f;
        if (im == 0.0f) im = -0.0f;
        const float got_re = r.values[2 * (row * (n / 2 + 1) + b)];
        const float got_im = r.values[2 * (row * (n / 2 + 1) + b) + 1];
        const std::string context = std::to_string(in_cols) + " columns, row " +
                                    std::to_string(row) + " bin " + std::to_string(b);
        // NaNs match whatever their sign and payload, since two different transforms need not
        // produce the same ones; other values must agree in each bit.
        EXPECT_TRUE(Bits(got_re) == Bits(re) || (std::isnan(got_re) && std::isnan(re))) << context;
        EXPECT_TRUE(Bits(got_im) == Bits(im) || (std::isnan(got_im) && std::isnan(im))) << context;
      }
    }
  }
}

// The output's 7 bins agree with 12 / 2 + 1, so the length itself is the only thing left to
// refuse.
TEST(Rfft2D, RefusesLengthsThatAreNotPowersOfTwo) {
  const RunResult r =
      RunModel(OneOp(kRfft2D, {Act({1, 12}), Ints({2}, {1, 12}), Act({1, 7}, kC64)}), {});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.errors.find("fft_length 12 is not a power of two"), std::string::npos) << r.errors;
}

}  // namespace
}  // namespace fenwo_test
