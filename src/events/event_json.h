// SPDX-License-Identifier: Apache-2.0
// An event as a JSON object: the event record of the stream's JSON Lines,
// and the payload the MQTT client publishes.
#ifndef FENWO_AC_03_SRC_EVENTS_EVENT_JSON_H_
#define FENWO_AC_03_SRC_EVENTS_EVENT_JSON_H_

#include <nlohmann/json.hpp>
#include <string>

#include "events/event.h"

// A score as every record, payload, API answer and page gives it: the double
// nearest its nine-decimal text, which a JSON writer prints back as that
// text (0.42361295f gives 0.423612952, not 0.42361295223236084).
double scoreValue(double score);
// That number's text, as the JSON records print it: "0.423612952", "0.05".
std::string scoreText(double score);

// {"input", "state": "open"|"closed", "index", "name", "start", "end",
//  "time" (when known), "peak", "peak_time", "mean", "windows",
//  "open_at_end": true (when so), "clip", "clip_offset" (seconds from the
//  clip's start to the event's) and "clip_cut": true (when so)}.
// Scores have nine decimals, times in seconds four.
nlohmann::ordered_json eventToJson(const Event& event);

#endif  // FENWO_AC_03_SRC_EVENTS_EVENT_JSON_H_
