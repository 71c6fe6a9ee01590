// SPDX-License-Identifier: Apache-2.0
#include "web/web_pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "events/event_json.h"

namespace {

using nlohmann::ordered_json;

constexpr char kStyle[] = R"css(
:root { color-scheme: light dark; --accent: #2a6f97; }
* { box-sizing: border-box; }
body { font: 16px/1.4 system-ui, sans-serif; margin: 0; padding: 0 0.75rem 2rem; max-width: 60rem; }
nav { display: flex; gap: 1rem; padding: 0.75rem 0; border-bottom: 1px solid #8884; margin-bottom: 0.5rem; }
nav a { color: var(--accent); text-decoration: none; font-weight: 600; }
nav a.here { text-decoration: underline; }
h1 { font-size: 1.3rem; margin: 0.5rem 0; }
.meta { color: #777; font-size: 0.9rem; overflow-wrap: anywhere; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 0.3rem 0.4rem; border-bottom: 1px solid #8883; vertical-align: middle; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
meter { width: 100%; min-width: 5rem; }
form { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: center; margin: 0.5rem 0; }
select, input, button { font: inherit; }
audio { width: 12rem; max-width: 100%; height: 2rem; }
.empty { color: #777; font-style: italic; }
#now[data-state="stale"] tbody, #now[data-state="stopped"] tbody { opacity: 0.5; }
#heatmap { overflow-x: auto; }
#heatmap svg { display: block; width: 100%; min-width: 34rem; height: auto; }
svg text { font: 12px system-ui, sans-serif; fill: currentColor; }
.days { display: flex; gap: 1rem; }
)css";

// Polls /api/now each second and redraws the panel: a new window shows within
// two seconds of its row being written. Text goes in through textContent
// only.
constexpr char kScript[] = R"js(
"use strict";
(function () {
  const panel = document.getElementById("now");
  if (!panel) return;
  const meta = document.getElementById("now-meta");
  const body = document.getElementById("now-classes");
  function describe(now) {
    if (!now) return "No window classified yet.";
    let where = now.input + " " + now.start.toFixed(2) + "\u2013" + now.end.toFixed(2) + " s";
    if (now.time) where = now.time.replace("T", " ").slice(0, 19) + " \u00b7 " + where;
    let text = where + " \u00b7 window " + now.windows;
    if (now.status) text += " \u00b7 " + now.status;
    return text;
  }
  function draw(now) {
    meta.textContent = describe(now);
    panel.dataset.windows = now ? String(now.windows) : "0";
    panel.dataset.state = now ? now.state : "none";
    const rows = [];
    for (const c of (now ? now.classes : [])) {
      const tr = document.createElement("tr");
      const name = document.createElement("td");
      name.textContent = c.name;
      const score = document.createElement("td");
      score.className = "num";
      score.textContent = String(c.score);
      const barCell = document.createElement("td");
      const bar = document.createElement("meter");
      bar.min = 0; bar.max = 1; bar.value = c.score;
      barCell.appendChild(bar);
      tr.append(name, score, barCell);
      rows.push(tr);
    }
    if (rows.length === 0) {
      const tr = document.createElement("tr");
      const td = document.createElement("td");
      td.colSpan = 3; td.className = "empty"; td.textContent = "No class above the threshold.";
      tr.appendChild(td);
      rows.push(tr);
    }
    body.replaceChildren(...rows);
  }
  async function poll() {
    try {
      const response = await fetch("api/now", { cache: "no-store" });
      if (response.ok) draw(await response.json());
    } catch (e) {
      meta.textContent = "The station does not answer.";
    }
    setTimeout(poll, 1000);
  }
  setTimeout(poll, 1000);
})();
)js";

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// "2026-12-15T06:12:03.412+01:00" -> "2026-12-15 06:12:03"
std::string shortTime(const std::string& iso) {
  std::string text = iso.substr(0, 19);
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

std::string page(const std::string& title, const std::string& here, const std::string& body) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      htmlEscape(title) +
      " \u00b7 fenwo-ac-web</title>"
      "<link rel=\"stylesheet\" href=\"static/app.css\"></head><body><nav>";
  for (const char* name : {"Now", "Events", "Day"}) {
    std::string link = name;
    std::transform(link.begin(), link.end(), link.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    html +=
        "<a href=\"" + link + "\"" + (here == name ? " class=\"here\"" : "") + ">" + name + "</a>";
  }
  html += "</nav><main>" + body + "</main></body></html>\n";
  return html;
}

const char* stateName(NowState state) {
  switch (state) {
    case NowState::kLive:
      return "live";
    case NowState::kStale:
      return "stale";
    case NowState::kStopped:
      break;
  }
  return "stopped";
}

// "14:02:11" for an instant today (local time), "2026-12-14 14:02:11" for
// another day.
std::string clockText(std::int64_t ms, std::int64_t nowMs) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  const std::time_t present = static_cast<std::time_t>(nowMs / 1000);
  struct tm then {
  }, today{};
  localtime_r(&seconds, &then);
  localtime_r(&present, &today);
  const bool sameDay = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
  char text[64];
  std::strftime(text, sizeof text, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &then);
  return text;
}

// "40 s ago", "3 min ago", "5 h ago", "2 days ago": whole units, rounded
// down; a clock that went back reads as 0 s.
std::string agoText(std::int64_t ms, std::int64_t nowMs) {
  const std::int64_t seconds = std::max<std::int64_t>(0, (nowMs - ms) / 1000);
  if (seconds < 60) return std::to_string(seconds) + " s ago";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 48 * 3600) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " days ago";
}

ordered_json nowObject(const NowRow& now, std::int64_t nowMs) {
  const NowState state = nowState(now, nowMs);
  ordered_json json;
  json["run_id"] = now.runId;
  json["input"] = now.input;
  json["start"] = now.startOffset;
  json["end"] = now.endOffset;
  if (now.timeMs) {
    json["time"] = now.time;
    json["time_ms"] = *now.timeMs;
  }
  ordered_json classes = ordered_json::array();
  for (const NowClass& c : now.classes) {
    classes.push_back({{"index", c.index}, {"name", c.name}, {"score", scoreValue(c.score)}});
  }
  json["classes"] = std::move(classes);
  json["windows"] = now.windows;
  // How far behind live input says nothing once the input is no longer read.
  if (now.secondsBehind && state == NowState::kLive) json["seconds_behind"] = *now.secondsBehind;
  json["updated_ms"] = now.updatedMs;
  json["state"] = stateName(state);
  if (now.endedMs) {
    json["ended"] = now.ended;
    json["ended_ms"] = *now.endedMs;
  }
  json["status"] = nowStatusText(now, nowMs);
  return json;
}

std::string dumpJson(const ordered_json& json) {
  // Names come from the class map and inputs from the command line: bytes
  // that are not UTF-8 are replaced rather than failing the response. '<',
  // '>' and '&' can only stand inside strings, where their \u escapes mean
  // the same: no answer holds markup, whatever a client takes it for.
  const std::string text = json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

std::string metricLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const std::string& pageStyle() {
  static const std::string style = kStyle;
  return style;
}

const std::string& pageScript() {
  static const std::string script = kScript;
  return script;
}

NowState nowState(const NowRow& now, std::int64_t nowMs) {
  if (now.endedMs) return NowState::kStopped;
  return nowMs - now.updatedMs > kStaleAfterMs ? NowState::kStale : NowState::kLive;
}

std::string nowStatusText(const NowRow& now, std::int64_t nowMs) {
  switch (nowState(now, nowMs)) {
    case NowState::kLive:
      return now.secondsBehind ? fixed(*now.secondsBehind, 1) + " s behind" : std::string();
    case NowState::kStale:
      return "stale, last window " + clockText(now.updatedMs, nowMs) + ", " +
             agoText(now.updatedMs, nowMs);
    case NowState::kStopped:
      break;
  }
  return "stopped " + clockText(*now.endedMs, nowMs) + ", " + agoText(*now.endedMs, nowMs);
}

std::string renderNowPage(const std::optional<NowRow>& now, std::int64_t nowMs) {
  std::string body = "<h1>Now</h1><section id=\"now\" data-windows=\"" +
                     std::to_string(now ? now->windows : 0) + "\" data-state=\"" +
                     (now ? stateName(nowState(*now, nowMs)) : "none") +
                     "\"><p class=\"meta\" id=\"now-meta\">";
  if (now) {
    std::string where = htmlEscape(now->input) + " " + fixed(now->startOffset, 2) + "\u2013" +
                        fixed(now->endOffset, 2) + " s";
    if (now->timeMs) where = htmlEscape(shortTime(now->time)) + " \u00b7 " + where;
    body += where + " \u00b7 window " + std::to_string(now->windows);
    const std::string status = nowStatusText(*now, nowMs);
    if (!status.empty()) body += " \u00b7 " + htmlEscape(status);
  } else {
    body += "No window classified yet.";
  }
  body +=
      "</p><div class=\"scroll\"><table><thead><tr><th>Class</th><th>Score</th><th></th>"
      "</tr></thead><tbody id=\"now-classes\">";
  if (!now || now->classes.empty()) {
    body += "<tr><td colspan=\"3\" class=\"empty\">No class above the threshold.</td></tr>";
  } else {
    for (const NowClass& c : now->classes) {
      body += "<tr><td>" + htmlEscape(c.name) + "</td><td class=\"num\">" + scoreText(c.score) +
              "</td><td><meter min=\"0\" max=\"1\" value=\"" + scoreText(c.score) +
              "\"></meter></td></tr>";
    }
  }
  body += "</tbody></table></div></section><script src=\"static/app.js\"></script>";
  return page("Now", "Now", body);
}

std::string renderEventsPage(const std::vector<EventRow>& events,
                             const std::vector<ClassCount>& classes, const EventsFilter& filter,
                             bool hasClips) {
  std::string body =
      "<h1>Events</h1><form method=\"get\" action=\"events\">"
      "<select name=\"class\" aria-label=\"Class\"><option value=\"\">All classes"
      "</option>";
  for (const ClassCount& c : classes) {
    const bool chosen = filter.classIndex && *filter.classIndex == c.index;
    body += "<option value=\"" + std::to_string(c.index) + "\"" + (chosen ? " selected" : "") +
            ">" + htmlEscape(c.name) + " (" + std::to_string(c.count) + ")</option>";
  }
  body += "</select><input type=\"date\" name=\"day\" aria-label=\"Day\" value=\"" +
          (filter.day ? htmlEscape(filter.day->text) : std::string()) +
          "\"><button type=\"submit\">Show</button></form>";
  if (events.empty()) {
    body += "<p class=\"empty\" id=\"no-events\">No events.</p>";
    return page("Events", "Events", body);
  }
  body +=
      "<div class=\"scroll\"><table id=\"events\"><thead><tr><th>Time</th><th>Class</th>"
      "<th>Peak</th><th>Mean</th><th>Length</th><th>Clip</th></tr></thead><tbody>";
  for (const EventRow& e : events) {
    body += "<tr class=\"event\" data-id=\"" + std::to_string(e.id) + "\"><td>";
    if (!e.startTime.empty()) body += htmlEscape(shortTime(e.startTime)) + "<br>";
    body += "<span class=\"meta\">" + htmlEscape(e.input) + " @ " + fixed(e.startOffset, 2) +
            " s</span></td><td class=\"class\">" + htmlEscape(e.className) +
            "</td><td class=\"num\">" + scoreText(e.peak) + "</td><td class=\"num\">" +
            scoreText(e.mean) + "</td><td class=\"num\">" + fixed(e.endOffset - e.startOffset, 2) +
            " s" + (e.openAtEnd ? "+" : "") + "</td><td>";
    if (hasClips && !e.clip.empty()) {
      body +=
          "<audio controls preload=\"none\" src=\"clips/" + std::to_string(e.id) + "\"></audio>";
    }
    body += "</td></tr>";
  }
  body += "</tbody></table></div>";
  return page("Events", "Events", body);
}

std::string renderDaySvg(const std::vector<ClassHours>& classes) {
  constexpr int kLabelWidth = 130, kCell = 22, kRow = 22, kTop = 20;
  const int width = kLabelWidth + 24 * kCell + 4;
  const int height = kTop + static_cast<int>(classes.size()) * kRow + 4;
  std::int64_t most = 1;
  for (const ClassHours& c : classes) {
    for (std::int64_t n : c.hours) most = std::max(most, n);
  }
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(width) + " " + std::to_string(height) + "\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" role=\"img\" aria-label=\"Events per class per hour\">";
  for (int hour = 0; hour < 24; ++hour) {
    svg += "<text x=\"" + std::to_string(kLabelWidth + hour * kCell + kCell / 2) +
           "\" y=\"14\" text-anchor=\"middle\">" + std::to_string(hour) + "</text>";
  }
  for (std::size_t row = 0; row < classes.size(); ++row) {
    const ClassHours& c = classes[row];
    const int y = kTop + static_cast<int>(row) * kRow;
    svg += "<text x=\"" + std::to_string(kLabelWidth - 6) + "\" y=\"" + std::to_string(y + 15) +
           "\" text-anchor=\"end\">" + htmlEscape(c.name) + "</text>";
    for (int hour = 0; hour < 24; ++hour) {
      const std::int64_t n = c.hours[static_cast<std::size_t>(hour)];
      // Lightness falls with the logarithm of the count: one event shows,
      // and a busy hour does not wash out the rest.
      std::string fill = "#8882";
      if (n > 0) {
        const double level =
            std::log1p(static_cast<double>(n)) / std::log1p(static_cast<double>(most));
        const int lightness = static_cast<int>(std::lround(85.0 - 55.0 * level));
        fill = "hsl(200,70%," + std::to_string(lightness) + "%)";
      }
      const int x = kLabelWidth + hour * kCell;
      svg += "<rect x=\"" + std::to_string(x + 1) + "\" y=\"" + std::to_string(y + 1) +
             "\" width=\"" + std::to_string(kCell - 2) + "\" height=\"" + std::to_string(kRow - 2) +
             "\" fill=\"" + fill + "\"><title>" + htmlEscape(c.name) + ", " + std::to_string(hour) +
             ":00: " + std::to_string(n) + "</title></rect>";
      if (n > 0) {
        svg += "<text x=\"" + std::to_string(x + kCell / 2) + "\" y=\"" + std::to_string(y + 15) +
               "\" text-anchor=\"middle\">" + std::to_string(n) + "</text>";
      }
    }
  }
  svg += "</svg>";
  return svg;
}

std::string renderDayPage(const DayRange& day, const std::vector<ClassHours>& classes) {
  const DayRange before = dayAfter(day, -1);
  const DayRange after = dayAfter(day, 1);
  std::string body =
      "<h1>Day " + htmlEscape(day.text) +
      "</h1><form method=\"get\" action=\"day\"><input type=\"date\" name=\"day\" "
      "aria-label=\"Day\" value=\"" +
      htmlEscape(day.text) +
      "\"><button type=\"submit\">Show</button><span class=\"days\"><a href=\"day?day=" +
      before.text + "\">\u2190 " + before.text + "</a><a href=\"day?day=" + after.text + "\">" +
      after.text + " \u2192</a></span></form>";
  if (classes.empty()) {
    body += "<p class=\"empty\">No events on this day.</p>";
  } else {
    body += "<p class=\"meta\">Events per class and hour (local time).</p><div id=\"heatmap\">" +
            renderDaySvg(classes) + "</div>";
  }
  return page("Day " + day.text, "Day", body);
}

std::string renderErrorPage(int status, const std::string& message) {
  return page("Error", "",
              "<h1>" + std::to_string(status) + "</h1><p>" + htmlEscape(message) + "</p>");
}

std::string nowJson(const std::optional<NowRow>& now, std::int64_t nowMs) {
  return now ? dumpJson(nowObject(*now, nowMs)) : std::string("null\n");
}

std::string eventsJson(const std::vector<EventRow>& events, bool hasClips) {
  ordered_json list = ordered_json::array();
  for (const EventRow& e : events) {
    ordered_json json;
    json["id"] = e.id;
    json["run_id"] = e.runId;
    json["input"] = e.input;
    json["index"] = e.classIndex;
    json["name"] = e.className;
    json["start"] = e.startOffset;
    json["end"] = e.endOffset;
    if (e.startMs) {
      json["time"] = e.startTime;
      json["time_ms"] = *e.startMs;
      json["end_time"] = e.endTime;
      if (e.endMs) json["end_time_ms"] = *e.endMs;
    }
    json["at_ms"] = e.atMs;
    json["peak"] = scoreValue(e.peak);
    json["peak_time"] = e.peakOffset;
    json["mean"] = scoreValue(e.mean);
    json["windows"] = e.windows;
    if (e.openAtEnd) json["open_at_end"] = true;
    if (!e.clip.empty()) {
      json["clip"] = e.clip;
      if (e.clipCut) json["clip_cut"] = true;
      if (hasClips) json["clip_url"] = "/clips/" + std::to_string(e.id);
    }
    list.push_back(std::move(json));
  }
  ordered_json body;
  body["events"] = std::move(list);
  return dumpJson(body);
}

std::string dayJson(const DayRange& day, const std::vector<ClassHours>& classes) {
  ordered_json list = ordered_json::array();
  for (const ClassHours& c : classes) {
    list.push_back({{"index", c.index}, {"name", c.name}, {"total", c.total}, {"hours", c.hours}});
  }
  ordered_json body;
  body["day"] = day.text;
  body["from_ms"] = day.fromMs;
  body["to_ms"] = day.toMs;
  body["classes"] = std::move(list);
  return dumpJson(body);
}

std::string classesJson(const std::vector<ClassCount>& classes) {
  ordered_json list = ordered_json::array();
  for (const ClassCount& c : classes) {
    list.push_back({{"index", c.index}, {"name", c.name}, {"events", c.count}});
  }
  ordered_json body;
  body["classes"] = std::move(list);
  return dumpJson(body);
}

std::string metricsText(const std::vector<ClassCount>& classes, const std::optional<NowRow>& now,
                        std::int64_t nowMs) {
  std::string text =
      "# HELP fenwo_events_total Events stored, by class (those retention removed too).\n"
      "# TYPE fenwo_events_total counter\n";
  for (const ClassCount& c : classes) {
    text += "fenwo_events_total{class_index=\"" + std::to_string(c.index) + "\",class=\"" +
            metricLabel(c.name) + "\"} " + std::to_string(c.heard) + "\n";
  }
  text +=
      "# HELP fenwo_windows_classified_total Windows classified by the latest run.\n"
      "# TYPE fenwo_windows_classified_total counter\n"
      "fenwo_windows_classified_total " +
      std::to_string(now ? now->windows : 0) + "\n";
  if (now && now->secondsBehind && nowState(*now, nowMs) == NowState::kLive) {
    text +=
        "# HELP fenwo_seconds_behind How far the latest window lags behind live input.\n"
        "# TYPE fenwo_seconds_behind gauge\n"
        "fenwo_seconds_behind " +
        fixed(*now->secondsBehind, 3) + "\n";
  }
  if (now) {
    // The window's own wall-clock time when known, else when it was stored.
    const std::int64_t ms = now->timeMs ? *now->timeMs : now->updatedMs;
    text +=
        "# HELP fenwo_last_window_timestamp_seconds Wall-clock time of the latest window.\n"
        "# TYPE fenwo_last_window_timestamp_seconds gauge\n"
        "fenwo_last_window_timestamp_seconds " +
        fixed(static_cast<double>(ms) / 1000.0, 3) + "\n";
  }
  return text;
}
