// SPDX-License-Identifier: Apache-2.0
// Driving the interpreter through one classification: load, build, allocate,
// fill the first input, invoke once, read the first output.
#ifndef FENWO_AC_03_SRC_MODEL_MODEL_RUNNER_H_
#define FENWO_AC_03_SRC_MODEL_MODEL_RUNNER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "audio/raw_audio.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

// The interpreter objects of one run. Members are declared in the order they
// are created, so they are destroyed interpreter first and model last: the
// interpreter refers to both the resolver and the model. Each step returns
// false on a library failure, after the library has reported its own message;
// the caller decides how the run ends.
struct ModelRunner {
  ModelRunner() = default;
  ModelRunner(const ModelRunner&) = delete;
  ModelRunner& operator=(const ModelRunner&) = delete;

  bool loadModel(const char* path);
  bool buildInterpreter();
  bool allocateTensors();

  // Empty when the first input is a float32 tensor, otherwise what is wrong
  // with it. Call after allocateTensors().
  std::string inputFault() const;
  // Number of float32 elements the first input holds.
  std::size_t inputCapacity() const;
  // Copies the leading samples into the first input, from its first element,
  // never past its end; returns how many were copied. Elements after the last
  // sample keep what allocation left in them.
  std::size_t setInput(const Samples& samples);

  bool invoke();

  // Empty when the first output is a float32 tensor of at least `scoreCount`
  // elements, otherwise what is wrong with it. Call after invoke().
  std::string outputFault(std::size_t scoreCount) const;
  // The first output's floats, owned by the interpreter.
  const float* scores() const;

  std::unique_ptr<tflite::FlatBufferModel> model;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
};

#endif  // FENWO_AC_03_SRC_MODEL_MODEL_RUNNER_H_
