// SPDX-License-Identifier: Apache-2.0
#ifndef TENSORFLOW_LITE_CORE_API_ERROR_REPORTER_H_
#define TENSORFLOW_LITE_CORE_API_ERROR_REPORTER_H_

#include <cstdarg>

namespace tflite {

// Receives the engine's diagnostics as printf-style messages.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual int Report(const char* format, va_list args) = 0;
  int Report(const char* format, ...);
  int ReportError(void* /*unused*/, const char* format, ...);
};

}  // namespace tflite

#endif  // TENSORFLOW_LITE_CORE_API_ERROR_REPORTER_H_
