// SPDX-License-Identifier: Apache-2.0
// The fast kernels against their plain twins on random shapes and data:
// identical bits are required, for every int8 product kernel this processor
// can run. The data mixes ordinary values with what breaks careless vector
// code: exact rounding ties, zeros of both signs, all-zero blocks, negative
// and extreme values, NaN and infinities, odd channel counts and tails.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fp_env.h"
#include "gtest/gtest.h"
#include "kernels/conv.h"
#include "kernels/depthwise_conv.h"
#include "kernels/dequantize.h"
#include "kernels/fully_connected.h"
#include "kernels/gemm_int8.h"
#include "kernels/kernel_util.h"
#include "kernels/quantize.h"
#include "kernels/real_fft.h"
#include "kernels/simd_avx512.h"
#include "test_models.h"
#include "thread_pool.h"

namespace fenwo {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using fenwo_test::Bits;

// Counts differing words and reports the first few. Any two NaNs count as
// equal: which NaN an operation on two NaNs returns depends on the operand
// order the compiler picks for a commutative add or multiply, in the plain
// kernel as in the reference, so a NaN's sign and payload carry no meaning.
void ExpectSameBits(const std::vector<float>& got, const std::vector<float>& want,
                    const std::string& context) {
  ASSERT_EQ(got.size(), want.size()) << context;
  int mismatches = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (Bits(got[i]) != Bits(want[i]) && !(std::isnan(got[i]) && std::isnan(want[i]))) {
      if (++mismatches <= 3) {
        ADD_FAILURE() << context << " [" << i << "]: fast " << got[i] << ", plain " << want[i];
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << context;
}

// Runs `body` with the kernels' sixteen-lane paths and, where the processor
// has them, once more without, so that the four-lane paths are checked too.
template <typename Body>
void ForEachVectorWidth(Body body) {
#if defined(__x86_64__)
  if (simd::cpu_has_avx512()) {
    body(std::string(" (16 lanes)"));
    simd::avx512_allowed() = false;
    body(std::string(" (4 lanes)"));
    simd::avx512_allowed() = true;
    return;
  }
#endif
  body(std::string());
}

// Runs fast(out) on one, two and three kernel threads, `out` filled with a
// value no kernel computes here beforehand, and expects want's bits each
// time: split kernels must leave no piece out and compute every piece as
// the whole would.
template <typename Fast>
void ExpectSameBitsOnAnyThreads(const std::vector<float>& want, const std::string& context,
                                const Fast& fast) {
  static ThreadPool two(2), three(3);
  ForEachVectorWidth([&](const std::string& width) {
    for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &two, &three}) {
      ScopedCurrentThreadPool current(pool);
      std::vector<float> got(want.size(), -1234.5f);
      fast(got.data());
      ExpectSameBits(
          got, want,
          context + width + " on " + std::to_string(pool ? pool->size() : 1) + " threads");
    }
  });
}

// Kinds of float data. Each asks something different of the fast paths.
enum class Data {
  kNormal,          // mixed signs and magnitudes
  kNonNegative,     // as after a RELU: the asymmetric zero point is -128
  kNonPositive,     // the asymmetric zero point is 127
  kSymmetricTies,   // range 63.5, inverse 2: every product a .5 tie
  kAsymmetricTies,  // range [0, 255]: scale 1, q = x - 128, .5 ties
  kSparse,          // mostly +0 and -0
  kZeros,           // all zero: the all-zero rules
  kSpecial,         // NaN and infinities among normal values
  kSubnormal,       // subnormals among normal values
};
const Data kAllData[] = {Data::kNormal,        Data::kNonNegative,    Data::kNonPositive,
                         Data::kSymmetricTies, Data::kAsymmetricTies, Data::kSparse,
                         Data::kZeros,         Data::kSpecial,        Data::kSubnormal};
const char* DataName(Data d) {
  static const char* const kNames[] = {"normal",         "non-negative",    "non-positive",
                                       "symmetric ties", "asymmetric ties", "sparse",
                                       "zeros",          "special",         "subnormal"};
  return kNames[static_cast<int>(d)];
}

std::vector<float> MakeData(Data kind, size_t n, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> tie(-127, 126);
  std::uniform_int_distribution<int> byte(0, 254);
  const float magnitude = std::exp2(static_cast<float>(pick(rng) - 5));
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case Data::kNormal:
        v[i] = normal(rng) * magnitude;
        break;
      case Data::kNonNegative:
        v[i] = std::fabs(normal(rng)) * magnitude;
        break;
      case Data::kNonPositive:
        v[i] = -std::fabs(normal(rng)) * magnitude;
        break;
      case Data::kSymmetricTies:
        v[i] = (static_cast<float>(tie(rng)) + 0.5f) * 0.5f;
        break;
      case Data::kAsymmetricTies:
        v[i] = static_cast<float>(byte(rng)) + 0.5f;
        break;
      case Data::kSparse:
        v[i] = pick(rng) == 0 ? normal(rng) : (pick(rng) < 5 ? 0.0f : -0.0f);
        break;
      case Data::kZeros:
        v[i] = pick(rng) < 5 ? 0.0f : -0.0f;
        break;
      case Data::kSpecial: {
        // Rare enough that small blocks often hold none but the first.
        const int k = percent(rng);
        v[i] = k == 0 ? kNaN : k == 1 ? kInf : k == 2 ? -kInf : normal(rng);
        break;
      }
      case Data::kSubnormal:
        v[i] = pick(rng) < 5 ? normal(rng) * 1e-40f : normal(rng);
        break;
    }
  }
  // Pin the extremes of the tie families so that every block has them.
  if (n > 0 && kind == Data::kSymmetricTies) v[n / 2] = -63.5f;
  // A NaN first: the plain scan by comparisons then keeps NaN as both
  // extremes, which a vector scan must not miss.
  if (n > 0 && kind == Data::kSpecial) v[0] = kNaN;
  if (n > 1 && kind == Data::kAsymmetricTies) {
    v[0] = 0.0f;
    v[n - 1] = 255.0f;
  }
  return v;
}

std::vector<int8_t> RandomInt8(size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(-128, 127);
  std::vector<int8_t> v(n);
  for (auto& x : v) x = static_cast<int8_t>(byte(rng));
  // The extremes, whose products are the largest.
  if (n > 0) v[0] = -128;
  if (n > 1) v[n - 1] = 127;
  return v;
}

std::vector<float> RandomScales(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> scale(1e-3f, 1e-1f);
  std::vector<float> v(n);
  for (auto& x : v) x = scale(rng);
  return v;
}

// Runs `body` once for each int8 product kernel this processor supports and
// restores the default afterwards.
template <typename Body>
void ForEachGemmKernel(Body body) {
  for (Int8GemmKernel kernel : int8_gemm_supported_kernels()) {
    const Int8GemmKernel previous = select_int8_gemm_kernel(kernel);
    body(std::string(int8_gemm_kernel_name(kernel)));
    select_int8_gemm_kernel(previous);
  }
}

// --- run-time quantization -------------------------------------------------

TEST(QuantizeFast, SameValuesScaleAndZeroPointAsPlain) {
  // The interpreter quantizes with subnormals flushed; so do these runs.
  ScopedFlushDenormals flush;
  std::mt19937 rng(7);
  // The last two are split over threads when there are several; 50 takes
  // ARMv7's pass of 32, then a block of 16 and a scalar end.
  const int64_t counts[] = {1, 3, 4, 15, 16, 17, 31, 50, 64, 257, 1000, 20001, 49152};
  ThreadPool three(3);
  for (Data kind : kAllData) {
    for (int64_t n : counts) {
      const std::vector<float> values = MakeData(kind, n, rng);
      for (bool asymmetric : {false, true}) {
        std::vector<int8_t> plain(n);
        const QuantizedScale want = asymmetric ? quantize_asymmetric(values.data(), n, plain.data())
                                               : quantize_symmetric(values.data(), n, plain.data());
        ForEachVectorWidth([&](const std::string& width) {
          for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &three}) {
            ScopedCurrentThreadPool current(pool);
            std::vector<int8_t> fast(n, 99);
            const QuantizedScale got = asymmetric
                                           ? quantize_asymmetric_fast(values.data(), n, fast.data())
                                           : quantize_symmetric_fast(values.data(), n, fast.data());
            const std::string context = std::string(DataName(kind)) + ", " + std::to_string(n) +
                                        " values, " + (asymmetric ? "asymmetric" : "symmetric") +
                                        width + (pool ? ", 3 threads" : "");
            EXPECT_EQ(fast, plain) << context;
            EXPECT_EQ(Bits(got.scale), Bits(want.scale)) << context;
            EXPECT_EQ(got.zero_point, want.zero_point) << context;
          }
        });
      }
    }
  }
}

TEST(QuantizeFast, TiesRoundAwayFromZero) {
  // A block of sixteen (the vector path): range 63.5, inverse 2.
  ScopedFlushDenormals flush;
  std::vector<float> values(16, 0.25f);
  values[0] = 63.5f;
  values[1] = -0.25f;
  values[2] = 1.25f;
  values[3] = -1.25f;
  ForEachVectorWidth([&](const std::string& width) {
    std::vector<int8_t> q(16);
    quantize_symmetric_fast(values.data(), 16, q.data());
    EXPECT_EQ(q[0], 127) << width;
    EXPECT_EQ(q[1], -1) << width;
    EXPECT_EQ(q[2], 3) << width;
    EXPECT_EQ(q[3], -3) << width;
    EXPECT_EQ(q[4], 1) << width;
  });
}

// ForEachVectorWidth, and on x86-64 the four-lane run once more without
// AVX2, whose 32-byte steps the weight sums take where AVX-512 is off.
template <typename Body>
void ForEachRowSumsPath(Body body) {
  ForEachVectorWidth(body);
#if defined(__x86_64__)
  if (simd::cpu_has_avx2()) {
    const bool avx512 = simd::avx512_allowed();
    simd::avx512_allowed() = false;
    simd::avx2_allowed() = false;
    body(std::string(" (16-byte steps)"));
    simd::avx2_allowed() = true;
    simd::avx512_allowed() = avx512;
  }
#endif
}

TEST(Int8RowSums, MatchTheSumsOfEachRowAndOfItsSecondHalves) {
  std::mt19937 rng(17);
  // 4096 and 4224 columns run past the 16-bit partial sums of the vector
  // kernels; whole 128-byte blocks (128 to 3968) take ARMv7's block loops
  // when the rows start on a word, and the general one from an odd address.
  // Five rows: one group of four and one row alone.
  for (int cols : {1, 15, 16, 17, 33, 128, 256, 257, 384, 512, 1024, 3968, 4096, 4224}) {
    for (int offset : {0, 1}) {
      const int rows = 5;
      std::vector<int8_t> data = RandomInt8(static_cast<size_t>(rows) * cols + offset, rng);
      // A row of -128 only: the most negative sums.
      std::fill(data.begin() + offset, data.begin() + offset + cols, int8_t{-128});
      const int8_t* matrix = data.data() + offset;
      ForEachRowSumsPath([&](const std::string& width) {
        std::vector<int32_t> sums(rows), high(rows), sums_alone(rows);
        int8_row_sums(matrix, rows, cols, sums.data(), high.data());
        int8_row_sums(matrix, rows, cols, sums_alone.data());
        for (int r = 0; r < rows; ++r) {
          int32_t want = 0, want_high = 0;
          for (int k = 0; k < cols; ++k) {
            want += matrix[r * cols + k];
            if (k < cols - cols % 16 && k % 16 >= 8) want_high += matrix[r * cols + k];
          }
          const std::string context = "row " + std::to_string(r) + " of " + std::to_string(cols) +
                                      " from offset " + std::to_string(offset) + width;
          EXPECT_EQ(sums[r], want) << context;
          EXPECT_EQ(sums_alone[r], want) << context;
          EXPECT_EQ(high[r], want_high) << context;
        }
      });
    }
  }
}

TEST(DequantizeFast, MatchesThePlainKernel) {
  ScopedFlushDenormals flush;
  std::mt19937 rng(19);
  struct Case {
    DequantizeShape shape;
    std::vector<float> scales;
    std::vector<int32_t> zero_points;
  };
  const Case cases[] = {
      {{1, 1, 288}, {0.0123f}, {0}},                    // a depthwise filter
      {{1, 1, 7}, {3.0e38f}, {-5}},                     // overflow to infinity
      {{2, 3, 5}, {0.5f, 1e-39f, 7.0f}, {0, 1, -128}},  // subnormal scale
      {{1, 2, 9}, {0.1f, 0.3f}, {65536, -65537}},       // past the exact range
      {{37, 1, 1}, {0.25f}, {3}},  // one scale, as a per-tensor filter is described
      // Per-channel scales on the last axis, four at a time and a tail.
      {{3, 6, 1}, {0.5f, 1e-39f, 7.0f, 3.0e38f, 0.01f, 2.0f}, {0, 1, -128, -5, 127, 3}},
  };
  for (const Case& c : cases) {
    const size_t n = static_cast<size_t>(c.shape.outer) * c.shape.channels * c.shape.inner;
    const std::vector<int8_t> input = RandomInt8(n, rng);
    std::vector<float> want(n), got(n);
    dequantize_int8(c.shape, input.data(), c.scales.data(), c.zero_points.data(), want.data());
    dequantize_int8_fast(c.shape, input.data(), c.scales.data(), c.zero_points.data(), got.data());
    ExpectSameBits(got, want,
                   "dequantize " + std::to_string(c.shape.channels) + " channels of " +
                       std::to_string(c.shape.inner));
  }
}

// --- RFFT2D's one-row transform ----------------------------------------------

// RealFft against the general transform it stands in for, which the kernel
// widens to double first: every bin the same value (zeros may differ in sign
// only, which RFFT2D's rounding rewrites), and a refusal for every row with
// an infinity or NaN. The lengths take each form of the stages: a radix-4
// leaf alone (8), a radix-2 leaf below radix-4 stages (16, 64, 1024) and
// radix-4 throughout (32, 512).
TEST(RealFft, SameBinsAsTheGeneralTransform) {
  ScopedFlushDenormals flush;
  std::mt19937 rng(29);
  for (int n : {8, 16, 32, 64, 512, 1024}) {
    Eigen::FFT<double, KissFftWithPlans> general;
    general.SetFlag(Eigen::FFT<double, KissFftWithPlans>::HalfSpectrum);
    PlanRealFft(general.impl(), n);
    RealFft fast;
    fast.Init(general.impl(), n);
    for (Data kind : kAllData) {
      const std::vector<float> values = MakeData(kind, n, rng);
      const std::vector<double> widened(values.begin(), values.end());
      std::vector<std::complex<double>> want;
      general.fwd(want, widened);
      std::vector<std::complex<double>> got(n / 2 + 1);
      const bool finite =
          std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
      const std::string context = std::string(DataName(kind)) + ", " + std::to_string(n);
      ASSERT_EQ(fast.Forward(values.data(), got.data()), finite) << context;
      if (!finite) continue;
      ASSERT_EQ(want.size(), got.size()) << context;
      for (size_t b = 0; b < got.size(); ++b) {
        EXPECT_EQ(got[b].real(), want[b].real()) << context << " bin " << b;
        EXPECT_EQ(got[b].imag(), want[b].imag()) << context << " bin " << b;
      }
    }
  }
}

// --- the int8 matrix product ----------------------------------------------

TEST(Int8Gemm, EveryKernelMatchesPlainOnEveryShapeAndEpilogue) {
  ScopedFlushDenormals flush;
  std::mt19937 rng(11);
  struct Shape {
    int rows, depth, units;
  };
  // Tails in every dimension: depth around the 16-, 32- and 64-byte steps
  // (48 and 112 end with a 16-byte step after 32-byte ones, 96 with 32 bytes
  // after 64 in tiles after one another), rows and units around the tile
  // sizes, and a long depth of extreme products.
  // {40, 64, 37}, {33, 2048, 16}, {1100, 32, 17} and {32, 128, 600} take the
  // AVX-512 rows-in-lanes path (partial blocks of rows and units, several
  // row chunks, bands of units); the last four are large enough to be split
  // over threads: in bands of rows, and of units (more units than rows),
  // ending off the 16-unit grain.
  const Shape shapes[] = {
      {1, 1, 1},     {2, 15, 3},    {3, 16, 4},    {4, 17, 5},     {5, 31, 7},     {7, 32, 8},
      {9, 33, 9},    {13, 64, 6},   {6, 257, 11},  {96, 48, 13},   {8, 112, 12},   {12, 96, 8},
      {1, 1024, 9},  {3, 4096, 2},  {40, 64, 37},  {33, 2048, 16}, {1100, 32, 17}, {66, 97, 50},
      {5, 300, 201}, {2, 700, 190}, {32, 128, 600}};
  for (const Shape& s : shapes) {
    std::vector<int8_t> rows = RandomInt8(static_cast<size_t>(s.rows) * s.depth, rng);
    std::vector<int8_t> weights = RandomInt8(static_cast<size_t>(s.units) * s.depth, rng);
    // Odd shapes have weights without -128, for the kernels that add
    // products in pairs when no product can be 2^14; rows keep -128. Even
    // ones have a row and a unit of -128 only: their products are all 2^14.
    const bool no_min_products = s.units % 2 == 1;
    if (no_min_products) {
      for (int8_t& w : weights) w = std::max<int8_t>(w, -127);
    } else {
      std::fill(rows.begin(), rows.begin() + s.depth, int8_t{-128});
      std::fill(weights.begin(), weights.begin() + s.depth, int8_t{-128});
    }
    std::vector<int32_t> sums(s.units), high_sums(s.units);
    int8_row_sums(weights.data(), s.units, s.depth, sums.data(), high_sums.data());
    // Read by the kernels that take packed weights, when they are selected.
    Int8PackedWeights packed;
    int8_gemm_pack_weights(weights.data(), s.units, s.depth, &packed);
    std::vector<int32_t> zero_points(s.rows);
    for (int p = 0; p < s.rows; ++p) zero_points[p] = (p * 37) % 256 - 128;
    std::vector<float> row_scales = RandomScales(s.rows, rng);
    // A zero scale makes -0 of every negative sum: +0 + -0 is +0.
    row_scales[s.rows - 1] = 0.0f;
    const std::vector<float> unit_scales = RandomScales(s.units, rng);
    std::vector<float> bias = MakeData(Data::kNormal, s.units, rng);
    bias[0] = -0.0f;  // +0 + -0 and -0 + -0 differ
    for (int variant = 0; variant < 6; ++variant) {
      Int8GemmEpilogue e;
      e.weight_sums = sums.data();
      e.weight_high_sums = high_sums.data();
      e.row_zero_points = zero_points.data();
      e.row_scales = row_scales.data();
      e.per_row = variant % 2 == 0;
      e.unit_scales = variant >= 3 ? unit_scales.data() : nullptr;
      e.add_to_positive_zero = variant == 1 || variant == 2;
      e.bias = variant == 2 ? nullptr : bias.data();
      e.clamp = static_cast<ClampOrder>(variant % 3);
      e.lo = variant == 5 ? -FLT_MAX : 0.0f;
      e.hi = variant == 4 ? 6.0f : FLT_MAX;
      std::vector<float> want(static_cast<size_t>(s.rows) * s.units);
      int8_gemm_plain({s.rows, s.depth, s.units}, rows.data(), weights.data(), e, want.data());
      const Int8GemmShape shape = {s.rows, s.depth, s.units, no_min_products};
      ForEachGemmKernel([&](const std::string& kernel) {
        std::ostringstream context;
        context << kernel << " " << s.rows << "x" << s.depth << "x" << s.units << " epilogue "
                << variant;
        ExpectSameBitsOnAnyThreads(want, context.str(), [&](float* got) {
          int8_gemm(shape, rows.data(), weights.data(), e, got);
        });
        ExpectSameBitsOnAnyThreads(want, context.str() + " packed", [&](float* got) {
          int8_gemm(shape, rows.data(), weights.data(), e, got, &packed);
        });
      });
    }
  }
}

// Weights whose magnitudes are small enough let a kernel add many products
// in int16 before widening (AArch64 without the dot product, packed
// weights): eight per lane of a 64-byte step, or four per lane of 32-byte
// steps, lane l taking bytes l, l + 8, ... of the step. Small random weights
// with, by block of four units: one lane of every unit at the bound (its
// weights -128 and -127 against rows of -128 sum to 32640); one unit past it
// (-128 twice: 32768 would wrap in int16, so that block must not take the
// short cut); one lane of every unit at the bound for four products and past
// it for eight (-1 more in the step's second half). Rows of -128, of 127 and
// random ones, in numbers that are not whole tiles, over several chunks.
// With one zero point the rows take the complemented pairs on ARM, and the
// deep sums there take the complemented second halves' products off.
TEST(Int8Gemm, SmallWeightsMatchPlainAtTheInt16Bound) {
  std::mt19937 rng(11);
  struct Shape {
    int rows, depth, units;
  };
  const Shape shapes[] = {{7, 32, 12}, {12, 96, 12}, {40, 512, 16}, {3, 64, 6}, {25, 1024, 13}};
  std::uniform_int_distribution<int> small(-31, 31);
  for (const Shape& s : shapes) {
    std::vector<int8_t> weights(static_cast<size_t>(s.units) * s.depth);
    for (int o = 0; o < s.units; ++o) {
      int8_t* w = weights.data() + static_cast<size_t>(o) * s.depth;
      for (int k = 0; k < s.depth; ++k) w[k] = static_cast<int8_t>(small(rng));
      const int kind = o / 4 % 3;
      const int last = (s.depth - 1) / 64 * 64;  // the last step
      if (kind == 0 || (kind == 1 && o % 4 == 2)) {
        // Lane 3 of the last step: its bytes at +3, +11, ...
        for (int k = last + 3; k < s.depth; k += 8) w[k] = 0;
        w[last + 3] = -128;
        w[last + 11] = kind == 0 ? -127 : -128;
      } else if (kind == 2 && s.depth >= 64) {
        // Lane 3 of the first step.
        for (int k = 3; k < 64; k += 8) w[k] = 0;
        w[3] = -128;
        w[11] = -127;
        w[35] = -1;
      }
    }
    std::vector<int8_t> rows = RandomInt8(static_cast<size_t>(s.rows) * s.depth, rng);
    std::fill(rows.begin(), rows.begin() + s.depth, int8_t{-128});
    if (s.rows > 1) std::fill(rows.begin() + s.depth, rows.begin() + 2 * s.depth, int8_t{127});
    std::vector<int32_t> sums(s.units), high_sums(s.units);
    int8_row_sums(weights.data(), s.units, s.depth, sums.data(), high_sums.data());
    Int8PackedWeights packed;
    int8_gemm_pack_weights(weights.data(), s.units, s.depth, &packed);
    const std::vector<float> row_scales = RandomScales(s.rows, rng);
    std::vector<int32_t> zero_points(s.rows, 0);
    for (bool asymmetric : {false, true}) {
      if (asymmetric) zero_points.assign(s.rows, -128);
      Int8GemmEpilogue e;
      e.weight_sums = sums.data();
      e.weight_high_sums = high_sums.data();
      e.row_zero_points = zero_points.data();
      e.row_scales = row_scales.data();
      e.per_row = !asymmetric;
      std::vector<float> want(static_cast<size_t>(s.rows) * s.units);
      int8_gemm_plain({s.rows, s.depth, s.units}, rows.data(), weights.data(), e, want.data());
      ForEachGemmKernel([&](const std::string& kernel) {
        std::ostringstream context;
        context << kernel << " " << s.rows << "x" << s.depth << "x" << s.units
                << (asymmetric ? " one zero point" : " per row");
        ExpectSameBitsOnAnyThreads(want, context.str() + " packed", [&](float* got) {
          int8_gemm({s.rows, s.depth, s.units}, rows.data(), weights.data(), e, got, &packed);
        });
      });
    }
  }
}

// The weight check behind the deep int16 sums, at its bound and past it.
// A lane of int16 sums takes the bytes l, l + 8, l + 16 and l + 24 of a
// 32-byte step (ARMv7 and AArch64 alike; AArch64's eight-product lanes add
// l + 32 ... l + 56). Each case gives those four weights of one lane of one
// unit, the rest of its block small; the rows reach 128 times the lane's
// weight magnitudes: -128 everywhere (for weights of one sign) and -128 on
// the first half of every 16 bytes with 127 on the second (for the
// complemented pairs, which take the second halves' products off as
// products of ~127 = -128; weights of alternating signs). At 255 the block
// may take deep sums and must be exact; at 256 or more an int16 lane would
// wrap to the wrong sum, so the block must keep the pairs. Each case runs
// as pairs (where no weight is -128), complemented pairs (one zero point)
// and per-row rows, against the plain kernel.
TEST(Int8Gemm, DeepSumsOnlyWhereNoInt16LaneCanWrap) {
  struct Case {
    const char* name;
    int8_t lane[4];  // bytes l, l + 8, l + 16, l + 24 of the step
    int unit, lane_index, step;
  };
  const Case cases[] = {
      {"at the bound, one sign", {-64, -64, -64, -63}, 0, 0, 0},
      {"at the bound, signs alternating", {-64, 64, -64, 63}, 3, 7, 2},
      {"at the bound with -128", {-128, 0, -127, 0}, 1, 5, 1},
      {"just over, one sign", {-64, -64, -64, -64}, 2, 7, 0},
      {"just over, signs alternating", {-64, 64, -64, 64}, 0, 3, 2},
      {"just over with -128 twice", {-128, 0, -128, 0}, 1, 2, 1},
      {"far over, one sign", {-127, -127, -127, -127}, 1, 1, 1},
      {"far over, signs alternating", {-128, 127, -128, 127}, 3, 4, 0},
  };
  // Two blocks of four units, the second always small. Three 32-byte steps
  // (on AArch64 a 64-byte step, then 32) and an odd number of rows; then
  // ten steps, the lane repeated in steps step + 4 and 9, and rows that
  // leave two for the edge tiles. A block that fails as a whole takes its
  // other steps deep where the kernel mixes them (the Cortex-A53's mixed
  // tiles): the faulty steps first, between deep ones and last, and deep
  // steps first and last.
  struct Shape {
    int depth, rows;
  };
  constexpr int kUnits = 8;
  for (const Shape shape_case : {Shape{96, 9}, Shape{320, 14}}) {
    const int depth = shape_case.depth, row_count = shape_case.rows;
    std::mt19937 rng(40);
    std::uniform_int_distribution<int> small(-7, 7);
    std::vector<int8_t> rows = RandomInt8(static_cast<size_t>(row_count) * depth, rng);
    for (int k = 0; k < depth; ++k) {
      const bool second_half = k % 16 >= 8;
      rows[k] = -128;
      rows[depth + k] = second_half ? 127 : -128;
      rows[2 * depth + k] = 127;
      rows[3 * depth + k] = second_half ? -128 : 127;
    }
    for (const Case& c : cases) {
      std::vector<int8_t> weights(static_cast<size_t>(kUnits) * depth);
      for (int8_t& w : weights) w = static_cast<int8_t>(small(rng));
      std::vector<int> steps = {c.step};
      if (depth / 32 > 3) steps = {c.step, c.step + 4, depth / 32 - 1};
      for (int step : steps) {
        int8_t* lane = weights.data() + c.unit * depth + 32 * step + c.lane_index;
        for (int i = 0; i < 4; ++i) lane[8 * i] = c.lane[i];
      }
      const bool has_min = std::count(weights.begin(), weights.end(), int8_t{-128}) > 0;
      std::vector<int32_t> sums(kUnits), high_sums(kUnits);
      int8_row_sums(weights.data(), kUnits, depth, sums.data(), high_sums.data());
      const std::vector<float> row_scales = RandomScales(row_count, rng);
      for (bool one_zero_point : {false, true}) {
        const std::vector<int32_t> zero_points(row_count, one_zero_point ? -128 : 0);
        Int8GemmEpilogue e;
        e.weight_sums = sums.data();
        e.weight_high_sums = high_sums.data();
        e.row_zero_points = zero_points.data();
        e.row_scales = row_scales.data();
        e.per_row = !one_zero_point;
        std::vector<float> want(static_cast<size_t>(row_count) * kUnits);
        int8_gemm_plain({row_count, depth, kUnits}, rows.data(), weights.data(), e, want.data());
        for (bool no_min_products : {false, true}) {
          if (no_min_products && has_min) continue;
          const Int8GemmShape shape = {row_count, depth, kUnits, no_min_products};
          ForEachGemmKernel([&](const std::string& kernel) {
            Int8PackedWeights packed;
            int8_gemm_pack_weights(weights.data(), kUnits, depth, &packed);
            std::ostringstream context;
            context << kernel << " depth " << depth << ", " << c.name
                    << (one_zero_point ? ", one zero point" : ", per row")
                    << (no_min_products ? ", no -128 products" : "");
            ExpectSameBitsOnAnyThreads(want, context.str(), [&](float* got) {
              int8_gemm(shape, rows.data(), weights.data(), e, got, &packed);
            });
          });
        }
      }
    }
  }
}

// --- CONV_2D ----------------------------------------------------------------

ConvParams MakeParams(int batches, int height, int width, int in_depth, int filter_size,
                      int out_depth, int stride, int dilation, int8_t padding, int8_t activation) {
  ConvParams p;
  p.batches = batches;
  p.in_height = height;
  p.in_width = width;
  p.in_depth = in_depth;
  p.filter_height = p.filter_width = filter_size;
  p.out_depth = out_depth;
  p.stride_h = p.stride_w = stride;
  p.dilation_h = p.dilation_w = dilation;
  EXPECT_TRUE(
      ComputePadding(padding, height, filter_size, stride, dilation, &p.out_height, &p.pad_top));
  EXPECT_TRUE(
      ComputePadding(padding, width, filter_size, stride, dilation, &p.out_width, &p.pad_left));
  EXPECT_TRUE(GetActivationRange(activation, &p.activation));
  return p;
}

size_t InputSize(const ConvParams& p) {
  return static_cast<size_t>(p.batches) * p.in_height * p.in_width * p.in_depth;
}
size_t OutputSize(const ConvParams& p) {
  return static_cast<size_t>(p.batches) * p.out_height * p.out_width * p.out_depth;
}

std::string Describe(const ConvParams& p, Data data, bool bias) {
  std::ostringstream s;
  s << p.batches << "x" << p.in_height << "x" << p.in_width << "x" << p.in_depth << " filter "
    << p.filter_height << "x" << p.filter_width << " -> " << p.out_depth << " stride " << p.stride_h
    << " dilation " << p.dilation_h << " act [" << p.activation.lo << ", " << p.activation.hi
    << "] " << DataName(data) << (bias ? " bias" : " no bias");
  return s.str();
}

TEST(Conv2DHybridPointwise, MatchesThePlainKernels) {
  ScopedFlushDenormals flush;
  std::mt19937 rng(3);
  struct Case {
    int batches, height, width, in_depth, out_depth;
    int8_t activation;
  };
  // The models' first and last pointwise shapes, and odd ones.
  const Case cases[] = {
      {1, 48, 32, 32, 64, kActRelu}, {1, 3, 2, 1024, 1024, kActRelu},
      {2, 3, 5, 17, 7, kActNone},    {1, 1, 1, 3, 1, kActRelu6},
      {1, 7, 3, 257, 13, kActRelu},  {1, 2, 9, 40, 33, kActReluN1To1},
  };
  for (const Case& c : cases) {
    const ConvParams p = MakeParams(c.batches, c.height, c.width, c.in_depth, 1, c.out_depth, 1, 1,
                                    kPaddingSame, c.activation);
    ASSERT_TRUE(conv2d_is_pointwise(p));
    const std::vector<int8_t> filter =
        RandomInt8(static_cast<size_t>(c.out_depth) * c.in_depth, rng);
    std::vector<int32_t> sums(c.out_depth), high_sums(c.out_depth);
    int8_row_sums(filter.data(), c.out_depth, c.in_depth, sums.data(), high_sums.data());
    Int8PackedWeights packed;
    int8_gemm_pack_weights(filter.data(), c.out_depth, c.in_depth, &packed);
    const std::vector<float> scales = RandomScales(c.out_depth, rng);
    std::vector<float> bias = MakeData(Data::kNormal, c.out_depth, rng);
    bias[0] = -0.0f;
    std::vector<int8_t> scratch(InputSize(p) / c.batches);
    for (Data data : kAllData) {
      const std::vector<float> input = MakeData(data, InputSize(p), rng);
      for (bool with_bias : {true, false}) {
        const float* b = with_bias ? bias.data() : nullptr;
        std::vector<float> want_tensor(OutputSize(p));
        std::vector<float> want_channel(OutputSize(p));
        conv2d_hybrid_per_tensor(p, input.data(), filter.data(), scales[0], b, scratch.data(),
                                 want_tensor.data());
        conv2d_hybrid_per_channel(p, input.data(), filter.data(), scales.data(), b, scratch.data(),
                                  want_channel.data());
        ForEachGemmKernel([&](const std::string& kernel) {
          const std::string context = kernel + " " + Describe(p, data, with_bias);
          ExpectSameBitsOnAnyThreads(want_tensor, "per tensor " + context, [&](float* got) {
            conv2d_hybrid_per_tensor_pointwise(p, input.data(), filter.data(), sums.data(),
                                               scales[0], b, scratch.data(), got);
          });
          ExpectSameBitsOnAnyThreads(want_channel, "per channel " + context, [&](float* got) {
            conv2d_hybrid_per_channel_pointwise(p, input.data(), filter.data(), sums.data(),
                                                scales.data(), b, scratch.data(), got,
                                                high_sums.data());
          });
          ExpectSameBitsOnAnyThreads(want_tensor, "packed, per tensor " + context, [&](float* got) {
            conv2d_hybrid_per_tensor_pointwise(p, input.data(), filter.data(), sums.data(),
                                               scales[0], b, scratch.data(), got, &packed);
          });
          ExpectSameBitsOnAnyThreads(
              want_channel, "packed, per channel " + context, [&](float* got) {
                conv2d_hybrid_per_channel_pointwise(p, input.data(), filter.data(), sums.data(),
                                                    scales.data(), b, scratch.data(), got,
                                                    high_sums.data(), &packed);
              });
        });
      }
    }
  }
}

TEST(Conv2DFloatFast, MatchesThePlainKernel) {
  ScopedFlushDenormals flush;
  std::mt19937 rng(5);
  struct Case {
    int batches, height, width, in_depth, filter_size, out_depth, stride, dilation;
    int8_t padding, activation;
  };
  const Case cases[] = {
      // The models' first convolution.
      {1, 96, 64, 1, 3, 32, 2, 1, kPaddingSame, kActRelu},
      {2, 5, 7, 3, 3, 5, 1, 1, kPaddingSame, kActNone},
      {1, 9, 8, 2, 3, 33, 2, 2, kPaddingSame, kActRelu6},
      {1, 6, 6, 4, 2, 17, 1, 1, kPaddingValid, kActReluN1To1},
      {1, 1, 1, 1, 3, 1, 1, 1, kPaddingSame, kActRelu},
      // Runs of four pixels whose taps all lie inside, several channels in,
      // two blocks of output channels, the second partial.
      {1, 7, 13, 3, 3, 40, 1, 1, kPaddingSame, kActRelu},
      // Two groups of 32 channels and a tail, from several input channels.
      {1, 7, 5, 3, 3, 70, 1, 1, kPaddingSame, kActRelu6},
  };
  for (const Case& c : cases) {
    const ConvParams p = MakeParams(c.batches, c.height, c.width, c.in_depth, c.filter_size,
                                    c.out_depth, c.stride, c.dilation, c.padding, c.activation);
    const size_t filter_size =
        static_cast<size_t>(c.out_depth) * c.filter_size * c.filter_size * c.in_depth;
    for (Data data : kAllData) {
      const std::vector<float> input = MakeData(data, InputSize(p), rng);
      // Ordinary filters, except with special data, where the filter holds
      // an infinity too: on a padding tap it makes NaN.
      std::vector<float> filter = MakeData(Data::kNormal, filter_size, rng);
      if (data == Data::kSpecial) filter[0] = kInf;
      std::vector<float> bias = MakeData(Data::kNormal, c.out_depth, rng);
      bias[0] = -0.0f;
      const std::vector<float> arranged = conv2d_float_arrange_filter(p, filter.data());
      for (bool with_bias : {true, false}) {
        const float* b = with_bias ? bias.data() : nullptr;
        std::vector<float> want(OutputSize(p));
        conv2d_float(p, input.data(), filter.data(), b, want.data());
        ExpectSameBitsOnAnyThreads(want, Describe(p, data, with_bias), [&](float* got) {
          conv2d_float_fast(p, input.data(), arranged.data(), b, got);
        });
      }
    }
  }
}

// --- FULLY_CONNECTED ---------------------------------------------------------

TEST(FullyConnectedHybridFast, MatchesThePlainKernel) {
  ScopedFlushDenormals flush;
  std::mt19937 rng(9);
  struct Case {
    int batches, depth, units;
    int8_t activation;
  };
  const Case cases[] = {
      {96, 512, 257, kActNone}, {1, 1024, 521, kActNone}, {5, 257, 64, kActRelu},
      {3, 17, 9, kActRelu6},    {2, 1, 3, kActNone},      {7, 33, 1, kActReluN1To1},
      {6, 64, 12, kActRelu6},  // whole tiles of whole 32-byte steps, clamped
  };
  for (const Case& c : cases) {
    FullyConnectedParams params;
    params.batches = c.batches;
    params.depth = c.depth;
    params.units = c.units;
    params.activation = c.activation;
    const std::vector<int8_t> weights = RandomInt8(static_cast<size_t>(c.units) * c.depth, rng);
    std::vector<int32_t> sums(c.units);
    int8_row_sums(weights.data(), c.units, c.depth, sums.data());
    Int8PackedWeights packed;
    int8_gemm_pack_weights(weights.data(), c.units, c.depth, &packed);
    std::vector<float> bias = MakeData(Data::kNormal, c.units, rng);
    bias[0] = -0.0f;
    const float weight_scale = 0.0123f;
    const size_t input_size = static_cast<size_t>(c.batches) * c.depth;
    std::vector<int8_t> quantized(input_size);
    std::vector<float> row_scales(c.batches);
    std::vector<int32_t> zero_points(c.batches);
    for (Data data : kAllData) {
      std::vector<float> input = MakeData(data, input_size, rng);
      // One all-zero row among others: q = 0 with scale 1, not the
      // whole-input shortcut.
      if (c.batches > 1 && data != Data::kZeros) {
        std::fill(input.begin(), input.begin() + c.depth, 0.0f);
      }
      for (bool asymmetric : {false, true}) {
        for (bool with_bias : {true, false}) {
          const float* b = with_bias ? bias.data() : nullptr;
          std::vector<float> want(static_cast<size_t>(c.batches) * c.units);
          fully_connected_hybrid(params, asymmetric, input.data(), weights.data(), weight_scale,
                                 sums.data(), b, quantized.data(), want.data());
          ForEachGemmKernel([&](const std::string& kernel) {
            std::ostringstream context;
            context << kernel << " " << c.batches << "x" << c.depth << " -> " << c.units << " act "
                    << int{c.activation} << " " << DataName(data)
                    << (asymmetric ? " asymmetric" : " symmetric")
                    << (with_bias ? " bias" : " no bias");
            ExpectSameBitsOnAnyThreads(want, context.str(), [&](float* got) {
              fully_connected_hybrid_fast(params, asymmetric, input.data(), weights.data(),
                                          weight_scale, sums.data(), b, quantized.data(),
                                          row_scales.data(), zero_points.data(), got);
            });
            ExpectSameBitsOnAnyThreads(want, context.str() + " packed", [&](float* got) {
              fully_connected_hybrid_fast(params, asymmetric, input.data(), weights.data(),
                                          weight_scale, sums.data(), b, quantized.data(),
                                          row_scales.data(), zero_points.data(), got, &packed);
            });
          });
          // The float kernel, split by units over threads, on the same
          // weights as floats (the models' large shape is left out: it is
          // slow written plainly).
          if (asymmetric || c.batches * c.depth * c.units > (1 << 20)) continue;
          std::vector<float> float_weights(weights.begin(), weights.end());
          fully_connected_float(params, input.data(), float_weights.data(), b, want.data());
          ExpectSameBitsOnAnyThreads(want, std::string("float ") + DataName(data), [&](float* got) {
            fully_connected_float(params, input.data(), float_weights.data(), b, got);
          });
        }
      }
    }
  }
}

// --- DEPTHWISE_CONV_2D -------------------------------------------------------

TEST(DepthwiseConv2DFast, MatchesThePlainKernels) {
  ScopedFlushDenormals flush;
  std::mt19937 rng(13);
  struct Case {
    int batches, height, width, depth, filter_size, stride, dilation;
    int8_t padding, activation;
  };
  const Case cases[] = {
      // The models' shapes: stride 1 and 2, SAME, RELU.
      {1, 48, 32, 32, 3, 1, 1, kPaddingSame, kActRelu},
      {1, 12, 8, 128, 3, 2, 1, kPaddingSame, kActRelu},
      {1, 3, 2, 1024, 3, 1, 1, kPaddingSame, kActRelu},
      // Channel tails (under eight, and eight plus a few), other options.
      {2, 5, 4, 3, 3, 1, 1, kPaddingSame, kActNone},
      {1, 7, 6, 12, 3, 2, 1, kPaddingSame, kActRelu6},
      {1, 9, 9, 17, 3, 1, 2, kPaddingValid, kActReluN1To1},
      {1, 1, 1, 8, 3, 1, 1, kPaddingSame, kActRelu},
      {1, 6, 5, 20, 2, 2, 1, kPaddingSame, kActRelu},
      // 32 channels a block, then the tails of sixteen, eight and one.
      {1, 5, 4, 57, 3, 1, 1, kPaddingSame, kActRelu6},
      // ARMv7's hybrid blocks: an even number of taps, one tap, taps
      // outside the image two pixels deep.
      {1, 6, 5, 64, 2, 1, 1, kPaddingSame, kActRelu6},
      {1, 4, 3, 32, 1, 1, 1, kPaddingValid, kActNone},
      {1, 7, 7, 48, 3, 1, 2, kPaddingSame, kActReluN1To1},
  };
  for (const Case& c : cases) {
    const ConvParams p = MakeParams(c.batches, c.height, c.width, c.depth, c.filter_size, c.depth,
                                    c.stride, c.dilation, c.padding, c.activation);
    const size_t filter_size = static_cast<size_t>(c.filter_size) * c.filter_size * c.depth;
    const std::vector<int8_t> filter_q = RandomInt8(filter_size, rng);
    // Weights as symmetric quantization makes them, without -128 (ARMv7
    // adds two products in int16 only then).
    std::vector<int8_t> symmetric = filter_q;
    std::replace(symmetric.begin(), symmetric.end(), int8_t{-128}, int8_t{-127});
    const std::vector<int8_t> filter_symmetric = symmetric;
    const std::vector<float> scales = RandomScales(c.depth, rng);
    std::vector<float> bias = MakeData(Data::kNormal, c.depth, rng);
    bias[0] = -0.0f;
    std::vector<int8_t> scratch(InputSize(p) / c.batches);
    for (Data data : kAllData) {
      const std::vector<float> input = MakeData(data, InputSize(p), rng);
      std::vector<float> filter = MakeData(Data::kNormal, filter_size, rng);
      if (data == Data::kSpecial) filter[1] = -kInf;
      for (bool with_bias : {true, false}) {
        const float* b = with_bias ? bias.data() : nullptr;
        const std::string context = Describe(p, data, with_bias);
        std::vector<float> want(OutputSize(p));
        depthwise_conv2d_float(p, input.data(), filter.data(), b, want.data());
        ExpectSameBitsOnAnyThreads(want, "float " + context, [&](float* got) {
          depthwise_conv2d_float_fast(p, input.data(), filter.data(), b, got);
        });
        for (const std::vector<int8_t>* weights : {&filter_q, &filter_symmetric}) {
          depthwise_conv2d_hybrid(p, input.data(), weights->data(), scales.data(), b,
                                  scratch.data(), want.data());
          ExpectSameBitsOnAnyThreads(
              want, (weights == &filter_q ? "hybrid " : "hybrid symmetric ") + context,
              [&](float* got) {
                depthwise_conv2d_hybrid_fast(p, input.data(), weights->data(), scales.data(), b,
                                             scratch.data(), got);
              });
        }
      }
    }
  }
}

}  // namespace
}  // namespace fenwo
