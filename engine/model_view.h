// SPDX-License-Identifier: Apache-2.0
// A model file mapped into memory and checked once, at the door: the
// flat-buffer verifier first, then everything the verifier cannot know
// (indices in range, constant sizes matching shapes, sizes without overflow,
// an operator order in which every input is ready). Nothing downstream reads
// an unchecked field.
#ifndef FENWO_ENGINE_MODEL_VIEW_H_
#define FENWO_ENGINE_MODEL_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel_api.h"
#include "model_generated.h"
#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/error_reporter.h"

namespace tflite {
class TfLiteVerifier;
}

namespace fenwo {

// The builtin code of a custom operator.
constexpr int kBuiltinCustom = 32;

struct TensorView {
  TfLiteType type = kTfLiteNoType;
  ConstArray<int> shape;  // the model's own
  size_t bytes = 0;
  // Constant data (in the mapped file, or an aligned copy), null otherwise.
  const void* data = nullptr;
  const char* name = "";
  QuantParams quant;
};

struct OperatorView {
  int builtin_code = 0;
  int version = 1;
  std::string custom_code;  // for CUSTOM operators
  const fb::Operator* op = nullptr;
  ConstArray<int> inputs;  // the model's own; -1 marks an optional input left out
  ConstArray<int> outputs;
};

class ModelView {
 public:
  ~ModelView();
  ModelView(const ModelView&) = delete;
  ModelView& operator=(const ModelView&) = delete;

  // Maps and checks the file; null after a reported message.
  static std::unique_ptr<ModelView> FromFile(const char* path,
                                             tflite::TfLiteVerifier* extra_verifier,
                                             tflite::ErrorReporter* reporter);
  // Checks a model held in a caller's buffer, which must outlive the view.
  static std::unique_ptr<ModelView> FromBuffer(const void* data, size_t size,
                                               tflite::ErrorReporter* reporter);

  tflite::ErrorReporter* reporter() const { return reporter_; }
  const std::vector<TensorView>& tensors() const { return tensors_; }
  const std::vector<OperatorView>& operators() const { return operators_; }
  const std::vector<int>& inputs() const { return inputs_; }
  const std::vector<int>& outputs() const { return outputs_; }

 private:
  explicit ModelView(tflite::ErrorReporter* reporter) : reporter_(reporter) {}
  bool Check(const uint8_t* data, size_t size);
  // `count` values of type T at `data` in the model, or an aligned copy.
  template <typename T>
  const T* AlignedInPlace(const uint8_t* data, size_t count);
  bool CheckTensors(const fb::Model* model, const fb::SubGraph* graph, const uint8_t* file,
                    size_t file_size);
  bool CheckOperators(const fb::Model* model, const fb::SubGraph* graph);
  bool CheckOrder();
  bool Fail(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

  tflite::ErrorReporter* reporter_;
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  std::vector<std::unique_ptr<uint64_t[]>> aligned_copies_;
  std::vector<TensorView> tensors_;
  std::vector<OperatorView> operators_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
};

}  // namespace fenwo

#endif  // FENWO_ENGINE_MODEL_VIEW_H_
