// SPDX-License-Identifier: Apache-2.0
// Four-lane float and int32 vectors for the fast kernels, behind one header
// per architecture: SSE2 on x86-64 (part of its baseline, so no run-time
// choice is needed), NEON on ARM when the compiler targets it. Elsewhere
// FENWO_SIMD_LANES4 stays undefined and the fast kernels call the plain ones.
//
// Every lane performs the same single IEEE operation as the scalar code it
// replaces (no fused multiply-add, no reciprocal estimates), so a kernel
// written with these gives the plain kernel's bits. The comparisons come in
// the exact forms std::min and std::max take, because their NaN and
// signed-zero behaviour is part of each kernel's result.
#ifndef FENWO_ENGINE_KERNELS_SIMD_H_
#define FENWO_ENGINE_KERNELS_SIMD_H_

#if defined(__SSE2__) || defined(__x86_64__)
#include "kernels/simd_x86.h"
#elif defined(__ARM_NEON)
#include "kernels/simd_neon.h"
#endif

#if defined(FENWO_SIMD_LANES4)
namespace fenwo {
namespace simd {

// std::min(a, b) lane by lane: (b < a) ? b : a.
inline F32x4 std_min(F32x4 a, F32x4 b) { return select_if_less(b, a); }
// std::max(a, b) lane by lane: (a < b) ? b : a.
inline F32x4 std_max(F32x4 a, F32x4 b) { return select_if_greater(b, a); }

}  // namespace simd
}  // namespace fenwo
#endif

#endif  // FENWO_ENGINE_KERNELS_SIMD_H_
