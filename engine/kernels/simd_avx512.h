// SPDX-License-Identifier: Apache-2.0
// Sixteen-lane helpers for the kernels' AVX-512 paths on x86-64. The
// baseline of x86-64 has no AVX-512, so these functions carry a target
// attribute and the kernels call them only after use_avx512() says the
// processor runs them.
//
// As with the four-lane vectors of simd.h, every lane performs the single
// IEEE operation the scalar code does, so the results are the same bits.
#ifndef FENWO_ENGINE_KERNELS_SIMD_AVX512_H_
#define FENWO_ENGINE_KERNELS_SIMD_AVX512_H_

#if defined(__x86_64__)
#include <immintrin.h>

#define FENWO_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))

// GCC 12's 512-bit intrinsics pass an "undefined" vector that its own
// warnings take for an uninitialized one; code using them sits between
// these two.
#if defined(__clang__)
#define FENWO_AVX512_CODE_BEGIN _Pragma("GCC diagnostic push")
#else
#define FENWO_AVX512_CODE_BEGIN                                                        \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"") \
      _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#endif
#define FENWO_AVX512_CODE_END _Pragma("GCC diagnostic pop")

namespace fenwo {
namespace simd {

// Whether the processor has AVX-512 F, BW and VL, the set the kernels'
// sixteen-lane paths use.
inline bool cpu_has_avx512() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  return have;
}

// True unless switched off: tests switch the sixteen-lane paths off to run
// the four-lane ones on the same processor.
inline bool& avx512_allowed() {
  static bool allowed = true;
  return allowed;
}

inline bool use_avx512() { return cpu_has_avx512() && avx512_allowed(); }

// Whether the processor has AVX2, which the 32-byte paths of a few
// start-up loops use where AVX-512 is not at hand.
inline bool cpu_has_avx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// True unless switched off: tests switch the 32-byte paths off to run the
// 16-byte ones on the same processor.
inline bool& avx2_allowed() {
  static bool allowed = true;
  return allowed;
}

inline bool use_avx2() { return cpu_has_avx2() && avx2_allowed(); }

FENWO_AVX512_CODE_BEGIN

// The first min(left, 16) lanes; none when left <= 0.
FENWO_TARGET_AVX512 inline __mmask16 lanes16(int left) {
  if (left <= 0) return 0;
  return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
}

// std::min(a, b) and std::max(a, b) lane by lane: VMINPS and VMAXPS return
// their second operand when the comparison fails (NaN, or equal zeros of
// either sign), std::min and std::max their first, so the operands swap.
FENWO_TARGET_AVX512 inline __m512 std_min16(__m512 a, __m512 b) { return _mm512_min_ps(b, a); }
FENWO_TARGET_AVX512 inline __m512 std_max16(__m512 a, __m512 b) { return _mm512_max_ps(b, a); }

FENWO_AVX512_CODE_END

}  // namespace simd
}  // namespace fenwo

#endif  // __x86_64__
#endif  // FENWO_ENGINE_KERNELS_SIMD_AVX512_H_
