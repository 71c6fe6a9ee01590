// SPDX-License-Identifier: Apache-2.0
#include "test_models.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "model_access.h"

namespace fenwo_test {

std::string FixturePath(const std::string& relative) {
  return std::string(FENWO_FIXTURES_DIR) + "/" + relative;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// Appends the formatted message and a newline to text. A message of 1024 bytes or more is cut to
// 1023 there, while the return value still counts its full length.
int CapturingReporter::Report(const char* format, va_list args) {
  char line[1024];
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  text += line;
  text += '\n';
  return n;
}

std::vector<uint8_t> BuildModel(const ModelSpec& spec) {
  namespace fb = fenwo::fb;
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<fb::Buffer>> buffers;
  buffers.push_back(fb::CreateBuffer(b));
  std::vector<flatbuffers::Offset<fb::Tensor>> tensors;
  for (const TensorSpec& t : spec.tensors) {
    uint32_t buffer = 0;
    if (!t.data.empty()) {
      // Has to come right before the CreateVector of the same length: the builder writes from back
      // to front, so it pads now to make the bytes that follow start on a 16-byte boundary.
      b.ForceVectorAlignment(t.data.size(), 1, 16);
      auto data = b.CreateVector(t.data);
      // The index is taken before the push, so the first constant gets buffer 1. A tensor without
      // data stays on 0.
      buffer = static_cast<uint32_t>(buffers.size());
      buffers.push_back(fb::CreateBuffer(b, data));
    }
    // Stays null for a tensor without scales, and the table then has no quantization field.
    flatbuffers::Offset<fb::QuantizationParameters> quant;
    if (!t.scales.empty()) {
      quant = fb::CreateQuantizationParameters(
          b, 0, 0, b.CreateVector(t.scales), b.CreateVector(t.zero_points),
          fb::QuantizationDetails::NONE, 0, t.quantized_dimension);
    }
    tensors.push_back(fb::CreateTensor(b, b.CreateVector(t.shape), t.type, buffer,
                                       b.CreateString("t" + std::to_string(tensors.size())),
                                       quant));
  }
  std::vector<flatbuffers::Offset<fb::OperatorCode>> codes;
  std::vector<flatbuffers::Offset<fb::Operator>> ops;
  for (const OpSpec& op : spec.ops) {
    // The narrow field holds at most 127: code 99 is written as 99 in both fields, code 150 as 127
    // here and 150 in the wide one.
    const int8_t deprecated = static_cast<int8_t>(op.builtin_code < 127 ? op.builtin_code : 127);
    const uint32_t index = static_cast<uint32_t>(codes.size());
    codes.push_back(fb::CreateOperatorCode(b, deprecated, 0, op.version, op.builtin_code));
    // Runs before CreateOperator starts its table, as flat-buffer tables cannot be built inside
    // one another.
    flatbuffers::Offset<void> options = op.options ? op.options(b) : 0;
    ops.push_back(fb::CreateOperator(b, index, b.CreateVector(op.inputs),
                                     b.CreateVector(op.outputs), op.options_type, options));
  }
  auto graph = fb::CreateSubGraph(b, b.CreateVector(tensors), b.CreateVector(spec.inputs),
                                  b.CreateVector(spec.outputs), b.CreateVector(ops));
  std::vector<flatbuffers::Offset<fb::SubGraph>> graphs{graph};
  auto model = fb::CreateModel(b, 3, b.CreateVector(codes), b.CreateVector(graphs), 0,
                               b.CreateVector(buffers));
  fb::FinishModelBuffer(b, model);
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

std::unique_ptr<Loaded> Load(std::vector<uint8_t> bytes, std::string* errors) {
  auto loaded = std::make_unique<Loaded>();
  // Moved in before data() is taken, so the address given to the model is that of the returned
  // object's own bytes.
  loaded->bytes = std::move(bytes);
  tflite::ErrorReporter* r = &loaded->reporter;
  loaded->model = fenwo::ModelAccess::FromBuffer(loaded->bytes.data(), loaded->bytes.size(), r);
  bool ok = loaded->model != nullptr;
  if (ok) {
    tflite::InterpreterBuilder builder(*loaded->model, loaded->resolver);
    ok = builder(&loaded->interpreter) == kTfLiteOk && loaded->interpreter != nullptr &&
         loaded->interpreter->AllocateTensors() == kTfLiteOk;
  }
  // Appended on success as well; a caller that reuses the string clears it between loads.
  if (errors != nullptr) *errors += loaded->reporter.text;
  if (!ok) return nullptr;
  return loaded;
}

}  // namespace fenwo_test
