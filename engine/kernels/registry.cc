// SPDX-License-Identifier: Apache-2.0
// The one table of kernels: builtin code, versions implemented, factory.
// Adding an operator means one kernel file, one row here and one row in the
// kernel table tests.
#include "kernel_api.h"
#include "kernels/builtin_codes.h"
#include "kernels/kernels.h"

namespace fenwo {
namespace {

const KernelRegistration kKernels[] = {
    {kAdd, "ADD", 1, 5, CreateAdd},
    {kConv2D, "CONV_2D", 1, 6, CreateConv2D},
    {kDepthwiseConv2D, "DEPTHWISE_CONV_2D", 1, 7, CreateDepthwiseConv2D},
    {kDequantize, "DEQUANTIZE", 1, 5, CreateDequantize},
    {kFullyConnected, "FULLY_CONNECTED", 1, 12, CreateFullyConnected},
    {kLogistic, "LOGISTIC", 1, 3, CreateLogistic},
    {kMul, "MUL", 1, 7, CreateMul},
    {kReshape, "RESHAPE", 1, 2, CreateReshape},
    {kPad, "PAD", 1, 4, CreatePad},
    {kGather, "GATHER", 1, 7, CreateGather},
    {kMean, "MEAN", 1, 3, CreateMean},
    {kStridedSlice, "STRIDED_SLICE", 1, 8, CreateStridedSlice},
    {kSlice, "SLICE", 1, 6, CreateSlice},
    {kLog, "LOG", 1, 2, CreateLog},
    {kSqrt, "SQRT", 1, 2, CreateSqrt},
    {kRfft2D, "RFFT2D", 1, 1, CreateRfft2D},
    {kComplexAbs, "COMPLEX_ABS", 1, 1, CreateComplexAbs},
};

// Names of the other builtin codes that real models use, for messages.
struct CodeName {
  int code;
  const char* name;
};
const CodeName kOtherNames[] = {
    {1, "AVERAGE_POOL_2D"},
    {2, "CONCATENATION"},
    {17, "MAX_POOL_2D"},
    {19, "RELU"},
    {21, "RELU6"},
    {25, "SOFTMAX"},
    {28, "TANH"},
    {32, "CUSTOM"},
    {39, "TRANSPOSE"},
    {41, "SUB"},
    {42, "DIV"},
    {43, "SQUEEZE"},
    {47, "EXP"},
    {49, "SPLIT"},
    {53, "CAST"},
    {74, "SUM"},
    {76, "RSQRT"},
    {83, "PACK"},
    {114, "QUANTIZE"},
    {126, "BATCH_MATMUL"},
};

}  // namespace

const KernelRegistration* FindKernel(int builtin_code, int version) {
  for (const KernelRegistration& k : kKernels) {
    if (k.builtin_code == builtin_code && version >= k.min_version && version <= k.max_version) {
      return &k;
    }
  }
  return nullptr;
}

const char* BuiltinName(int builtin_code) {
  for (const KernelRegistration& k : kKernels) {
    if (k.builtin_code == builtin_code) return k.name;
  }
  for (const CodeName& c : kOtherNames) {
    if (c.code == builtin_code) return c.name;
  }
  return "UNKNOWN";
}

}  // namespace fenwo
