// SPDX-License-Identifier: Apache-2.0
// What the pages and the API say of the now row and of scores, from rows
// given directly: the row's freshness against a present passed in, and each
// score in the one text the records use.
#include "web/web_pages.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <string>

#include "events/event_json.h"

namespace {

using nlohmann::json;

// 2026-12-15T14:05:11Z.
constexpr std::int64_t kPresentMs = INT64_C(1797343511000);

TEST(WebPages, NowRowIsLiveStaleOrStopped) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* what;
    std::int64_t updatedAgoMs;
    std::optional<std::int64_t> endedAgoMs;
    std::optional<double> secondsBehind;
    NowState state;
    const char* status;
  };
  const Case cases[] = {
      {"live input", 1000, std::nullopt, 0.125, NowState::kLive, "0.1 s behind"},
      {"a file, at the threshold", kStaleAfterMs, std::nullopt, std::nullopt, NowState::kLive, ""},
      {"killed: no end mark", kStaleAfterMs + 1, std::nullopt, 0.0, NowState::kStale,
       "stale, last window 14:05:05, 5 s ago"},
      {"killed long ago", 90 * 60 * 1000, std::nullopt, 0.0, NowState::kStale,
       "stale, last window 12:35:11, 1 h ago"},
      {"ended", 181000, 180000, 0.0, NowState::kStopped, "stopped 14:02:11, 3 min ago"},
      {"ended just now", 0, 0, 0.0, NowState::kStopped, "stopped 14:05:11, 0 s ago"},
      {"ended yesterday", 26 * 3600 * 1000, 26 * 3600 * 1000, std::nullopt, NowState::kStopped,
       "stopped 2026-12-14 12:05:11, 26 h ago"},
      {"ended days ago", 3 * 86400 * 1000 + 5000, 3 * 86400 * 1000, std::nullopt,
       NowState::kStopped, "stopped 2026-12-12 14:05:11, 3 days ago"},
      {"clock went back", -2000, -1000, std::nullopt, NowState::kStopped,
       "stopped 14:05:12, 0 s ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NowRow row;
    row.input = "mic";
    row.updatedMs = kPresentMs - c.updatedAgoMs;
    if (c.endedAgoMs) {
      row.endedMs = kPresentMs - *c.endedAgoMs;
      row.ended = "(the writer's text)";
    }
    row.secondsBehind = c.secondsBehind;
    EXPECT_EQ(nowState(row, kPresentMs), c.state);
    EXPECT_EQ(nowStatusText(row, kPresentMs), c.status);

    // The API and the page say the same; how far behind live input is only
    // said while live.
    const json api = json::parse(nowJson(row, kPresentMs));
    EXPECT_EQ(api["status"], c.status);
    EXPECT_EQ(api["state"], c.state == NowState::kLive    ? "live"
                            : c.state == NowState::kStale ? "stale"
                                                          : "stopped");
    EXPECT_EQ(api.contains("seconds_behind"), c.state == NowState::kLive && c.secondsBehind);
    EXPECT_EQ(api.contains("ended_ms"), c.endedAgoMs.has_value());
    const std::string page = renderNowPage(row, kPresentMs);
    EXPECT_NE(page.find(std::string("data-state=\"") + api["state"].get<std::string>()),
              std::string::npos);
    if (*c.status) {
      EXPECT_NE(page.find(c.status), std::string::npos) << page;
    }
    const std::string metrics = metricsText({}, row, kPresentMs);
    EXPECT_EQ(metrics.find("fenwo_seconds_behind ") != std::string::npos,
              c.state == NowState::kLive && c.secondsBehind);
  }
}

// One score, one text: the stream's event record, the API's events and now
// row, and the pages print the same digits.
TEST(WebPages, ScoresInTheRecordsText) {
  for (const float score : {0.42361295f, 0.05f, 1.0f, 0.000012345f, 0.0f}) {
    SCOPED_TRACE(score);
    Event event;
    event.input = "mic";
    event.state = EventState::kClosed;
    event.peak = score;
    event.mean = score;
    const std::string record = eventToJson(event)["peak"].dump();
    EXPECT_EQ(scoreText(score), record);

    EventRow stored;  // the store keeps the float as a double
    stored.peak = static_cast<double>(score);
    stored.mean = static_cast<double>(score);
    stored.input = "mic";
    const json events = json::parse(eventsJson({stored}))["events"][0];
    EXPECT_EQ(events["peak"].dump(), record);
    EXPECT_EQ(events["mean"].dump(), record);
    const std::string eventsPage = renderEventsPage({stored}, {}, {});
    EXPECT_NE(eventsPage.find("<td class=\"num\">" + record + "</td>"), std::string::npos);

    NowRow now;
    now.classes = {{0, "Speech", score}};
    const json api = json::parse(nowJson(now, now.updatedMs));
    EXPECT_EQ(api["classes"][0]["score"].dump(), record);
    EXPECT_NE(renderNowPage(now, now.updatedMs).find("<td class=\"num\">" + record + "</td>"),
              std::string::npos);
  }
  EXPECT_EQ(scoreText(0.42361295f), "0.423612952");
}

}  // namespace
