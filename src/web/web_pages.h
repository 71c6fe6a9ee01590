// SPDX-License-Identifier: Apache-2.0
// The pages, the JSON API's bodies and the metrics text, from rows the store
// reader gave: pure functions of their arguments, tested without HTTP. Every
// text from the database passes through htmlEscape (pages, SVG) or a JSON or
// exposition-format writer.
#ifndef FENWO_AC_03_SRC_WEB_WEB_PAGES_H_
#define FENWO_AC_03_SRC_WEB_WEB_PAGES_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "web/request_params.h"
#include "web/store_reader.h"

std::string htmlEscape(const std::string& text);

// The stylesheet and script the pages load from /static/ (no outside
// resources: the station is often offline).
const std::string& pageStyle();
const std::string& pageScript();
// The page's icon, an SVG document.
const std::string& pageIcon();

// What the server has beside an event's row: whether clips are served at
// all, and the events whose picture (the clip's spectrogram, a PNG) exists.
struct EventMedia {
  bool clips = false;
  std::set<std::int64_t> pictures;
};
// Older and newer pages of a list of events, newest first: the id to pass
// as before= (older) or after= (newer) when there are more that way.
struct EventsPaging {
  std::optional<std::int64_t> olderBefore;
  std::optional<std::int64_t> newerAfter;
};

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

// `nowMs`: the present, as for nowState. `latest`: the last events, newest
// first, shown under the window's classes.
std::string renderNowPage(const std::optional<NowRow>& now, std::int64_t nowMs,
                          const std::vector<EventRow>& latest = {}, const EventMedia& media = {});
struct EventsFilter {
  std::optional<std::int64_t> classIndex;
  std::optional<DayRange> day;
};
// With `media.clips`, events with a clip get a player (/clips/ID).
std::string renderEventsPage(const std::vector<EventRow>& events,
                             const std::vector<ClassCount>& classes, const EventsFilter& filter,
                             const EventsPaging& paging = {}, const EventMedia& media = {});
// `nowMs` marks the present hour when it falls in `day`.
std::string renderDayPage(const DayRange& day, const std::vector<ClassHours>& classes,
                          std::int64_t nowMs = 0);
// A class's page: when it was first and last heard, its events per day of
// the last 30 days (local days, oldest first) and its latest events.
struct ClassPage {
  std::int64_t index = 0;
  std::string name;
  std::optional<EventRow> first;
  std::vector<EventRow> latest;  // newest first; the first is the last heard
  std::vector<DayCount> days;
};
std::string renderClassPage(const ClassPage& page, const EventMedia& media, std::int64_t nowMs);
// The heat map alone, an SVG document: classes down, hours across.
std::string renderDaySvg(const std::vector<ClassHours>& classes);
std::string renderErrorPage(int status, const std::string& message);

std::string nowJson(const std::optional<NowRow>& now, std::int64_t nowMs);
// With `media.clips`, events with a clip get clip_url (and picture_url).
std::string eventsJson(const std::vector<EventRow>& events, const EventMedia& media = {});
std::string dayJson(const DayRange& day, const std::vector<ClassHours>& classes);
std::string classesJson(const std::vector<ClassCount>& classes);

// Prometheus text exposition format, version 0.0.4.
std::string metricsText(const std::vector<ClassCount>& classes, const std::optional<NowRow>& now,
                        std::int64_t nowMs);

#endif  // FENWO_AC_03_SRC_WEB_WEB_PAGES_H_
