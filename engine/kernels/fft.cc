// SPDX-License-Identifier: Apache-2.0
// RFFT2D and COMPLEX_ABS.
//
// RFFT2D transforms the innermost two dimensions of a real tensor with the
// lengths of its second input, giving complex64 with fft_length[1] / 2 + 1
// bins in the last dimension. The transform runs in double precision (Eigen's
// FFT module) and each value is rounded to float once, which agrees with the
// reference's double-precision transform to the last float bit except where
// a bin is ~1e-8 of the frame's peak. Bins use the e^{-i...} convention (the
// imaginary part is minus the sine sum); an exactly zero imaginary part comes
// out as -0.0 and an exactly zero real part as +0.0, as the reference writes
// them.
#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <unsupported/Eigen/FFT>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "kernels/fft_plans.h"
#include "kernels/kernel_util.h"
#include "kernels/kernels.h"
#include "kernels/real_fft.h"
#include "kernels/simd_avx512.h"

namespace fenwo {
namespace {

constexpr int kMaxFftLength = 1 << 16;

bool IsPowerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

using Fft = Eigen::FFT<double, KissFftWithPlans>;

// The transforms out of line: inlined into Eval, they compile to slower
// loops.
[[gnu::noinline]] void RealForward(Fft& fft, const std::vector<double>& in,
                                   std::vector<std::complex<double>>* out) {
  fft.fwd(*out, in);
}

[[gnu::noinline]] void ComplexForward(Fft& fft, const std::vector<std::complex<double>>& in,
                                      std::vector<std::complex<double>>* out) {
  fft.fwd(*out, in);
}

float RoundReal(double v) {
  const float f = static_cast<float>(v);
  return f == 0.0f ? 0.0f : f;
}
float RoundImag(double v) {
  const float f = static_cast<float>(v);
  return f == 0.0f ? -0.0f : f;
}

#if defined(__x86_64__)
FENWO_AVX512_CODE_BEGIN
// The conversions around a one-row transform, eight values a vector: floats
// to doubles, and bins rounded to float with RoundReal's and RoundImag's
// zeros. Returns how many were done; the caller does the rest.
FENWO_TARGET_AVX512 int widen_avx512(const float* in, int n, double* out) {
  int c = 0;
  for (; c + 8 <= n; c += 8) _mm512_storeu_pd(out + c, _mm512_cvtps_pd(_mm256_loadu_ps(in + c)));
  return c;
}

FENWO_TARGET_AVX512 int round_bins_avx512(const std::complex<double>* in, int n,
                                          TfLiteComplex64* out) {
  // +0 for a real part, -0 for an imaginary one, where the float is zero.
  const __m512 zeros = _mm512_castsi512_ps(_mm512_set1_epi64(int64_t{1} << 63));
  int b = 0;
  for (; b + 8 <= n; b += 8) {
    const double* d = reinterpret_cast<const double*>(in + b);
    const __m256 low = _mm512_cvtpd_ps(_mm512_loadu_pd(d));
    const __m256 high = _mm512_cvtpd_ps(_mm512_loadu_pd(d + 8));
    __m512 v = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(low)),
                                                   _mm256_castps_pd(high), 1));
    v = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_EQ_OQ), v, zeros);
    _mm512_storeu_ps(reinterpret_cast<float*>(out + b), v);
  }
  return b;
}
FENWO_AVX512_CODE_END
#endif

#if defined(__ARM_NEON) && !defined(__aarch64__)
// ARMv7: bins rounded to float four at a time, VFP conversions into s0-s7,
// then RoundReal's and RoundImag's zeros by NEON: a float whose bits
// doubled (the sign dropped) are zero takes +0 or -0 by its place. Returns
// how many were done; the caller does the rest.
int round_bins_a32(const std::complex<double>* in, int n, TfLiteComplex64* out) {
  // +0 for a real part, -0 for an imaginary one.
  const uint32x4_t zeros = vreinterpretq_u32_u64(vdupq_n_u64(uint64_t{1} << 63));
  int groups = n / 4;
  if (groups == 0) return 0;
  const std::complex<double>* p = in;
  TfLiteComplex64* q = out;
  __asm__ volatile(
      "1:\n\t"
      "vldmia %[p]!, {d16-d23}\n\t"
      "vcvt.f32.f64 s0, d16\n\t"
      "vcvt.f32.f64 s1, d17\n\t"
      "vcvt.f32.f64 s2, d18\n\t"
      "vcvt.f32.f64 s3, d19\n\t"
      "vcvt.f32.f64 s4, d20\n\t"
      "vcvt.f32.f64 s5, d21\n\t"
      "vcvt.f32.f64 s6, d22\n\t"
      "vcvt.f32.f64 s7, d23\n\t"
      "vadd.i32 q2, q0, q0\n\t"
      "vadd.i32 q3, q1, q1\n\t"
      "vceq.i32 q2, q2, #0\n\t"
      "vceq.i32 q3, q3, #0\n\t"
      "vbsl q2, %q[zeros], q0\n\t"
      "vbsl q3, %q[zeros], q1\n\t"
      "vst1.32 {d4-d7}, [%[q]]!\n\t"
      "subs %[n], %[n], #1\n\t"
      "bne 1b\n\t"
      : [p] "+r"(p), [q] "+r"(q), [n] "+r"(groups)
      : [zeros] "w"(zeros)
      : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d16", "d17", "d18", "d19", "d20", "d21",
        "d22", "d23", "cc", "memory");
  return n - n % 4;
}
#endif

// Bins rounded to the output's floats, with RoundReal's and RoundImag's
// zeros, many at a time where the processor allows.
void RoundBins(const std::complex<double>* in, int n, TfLiteComplex64* out) {
  int b = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
  b = round_bins_a32(in, n, out);
#endif
#if defined(__x86_64__)
  if (simd::use_avx512()) b = round_bins_avx512(in, n, out);
#endif
  for (; b < n; ++b) {
    out[b].re = RoundReal(in[b].real());
    out[b].im = RoundImag(in[b].imag());
  }
}

class Rfft2D : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 2 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr) {
      return ctx.Fail("expected 2 inputs and 1 output");
    }
    const TfLiteTensor* in = ctx.input(0);
    if (in->type != kTfLiteFloat32) {
      return ctx.Fail("input is %s, expected FLOAT32", TfLiteTypeGetName(in->type));
    }
    if (ctx.output(0)->type != kTfLiteComplex64) {
      return ctx.Fail("output is %s, expected COMPLEX64", TfLiteTypeGetName(ctx.output(0)->type));
    }
    const int rank = Rank(in);
    if (rank < 2) return ctx.Fail("input has rank %d, expected at least 2", rank);
    std::vector<int64_t> lengths;
    if (!ctx.input_is_constant(1) || ctx.input(1)->type != kTfLiteInt32 ||
        !ReadIndexTensor(ctx.input(1), &lengths) || lengths.size() != 2) {
      return ctx.Fail("fft_length must be a constant int32 tensor of 2 values");
    }
    for (int64_t n : lengths) {
      if (!IsPowerOfTwo(n) || n > kMaxFftLength) {
        return ctx.Fail("fft_length %lld is not a power of two up to %d", static_cast<long long>(n),
                        kMaxFftLength);
      }
    }
    rows_ = static_cast<int>(lengths[0]);
    cols_ = static_cast<int>(lengths[1]);
    bins_ = cols_ / 2 + 1;
    in_rows_ = Dim(in, rank - 2);
    in_cols_ = Dim(in, rank - 1);
    slices_ = 1;
    std::vector<int> dims;
    for (int i = 0; i < rank - 2; ++i) {
      slices_ *= Dim(in, i);
      dims.push_back(Dim(in, i));
    }
    dims.push_back(rows_);
    dims.push_back(bins_);
    // A second workspace lets two threads transform slices side by side
    // (the transform object keeps scratch buffers of its own).
    workspaces_.clear();
    auto space = std::make_unique<Workspace>();
    space->row_in.assign(cols_, 0.0);
    if (rows_ > 1) {
      space->spectrum.assign(static_cast<size_t>(rows_) * bins_, {});
      space->column.assign(rows_, {});
      space->column_out.assign(rows_, {});
    }
    space->fft.SetFlag(Fft::HalfSpectrum);
    // The transform builds its tables on first use; they are built here so
    // that Eval allocates nothing. A real transform gives cols / 2 + 1 bins.
    space->row_out.resize(bins_);
    PlanRealFft(space->fft.impl(), cols_);
    if (rows_ > 1) PlanComplexFft(space->fft.impl(), rows_);
    // One-row transforms go through RealFft, which reads the first
    // workspace's tables; rows shorter than the transform are padded in
    // a float row of each workspace.
    use_real_fft_ = rows_ == 1 && RealFft::Supports(cols_);
    if (use_real_fft_) {
      real_fft_.Init(space->fft.impl(), cols_);
      if (in_rows_ < 1 || in_cols_ < cols_) space->float_row.assign(cols_, 0.0f);
    }
    workspaces_.push_back(std::move(space));
    // The others are copies, tables included: copying them costs less than
    // computing their twiddles again.
    const int workspaces = slices_ > 1 ? kWorkspaces : 1;
    while (static_cast<int>(workspaces_.size()) < workspaces) {
      workspaces_.push_back(std::make_unique<Workspace>(*workspaces_[0]));
    }
    return ctx.ResizeOutput(0, dims);
  }

  TfLiteStatus Eval(NodeContext& ctx) override {
    const float* in = Data<float>(ctx.input(0));
    auto* out = Data<TfLiteComplex64>(ctx.output(0));
    // Slices are independent; each piece has a workspace of its own.
    const int pieces = static_cast<int>(std::min<int64_t>(
        {KernelThreadCount(), slices_, static_cast<int64_t>(workspaces_.size())}));
    RunOnKernelThreads(pieces, [&](int piece) {
      Workspace& space = *workspaces_[piece];
      for (int64_t s = slices_ * piece / pieces; s < slices_ * (piece + 1) / pieces; ++s) {
        TransformSlice(space, in + s * static_cast<int64_t>(in_rows_) * in_cols_,
                       out + s * static_cast<int64_t>(rows_) * bins_);
      }
    });
    return kTfLiteOk;
  }

 private:
  static constexpr int kWorkspaces = 2;
  struct Workspace {
    Fft fft;
    std::vector<double> row_in;
    std::vector<std::complex<double>> row_out;
    std::vector<std::complex<double>> spectrum;
    std::vector<std::complex<double>> column, column_out;
    std::vector<float> float_row;  // a padded row for real_fft_
  };

  void TransformSlice(Workspace& space, const float* slice, TfLiteComplex64* o) const {
    const int copy_rows = std::min(in_rows_, rows_);
    const int copy_cols = std::min(in_cols_, cols_);
#if defined(__x86_64__)
    const bool wide = simd::use_avx512();
#endif
    if (use_real_fft_) {
      const float* row = slice;
      if (in_rows_ < 1 || in_cols_ < cols_) {
        // The padding stays zero from Prepare on.
        std::copy(slice, slice + copy_rows * copy_cols, space.float_row.begin());
        row = space.float_row.data();
      }
      if (real_fft_.Forward(row, space.row_out.data())) {
        RoundBins(space.row_out.data(), bins_, o);
        return;
      }
    }
    for (int r = 0; r < rows_; ++r) {
      // Past the input the row is zero: only what the copy leaves is
      // cleared.
      const int copied = r < copy_rows ? copy_cols : 0;
      int c = 0;
#if defined(__x86_64__)
      if (wide) c = widen_avx512(slice + r * in_cols_, copied, space.row_in.data());
#endif
      for (; c < copied; ++c) space.row_in[c] = slice[r * in_cols_ + c];
      std::fill(space.row_in.begin() + copied, space.row_in.end(), 0.0);
      RealForward(space.fft, space.row_in, &space.row_out);
      if (rows_ == 1) {
        // A one-row transform is finished: round it out directly.
        RoundBins(space.row_out.data(), bins_, o);
        return;
      }
      std::copy(space.row_out.begin(), space.row_out.begin() + bins_,
                space.spectrum.begin() + r * bins_);
    }
    for (int b = 0; b < bins_; ++b) {
      for (int r = 0; r < rows_; ++r) space.column[r] = space.spectrum[r * bins_ + b];
      ComplexForward(space.fft, space.column, &space.column_out);
      for (int r = 0; r < rows_; ++r) space.spectrum[r * bins_ + b] = space.column_out[r];
    }
    for (size_t k = 0; k < space.spectrum.size(); ++k) {
      o[k].re = RoundReal(space.spectrum[k].real());
      o[k].im = RoundImag(space.spectrum[k].imag());
    }
  }

  int rows_ = 0, cols_ = 0, bins_ = 0, in_rows_ = 0, in_cols_ = 0;
  int64_t slices_ = 0;
  bool use_real_fft_ = false;
  RealFft real_fft_;
  std::vector<std::unique_ptr<Workspace>> workspaces_;
};

#if defined(__x86_64__)
FENWO_AVX512_CODE_BEGIN
// The C library's hypotf, for finite parts, is the double square root of
// the double sum of the two squares, rounded to float: the squares of floats
// are exact in double, and each remaining step rounds once, lane by lane as
// in the scalar code. Eight values at a time; a group holding an infinity or
// a NaN is left to hypotf (which of two NaNs comes through is its own
// choice).
FENWO_TARGET_AVX512 int64_t complex_abs_avx512(const TfLiteComplex64* in, int64_t n, float* out) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m512 infinity = _mm512_set1_ps(INFINITY);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512 pairs = _mm512_loadu_ps(reinterpret_cast<const float*>(in + i));
    if (_mm512_cmp_ps_mask(_mm512_abs_ps(pairs), infinity, _CMP_NLT_UQ) != 0) {
      for (int64_t k = i; k < i + 8; ++k) out[k] = std::hypot(in[k].re, in[k].im);
      continue;
    }
    const __m512 parts = _mm512_permutexvar_ps(even, pairs);  // 8 real, then 8 imaginary
    const __m512d re = _mm512_cvtps_pd(_mm512_castps512_ps256(parts));
    const __m512d im =
        _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(parts), 1)));
    const __m512d sum = _mm512_add_pd(_mm512_mul_pd(re, re), _mm512_mul_pd(im, im));
    _mm256_storeu_ps(out + i, _mm512_cvtpd_ps(_mm512_sqrt_pd(sum)));
  }
  return i;
}
FENWO_AVX512_CODE_END
#endif

#if defined(__ARM_NEON) && !defined(__aarch64__)
// ARMv7: complex_abs_avx512's double steps for eight values at a time in
// VFP, then a check of the eight results: where one is zero, infinite or
// NaN, the C library's hypotf redoes the group. For finite parts a nonzero
// finite result is hypotf's (older C libraries answer a zero part with the
// other part's magnitude, unflushed: the result is then zero, or that
// magnitude exactly). Returns how many were done; the caller does the rest.
int64_t complex_abs_a32(const TfLiteComplex64* in, int64_t n, float* out) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  const float32x4_t infinity = vdupq_n_f32(INFINITY);
#define FENWO_A32_ABS(re, im, result) \
  "vcvt.f64.f32 d16, " re             \
  "\n\t"                              \
  "vcvt.f64.f32 d17, " im             \
  "\n\t"                              \
  "vmul.f64 d16, d16, d16\n\t"        \
  "vmul.f64 d17, d17, d17\n\t"        \
  "vadd.f64 d16, d16, d17\n\t"        \
  "vsqrt.f64 d16, d16\n\t"            \
  "vcvt.f32.f64 " result ", d16\n\t"
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const TfLiteComplex64* p = in + i;
    float* q = out + i;
    uint32_t ordinary;  // all ones when every result is nonzero and finite
    __asm__ volatile(
        "vldmia %[p], {s0-s15}\n\t" FENWO_A32_ABS("s0", "s1", "s16") FENWO_A32_ABS(
            "s2", "s3", "s17") FENWO_A32_ABS("s4", "s5", "s18") FENWO_A32_ABS("s6", "s7", "s19")
            FENWO_A32_ABS("s8", "s9", "s20") FENWO_A32_ABS("s10", "s11", "s21")
                FENWO_A32_ABS("s12", "s13", "s22") FENWO_A32_ABS("s14", "s15", "s23")
        "vstmia %[q], {s16-s23}\n\t"
        "vacgt.f32 q0, q4, %q[zero]\n\t"
        "vacgt.f32 q1, q5, %q[zero]\n\t"
        "vacgt.f32 q2, %q[inf], q4\n\t"
        "vacgt.f32 q3, %q[inf], q5\n\t"
        "vand q0, q0, q1\n\t"
        "vand q2, q2, q3\n\t"
        "vand q0, q0, q2\n\t"
        "vand d0, d0, d1\n\t"
        "vmov %[ordinary], s0\n\t"
        "vmov %[q], s1\n\t"
        "and %[ordinary], %[ordinary], %[q]\n\t"
        : [ordinary] "=&r"(ordinary), [q] "+r"(q)
        : [p] "r"(p), [zero] "w"(zero), [inf] "w"(infinity)
        : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d16", "d17",
          "memory");
    if (ordinary == 0) {
      for (int64_t k = i; k < i + 8; ++k) out[k] = std::hypot(in[k].re, in[k].im);
    }
  }
#undef FENWO_A32_ABS
  return i;
}
#endif

#if defined(__aarch64__)
// complex_abs_avx512's computation four values at a time on AArch64: LD2
// parts the real and imaginary halves, each widened to double exactly, and a
// group holding an infinity or a NaN is left to hypotf.
int64_t complex_abs_a64(const TfLiteComplex64* in, int64_t n, float* out) {
  const float32x4_t infinity = vdupq_n_f32(INFINITY);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float32x4x2_t parts = vld2q_f32(reinterpret_cast<const float*>(in + i));
    // |x| < inf is false for infinities and NaN.
    const uint32x4_t finite =
        vandq_u32(vcaltq_f32(parts.val[0], infinity), vcaltq_f32(parts.val[1], infinity));
    if (vminvq_u32(finite) == 0) {
      for (int64_t k = i; k < i + 4; ++k) out[k] = std::hypot(in[k].re, in[k].im);
      continue;
    }
    const float64x2_t re0 = vcvt_f64_f32(vget_low_f32(parts.val[0]));
    const float64x2_t re1 = vcvt_high_f64_f32(parts.val[0]);
    const float64x2_t im0 = vcvt_f64_f32(vget_low_f32(parts.val[1]));
    const float64x2_t im1 = vcvt_high_f64_f32(parts.val[1]);
    const float64x2_t sum0 = vaddq_f64(vmulq_f64(re0, re0), vmulq_f64(im0, im0));
    const float64x2_t sum1 = vaddq_f64(vmulq_f64(re1, re1), vmulq_f64(im1, im1));
    vst1q_f32(out + i, vcvt_high_f32_f64(vcvt_f32_f64(vsqrtq_f64(sum0)), vsqrtq_f64(sum1)));
  }
  return i;
}
#endif

// |z| as the C library's cabsf computes it: a hypot of the two parts.
class ComplexAbs : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 1 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr) {
      return ctx.Fail("expected 1 input and 1 output");
    }
    if (ctx.input(0)->type != kTfLiteComplex64 || ctx.output(0)->type != kTfLiteFloat32) {
      return ctx.Fail("expected COMPLEX64 input and FLOAT32 output, found %s and %s",
                      TfLiteTypeGetName(ctx.input(0)->type),
                      TfLiteTypeGetName(ctx.output(0)->type));
    }
    return ctx.ResizeOutput(0, Shape(ctx.input(0)));
  }
  TfLiteStatus Eval(NodeContext& ctx) override {
    const auto* in = Data<TfLiteComplex64>(ctx.input(0));
    float* out = Data<float>(ctx.output(0));
    const int64_t n = NumElements(ctx.input(0));
    // Bands of values; a hypot takes a few nanoseconds.
    SplitOverKernelThreads(n, 2048, 16, [&](int64_t begin, int64_t end) {
      int64_t i = begin;
#if defined(__x86_64__)
      if (simd::use_avx512()) i = begin + complex_abs_avx512(in + begin, end - begin, out + begin);
#endif
#if defined(__ARM_NEON) && !defined(__aarch64__)
      i = begin + complex_abs_a32(in + begin, end - begin, out + begin);
#endif
#if defined(__aarch64__)
      i = begin + complex_abs_a64(in + begin, end - begin, out + begin);
#endif
      for (; i < end; ++i) out[i] = std::hypot(in[i].re, in[i].im);
    });
    return kTfLiteOk;
  }
};

}  // namespace

std::unique_ptr<Kernel> CreateRfft2D() { return std::make_unique<Rfft2D>(); }
std::unique_ptr<Kernel> CreateComplexAbs() { return std::make_unique<ComplexAbs>(); }

}  // namespace fenwo
