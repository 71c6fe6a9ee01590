// SPDX-License-Identifier: Apache-2.0
// RFFT2D's transform: Eigen's, able to build in Prepare the tables
// (twiddles and factors) that its first transform of a length would
// otherwise build, and allocate, without computing a transform for that.
//
// The functions that do so live in their own file: called from the kernel's
// file, the table lookups they share with the transform would no longer be
// inlined into it, and every Invoke would pay for the calls.
#ifndef FENWO_ENGINE_KERNELS_FFT_PLANS_H_
#define FENWO_ENGINE_KERNELS_FFT_PLANS_H_

#include <unsupported/Eigen/FFT>

namespace fenwo {

struct KissFftWithPlans : Eigen::internal::kissfft_impl<double> {
  friend void PlanRealFft(KissFftWithPlans& fft, int n);
  friend void PlanComplexFft(KissFftWithPlans& fft, int n);
  friend const std::complex<double>* PlanTwiddles(KissFftWithPlans& fft, int n);
  friend const std::complex<double>* PlanRealTwiddles(KissFftWithPlans& fft, int n);
};

// Builds what a forward transform of n real values (a power of two) reads.
void PlanRealFft(KissFftWithPlans& fft, int n);
// Builds what a forward transform of n complex values reads.
void PlanComplexFft(KissFftWithPlans& fft, int n);
// The twiddles of the forward transform of n complex values (n of them),
// built if they are not yet.
const std::complex<double>* PlanTwiddles(KissFftWithPlans& fft, int n);
// The n / 4 twiddles with which a forward transform of n real values (a
// multiple of 4) combines its half-length complex transform.
const std::complex<double>* PlanRealTwiddles(KissFftWithPlans& fft, int n);

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_FFT_PLANS_H_
