// SPDX-License-Identifier: Apache-2.0
// Runs a model once on its zeroed input and prints the first output's type
// and shape, e.g. "FLOAT32 1 521".
#include <cstdio>
#include <memory>

#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

// Exits 2 on a wrong argument count, 1 when any step from loading to running fails, and 0 once the
// line is printed.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: engine_consumer <model.tflite>\n", stderr);
    return 2;
  }
  const std::unique_ptr<tflite::FlatBufferModel> model =
      tflite::FlatBufferModel::BuildFromFile(argv[1]);
  if (model == nullptr) return 1;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  // The chain stops at the first failure, so tensors are allocated only on a built interpreter and
  // run only once allocated; the last test makes output 0 exist for the lines below.
  if (tflite::InterpreterBuilder(*model, resolver)(&interpreter) != kTfLiteOk ||
      interpreter->AllocateTensors() != kTfLiteOk || interpreter->Invoke() != kTfLiteOk ||
      interpreter->outputs().empty()) {
    return 1;
  }
  const TfLiteTensor* output = interpreter->output_tensor(0);
  std::printf("%s", TfLiteTypeGetName(output->type));
  for (int i = 0; i < output->dims->size; ++i) std::printf(" %d", output->dims->data[i]);
  std::printf("\n");
  return 0;
}
