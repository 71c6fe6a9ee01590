// SPDX-License-Identifier: Apache-2.0
// The public interpreter API, over fenwo::Graph.
#include "tensorflow/lite/interpreter.h"

#include "graph.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace tflite {

// Forwards the public interpreter calls to the graph the interpreter owns, and builds that graph
// from a loaded model and an operator resolver. The graph holds its ModelView by reference, so the
// model must outlive the interpreter. Tensors keep their index in the model, while inputs and
// outputs are also reached by position.
Interpreter::Interpreter(std::unique_ptr<fenwo::Graph> graph) : graph_(std::move(graph)) {}
// Defaulted here, not in the header, because the header only forward-declares Graph and unique_ptr
// needs the complete type to delete it.
Interpreter::~Interpreter() = default;

TfLiteStatus Interpreter::AllocateTensors() { return graph_->AllocateTensors(); }
TfLiteStatus Interpreter::Invoke() { return graph_->Invoke(); }
const std::vector<int>& Interpreter::inputs() const { return graph_->inputs(); }
const std::vector<int>& Interpreter::outputs() const { return graph_->outputs(); }
size_t Interpreter::tensors_size() const { return graph_->tensors_size(); }
TfLiteTensor* Interpreter::tensor(int tensor_index) { return graph_->tensor(tensor_index); }
const TfLiteTensor* Interpreter::tensor(int tensor_index) const {
  return graph_->tensor(tensor_index);
}

// `index` is a position in inputs(), not a tensor index: with inputs {7, 3}, index 1 gives tensor
// 3 and index 2 gives null.
TfLiteTensor* Interpreter::input_tensor(size_t index) {
  return index < inputs().size() ? tensor(inputs()[index]) : nullptr;
}
const TfLiteTensor* Interpreter::input_tensor(size_t index) const {
  return index < inputs().size() ? tensor(inputs()[index]) : nullptr;
}
TfLiteTensor* Interpreter::output_tensor(size_t index) {
  return index < outputs().size() ? tensor(outputs()[index]) : nullptr;
}
const TfLiteTensor* Interpreter::output_tensor(size_t index) const {
  return index < outputs().size() ? tensor(outputs()[index]) : nullptr;
}

TfLiteStatus Interpreter::SetNumThreads(int num_threads) {
  return graph_->SetNumThreads(num_threads);
}

// Both arguments are kept by reference and must still exist when operator() runs.
InterpreterBuilder::InterpreterBuilder(const FlatBufferModel& model, const OpResolver& op_resolver)
    : model_(model), op_resolver_(op_resolver) {}
InterpreterBuilder::~InterpreterBuilder() = default;

TfLiteStatus InterpreterBuilder::operator()(std::unique_ptr<Interpreter>* interpreter) {
  if (interpreter == nullptr) return kTfLiteError;
  // Cleared before the first step that can fail, so a failed build never leaves the caller's
  // earlier interpreter in place.
  interpreter->reset();
  if (!model_.initialized()) return kTfLiteError;
  auto graph = fenwo::Graph::Build(model_.view(), op_resolver_);
  if (graph == nullptr) return kTfLiteError;
  // The constructor is private and open to this friend class, which std::make_unique is not.
  interpreter->reset(new Interpreter(std::move(graph)));
  return kTfLiteOk;
}

namespace ops {
namespace builtin {

const fenwo::KernelRegistration* BuiltinOpResolver::FindBuiltin(int builtin_code,
                                                                int version) const {
  return fenwo::FindKernel(builtin_code, version);
}

}  // namespace builtin
}  // namespace ops
}  // namespace tflite
