// SPDX-License-Identifier: Apache-2.0
#include "kernels/real_fft.h"

#include <cmath>

namespace fenwo {
namespace {

// A complex value as two doubles: the operations below are written out one
// by one, each rounded as the general transform's std::complex arithmetic
// rounds it (products a.re * b.re - a.im * b.im and a.re * b.im + a.im *
// b.re, sums part by part).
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

inline Cx times(Cx a, Cx w) { return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re}; }

// The radix-4 butterfly of the forward transform on f0..f3 (already
// multiplied by their twiddles), in place.
inline void butterfly4(Cx& f0, Cx& f1, Cx& f2, Cx& f3) {
  const Cx s5 = {f0.re - f2.re, f0.im - f2.im};
  const Cx sum = {f0.re + f2.re, f0.im + f2.im};
  const Cx s3 = {f1.re + f3.re, f1.im + f3.im};
  const Cx s4 = {f1.re - f3.re, f1.im - f3.im};
  // s4 times -i: (s4.im, -s4.re).
  f2 = {sum.re - s3.re, sum.im - s3.im};
  f0 = {sum.re + s3.re, sum.im + s3.im};
  f1 = {s5.re + s4.im, s5.im - s4.re};
  f3 = {s5.re - s4.im, s5.im + s4.re};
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
  const int nc = n_ / 2;
  // The deepest stage on single values: its twiddles are all 1 + 0i.
  const int groups = nc / leaf_radix_;
  const ptrdiff_t step = 2 * static_cast<ptrdiff_t>(leaf_stride_);
  auto read = [in](ptrdiff_t at) -> Cx {
    return {static_cast<double>(in[at]), static_cast<double>(in[at + 1])};
  };
  if (leaf_radix_ == 4) {
    for (int g = 0; g < groups; ++g) {
      const ptrdiff_t at = 2 * static_cast<ptrdiff_t>(leaf_inputs_[g]);
      Cx f0 = read(at), f1 = read(at + step), f2 = read(at + 2 * step), f3 = read(at + 3 * step);
      butterfly4(f0, f1, f2, f3);
      store(out + 4 * g, f0);
      store(out + 4 * g + 1, f1);
      store(out + 4 * g + 2, f2);
      store(out + 4 * g + 3, f3);
    }
  } else {
    for (int g = 0; g < groups; ++g) {
      const ptrdiff_t at = 2 * static_cast<ptrdiff_t>(leaf_inputs_[g]);
      const Cx f0 = read(at), f1 = read(at + step);
      store(out + 2 * g + 1, {f0.re - f1.re, f0.im - f1.im});
      store(out + 2 * g, {f0.re + f1.re, f0.im + f1.im});
    }
  }
  // The radix-4 stages, each twiddle triple loaded once for every group.
  for (const int m : stage_m_) {
    const int fstride = nc / (4 * m);
    for (int seg = 0; seg < nc; seg += 4 * m) {
      std::complex<double>* f = out + seg;
      Cx f0 = load(f), f1 = load(f + m), f2 = load(f + 2 * m), f3 = load(f + 3 * m);
      butterfly4(f0, f1, f2, f3);
      store(f, f0);
      store(f + m, f1);
      store(f + 2 * m, f2);
      store(f + 3 * m, f3);
    }
    for (int k = 1; k < m; ++k) {
      const Cx w1 = load(twiddles_ + k * fstride);
      const Cx w2 = load(twiddles_ + 2 * k * fstride);
      const Cx w3 = load(twiddles_ + 3 * k * fstride);
      for (int seg = 0; seg < nc; seg += 4 * m) {
        std::complex<double>* f = out + seg + k;
        Cx f0 = load(f);
        Cx f1 = times(load(f + m), w1);
        Cx f2 = times(load(f + 2 * m), w2);
        Cx f3 = times(load(f + 3 * m), w3);
        butterfly4(f0, f1, f2, f3);
        store(f, f0);
        store(f + m, f1);
        store(f + 2 * m, f2);
        store(f + 3 * m, f3);
      }
    }
  }
  // The half-length transform's values combined into the real transform's
  // bins. A value that is not finite reaches the sum of all, bin 0.
  const Cx first = load(out);
  const double dc = first.re + first.im;
  const double nyquist = first.re - first.im;
  if (!std::isfinite(dc)) return false;
  for (int k = 1; k <= nc / 2; ++k) {
    const Cx fpk = load(out + k);
    const Cx back = load(out + nc - k);
    const Cx fpnk = {back.re, -back.im};
    const Cx f1k = {fpk.re + fpnk.re, fpk.im + fpnk.im};
    const Cx f2k = {fpk.re - fpnk.re, fpk.im - fpnk.im};
    const Cx tw = times(f2k, load(real_twiddles_ + k - 1));
    store(out + k, {(f1k.re + tw.re) * 0.5, (f1k.im + tw.im) * 0.5});
    // Written second: at k = nc / 2 both are the same bin.
    store(out + nc - k, {(f1k.re - tw.re) * 0.5, -(f1k.im - tw.im) * 0.5});
  }
  store(out, {dc, 0.0});
  store(out + nc, {nyquist, 0.0});
  return true;
}

}  // namespace fenwo
