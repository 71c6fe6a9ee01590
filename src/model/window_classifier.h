// SPDX-License-Identifier: Apache-2.0
// Classifying windows on one or more interpreters, each on its own thread
// (an interpreter is never shared), with results taken back in the order the
// windows were given.
#ifndef FENWO_AC_03_SRC_MODEL_WINDOW_CLASSIFIER_H_
#define FENWO_AC_03_SRC_MODEL_WINDOW_CLASSIFIER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/model_runner.h"

// Mel bands of a YAMNet spectrogram frame.
constexpr std::size_t kSpectrogramBins = 64;

class WindowClassifier {
 public:
  // Loads the model once per interpreter and checks it: a float32 first input
  // and at least `scoreCount` float32 scores in its first output. Returns null
  // and sets `error` when it is unusable (the engine may have said more).
  static std::unique_ptr<WindowClassifier> create(const std::string& modelPath,
                                                  std::size_t interpreters, std::size_t scoreCount,
                                                  std::string& error);
  ~WindowClassifier();
  WindowClassifier(const WindowClassifier&) = delete;
  WindowClassifier& operator=(const WindowClassifier&) = delete;

  // Spectrogram frames in the model's second output, when it is a float32
  // [frames, kSpectrogramBins] tensor (yamnet_v1's log-mel spectrogram);
  // otherwise 0.
  std::size_t spectrogramFrames() const { return spectrogramFrames_; }
  // Keeps each window's spectrogram frames for takeNext(); call before the
  // first submit().
  void keepSpectrogram() { keepSpectrogram_ = spectrogramFrames_ > 0; }

  // Samples in a window: the model's first input.
  std::size_t windowLength() const { return windowLength_; }
  std::size_t interpreters() const { return runners_.size(); }

  // Queues one window of windowLength() samples. With one interpreter it is
  // classified at once, on the calling thread.
  void submit(const std::vector<float>& window);
  // Windows given and not yet taken back.
  std::size_t pending() const;
  // The oldest pending window's scores, waiting for them; false when the
  // interpreter failed on it.
  // `spectrogram` receives the window's frames when they are kept.
  bool takeNext(std::vector<float>& scores, std::vector<float>* spectrogram = nullptr);

 private:
  struct Job {
    std::vector<float> samples;
    std::vector<float> scores;
    std::vector<float> spectrogram;
    bool done = false;
    bool ok = false;
  };

  WindowClassifier(std::vector<std::unique_ptr<ModelRunner>> runners, std::size_t scoreCount);
  bool classify(ModelRunner& runner, Job& job) const;
  void work(ModelRunner& runner);

  std::vector<std::unique_ptr<ModelRunner>> runners_;
  std::size_t windowLength_;
  std::size_t scoreCount_;
  std::size_t spectrogramFrames_ = 0;
  bool keepSpectrogram_ = false;

  mutable std::mutex mutex_;
  std::condition_variable jobReady_;
  std::condition_variable jobDone_;
  std::deque<Job> jobs_;     // pending, oldest first; references stay valid
  std::size_t started_ = 0;  // jobs_ before this one are taken by a worker
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

#endif  // FENWO_AC_03_SRC_MODEL_WINDOW_CLASSIFIER_H_
