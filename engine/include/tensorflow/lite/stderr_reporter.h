// SPDX-License-Identifier: Apache-2.0
#ifndef TENSORFLOW_LITE_STDERR_REPORTER_H_
#define TENSORFLOW_LITE_STDERR_REPORTER_H_

#include <cstdarg>

#include "tensorflow/lite/core/api/error_reporter.h"

namespace tflite {

// Writes each message to standard error, followed by a line feed.
struct StderrReporter : public ErrorReporter {
  int Report(const char* format, va_list args) override;
};

// A process-wide reporter that writes to standard error.
ErrorReporter* DefaultErrorReporter();

}  // namespace tflite

#endif  // TENSORFLOW_LITE_STDERR_REPORTER_H_
