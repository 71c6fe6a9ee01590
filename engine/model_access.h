// SPDX-License-Identifier: Apache-2.0
// Engine-internal ways to make a model, for tests, benchmarks and fuzzers.
#ifndef FENWO_ENGINE_MODEL_ACCESS_H_
#define FENWO_ENGINE_MODEL_ACCESS_H_

#include <cstddef>
#include <memory>

#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/model.h"

namespace fenwo {

struct ModelAccess {
  // Checks a model held in memory exactly as BuildFromFile checks a file;
  // the buffer must outlive the model. Null after a reported message.
  static std::unique_ptr<tflite::FlatBufferModel> FromBuffer(const void* data, size_t size,
                                                             tflite::ErrorReporter* reporter);
};

class Graph;

struct InterpreterAccess {
  // The graph behind an interpreter, for per-node timing.
  static Graph& graph(tflite::Interpreter& interpreter) { return *interpreter.graph_; }
};

}  // namespace fenwo

#endif  // FENWO_ENGINE_MODEL_ACCESS_H_
