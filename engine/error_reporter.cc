// SPDX-License-Identifier: Apache-2.0
#include "tensorflow/lite/core/api/error_reporter.h"

#include <cstdarg>
#include <cstdio>

#include "tensorflow/lite/stderr_reporter.h"

namespace tflite {

// The va_list overload is virtual, so the concrete reporter decides where the text goes.
int ErrorReporter::Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = Report(format, args);
  va_end(args);
  return n;
}

int ErrorReporter::ReportError(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = Report(format, args);
  va_end(args);
  return n;
}

int StderrReporter::Report(const char* format, va_list args) {
  // The returned count leaves out the newline added next, and is negative if vfprintf fails.
  const int n = std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  return n;
}

ErrorReporter* DefaultErrorReporter() {
  // Constructed on the first call and shared by every caller, so none may delete it.
  static StderrReporter reporter;
  return &reporter;
}

}  // namespace tflite
