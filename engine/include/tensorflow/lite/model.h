// SPDX-License-Identifier: Apache-2.0
// Loading a model file and building an interpreter for it.
#ifndef TENSORFLOW_LITE_MODEL_H_
#define TENSORFLOW_LITE_MODEL_H_

#include <cstddef>
#include <memory>

#include "tensorflow/lite/core/api/error_reporter.h"
#include "tensorflow/lite/interpreter_builder.h"
#include "tensorflow/lite/stderr_reporter.h"

namespace fenwo {
class ModelView;
struct ModelAccess;
}  // namespace fenwo

namespace tflite {

// An extra check run on the raw file bytes before they are read.
class TfLiteVerifier {
 public:
  virtual ~TfLiteVerifier() = default;
  virtual bool Verify(const char* data, int length, ErrorReporter* reporter) = 0;
};

// A model file mapped into memory, verified and checked for consistency.
class FlatBufferModel {
 public:
  // Both load the file at `filename` and check it completely (the flat-buffer
  // verifier, then index, size and order checks); on any fault they report a
  // message through `error_reporter` and return null.
  static std::unique_ptr<FlatBufferModel> BuildFromFile(
      const char* filename, ErrorReporter* error_reporter = DefaultErrorReporter());
  static std::unique_ptr<FlatBufferModel> VerifyAndBuildFromFile(
      const char* filename, TfLiteVerifier* extra_verifier = nullptr,
      ErrorReporter* error_reporter = DefaultErrorReporter());

  ~FlatBufferModel();
  FlatBufferModel(const FlatBufferModel&) = delete;
  FlatBufferModel& operator=(const FlatBufferModel&) = delete;

  ErrorReporter* error_reporter() const;
  bool initialized() const;

  // The checked model, for the interpreter builder.
  const fenwo::ModelView& view() const;

 private:
  friend struct fenwo::ModelAccess;
  explicit FlatBufferModel(std::unique_ptr<fenwo::ModelView> view);
  std::unique_ptr<fenwo::ModelView> view_;
};

}  // namespace tflite

#endif  // TENSORFLOW_LITE_MODEL_H_
