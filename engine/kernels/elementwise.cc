// SPDX-License-Identifier: Apache-2.0
// Element-wise float operators: ADD and MUL (with broadcasting and a fused
// activation), SQRT and LOG. Each output is one rounded float operation;
// ADD and MUL then clamp to the activation's range even for NONE, so an
// overflow to infinity comes out as +-FLT_MAX.
#include <algorithm>
#include <cmath>

#include "kernels/kernel_util.h"
#include "kernels/kernels.h"
#include "kernels/simd.h"
#include "kernels/simd_avx512.h"

namespace fenwo {
namespace {

// Output shape of a right-aligned broadcast, and each input's element stride
// along every output dimension (0 where that input is broadcast).
bool BroadcastShapes(const std::vector<int>& a, const std::vector<int>& b, std::vector<int>* out,
                     std::vector<int64_t>* a_strides, std::vector<int64_t>* b_strides) {
  const size_t rank = std::max(a.size(), b.size());
  out->assign(rank, 1);
  a_strides->assign(rank, 0);
  b_strides->assign(rank, 0);
  int64_t sa = 1, sb = 1;
  for (size_t k = 0; k < rank; ++k) {
    const size_t i = rank - 1 - k;
    const int da = k < a.size() ? a[a.size() - 1 - k] : 1;
    const int db = k < b.size() ? b[b.size() - 1 - k] : 1;
    if (da != db && da != 1 && db != 1) return false;
    (*out)[i] = da == 1 ? db : da;
    (*a_strides)[i] = da == 1 ? 0 : sa;
    (*b_strides)[i] = db == 1 ? 0 : sb;
    sa *= da;
    sb *= db;
  }
  return true;
}

#if defined(__x86_64__)
FENWO_AVX512_CODE_BEGIN
// ApplyRow's vector loop sixteen at a time where both inputs step by 0 or 1,
// the last group masked.
template <typename Op>
FENWO_TARGET_AVX512 void ApplyRowAvx512(const float* a, int64_t as, const float* b, int64_t bs,
                                        float* o, int n, const ActivationRange& range) {
  const __m512 lo = _mm512_set1_ps(range.lo);
  const __m512 hi = _mm512_set1_ps(range.hi);
  for (int i = 0; i < n; i += 16) {
    const __mmask16 m = simd::lanes16(n - i);
    const __m512 va = as != 0 ? _mm512_maskz_loadu_ps(m, a + i) : _mm512_set1_ps(a[0]);
    const __m512 vb = bs != 0 ? _mm512_maskz_loadu_ps(m, b + i) : _mm512_set1_ps(b[0]);
    _mm512_mask_storeu_ps(o + i, m, simd::std_min16(simd::std_max16(Op::Apply16(va, vb), lo), hi));
  }
}
FENWO_AVX512_CODE_END
#endif

// o[i] = clamp(Op(a[i * as], b[i * bs])) for i in [0, n). Four at a time
// where both inputs step by 0 or 1: the same IEEE operation and clamp per
// element as the scalar loop.
template <typename Op>
void ApplyRow(const float* a, int64_t as, const float* b, int64_t bs, float* o, int n,
              const ActivationRange& range) {
  int i = 0;
#if defined(__x86_64__)
  if ((as == 0 || as == 1) && (bs == 0 || bs == 1) && n > 0 && simd::use_avx512()) {
    ApplyRowAvx512<Op>(a, as, b, bs, o, n, range);
    return;
  }
#endif
#if defined(FENWO_SIMD_LANES4)
  if ((as == 0 || as == 1) && (bs == 0 || bs == 1)) {
    using namespace simd;
    const F32x4 lo = splat(range.lo);
    const F32x4 hi = splat(range.hi);
    for (; i + 4 <= n; i += 4) {
      const F32x4 va = as != 0 ? load(a + i) : splat(a[0]);
      const F32x4 vb = bs != 0 ? load(b + i) : splat(b[0]);
      store(o + i, std_min(std_max(Op::Apply(va, vb), lo), hi));
    }
  }
#endif
  for (; i < n; ++i) o[i] = ClampMaxThenMin(Op::Apply(a[i * as], b[i * bs]), range);
}

template <typename Op>
class Binary : public Kernel {
  // One add or multiply is a fraction of a nanosecond: below this many a
  // piece is not worth waking a worker for.
  static constexpr int64_t kMinPerPart = 8192;

 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 2 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr ||
        ctx.input(1) == nullptr) {
      return ctx.Fail("expected 2 inputs and 1 output");
    }
    if (ExpectType(ctx, ctx.input(0), "input 0", kTfLiteFloat32) != kTfLiteOk ||
        ExpectType(ctx, ctx.input(1), "input 1", kTfLiteFloat32) != kTfLiteOk ||
        ExpectType(ctx, ctx.output(0), "output 0", kTfLiteFloat32) != kTfLiteOk) {
      return kTfLiteError;
    }
    if (!GetActivationRange(Op::Activation(ctx), &range_)) {
      return ctx.Fail("fused activation %d is not supported", Op::Activation(ctx));
    }
    std::vector<int> dims;
    if (!BroadcastShapes(Shape(ctx.input(0)), Shape(ctx.input(1)), &dims, &a_strides_,
                         &b_strides_)) {
      return ctx.Fail("input shapes cannot be broadcast together");
    }
    same_shape_ = Shape(ctx.input(0)) == Shape(ctx.input(1));
    return ctx.ResizeOutput(0, dims);
  }

  TfLiteStatus Eval(NodeContext& ctx) override {
    const float* a = Data<float>(ctx.input(0));
    const float* b = Data<float>(ctx.input(1));
    TfLiteTensor* out_t = ctx.output(0);
    float* out = Data<float>(out_t);
    const int64_t n = NumElements(out_t);
    // Every output is computed on its own: the threads take bands of them.
    if (same_shape_) {
      SplitOverKernelThreads(n, kMinPerPart, 16, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; i += INT32_MAX) {
          const int count = static_cast<int>(std::min<int64_t>(end - i, INT32_MAX));
          ApplyRow<Op>(a + i, 1, b + i, 1, out + i, count, range_);
        }
      });
      return kTfLiteOk;
    }
    if (n == 0) return kTfLiteOk;
    const int rank = Rank(out_t);
    const int inner = Dim(out_t, rank - 1);
    const int64_t as = a_strides_[rank - 1], bs = b_strides_[rank - 1];
    // Bands of rows (the innermost dimension).
    const int64_t rows = n / inner;
    SplitOverKernelThreads(rows, kMinPerPart / inner, 1, [&](int64_t begin, int64_t end) {
      int index[kMaxTensorRank] = {};
      for (int64_t rest = begin, k = rank - 2; k >= 0; --k) {
        index[k] = static_cast<int>(rest % Dim(out_t, static_cast<int>(k)));
        rest /= Dim(out_t, static_cast<int>(k));
      }
      for (int64_t row = begin; row < end; ++row) {
        int64_t ao = 0, bo = 0;
        for (int k = 0; k + 1 < rank; ++k) {
          ao += index[k] * a_strides_[k];
          bo += index[k] * b_strides_[k];
        }
        ApplyRow<Op>(a + ao, as, b + bo, bs, out + row * inner, inner, range_);
        for (int k = rank - 2; k >= 0; --k) {
          if (++index[k] < Dim(out_t, k)) break;
          index[k] = 0;
        }
      }
    });
    return kTfLiteOk;
  }

 private:
  ActivationRange range_{};
  std::vector<int64_t> a_strides_, b_strides_;
  bool same_shape_ = false;
};

struct AddOp {
  static float Apply(float a, float b) { return a + b; }
#if defined(FENWO_SIMD_LANES4)
  static simd::F32x4 Apply(simd::F32x4 a, simd::F32x4 b) { return simd::add(a, b); }
#endif
#if defined(__x86_64__)
  FENWO_TARGET_AVX512 static __m512 Apply16(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
#endif
  static int8_t Activation(NodeContext& ctx) {
    const auto* o = ctx.op().builtin_options_as_AddOptions();
    return o ? o->fused_activation_function() : int8_t{kActNone};
  }
};

struct MulOp {
  static float Apply(float a, float b) { return a * b; }
#if defined(FENWO_SIMD_LANES4)
  static simd::F32x4 Apply(simd::F32x4 a, simd::F32x4 b) { return simd::mul(a, b); }
#endif
#if defined(__x86_64__)
  FENWO_TARGET_AVX512 static __m512 Apply16(__m512 a, __m512 b) { return _mm512_mul_ps(a, b); }
#endif
  static int8_t Activation(NodeContext& ctx) {
    const auto* o = ctx.op().builtin_options_as_MulOptions();
    return o ? o->fused_activation_function() : int8_t{kActNone};
  }
};

template <typename Op>
class Unary : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 1 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr) {
      return ctx.Fail("expected 1 input and 1 output");
    }
    if (ExpectType(ctx, ctx.input(0), "input 0", kTfLiteFloat32) != kTfLiteOk ||
        ExpectType(ctx, ctx.output(0), "output 0", kTfLiteFloat32) != kTfLiteOk) {
      return kTfLiteError;
    }
    return ctx.ResizeOutput(0, Shape(ctx.input(0)));
  }
  TfLiteStatus Eval(NodeContext& ctx) override {
    const float* in = Data<float>(ctx.input(0));
    float* out = Data<float>(ctx.output(0));
    const int64_t n = NumElements(ctx.input(0));
    SplitOverKernelThreads(n, Op::kMinPerPart, 16, [&](int64_t begin, int64_t end) {
      if (Op::ApplyAll(in + begin, out + begin, end - begin)) return;
      for (int64_t i = begin; i < end; ++i) out[i] = Op::Apply(in[i]);
    });
    return kTfLiteOk;
  }
};

// The C library's float functions, called per element: the reference does
// the same, and logf is not correctly rounded, so another formula would
// differ in the last bit.
#if defined(__x86_64__)
FENWO_AVX512_CODE_BEGIN
// Square roots sixteen at a time: VSQRTPS rounds each exactly as the scalar
// SQRTSS the C library's sqrtf runs, NaN and negative inputs included.
FENWO_TARGET_AVX512 void sqrt_avx512(const float* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = simd::lanes16(static_cast<int>(std::min<int64_t>(n - i, 16)));
    _mm512_mask_storeu_ps(out + i, m, _mm512_sqrt_ps(_mm512_maskz_loadu_ps(m, in + i)));
  }
}
FENWO_AVX512_CODE_END
#endif

// kMinPerPart: the fewest elements worth a piece of their own.
struct SqrtOp {
  static constexpr int64_t kMinPerPart = 2048;
  static float Apply(float x) { return std::sqrt(x); }
  // Whole arrays where a vector form gives the same bits; false otherwise.
  static bool ApplyAll(const float* in, float* out, int64_t n) {
#if defined(__x86_64__)
    if (simd::use_avx512()) {
      sqrt_avx512(in, out, n);
      return true;
    }
#endif
#if defined(__aarch64__)
    // FSQRT on four lanes rounds each as the scalar FSQRT of the C
    // library's sqrtf, NaN and negative inputs included.
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) vst1q_f32(out + i, vsqrtq_f32(vld1q_f32(in + i)));
    for (; i < n; ++i) out[i] = std::sqrt(in[i]);
    return true;
#endif
    (void)in, (void)out, (void)n;
    return false;
  }
};
struct LogOp {
  static constexpr int64_t kMinPerPart = 1024;
  static float Apply(float x) { return std::log(x); }
  static bool ApplyAll(const float*, float*, int64_t) { return false; }
};

}  // namespace

std::unique_ptr<Kernel> CreateAdd() { return std::make_unique<Binary<AddOp>>(); }
std::unique_ptr<Kernel> CreateMul() { return std::make_unique<Binary<MulOp>>(); }
std::unique_ptr<Kernel> CreateSqrt() { return std::make_unique<Unary<SqrtOp>>(); }
std::unique_ptr<Kernel> CreateLog() { return std::make_unique<Unary<LogOp>>(); }

}  // namespace fenwo
