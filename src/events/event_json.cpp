// SPDX-License-Identifier: Apache-2.0
#include "events/event_json.h"

#include <cstdio>
#include <cstdlib>

#include "base/wall_clock.h"

namespace {

// Rounds by printing and reading back, so the JSON shows the short decimal: 12.34567 with "%.4f"
// becomes 12.3457.
double rounded(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return std::strtod(text, nullptr);
}

}  // namespace

// Nine decimals hide the tail a float gains when widened: 0.3f is 0.3000000119... as a double and
// becomes 0.300000012.
double scoreValue(double score) { return rounded(score, "%.9f"); }

// Goes through the JSON library so that the text has the same digits as the scores in eventToJson.
std::string scoreText(double score) { return nlohmann::json(scoreValue(score)).dump(); }

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// output's keys. Optional keys are left out when they do not apply, not set to null or false.
nlohmann::ordered_json eventToJson(const Event& event) {
  nlohmann::ordered_json object;
  object["input"] = event.input;
  object["state"] = event.state == EventState::kOpen ? "open" : "closed";
  object["index"] = event.classIndex;
  object["name"] = event.className;
  object["start"] = rounded(event.start, "%.4f");
  object["end"] = rounded(event.end, "%.4f");
  if (event.wallStart) object["time"] = formatLocalTime(*event.wallStart);
  object["peak"] = scoreValue(event.peak);
  object["peak_time"] = rounded(event.peakTime, "%.4f");
  object["mean"] = scoreValue(event.mean);
  object["windows"] = event.windows;
  if (event.openAtEnd) object["open_at_end"] = true;
  if (!event.clip.empty()) {
    object["clip"] = event.clip;
    object["clip_offset"] = rounded(event.clipOffset, "%.4f");
    if (event.clipCut) object["clip_cut"] = true;
  }
  return object;
}
