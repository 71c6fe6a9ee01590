// SPDX-License-Identifier: Apache-2.0
// A picture of one input's run as SVG: what the model heard (its spectrogram
// when it gives one, else the waveform's envelope) over a heat map of the
// classes that scored highest, along one time axis.
#ifndef FENWO_AC_03_SRC_OUTPUTS_RUN_PLOT_H_
#define FENWO_AC_03_SRC_OUTPUTS_RUN_PLOT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The picture's columns, however long the run: where a series would need
// more, neighbouring columns are merged and each covers twice as much.
constexpr std::size_t kMaxPlotColumns = 2000;

// Values in columns of `width` floats, each column covering `span` units
// (samples or windows) from the start; at most kMaxPlotColumns columns.
class ColumnSeries {
 public:
  using Merge = std::function<void(float* into, const float* from)>;
  ColumnSeries(std::vector<float> empty, std::size_t span, Merge merge);

  // The column holding unit `at`, created (as `empty`) when new.
  float* columnAt(std::size_t at);
  std::size_t columns() const { return values_.size() / empty_.size(); }
  std::size_t span() const { return span_; }
  const float* column(std::size_t index) const { return &values_[index * empty_.size()]; }

 private:
  void mergePairs();

  std::vector<float> empty_;
  std::size_t span_;
  Merge merge_;
  std::vector<float> values_;
};

struct PlotSettings {
  std::string inputName;
  std::string modelName;
  std::size_t sampleRate = 16000;
  std::size_t hopSamples = 0;
  std::size_t windowSamples = 0;  // what one window classifies; 0: one hop
  float threshold = 0.3f;
  std::size_t rows = 10;                            // classes in the heat map
  std::size_t spectrogramFrames = 0;                // per window; 0: draw the envelope
  std::size_t spectrogramFrameSamples = 160;        // 10 ms
  const std::vector<std::string>* names = nullptr;  // class names
};

class RunPlot {
 public:
  explicit RunPlot(PlotSettings settings);

  // Every input sample, in order (for the envelope).
  void addSamples(const float* samples, std::size_t count);
  // Window `index` (starting at index x hop), with its class scores and, when
  // the model gives them, its spectrogram frames. The heat map's columns are
  // hops: each shows the largest score of the windows that overlap it, so the
  // map reaches the end of the audio the last window classified.
  void addWindow(std::size_t index, const float* scores, const float* spectrogram);
  // The input has ended after `totalSamples`.
  void finish(std::size_t totalSamples);

  std::string svg() const;

 private:
  void commitFrames(std::size_t firstSample, std::size_t beforeSample);
  std::vector<std::size_t> chosenClasses() const;

  PlotSettings settings_;
  ColumnSeries scores_;
  ColumnSeries envelope_;
  ColumnSeries spectrogram_;
  std::vector<float> maxima_;
  std::vector<std::size_t> firstReached_;  // window index, or none
  // The latest window's frames wait until the next window shows how many of
  // them it does not replace.
  std::vector<float> pendingFrames_;
  std::size_t pendingStart_ = 0;
  bool framesPending_ = false;
  std::size_t samplesSeen_ = 0;
  std::size_t totalSamples_ = 0;
};

// Writes `content` beside `path` and renames it into place, so that a failed
// write never leaves a half file where an older one was. False, with the
// reason in `error`, on failure.
bool replaceFile(const std::string& path, const std::string& content, std::string& error);

// Where the picture of `input`'s run goes: `plot` itself, or with several
// inputs one picture each, the input's base name ("stdin" for "-") before the
// ".svg" of the name given.
std::string plotPathFor(const std::string& plot, const std::string& input, bool several);

#endif  // FENWO_AC_03_SRC_OUTPUTS_RUN_PLOT_H_
