// SPDX-License-Identifier: Apache-2.0
// Factories of every kernel; the registration table (registry.cc) maps
// builtin codes and versions to them.
#ifndef FENWO_ENGINE_KERNELS_KERNELS_H_
#define FENWO_ENGINE_KERNELS_KERNELS_H_

#include <memory>

#include "kernel_api.h"

namespace fenwo {

// data_movement.cc
std::unique_ptr<Kernel> CreateReshape();
std::unique_ptr<Kernel> CreateSlice();
std::unique_ptr<Kernel> CreateStridedSlice();
std::unique_ptr<Kernel> CreateGather();
std::unique_ptr<Kernel> CreatePad();
// elementwise.cc
std::unique_ptr<Kernel> CreateAdd();
std::unique_ptr<Kernel> CreateMul();
std::unique_ptr<Kernel> CreateSqrt();
std::unique_ptr<Kernel> CreateLog();
// logistic.cc
std::unique_ptr<Kernel> CreateLogistic();
// reduce.cc
std::unique_ptr<Kernel> CreateMean();
// dequantize.cc
std::unique_ptr<Kernel> CreateDequantize();
// fully_connected.cc
std::unique_ptr<Kernel> CreateFullyConnected();
// conv.cc
std::unique_ptr<Kernel> CreateConv2D();
// depthwise_conv.cc
std::unique_ptr<Kernel> CreateDepthwiseConv2D();
// fft.cc
std::unique_ptr<Kernel> CreateRfft2D();
std::unique_ptr<Kernel> CreateComplexAbs();

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_KERNELS_H_
