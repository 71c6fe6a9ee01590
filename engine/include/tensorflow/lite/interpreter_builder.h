// SPDX-License-Identifier: Apache-2.0
#ifndef TENSORFLOW_LITE_INTERPRETER_BUILDER_H_
#define TENSORFLOW_LITE_INTERPRETER_BUILDER_H_

#include <memory>

#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/op_resolver.h"

namespace tflite {

class FlatBufferModel;
class Interpreter;

// Builds an interpreter for a model: one node per operator, each bound to the
// kernel the resolver gives for its code and version.
class InterpreterBuilder {
 public:
  InterpreterBuilder(const FlatBufferModel& model, const OpResolver& op_resolver);
  ~InterpreterBuilder();
  InterpreterBuilder(const InterpreterBuilder&) = delete;
  InterpreterBuilder& operator=(const InterpreterBuilder&) = delete;

  // On success `*interpreter` holds the new interpreter; on failure it is
  // reset to null and a message has been reported.
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter);

 private:
  const FlatBufferModel& model_;
  const OpResolver& op_resolver_;
};

}  // namespace tflite

#endif  // TENSORFLOW_LITE_INTERPRETER_BUILDER_H_
