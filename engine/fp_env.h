// SPDX-License-Identifier: Apache-2.0
// Subnormal floats are flushed to zero while a model runs, on input and on
// output, as the reference interpreter does; the scope restores the caller's
// setting afterwards.
#ifndef FENWO_ENGINE_FP_ENV_H_
#define FENWO_ENGINE_FP_ENV_H_

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace fenwo {

class ScopedFlushDenormals {
 public:
#if defined(__SSE__) || defined(__x86_64__)
  // MXCSR: FTZ (bit 15) and DAZ (bit 6).
  ScopedFlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
  ~ScopedFlushDenormals() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#elif defined(__aarch64__)
  // FPCR.FZ (bit 24).
  ScopedFlushDenormals() {
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved_));
    const uint64_t v = saved_ | (uint64_t{1} << 24);
    __asm__ __volatile__("msr fpcr, %0" : : "r"(v));
  }
  ~ScopedFlushDenormals() { __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_)); }

 private:
  uint64_t saved_;
#elif defined(__arm__) && defined(__ARM_FP)
  // FPSCR.FZ (bit 24); NEON always flushes.
  ScopedFlushDenormals() {
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(saved_));
    const uint32_t v = saved_ | (uint32_t{1} << 24);
    __asm__ __volatile__("vmsr fpscr, %0" : : "r"(v));
  }
  ~ScopedFlushDenormals() { __asm__ __volatile__("vmsr fpscr, %0" : : "r"(saved_)); }

 private:
  uint32_t saved_;
#else
  ScopedFlushDenormals() = default;
#endif
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;
};

}  // namespace fenwo

#endif  // FENWO_ENGINE_FP_ENV_H_
