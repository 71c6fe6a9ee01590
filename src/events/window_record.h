// SPDX-License-Identifier: Apache-2.0
// One window as the run gives it out once classified: where it lies in the
// input and in time, and its scores. What the record writers write and the
// run's observers take in.
#ifndef FENWO_AC_03_SRC_EVENTS_WINDOW_RECORD_H_
#define FENWO_AC_03_SRC_EVENTS_WINDOW_RECORD_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct WindowRecord {
  const std::string* input = nullptr;
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds; the last input sample's end for a partial window
  bool partial = false;
  std::optional<double> wallStart;  // seconds since 1970 UTC, when known
  // Live input: seconds of audio waiting to be read behind this window.
  std::optional<double> secondsBehind;
  // The window's loudness: the root mean square of its samples from the
  // input, in dB below full scale (-120 for digital silence).
  double levelDbfs = -120.0;
  std::vector<std::size_t> classes;  // in the order shown
  const float* scores = nullptr;     // indexed by class
};

#endif  // FENWO_AC_03_SRC_EVENTS_WINDOW_RECORD_H_
