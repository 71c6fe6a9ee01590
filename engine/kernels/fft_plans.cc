// SPDX-License-Identifier: Apache-2.0
#include "kernels/fft_plans.h"

namespace fenwo {

void PlanRealFft(KissFftWithPlans& fft, int n) {
  // As kissfft_impl::fwd reads them: odd multiples of two go through a
  // complex transform of n values and a buffer, the others through one of
  // n / 2 values and the real twiddles.
  if (n & 3) {
    fft.m_tmpBuf1.resize(n);
    fft.get_plan(n, false);
  } else {
    fft.real_twiddles(n >> 2);
    fft.get_plan(n >> 1, false);
  }
}

void PlanComplexFft(KissFftWithPlans& fft, int n) { fft.get_plan(n, false); }

const std::complex<double>* PlanTwiddles(KissFftWithPlans& fft, int n) {
  return fft.get_plan(n, false).m_twiddles.data();
}

const std::complex<double>* PlanRealTwiddles(KissFftWithPlans& fft, int n) {
  return fft.real_twiddles(n >> 2);
}

}  // namespace fenwo
