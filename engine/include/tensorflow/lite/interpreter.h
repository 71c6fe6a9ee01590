// SPDX-License-Identifier: Apache-2.0
// Running a model: tensors, allocation and invocation.
#ifndef TENSORFLOW_LITE_INTERPRETER_H_
#define TENSORFLOW_LITE_INTERPRETER_H_

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/interpreter_builder.h"

namespace fenwo {
class Graph;
struct InterpreterAccess;
}  // namespace fenwo

namespace tflite {

// The element type code of a C++ type.
template <typename T>
constexpr TfLiteType typeToTfLiteType() {
  return kTfLiteNoType;
}
template <>
constexpr TfLiteType typeToTfLiteType<float>() {
  return kTfLiteFloat32;
}
template <>
constexpr TfLiteType typeToTfLiteType<int32_t>() {
  return kTfLiteInt32;
}
template <>
constexpr TfLiteType typeToTfLiteType<int64_t>() {
  return kTfLiteInt64;
}
template <>
constexpr TfLiteType typeToTfLiteType<uint8_t>() {
  return kTfLiteUInt8;
}
template <>
constexpr TfLiteType typeToTfLiteType<int8_t>() {
  return kTfLiteInt8;
}
template <>
constexpr TfLiteType typeToTfLiteType<int16_t>() {
  return kTfLiteInt16;
}
template <>
constexpr TfLiteType typeToTfLiteType<bool>() {
  return kTfLiteBool;
}
template <>
constexpr TfLiteType typeToTfLiteType<double>() {
  return kTfLiteFloat64;
}
template <>
constexpr TfLiteType typeToTfLiteType<std::complex<float>>() {
  return kTfLiteComplex64;
}

class Interpreter {
 public:
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Checks every node's inputs and options, computes all shapes, prepares
  // constant weights and lays out one zero-filled arena for the activations.
  TfLiteStatus AllocateTensors();
  // Runs every node once, in order.
  TfLiteStatus Invoke();

  const std::vector<int>& inputs() const;
  const std::vector<int>& outputs() const;
  size_t tensors_size() const;

  // Null when `tensor_index` is out of range.
  TfLiteTensor* tensor(int tensor_index);
  const TfLiteTensor* tensor(int tensor_index) const;

  // Null when `index` is out of range.
  TfLiteTensor* input_tensor(size_t index);
  const TfLiteTensor* input_tensor(size_t index) const;
  TfLiteTensor* output_tensor(size_t index);
  const TfLiteTensor* output_tensor(size_t index) const;

  // The tensor's data as T, or null when the tensor does not exist, holds
  // another type, or has no data yet.
  template <class T>
  T* typed_tensor(int tensor_index) {
    TfLiteTensor* t = tensor(tensor_index);
    if (t == nullptr || t->type != typeToTfLiteType<T>()) return nullptr;
    return reinterpret_cast<T*>(t->data.raw);
  }
  template <class T>
  const T* typed_tensor(int tensor_index) const {
    const TfLiteTensor* t = tensor(tensor_index);
    if (t == nullptr || t->type != typeToTfLiteType<T>()) return nullptr;
    return reinterpret_cast<const T*>(t->data.raw_const);
  }
  template <class T>
  T* typed_input_tensor(int index) {
    if (index < 0 || static_cast<size_t>(index) >= inputs().size()) return nullptr;
    return typed_tensor<T>(inputs()[index]);
  }
  template <class T>
  const T* typed_input_tensor(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= inputs().size()) return nullptr;
    return typed_tensor<T>(inputs()[index]);
  }
  template <class T>
  T* typed_output_tensor(int index) {
    if (index < 0 || static_cast<size_t>(index) >= outputs().size()) return nullptr;
    return typed_tensor<T>(outputs()[index]);
  }
  template <class T>
  const T* typed_output_tensor(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= outputs().size()) return nullptr;
    return typed_tensor<T>(outputs()[index]);
  }

  // 1 or -1 (the default) runs every kernel on the calling thread; more lets
  // the heavy kernels split their work over that many threads. Results are
  // the same whatever the count.
  TfLiteStatus SetNumThreads(int num_threads);

 private:
  friend class InterpreterBuilder;
  friend struct fenwo::InterpreterAccess;
  explicit Interpreter(std::unique_ptr<fenwo::Graph> graph);
  std::unique_ptr<fenwo::Graph> graph_;
};

}  // namespace tflite

#endif  // TENSORFLOW_LITE_INTERPRETER_H_
