// SPDX-License-Identifier: Apache-2.0
#include "model/model_runner.h"

#include <algorithm>

namespace {

// Wraps one TensorFlow Lite interpreter behind small steps that must run in order: load the model,
// build the interpreter, allocate its tensors, fill the first input, invoke, read the first
// output. The fault checks return a message, or an empty string when the tensor can be used as
// floats. They come before the typed accessors, because the copying and reading below do not test
// the tensor's type or size themselves.
std::string describe(const char* role, const TfLiteTensor& tensor) {
  std::string text = std::string("the model's first ") + role + " (tensor";
  if (tensor.name != nullptr) text += std::string(" '") + tensor.name + "'";
  return text + ")";
}

// Counts elements from the byte size, whatever the tensor's shape: 62400 bytes give 15600 floats.
// The result means something only for a float32 tensor, so the type is checked first.
std::size_t floatCount(const TfLiteTensor& tensor) { return tensor.bytes / sizeof(float); }

}  // namespace

bool ModelRunner::loadModel(const char* path) {
  // The verifying loader: a damaged file is refused with the library's
  // message instead of being read as if it were whole. (The builtin engine
  // verifies on either entry point; a real TensorFlow Lite only on this one.)
  model = tflite::FlatBufferModel::VerifyAndBuildFromFile(path, /*extra_verifier=*/nullptr,
                                                          tflite::DefaultErrorReporter());
  return model != nullptr;
}

// Dereferences the model, so loadModel() must have succeeded before.
bool ModelRunner::buildInterpreter() {
  tflite::InterpreterBuilder(*model, resolver)(&interpreter);
  return interpreter != nullptr;
}

bool ModelRunner::allocateTensors() { return interpreter->AllocateTensors() == kTfLiteOk; }

std::string ModelRunner::inputFault() const {
  if (interpreter->inputs().empty()) return "the model has no input tensor";
  const TfLiteTensor& input = *interpreter->input_tensor(0);
  if (input.type != kTfLiteFloat32) {
    return describe("input", input) + " is " + TfLiteTypeGetName(input.type) +
           "; FLOAT32 is needed";
  }
  return "";
}

std::size_t ModelRunner::inputCapacity() const { return floatCount(*interpreter->input_tensor(0)); }

std::size_t ModelRunner::setInput(const Samples& samples) {
  // The smaller of the two counts limits the copy: 1000 samples for an input of 800 copy 800, and
  // 500 samples copy 500.
  const std::size_t copied = std::min(samples.size(), inputCapacity());
  std::copy_n(samples.begin(), copied, interpreter->typed_input_tensor<float>(0));
  return copied;
}

bool ModelRunner::invoke() { return interpreter->Invoke() == kTfLiteOk; }

std::string ModelRunner::outputFault(std::size_t scoreCount) const {
  if (interpreter->outputs().empty()) return "the model has no output tensor";
  const TfLiteTensor& output = *interpreter->output_tensor(0);
  if (output.type != kTfLiteFloat32) {
    return describe("output", output) + " is " + TfLiteTypeGetName(output.type) +
           "; FLOAT32 is needed";
  }
  // A larger output passes, since the caller reads just the first `scoreCount` floats.
  if (floatCount(output) < scoreCount) {
    return describe("output", output) + " holds " + std::to_string(floatCount(output)) +
           " scores; at least " + std::to_string(scoreCount) + " are needed";
  }
  return "";
}

const float* ModelRunner::scores() const { return interpreter->typed_output_tensor<float>(0); }
