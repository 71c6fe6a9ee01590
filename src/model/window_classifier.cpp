// SPDX-License-Identifier: Apache-2.0
#include "model/window_classifier.h"

#include <algorithm>

#include "base/stop_signal.h"

// Spreads windows over several interpreters and gives the results back in the order of submission.
// create() loads and test-runs each interpreter before any thread exists, then the constructor
// starts one worker per interpreter, or none when there is a single one. submit() appends a job to
// a deque, a worker claims the first unclaimed job and fills it with the mutex released, and
// takeNext() waits for the front job. The mutex guards the deque, the count of claimed jobs and
// the stop flag.
std::unique_ptr<WindowClassifier> WindowClassifier::create(const std::string& modelPath,
                                                           std::size_t interpreters,
                                                           std::size_t scoreCount,
                                                           std::string& error) {
  std::vector<std::unique_ptr<ModelRunner>> runners;
  // A request for 0 interpreters still makes one, so that the constructor can rely on a first
  // runner.
  for (std::size_t i = 0; i < std::max<std::size_t>(interpreters, 1); ++i) {
    auto runner = std::make_unique<ModelRunner>();
    if (!runner->loadModel(modelPath.c_str()) || !runner->buildInterpreter() ||
        !runner->allocateTensors()) {
      error = "cannot load the model " + modelPath;
      return nullptr;
    }
    error = runner->inputFault();
    if (!error.empty()) return nullptr;
    // The output's size is known for certain only after a run: one on
    // silence checks it.
    if (!runner->invoke()) {
      error = "the model fails to run";
      return nullptr;
    }
    // A good output leaves `error` empty, so a successful create() also clears what the caller had
    // in it.
    error = runner->outputFault(scoreCount);
    if (!error.empty()) return nullptr;
    runners.push_back(std::move(runner));
  }
  return std::unique_ptr<WindowClassifier>(new WindowClassifier(std::move(runners), scoreCount));
}

WindowClassifier::WindowClassifier(std::vector<std::unique_ptr<ModelRunner>> runners,
                                   std::size_t scoreCount)
    : runners_(std::move(runners)),
      windowLength_(runners_.front()->inputCapacity()),
      scoreCount_(scoreCount) {
  const tflite::Interpreter& interpreter = *runners_.front()->interpreter;
  if (interpreter.outputs().size() > 1) {
    const TfLiteTensor& second = *interpreter.output_tensor(1);
    if (second.type == kTfLiteFloat32 && second.dims != nullptr && second.dims->size == 2 &&
        second.dims->data[1] == static_cast<int>(kSpectrogramBins) && second.dims->data[0] > 0) {
      spectrogramFrames_ = static_cast<std::size_t>(second.dims->data[0]);
    }
  }
  if (runners_.size() < 2) return;
  // Stop signals must interrupt the thread reading the input, never a worker.
  StopSignalsBlocked blocked;
  for (auto& runner : runners_) {
    // Captures a reference to an element of runners_, which must therefore not grow or shrink
    // while the workers live.
    workers_.emplace_back([this, &runner] { work(*runner); });
  }
}

WindowClassifier::~WindowClassifier() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a worker cannot test the condition, miss the change and then
    // sleep through the notification. Jobs not yet claimed are dropped; one being classified is
    // finished before the join.
    stopping_ = true;
  }
  jobReady_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool WindowClassifier::classify(ModelRunner& runner, Job& job) const {
  runner.setInput(job.samples);
  if (!runner.invoke()) return false;
  // Copied out because the interpreter's next run overwrites its output tensor.
  job.scores.assign(runner.scores(), runner.scores() + scoreCount_);
  if (keepSpectrogram_) {
    const float* frames = runner.interpreter->typed_output_tensor<float>(1);
    job.spectrogram.assign(frames, frames + spectrogramFrames_ * kSpectrogramBins);
  }
  return true;
}

void WindowClassifier::work(ModelRunner& runner) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    jobReady_.wait(lock, [this] { return stopping_ || started_ < jobs_.size(); });
    if (stopping_) return;
    // Claiming and counting happen under one lock, so no two workers get the same job. The
    // reference survives later push_back() and pop_front() calls, and takeNext() does not remove a
    // job before it is done.
    Job& job = jobs_[started_++];
    lock.unlock();
    const bool ok = classify(runner, job);
    // Frees the window's memory at once, as the finished job may wait long behind a slower one.
    job.samples = std::vector<float>();
    lock.lock();
    job.ok = ok;
    job.done = true;
    jobDone_.notify_all();
  }
}

void WindowClassifier::submit(const std::vector<float>& window) {
  std::unique_lock<std::mutex> lock(mutex_);
  jobs_.emplace_back();
  Job& job = jobs_.back();
  job.samples = window;
  if (workers_.empty()) {
    // Counted as claimed although no worker exists, because takeNext() lowers the count for each
    // job it removes.
    ++started_;
    lock.unlock();
    job.ok = classify(*runners_.front(), job);
    job.done = true;
    return;
  }
  jobReady_.notify_one();
}

std::size_t WindowClassifier::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

bool WindowClassifier::takeNext(std::vector<float>& scores, std::vector<float>* spectrogram) {
  std::unique_lock<std::mutex> lock(mutex_);
  // At least one window must be pending, since front() of an empty deque is undefined. A later job
  // that finishes first wakes this thread too, but the wait goes on until the front one is done.
  jobDone_.wait(lock, [this] { return jobs_.front().done; });
  const bool ok = jobs_.front().ok;
  scores = std::move(jobs_.front().scores);
  if (spectrogram != nullptr) *spectrogram = std::move(jobs_.front().spectrogram);
  jobs_.pop_front();
  // Removing the front shifts the indices by one: with 3 jobs and 2 claimed, 2 jobs and 1 claimed
  // remain, and the next to claim is the same job as before.
  --started_;
  return ok;
}
