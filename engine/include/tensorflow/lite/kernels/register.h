// SPDX-License-Identifier: Apache-2.0
#ifndef TENSORFLOW_LITE_KERNELS_REGISTER_H_
#define TENSORFLOW_LITE_KERNELS_REGISTER_H_

#include "tensorflow/lite/core/api/op_resolver.h"

namespace tflite {
namespace ops {
namespace builtin {

// Resolves every builtin operator the engine implements.
class BuiltinOpResolver : public OpResolver {
 public:
  BuiltinOpResolver() = default;
  const fenwo::KernelRegistration* FindBuiltin(int builtin_code, int version) const override;
};

}  // namespace builtin
}  // namespace ops
}  // namespace tflite

#endif  // TENSORFLOW_LITE_KERNELS_REGISTER_H_
