// SPDX-License-Identifier: Apache-2.0
// A forward transform of n real values (n a power of two, at least 8) that
// gives the bins of RFFT2D's transform (Eigen's kissfft in double, half
// spectrum) with the same bits, zeros aside: every bin is computed by the
// same sequence of double operations, but the products by the twiddle 1 + 0i
// are left out, which can change only the sign of a zero (a nonzero value
// never depends on the sign of a zero operand, and RFFT2D writes its zeros
// with signs of its own). It reads the floats directly, as complex pairs, in
// the order the transform's first stage takes them, and runs its stages as
// loops over fixed tables rather than recursive calls.
//
// The stages are kissfft's: the n / 2 complex values are split by radix 4
// while the length is a multiple of 4, then by 2 once if needed; the last
// split (the deepest) runs first, on single values, and each stage combines
// `p` transforms of length m with the twiddles T[k * fstride * j].
#ifndef FENWO_ENGINE_KERNELS_REAL_FFT_H_
#define FENWO_ENGINE_KERNELS_REAL_FFT_H_

#include <complex>
#include <vector>

#include "kernels/fft_plans.h"

namespace fenwo {

class RealFft {
 public:
  // Whether lengths n can be transformed here.
  static bool Supports(int n);

  // Reads the tables of `fft`, which must hold the plans PlanRealFft(fft, n)
  // builds and must outlive this object.
  void Init(KissFftWithPlans& fft, int n);

  // The n / 2 + 1 bins of the n floats at `in` into out. Returns false, with
  // out meaningless, when a value is infinite or NaN: the caller then takes
  // the general transform, whose products treat those as C99's complex
  // multiplication does.
  bool Forward(const float* in, std::complex<double>* out) const;

 private:
  int n_ = 0;
  int leaf_radix_ = 0;                                   // 4 or 2: the deepest split
  int leaf_stride_ = 0;                                  // its fstride, in complex values
  std::vector<int> leaf_inputs_;                         // each leaf group's first complex input
  std::vector<int> stage_m_;                             // m of each radix-4 stage, deepest first
  const std::complex<double>* twiddles_ = nullptr;       // T, n / 2 of them
  const std::complex<double>* real_twiddles_ = nullptr;  // n / 4 of them
};

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_REAL_FFT_H_
