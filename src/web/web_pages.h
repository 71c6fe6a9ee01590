// SPDX-License-Identifier: Apache-2.0
// The pages, the JSON API's bodies and the metrics text, from rows the store
// reader gave: pure functions of their arguments, tested without HTTP. Every
// text from the database passes through htmlEscape (pages, SVG) or a JSON or
// exposition-format writer.
#ifndef FENWO_AC_03_SRC_WEB_WEB_PAGES_H_
#define FENWO_AC_03_SRC_WEB_WEB_PAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "web/request_params.h"
#include "web/store_reader.h"

std::string htmlEscape(const std::string& text);

// The stylesheet and script the pages load from /static/ (no outside
// resources: the station is often offline).
const std::string& pageStyle();
const std::string& pageScript();

// Whether the now row is what is heard now. Live: its run has not ended and
// the row was written within kStaleAfterMs (a live input rewrites it every
// hop, at most about a second). Stale: older than that, from a writer that
// was killed (a crash leaves no end mark) or that stalled. Stopped: its run
// has ended. `nowMs` is the present, milliseconds since the epoch.
constexpr std::int64_t kStaleAfterMs = 5000;
enum class NowState { kLive, kStale, kStopped };
NowState nowState(const NowRow& now, std::int64_t nowMs);
// What the Now page says of the row's freshness: "0.1 s behind" (live input),
// "" (live file), "stale, last window 14:02:11, 40 s ago", "stopped 14:02:11,
// 3 min ago". Times are local, with the date when not today.
std::string nowStatusText(const NowRow& now, std::int64_t nowMs);

// `nowMs`: the present, as for nowState.
std::string renderNowPage(const std::optional<NowRow>& now, std::int64_t nowMs);
struct EventsFilter {
  std::optional<std::int64_t> classIndex;
  std::optional<DayRange> day;
};
// `hasClips`: events with a clip get a player (/clips/ID).
std::string renderEventsPage(const std::vector<EventRow>& events,
                             const std::vector<ClassCount>& classes, const EventsFilter& filter,
                             bool hasClips);
std::string renderDayPage(const DayRange& day, const std::vector<ClassHours>& classes);
// The heat map alone, an SVG document: classes down, hours across.
std::string renderDaySvg(const std::vector<ClassHours>& classes);
std::string renderErrorPage(int status, const std::string& message);

std::string nowJson(const std::optional<NowRow>& now, std::int64_t nowMs);
std::string eventsJson(const std::vector<EventRow>& events, bool hasClips);
std::string dayJson(const DayRange& day, const std::vector<ClassHours>& classes);
std::string classesJson(const std::vector<ClassCount>& classes);

// Prometheus text exposition format, version 0.0.4.
std::string metricsText(const std::vector<ClassCount>& classes, const std::optional<NowRow>& now,
                        std::int64_t nowMs);

#endif  // FENWO_AC_03_SRC_WEB_WEB_PAGES_H_
