// SPDX-License-Identifier: Apache-2.0
#ifndef FENWO_ENGINE_KERNELS_BUILTIN_CODES_H_
#define FENWO_ENGINE_KERNELS_BUILTIN_CODES_H_

namespace fenwo {

// Builtin operator codes of the format.
enum BuiltinCode : int {
  kAdd = 0,
  kConv2D = 3,
  kDepthwiseConv2D = 4,
  kDequantize = 6,
  kFullyConnected = 9,
  kLogistic = 14,
  kMul = 18,
  kReshape = 22,
  kPad = 34,
  kGather = 36,
  kMean = 40,
  kStridedSlice = 45,
  kSlice = 65,
  kLog = 73,
  kSqrt = 75,
  kRfft2D = 131,
  kComplexAbs = 135,
};

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_BUILTIN_CODES_H_
