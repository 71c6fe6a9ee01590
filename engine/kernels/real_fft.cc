// SPDX-License-Identifier: Apache-2.0
#include "kernels/real_fft.h"

#include <cmath>

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace fenwo {
namespace {

// The transform's complex values and their operations, each rounded as the
// general transform's std::complex arithmetic rounds it: products a.re *
// b.re - a.im * b.im and a.re * b.im + a.im * b.re, sums part by part.
//
// Where the processor has two-double vectors in its base instruction set
// (AArch64's NEON, x86-64's SSE2) a value is one register, [re, im], each
// lane doing the same single double operation. A product takes [a.re w.re,
// a.im w.re] + [a.im (-w.im), a.re w.im], which is the scalar product's a.re
// w.re - a.im w.im and a.im w.re + a.re w.im (negating a factor negates the
// rounded product exactly, x + -y is x - y, and a sum does not depend on the
// order of its two terms). Elsewhere a value is two doubles, the operations
// written out one by one.
#if defined(__aarch64__)
#define FENWO_REAL_FFT_VECTORS 1
using D2 = float64x2_t;
inline D2 d2_load(const double* p) { return vld1q_f64(p); }
inline void d2_store(double* p, D2 v) { vst1q_f64(p, v); }
inline D2 d2_widen(const float* p) { return vcvt_f64_f32(vld1_f32(p)); }
inline D2 d2_add(D2 a, D2 b) { return vaddq_f64(a, b); }
inline D2 d2_sub(D2 a, D2 b) { return vsubq_f64(a, b); }
inline D2 d2_mul(D2 a, D2 b) { return vmulq_f64(a, b); }
inline D2 d2_splat(double v) { return vdupq_n_f64(v); }
inline D2 d2_swap(D2 a) { return vextq_f64(a, a, 1); }
inline D2 d2_low(D2 a) { return vdupq_laneq_f64(a, 0); }
inline D2 d2_high(D2 a) { return vdupq_laneq_f64(a, 1); }
// The sign of one lane flipped (exact, NaNs included).
inline D2 d2_negate_low(D2 a) {
  const uint64x2_t sign = vcombine_u64(vdup_n_u64(uint64_t{1} << 63), vdup_n_u64(0));
  return vreinterpretq_f64_u64(veorq_u64(vreinterpretq_u64_f64(a), sign));
}
inline D2 d2_negate_high(D2 a) {
  const uint64x2_t sign = vcombine_u64(vdup_n_u64(0), vdup_n_u64(uint64_t{1} << 63));
  return vreinterpretq_f64_u64(veorq_u64(vreinterpretq_u64_f64(a), sign));
}
#elif defined(__x86_64__)
#define FENWO_REAL_FFT_VECTORS 1
using D2 = __m128d;
inline D2 d2_load(const double* p) { return _mm_loadu_pd(p); }
inline void d2_store(double* p, D2 v) { _mm_storeu_pd(p, v); }
inline D2 d2_widen(const float* p) {
  return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))));
}
inline D2 d2_add(D2 a, D2 b) { return _mm_add_pd(a, b); }
inline D2 d2_sub(D2 a, D2 b) { return _mm_sub_pd(a, b); }
inline D2 d2_mul(D2 a, D2 b) { return _mm_mul_pd(a, b); }
inline D2 d2_splat(double v) { return _mm_set1_pd(v); }
inline D2 d2_swap(D2 a) { return _mm_shuffle_pd(a, a, 1); }
inline D2 d2_low(D2 a) { return _mm_unpacklo_pd(a, a); }
inline D2 d2_high(D2 a) { return _mm_unpackhi_pd(a, a); }
inline D2 d2_negate_low(D2 a) { return _mm_xor_pd(a, _mm_set_pd(0.0, -0.0)); }
inline D2 d2_negate_high(D2 a) { return _mm_xor_pd(a, _mm_set_pd(-0.0, 0.0)); }
#endif

#if defined(FENWO_REAL_FFT_VECTORS)
struct Vx {
  D2 v;
};

inline Vx load(const std::complex<double>* p) {
  return {d2_load(reinterpret_cast<const double*>(p))};
}
inline void store(std::complex<double>* p, Vx a) { d2_store(reinterpret_cast<double*>(p), a.v); }
inline Vx widen(const float* p) { return {d2_widen(p)}; }
inline Vx add(Vx a, Vx b) { return {d2_add(a.v, b.v)}; }
inline Vx sub(Vx a, Vx b) { return {d2_sub(a.v, b.v)}; }
inline Vx half(Vx a) { return {d2_mul(a.v, d2_splat(0.5))}; }
inline Vx conj(Vx a) { return {d2_negate_high(a.v)}; }
inline Vx times_minus_i(Vx a) { return {d2_negate_high(d2_swap(a.v))}; }
// A twiddle made ready for products: [w.re, w.re] and [-w.im, w.im].
struct VTwiddle {
  D2 re, im;
};
inline VTwiddle twiddle(const std::complex<double>* p) {
  const D2 w = d2_load(reinterpret_cast<const double*>(p));
  return {d2_low(w), d2_negate_low(d2_high(w))};
}
inline Vx times(Vx a, const VTwiddle& w) {
  return {d2_add(d2_mul(a.v, w.re), d2_mul(d2_swap(a.v), w.im))};
}
using Complex = Vx;
#else
struct Cx {
  double re, im;
};

inline Cx load(const std::complex<double>* p) {
  const double* d = reinterpret_cast<const double*>(p);
  return {d[0], d[1]};
}
inline void store(std::complex<double>* p, Cx v) {
  double* d = reinterpret_cast<double*>(p);
  d[0] = v.re;
  d[1] = v.im;
}
inline Cx widen(const float* p) { return {static_cast<double>(p[0]), static_cast<double>(p[1])}; }
inline Cx add(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx sub(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx half(Cx a) { return {a.re * 0.5, a.im * 0.5}; }
inline Cx conj(Cx a) { return {a.re, -a.im}; }
// a times -i: (a.im, -a.re).
inline Cx times_minus_i(Cx a) { return {a.im, -a.re}; }
inline Cx times(Cx a, Cx w) { return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re}; }
inline Cx twiddle(const std::complex<double>* p) { return load(p); }
using Complex = Cx;
#endif

// The radix-4 butterfly of the forward transform on f0..f3 (already
// multiplied by their twiddles), in place.
inline void butterfly4(Complex& f0, Complex& f1, Complex& f2, Complex& f3) {
  using C = Complex;
  const C s5 = sub(f0, f2);
  const C sum = add(f0, f2);
  const C s3 = add(f1, f3);
  const C s4 = times_minus_i(sub(f1, f3));
  f2 = sub(sum, s3);
  f0 = add(sum, s3);
  f1 = add(s5, s4);
  f3 = sub(s5, s4);
}

// Where each group of the deepest stage reads its first input: kissfft's
// recursion followed, output position `out` of `stage` with input `in`.
void find_leaf_inputs(const std::vector<int>& radix, const std::vector<int>& remainder, int stage,
                      int out, int in, int fstride, std::vector<int>* leaf_inputs) {
  const int p = radix[stage];
  const int m = remainder[stage];
  if (m == 1) {
    (*leaf_inputs)[out / p] = in;
    return;
  }
  for (int q = 0; q < p; ++q) {
    find_leaf_inputs(radix, remainder, stage + 1, out + q * m, in + q * fstride, fstride * p,
                     leaf_inputs);
  }
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
// ARMv7: the butterflies of one k of a radix-4 stage over all `groups`
// groups, from f (the group's value k) on: VLD1 and VST1 move a complex
// value each, a register post-increment stepping m values (`m_bytes`: the
// group's next value, or after its last the next group's first); each product and sum is the same
// single double operation as in `times` and butterfly4 (VMLA and VMLS round the product before
// adding: they are not fused). The twiddles are in d0-d5.
void a32_butterflies(std::complex<double>* f, int groups, int m_bytes,
                     const std::complex<double>* w1, const std::complex<double>* w2,
                     const std::complex<double>* w3) {
  std::complex<double>* load = f;
  std::complex<double>* store = f;
  __asm__ volatile(
      "vld1.64 {d0-d1}, [%[w1]]\n\t"
      "vld1.64 {d2-d3}, [%[w2]]\n\t"
      "vld1.64 {d4-d5}, [%[w3]]\n\t"
      "1:\n\t"
      "vld1.64 {d16-d17}, [%[load]], %[m]\n\t"
      "vld1.64 {d18-d19}, [%[load]], %[m]\n\t"
      "vld1.64 {d20-d21}, [%[load]], %[m]\n\t"
      "vld1.64 {d22-d23}, [%[load]], %[m]\n\t"
      // f1, f2, f3 times their twiddles: re = a.re w.re - a.im w.im, im =
      // a.re w.im + a.im w.re.
      "vmul.f64 d24, d18, d0\n\t"
      "vmls.f64 d24, d19, d1\n\t"
      "vmul.f64 d25, d18, d1\n\t"
      "vmla.f64 d25, d19, d0\n\t"
      "vmul.f64 d26, d20, d2\n\t"
      "vmls.f64 d26, d21, d3\n\t"
      "vmul.f64 d27, d20, d3\n\t"
      "vmla.f64 d27, d21, d2\n\t"
      "vmul.f64 d28, d22, d4\n\t"
      "vmls.f64 d28, d23, d5\n\t"
      "vmul.f64 d29, d22, d5\n\t"
      "vmla.f64 d29, d23, d4\n\t"
      // s5 = f0 - f2 (d18-d19), sum = f0 + f2 (d16-d17), s3 = f1 + f3
      // (d20-d21), s4 = f1 - f3 (d22-d23).
      "vsub.f64 d18, d16, d26\n\t"
      "vsub.f64 d19, d17, d27\n\t"
      "vadd.f64 d16, d16, d26\n\t"
      "vadd.f64 d17, d17, d27\n\t"
      "vadd.f64 d20, d24, d28\n\t"
      "vadd.f64 d21, d25, d29\n\t"
      "vsub.f64 d22, d24, d28\n\t"
      "vsub.f64 d23, d25, d29\n\t"
      // f0 = sum + s3, f1 = s5 + (s4.im, -s4.re), f2 = sum - s3, f3 = s5 -
      // (s4.im, -s4.re).
      "vadd.f64 d24, d16, d20\n\t"
      "vadd.f64 d25, d17, d21\n\t"
      "vadd.f64 d26, d18, d23\n\t"
      "vsub.f64 d27, d19, d22\n\t"
      "vsub.f64 d28, d16, d20\n\t"
      "vsub.f64 d29, d17, d21\n\t"
      "vsub.f64 d30, d18, d23\n\t"
      "vadd.f64 d31, d19, d22\n\t"
      "vst1.64 {d24-d25}, [%[store]], %[m]\n\t"
      "vst1.64 {d26-d27}, [%[store]], %[m]\n\t"
      "vst1.64 {d28-d29}, [%[store]], %[m]\n\t"
      "vst1.64 {d30-d31}, [%[store]], %[m]\n\t"
      "subs %[n], %[n], #1\n\t"
      "bne 1b\n\t"
      : [load] "+r"(load), [store] "+r"(store), [n] "+r"(groups)
      : [m] "r"(m_bytes), [w1] "r"(w1), [w2] "r"(w2), [w3] "r"(w3)
      : "d0", "d1", "d2", "d3", "d4", "d5", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23",
        "d24", "d25", "d26", "d27", "d28", "d29", "d30", "d31", "cc", "memory");
}
#endif

}  // namespace

bool RealFft::Supports(int n) { return n >= 8 && (n & (n - 1)) == 0; }

void RealFft::Init(KissFftWithPlans& fft, int n) {
  n_ = n;
  const int nc = n / 2;
  std::vector<int> radix, remainder;
  for (int left = nc; left > 1;) {
    const int p = left % 4 == 0 ? 4 : 2;
    left /= p;
    radix.push_back(p);
    remainder.push_back(left);
  }
  leaf_radix_ = radix.back();
  leaf_stride_ = nc / leaf_radix_;
  leaf_inputs_.assign(nc / leaf_radix_, 0);
  find_leaf_inputs(radix, remainder, 0, 0, 0, 1, &leaf_inputs_);
  stage_m_.clear();
  for (int s = static_cast<int>(radix.size()) - 2; s >= 0; --s) stage_m_.push_back(remainder[s]);
  twiddles_ = PlanTwiddles(fft, nc);
  real_twiddles_ = PlanRealTwiddles(fft, n);
}

bool RealFft::Forward(const float* in, std::complex<double>* out) const {
  using C = Complex;
  const int nc = n_ / 2;
  // The deepest stage on single values: its twiddles are all 1 + 0i.
  const int groups = nc / leaf_radix_;
  const ptrdiff_t step = 2 * static_cast<ptrdiff_t>(leaf_stride_);
  if (leaf_radix_ == 4) {
    for (int g = 0; g < groups; ++g) {
      const float* at = in + 2 * static_cast<ptrdiff_t>(leaf_inputs_[g]);
      C f0 = widen(at), f1 = widen(at + step), f2 = widen(at + 2 * step), f3 = widen(at + 3 * step);
      butterfly4(f0, f1, f2, f3);
      store(out + 4 * g, f0);
      store(out + 4 * g + 1, f1);
      store(out + 4 * g + 2, f2);
      store(out + 4 * g + 3, f3);
    }
  } else {
    for (int g = 0; g < groups; ++g) {
      const float* at = in + 2 * static_cast<ptrdiff_t>(leaf_inputs_[g]);
      const C f0 = widen(at), f1 = widen(at + step);
      store(out + 2 * g + 1, sub(f0, f1));
      store(out + 2 * g, add(f0, f1));
    }
  }
  // The radix-4 stages, each twiddle triple loaded once for every group.
  for (const int m : stage_m_) {
    const int fstride = nc / (4 * m);
    for (int seg = 0; seg < nc; seg += 4 * m) {
      std::complex<double>* f = out + seg;
      C f0 = load(f), f1 = load(f + m), f2 = load(f + 2 * m), f3 = load(f + 3 * m);
      butterfly4(f0, f1, f2, f3);
      store(f, f0);
      store(f + m, f1);
      store(f + 2 * m, f2);
      store(f + 3 * m, f3);
    }
    for (int k = 1; k < m; ++k) {
#if defined(__ARM_NEON) && !defined(__aarch64__)
      a32_butterflies(out + k, nc / (4 * m), m * static_cast<int>(sizeof(std::complex<double>)),
                      twiddles_ + k * fstride, twiddles_ + 2 * k * fstride,
                      twiddles_ + 3 * k * fstride);
#else
      const auto w1 = twiddle(twiddles_ + k * fstride);
      const auto w2 = twiddle(twiddles_ + 2 * k * fstride);
      const auto w3 = twiddle(twiddles_ + 3 * k * fstride);
      for (int seg = 0; seg < nc; seg += 4 * m) {
        std::complex<double>* f = out + seg + k;
        C f0 = load(f);
        C f1 = times(load(f + m), w1);
        C f2 = times(load(f + 2 * m), w2);
        C f3 = times(load(f + 3 * m), w3);
        butterfly4(f0, f1, f2, f3);
        store(f, f0);
        store(f + m, f1);
        store(f + 2 * m, f2);
        store(f + 3 * m, f3);
      }
#endif
    }
  }
  // The half-length transform's values combined into the real transform's
  // bins. A value that is not finite reaches the sum of all, bin 0.
  const double* first = reinterpret_cast<const double*>(out);
  const double dc = first[0] + first[1];
  const double nyquist = first[0] - first[1];
  if (!std::isfinite(dc)) return false;
  for (int k = 1; k <= nc / 2; ++k) {
    const C fpk = load(out + k);
    const C fpnk = conj(load(out + nc - k));
    const C f1k = add(fpk, fpnk);
    const C tw = times(sub(fpk, fpnk), twiddle(real_twiddles_ + k - 1));
    store(out + k, half(add(f1k, tw)));
    // Written second: at k = nc / 2 both are the same bin.
    store(out + nc - k, conj(half(sub(f1k, tw))));
  }
  out[0] = {dc, 0.0};
  out[nc] = {nyquist, 0.0};
  return true;
}

}  // namespace fenwo
