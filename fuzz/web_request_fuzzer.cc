// SPDX-License-Identifier: Apache-2.0
// Request bytes -> the web command's parsers (day, since, class, limit,
// Basic authorization, listen address, clip name), the state of now's
// classes and the whole state, and the state's file as the reader takes it. The first byte picks
// the parser. Any answer is fine as long as it keeps each parser's promise; a crash or a sanitizer
// report is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "store/now_file.h"
#include "web/request_params.h"
#include "web/store_reader.h"

namespace {

// Names that hold commas and one that begins another's pieces, as class
// maps have.
const std::vector<std::string> kNames = {"Dog", "Smoke detector, smoke alarm", "Dog, bark", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  switch (data[0] % 10) {
    case 0:
      if (const auto day = parseDay(text)) {
        if (day->text != text || day->toMs <= day->fromMs) __builtin_trap();
      }
      break;
    case 1:
      if (const auto ms = parseEpochSeconds(text); ms && *ms < 0) __builtin_trap();
      break;
    case 2:
      if (const auto index = parseClassParameter(text, kNames, error); index && *index >= 4) {
        __builtin_trap();
      }
      break;
    case 3:
      if (const auto n = parsePositive(text, 1000); n && (*n < 1 || *n > 1000)) __builtin_trap();
      break;
    case 4:
      if (const auto decoded = decodeBase64(text); decoded && decoded->size() > text.size()) {
        __builtin_trap();
      }
      basicAuthPassword(text);
      break;
    case 5:
      if (const auto address = parseListenAddress(text, error);
          address && (address->port < 0 || address->port > 65535)) {
        __builtin_trap();
      }
      break;
    case 6:
      if (isPlainFileName(text) && text.find('/') != std::string::npos) __builtin_trap();
      break;
    case 7:
      if (parseNowClasses(text).size() > kMaxNowClasses) __builtin_trap();
      break;
    case 8:
      if (const auto row = parseNowState(text); row && row->classes.size() > kMaxNowClasses) {
        __builtin_trap();
      }
      break;
    case 9: {
      // The bytes as the file of now: a state, none, or an error, never
      // more than was there.
      static const std::string path =
          std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/fenwo-now-fuzz-" +
          std::to_string(getpid());
      if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        std::optional<std::string> state;
        if (readNowFile(path, state, error) && state && state->size() > text.size()) {
          __builtin_trap();
        }
      }
      break;
    }
  }
  return 0;
}
