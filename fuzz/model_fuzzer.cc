// SPDX-License-Identifier: Apache-2.0
// Model bytes -> check the model, build the interpreter, allocate, and
// invoke once with a fixed input. Any message is fine; a crash, a sanitizer
// report or a hang is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "model_access.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"

namespace {

class SilentReporter : public tflite::ErrorReporter {
 public:
  int Report(const char*, va_list) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SilentReporter reporter;
  auto model = fenwo::ModelAccess::FromBuffer(data, size, &reporter);
  if (model == nullptr) return 0;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  if (tflite::InterpreterBuilder(*model, resolver)(&interpreter) != kTfLiteOk) return 0;
  if (interpreter->AllocateTensors() != kTfLiteOk) return 0;
  for (size_t i = 0; i < interpreter->inputs().size(); ++i) {
    TfLiteTensor* t = interpreter->input_tensor(i);
    if (t->type == kTfLiteFloat32) {
      float* f = t->data.f;
      for (size_t k = 0; k < t->bytes / sizeof(float); ++k) f[k] = (k % 7) * 0.125f - 0.375f;
    } else if (t->bytes > 0) {
      std::memset(t->data.raw, 1, t->bytes);
    }
  }
  interpreter->Invoke();
  return 0;
}
