// SPDX-License-Identifier: Apache-2.0
// Helpers for engine tests: reading fixture files, building small models in
// memory with the flat-buffer builder, and running them.
#ifndef FENWO_TESTS_ENGINE_TEST_MODELS_H_
#define FENWO_TESTS_ENGINE_TEST_MODELS_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "model_generated.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace fenwo_test {

std::string FixturePath(const std::string& relative);
// The whole file, or an empty vector when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// A float's bit pattern, for comparisons that tell -0 from +0.
inline uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
  std::vector<uint8_t> b(values.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
  return b;
}

// One tensor of a test model. `data` empty: an activation; else a constant.
struct TensorSpec {
  int8_t type;  // format type code: 0 float32, 2 int32, 8 complex64, 9 int8
  std::vector<int> shape;
  std::vector<uint8_t> data;
  std::vector<float> scales;
  std::vector<int64_t> zero_points;
  int quantized_dimension = 0;
};

using OptionsWriter = std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)>;

struct OpSpec {
  int builtin_code;
  int version = 1;
  std::vector<int> inputs;
  std::vector<int> outputs;
  fenwo::fb::BuiltinOptions options_type = fenwo::fb::BuiltinOptions::NONE;
  OptionsWriter options;  // may be empty
};

struct ModelSpec {
  std::vector<TensorSpec> tensors;
  std::vector<OpSpec> ops;
  std::vector<int> inputs;
  std::vector<int> outputs;
};

// Serialises a model: buffer 0 is the empty sentinel, every constant tensor
// gets its own buffer.
std::vector<uint8_t> BuildModel(const ModelSpec& spec);

// An error reporter that keeps the messages.
class CapturingReporter : public tflite::ErrorReporter {
 public:
  int Report(const char* format, va_list args) override;
  std::string text;
};

// A loaded model and its interpreter (the model outlives the interpreter).
struct Loaded {
  std::vector<uint8_t> bytes;
  CapturingReporter reporter;  // the engine's messages, also those of Invoke
  std::unique_ptr<tflite::FlatBufferModel> model;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
};

// Loads, builds and allocates; on failure returns null and appends the
// engine's messages to *errors (if given).
std::unique_ptr<Loaded> Load(std::vector<uint8_t> bytes, std::string* errors = nullptr);

}  // namespace fenwo_test

#endif  // FENWO_TESTS_ENGINE_TEST_MODELS_H_
