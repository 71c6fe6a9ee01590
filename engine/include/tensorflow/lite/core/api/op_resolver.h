// SPDX-License-Identifier: Apache-2.0
#ifndef TENSORFLOW_LITE_CORE_API_OP_RESOLVER_H_
#define TENSORFLOW_LITE_CORE_API_OP_RESOLVER_H_

namespace fenwo {
struct KernelRegistration;
}

namespace tflite {

// Maps an operator (builtin code and version) to the kernel that runs it.
class OpResolver {
 public:
  virtual ~OpResolver() = default;
  // The kernel for `builtin_code` at `version`, or nullptr when there is none.
  virtual const fenwo::KernelRegistration* FindBuiltin(int builtin_code, int version) const = 0;
};

}  // namespace tflite

#endif  // TENSORFLOW_LITE_CORE_API_OP_RESOLVER_H_
