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

// Turns rows already read from the store into the text the server sends: HTML pages, a day's SVG,
// JSON answers and metrics. The page functions build a body and hand it to page() for the shared
// frame; the JSON ones build an object and pass it to dumpJson(). The present time comes in as
// `nowMs`, so state, status and ages within one answer agree. Stylesheet, script and HTML are tied
// together by ids, class names and data attributes, and the script redraws the same rows from the
// JSON, so a change to one often needs the others changed too.
constexpr char kStyle[] = R"css(
:root { color-scheme: light dark; --bg: #fff; --fg: #1a1a1a; --muted: #555; --accent: #1d5f86;
  --line: #0000001f; --card: #eef2f5; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #121417; --fg: #e8e8e8; --muted: #b4b4b4; --accent: #8cc8ef; --line: #ffffff2e;
    --card: #1e2328; }
}
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body { font: 16px/1.4 system-ui, sans-serif; margin: 0 auto; padding: 0 0.75rem 2rem;
  max-width: 64rem; background: var(--bg); color: var(--fg); overflow-wrap: anywhere; }
a { color: var(--accent); }
nav { display: flex; flex-wrap: wrap; gap: 0.25rem 1.25rem; padding: 0.5rem 0;
  border-bottom: 1px solid var(--line); margin-bottom: 0.5rem; }
nav a { text-decoration: none; font-weight: 600; padding: 0.5rem 0; }
nav a.here { text-decoration: underline; text-underline-offset: 0.3em; }
h1 { font-size: 1.3rem; margin: 0.5rem 0; }
h2 { font-size: 1.1rem; margin: 1.25rem 0 0.5rem; }
.meta { color: var(--muted); font-size: 0.9rem; }
.empty { color: var(--muted); font-style: italic; }
.state { display: inline-block; padding: 0 0.4rem; border-radius: 0.3rem; font-weight: 600; }
[data-state="stale"] .state, [data-state="stopped"] .state { background: #8a1c1c; color: #fff; }
[data-state="live"] .state { background: #1b6b2f; color: #fff; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 0.35rem 0.4rem; border-bottom: 1px solid var(--line);
  vertical-align: middle; }
th.num, td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
meter { width: 100%; min-width: 3rem; }
#now[data-state="stale"] #now-classes td, #now[data-state="stopped"] #now-classes td,
#now-classes tr.under td, #now-classes tr.under a { color: var(--muted); }
#now-classes tr.under meter { opacity: 0.5; }
.level meter { width: 10rem; max-width: 60%; vertical-align: middle; }
form { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: center; margin: 0.5rem 0; }
select, input, button { font: inherit; max-width: 100%; min-height: 2.5rem; }
select { flex: 1 1 12rem; min-width: 0; }
.pager { display: flex; justify-content: space-between; gap: 1rem; margin: 0.75rem 0; }
.pager a { padding: 0.5rem 0; }
td.time { white-space: nowrap; }
td.time .meta { display: block; white-space: normal; }
.pic { display: block; padding: 0; border: 0; background: none; cursor: pointer; width: 100%;
  max-width: 16rem; min-height: 0; }
.pic img { display: block; width: 100%; height: auto; aspect-ratio: 4 / 1; border-radius: 0.25rem;
  image-rendering: pixelated; }
audio { display: block; width: 100%; max-width: 16rem; height: 2.5rem; }
a.play { display: inline-block; padding: 0.5rem 0; white-space: nowrap; }
.pic + .player { margin-top: 0.5rem; }
td.class a { display: inline-block; padding: 0.25rem 0; min-height: 1.5rem; }
.removed { color: var(--muted); font-style: italic; }
@media (max-width: 47.99rem) {
  table.events, table.events tbody { display: block; }
  table.events thead { display: none; }
  table.events tr.event { display: grid; grid-template-columns: minmax(0, 1fr) auto;
    grid-template-areas: "class len" "time peak" "media media"; gap: 0.15rem 0.75rem;
    padding: 0.6rem 0.75rem; margin: 0 0 0.6rem; background: var(--card); border-radius: 0.5rem;
    content-visibility: auto; contain-intrinsic-size: auto 15rem; }
  table.events td { display: block; padding: 0; border: 0; text-align: left; }
  table.events td:nth-child(1) { grid-area: time; white-space: normal; }
  table.events td:nth-child(2) { grid-area: class; font-weight: 600; }
  table.events td:nth-child(3) { grid-area: peak; text-align: right; }
  table.events td:nth-child(3)::before { content: "peak "; color: var(--muted); }
  table.events td:nth-child(4) { display: none; }
  table.events td:nth-child(5) { grid-area: len; text-align: right; }
  table.events td:nth-child(6) { grid-area: media; }
  table.events td:nth-child(6) > * { max-width: none; margin-top: 0.4rem; }
}
.heat { --label: 100%; margin: 0.5rem 0; }
.hrow, .hhead { display: grid; grid-template-columns: var(--label); gap: 0.1rem 0.5rem;
  align-items: center; margin-bottom: 0.35rem; }
.hname { font-size: 0.95rem; }
.hcells { display: grid; grid-template-columns: repeat(24, minmax(0, 1fr)); gap: 2px; }
.hcells span { height: 1.4rem; border-radius: 2px; background: #8883; color: #000;
  font-size: 0; text-align: center; line-height: 1.4rem; }
.hcells span.l1 { background: #cbe8f6; } .hcells span.l2 { background: #a0d4ee; }
.hcells span.l3 { background: #74c0e7; } .hcells span.l4 { background: #40a9dd; }
.hcells span.l5 { background: #228abf; } .hcells span.l6 { background: #175e82; color: #fff; }
.hcells span.cur { outline: 2px solid var(--fg); outline-offset: -2px; }
.hhead .hcells span { grid-column: span 3; background: none; color: var(--muted);
  font-size: 0.75rem; height: auto; line-height: 1.2; text-align: left; }
@media (min-width: 48rem) {
  .heat { --label: 12rem minmax(0, 1fr); }
  .hcells span { font-size: 0.7rem; }
}
.bars { display: block; width: 100%; height: auto; }
.bars rect { fill: var(--accent); }
.bars text { font: 11px system-ui, sans-serif; fill: currentColor; }
svg text { font: 12px system-ui, sans-serif; fill: currentColor; }
.days { display: flex; flex-wrap: wrap; gap: 0.5rem 1rem; }
.days a { padding: 0.5rem 0; }
dl.facts { display: grid; grid-template-columns: auto minmax(0, 1fr); gap: 0.2rem 1rem; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; }
)css";

// On the Now page, polls /api/now each second and redraws the window's
// classes, and the latest events when they changed: a new window shows
// within two seconds of its row being written. On every page a picture
// plays its event's clip. Text goes in through textContent only.
constexpr char kScript[] = R"js(
"use strict";
(function () {
  // The player of a clip, made in place of its link on the first tap.
  function player(holder) {
    let audio = holder.querySelector("audio");
    if (!audio) {
      audio = document.createElement("audio");
      audio.controls = true;
      audio.src = holder.querySelector("a.play").href;
      holder.replaceChildren(audio);
    }
    return audio;
  }
  document.addEventListener("click", function (event) {
    if (!event.target.closest) return;
    const play = event.target.closest("a.play");
    const pic = event.target.closest("button.pic");
    const holder = play ? play.parentElement
      : pic ? pic.parentElement.querySelector(".player") : null;
    if (!holder) return;
    event.preventDefault();
    const audio = player(holder);
    if (audio.paused) audio.play(); else audio.pause();
  });
  const panel = document.getElementById("now");
  if (!panel) return;
  const meta = document.getElementById("now-meta");
  const state = document.getElementById("now-state");
  const body = document.getElementById("now-classes");
  const latest = document.getElementById("latest");
  let shown = latest ? latest.dataset.ids : "";
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function describe(now) {
    if (!now) return "No window classified yet.";
    let where = now.input + " " + now.start.toFixed(2) + "\u2013" + now.end.toFixed(2) + " s";
    if (now.time) where = now.time.replace("T", " ").slice(0, 19) + " \u00b7 " + where;
    return where + " \u00b7 window " + now.windows;
  }
  function draw(now) {
    meta.textContent = describe(now);
    state.textContent = now ? (now.status || now.state) : "";
    panel.dataset.windows = now ? String(now.windows) : "0";
    panel.dataset.state = now ? now.state : "none";
    const level = document.getElementById("now-level");
    const levelText = document.getElementById("now-level-text");
    const dbfs = now && now.level_dbfs !== undefined ? now.level_dbfs : null;
    level.value = dbfs === null ? -90 : dbfs;
    levelText.textContent = dbfs === null ? "" : dbfs.toFixed(1) + " dBFS";
    const rows = [];
    for (const c of (now ? (now.top || now.classes) : [])) {
      const tr = el("tr", c.shown === false ? "under" : "");
      const name = el("td");
      const link = el("a", "", c.name);
      link.href = "class/" + c.index;
      name.appendChild(link);
      const bar = el("meter");
      bar.min = 0; bar.max = 1; bar.value = c.score;
      const barCell = el("td");
      barCell.appendChild(bar);
      tr.append(name, el("td", "num", String(c.score)), barCell);
      rows.push(tr);
    }
    if (rows.length === 0) {
      const tr = el("tr");
      const td = el("td", "empty", "No class heard.");
      td.colSpan = 3;
      tr.appendChild(td);
      rows.push(tr);
    }
    body.replaceChildren(...rows);
  }
  function card(e) {
    const tr = el("tr", "event");
    tr.dataset.id = String(e.id);
    const time = el("td", "time", (e.time || "").replace("T", " ").slice(0, 19));
    time.appendChild(el("span", "meta", e.input + " @ " + e.start.toFixed(2) + " s"));
    const cls = el("td", "class");
    const link = el("a", "", e.name);
    link.href = "class/" + e.index;
    cls.appendChild(link);
    const media = el("td", "media");
    if (e.picture_url && e.clip_url) {
      const button = el("button", "pic");
      button.type = "button";
      const img = el("img");
      img.src = e.picture_url.slice(1);
      img.width = 256; img.height = 64;
      img.alt = "Spectrogram of " + e.name + ": play the clip";
      button.appendChild(img);
      media.appendChild(button);
    }
    if (e.clip_url) {
      const holder = el("div", "player");
      const play = el("a", "play", "\u25b6 Play the clip");
      play.href = e.clip_url.slice(1) + (e.clip_offset > 0 ? "#t=" + e.clip_offset.toFixed(2) : "");
      holder.appendChild(play);
      media.appendChild(holder);
    } else if (e.clip_removed) {
      media.appendChild(el("span", "removed", "clip removed"));
    }
    const length = (e.end - e.start).toFixed(2) + " s" + (e.open_at_end ? "+" : "");
    tr.append(time, cls, el("td", "num", String(e.peak)), el("td", "num", String(e.mean)),
      el("td", "num", length), media);
    return tr;
  }
  async function pollEvents() {
    const response = await fetch("api/events?limit=10", { cache: "no-store" });
    if (!response.ok) return;
    const events = (await response.json()).events;
    const ids = events.map(function (e) { return e.id; }).join(",");
    if (ids === shown) return;
    shown = ids;
    latest.dataset.ids = ids;
    const tbody = latest.querySelector("tbody");
    tbody.replaceChildren(...events.map(card));
    document.getElementById("latest-empty").hidden = events.length > 0;
  }
  async function poll() {
    try {
      const response = await fetch("api/now", { cache: "no-store" });
      if (response.ok) draw(await response.json());
      if (latest) await pollEvents();
    } catch (e) {
      meta.textContent = "The station does not answer.";
    }
    setTimeout(poll, 1000);
  }
  setTimeout(poll, 1000);
})();
)js";

// The drawing has a viewBox and no fixed size, so it scales to whatever size the browser wants.
// Its blue is the light scheme's --accent in kStyle, written out because a separate image can't
// read the page's variables.
constexpr char kIcon[] = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
<rect width="32" height="32" rx="6" fill="#1d5f86"/>
<path d="M5 16h3M10 10v12M14 6v20M18 11v10M22 8v16M26 14v4" stroke="#fff" stroke-width="2.5"
 stroke-linecap="round"/></svg>
)svg";

// Rounds as printf does: 3.456 with two decimals gives "3.46". The decimal point follows the C
// locale's LC_NUMERIC, and the SVG attributes, meter values and metrics built from this need a
// dot, so the process has to keep a locale that writes one.
std::string fixed(double value, int decimals) {
  char text[64];
  // snprintf ends the text within the 64 bytes whatever the value, so a huge number is cut short
  // rather than written past the buffer.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// "2026-12-15T06:12:03.412+01:00" -> "2026-12-15 06:12:03"
std::string shortTime(const std::string& iso) {
  // The first 19 characters are the date and the time to the second; the fraction and the zone
  // offset fall away and the time is not converted. A shorter or empty string passes through
  // whole, since substr from 0 does not throw.
  std::string text = iso.substr(0, 19);
  // The size test comes first so that index 10 is not read in a shorter string, such as an empty
  // time.
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

// `base` leads from the page's own path to the root ("" for /events, "../"
// for /class/74): links stay relative, so the pages work behind a proxy
// that serves them under a prefix.
std::string page(const std::string& title, const std::string& here, const std::string& body,
                 const std::string& base = "") {
  // `title` is escaped here, so callers pass it plain. `body` goes in as it stands, so whatever
  // builds it must already have escaped names, inputs and messages; escaping it here would show
  // its tags as text.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"description\" content=\"What the sound station hears: the classes heard "
      "now, the events with their clips, and each day by hour.\">"
      "<meta name=\"color-scheme\" content=\"light dark\">"
      "<title>" +
      htmlEscape(title) +
      " \u00b7 fenwo-ac-web</title>"
      "<link rel=\"icon\" href=\"" +
      base + "favicon.svg\" type=\"image/svg+xml\"><link rel=\"stylesheet\" href=\"" + base +
      "static/app.css\"></head><body><nav aria-label=\"Pages\">";
  // The capitalised name is both the link's text and the value `here` is compared with, while its
  // lower-case form is the path: "Events" leads to "events". A `here` that matches none of the
  // three, such as the empty string, marks no link as current.
  for (const char* name : {"Now", "Events", "Day"}) {
    std::string link = name;
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char may hold.
    std::transform(link.begin(), link.end(), link.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    html += "<a href=\"" + base + link + "\"" +
            (here == name ? " class=\"here\" aria-current=\"page\"" : "") + ">" + name + "</a>";
  }
  // With `defer` the script runs once the document is parsed, so the elements it looks up by id
  // exist by then. It goes on every page: where there is no "now" section it stops after setting
  // up the click handler for clips.
  html += "</nav><main>" + body + "</main><script defer src=\"" + base +
          "static/app.js\"></script></body></html>\n";
  return html;
}

std::string classLink(std::int64_t index, const std::string& name, const std::string& base) {
  // The index is a number and needs no escaping; the name is free text and does. With base "../"
  // and index 74 the link is "../class/74", which from a class page leads back through the root.
  return "<a href=\"" + base + "class/" + std::to_string(index) + "\">" + htmlEscape(name) + "</a>";
}

std::string lengthText(const EventRow& e) {
  // The plus sign marks an event still open when its input ended, so the length is a lower bound:
  // 12.50 to 15.25 gives "2.75 s", or "2.75 s+" when open. The script's card() builds the same
  // text.
  return fixed(e.endOffset - e.startOffset, 2) + " s" + (e.openAtEnd ? "+" : "");
}

// The events as a table at desk widths and as cards at a phone's (the
// stylesheet decides): time, class, peak, mean, length, and the picture and
// player of the clip.
std::string eventsTable(const std::vector<EventRow>& events, const EventMedia& media,
                        const std::string& base, const std::string& tableId) {
  // The order of the six columns is a contract with two other places: the stylesheet picks cells
  // by nth-child for the phone layout, and card() in the script appends its cells in the same
  // order. Moving a column here means moving it in both.
  std::string html = "<table class=\"events\" id=\"" + tableId +
                     "\"><thead><tr><th>Time</th><th>Class</th><th class=\"num\">Peak</th>"
                     "<th class=\"num\">Mean</th><th class=\"num\">Length</th><th>Clip</th>"
                     "</tr></thead><tbody>";
  for (const EventRow& e : events) {
    const std::string id = std::to_string(e.id);
    html += "<tr class=\"event\" data-id=\"" + id + "\"><td class=\"time\">";
    // Without a wall-clock time the cell still says where the event is, by the input's name and
    // the offset that follow.
    if (!e.startTime.empty()) html += htmlEscape(shortTime(e.startTime));
    html += "<span class=\"meta\">" + htmlEscape(e.input) + " @ " + fixed(e.startOffset, 2) +
            " s</span></td><td class=\"class\">" + classLink(e.classIndex, e.className, base) +
            "</td><td class=\"num\">" + scoreText(e.peak) + "</td><td class=\"num\">" +
            scoreText(e.mean) + "</td><td class=\"num\">" + lengthText(e) +
            "</td><td class=\"media\">";
    // Both conditions are needed for a player: the event names a clip and media.clips is set. When
    // either fails, the branch below can still show that retention removed the clip.
    if (media.clips && !e.clip.empty()) {
      // The picture appears only for ids in media.pictures, while the player needs no picture.
      // Both stay in one cell, because the script finds the player by searching the parent of the
      // clicked picture button.
      if (media.pictures.count(e.id) != 0) {
        html += "<button type=\"button\" class=\"pic\"><img src=\"" + base + "clips/" + id +
                ".png\" width=\"256\" height=\"64\" alt=\"Spectrogram of " +
                htmlEscape(e.className) + ": play the clip\"></button>";
      }
      // A clip may hold several events: the player starts at this one. The
      // player is made when asked for (a page of media elements is slow to
      // lay out on a phone); without the script the link opens the clip.
      const std::string start = e.clipOffset > 0.0 ? "#t=" + fixed(e.clipOffset, 2) : "";
      // For event 12 with an offset of 3.456 s the link is "clips/12#t=3.46"; with offset 0 there
      // is no fragment. The script takes this link's address as the audio source when it replaces
      // the link, so the start position carries over to the player.
      html += "<div class=\"player\"><a class=\"play\" href=\"" + base + "clips/" + id + start +
              "\">\u25b6 Play the clip</a></div>";
    } else if (e.clipRemoved) {
      html += "<span class=\"removed\">clip removed</span>";
    }
    html += "</td></tr>";
  }
  html += "</tbody></table>";
  return html;
}

// Ids joined by commas in the order shown, with none before the first: 9, 8, 7 gives "9,8,7", and
// no events give an empty string. The script joins the API's ids the same way and compares the two
// strings, so the separator and the order have to match.
std::string eventIds(const std::vector<EventRow>& events) {
  std::string ids;
  for (const EventRow& e : events) ids += (ids.empty() ? "" : ",") + std::to_string(e.id);
  return ids;
}

// These words are the values of data-state and of the API's "state": the stylesheet's selectors
// match them, so renaming one here would lose its colours. The switch has no default, which lets a
// compiler with switch warnings on point out an enumerator added later.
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
  // Stored times are in milliseconds and the C time functions work in seconds; the division drops
  // the fraction.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  const std::time_t present = static_cast<std::time_t>(nowMs / 1000);
  struct tm then {
  }, today{};
  // localtime_r converts in the process's time zone and fills the struct it is given. Plain
  // localtime may return one shared buffer, where the second call would overwrite the first
  // result, and it is not meant for use from several threads.
  localtime_r(&seconds, &then);
  localtime_r(&present, &today);
  // The day of the year alone is not enough: 10 January has tm_yday 9 in every year, so without
  // the year an instant twelve months old would show as a bare time of day.
  const bool sameDay = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
  char text[64];
  std::strftime(text, sizeof text, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &then);
  return text;
}

// "40 s ago", "3 min ago", "5 h ago", "2 days ago": whole units, rounded
// down; a clock that went back reads as 0 s.
std::string agoText(std::int64_t ms, std::int64_t nowMs) {
  // The difference is clamped at 0, so an instant ahead of `nowMs` reads "0 s ago" rather than a
  // negative age.
  const std::int64_t seconds = std::max<std::int64_t>(0, (nowMs - ms) / 1000);
  if (seconds < 60) return std::to_string(seconds) + " s ago";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
  // Hours run on to two full days, so 172799 s reads "47 h ago" and 172800 s "2 days ago". The
  // count of days therefore starts at 2, and the fixed plural is right.
  if (seconds < 48 * 3600) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " days ago";
}

// Builds the object that the script's draw() reads. Values that are not known are left out rather
// than written as null or zero, and ordered_json keeps the keys in the order they are added.
ordered_json nowObject(const NowRow& now, std::int64_t nowMs) {
  const NowState state = nowState(now, nowMs);
  ordered_json json;
  json["run_id"] = now.runId;
  json["input"] = now.input;
  json["start"] = now.startOffset;
  json["end"] = now.endOffset;
  // `timeMs` decides for both keys, so the text and the number appear together or not at all.
  // Without them the script describes the window by input and offsets alone.
  if (now.timeMs) {
    json["time"] = now.time;
    json["time_ms"] = *now.timeMs;
  }
  ordered_json classes = ordered_json::array();
  for (const NowClass& c : now.classes) {
    classes.push_back({{"index", c.index}, {"name", c.name}, {"score", scoreValue(c.score)}});
  }
  json["classes"] = std::move(classes);
  // An empty "top" must be left out, not sent as an empty array: the script takes `now.top ||
  // now.classes`, and an empty array counts as true in JavaScript, so it would hide the classes
  // and show "No class heard."
  if (!now.top.empty()) {
    ordered_json top = ordered_json::array();
    for (const NowClass& c : now.top) {
      top.push_back({{"index", c.index},
                     {"name", c.name},
                     {"score", scoreValue(c.score)},
                     {"shown", c.shown}});
    }
    json["top"] = std::move(top);
  }
  if (now.levelDbfs) json["level_dbfs"] = *now.levelDbfs;
  json["windows"] = now.windows;
  // How far behind live input says nothing once the input is no longer read.
  if (now.secondsBehind && state == NowState::kLive) json["seconds_behind"] = *now.secondsBehind;
  json["updated_ms"] = now.updatedMs;
  json["state"] = stateName(state);
  // `endedMs` is the test for a known end; `ended` is its text form and is written only along with
  // it.
  if (now.endedMs) {
    json["ended"] = now.ended;
    json["ended_ms"] = *now.endedMs;
  }
  // This can be an empty string, for a live run whose lag is not known. The script then shows the
  // "state" word in its place, as renderNowPage does.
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
  // Room for the text and the final newline; each escape makes the result longer, and the string
  // then grows by itself.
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

// The metrics text format puts label values in double quotes, one sample to a line, so a
// backslash, a quote or a newline in a class name would break the sample. One pass over the input
// means that the backslashes added here are not escaped again.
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

// Escapes for element text and for quoted attribute values alike, which is why both kinds of quote
// are covered. The input is read once, so the ampersands it adds are not escaped again; calling it
// on text already escaped would do just that, and the entities would show on the page.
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

// The string is built from the constant on the first call and kept for the life of the program, so
// the reference stays valid. C++ makes the initialization of a local static safe when several
// threads make that first call. pageScript() and pageIcon() work the same way.
const std::string& pageStyle() {
  static const std::string style = kStyle;
  return style;
}

const std::string& pageScript() {
  static const std::string script = kScript;
  return script;
}

const std::string& pageIcon() {
  static const std::string icon = kIcon;
  return icon;
}

// A recorded end wins over the age of the row, so a run that ended long ago is stopped, not stale.
// A crashed run leaves no end and becomes stale once its row is older than kStaleAfterMs; at
// exactly that age it is still live. A clock set back makes the difference negative, which also
// counts as live.
NowState nowState(const NowRow& now, std::int64_t nowMs) {
  if (now.endedMs) return NowState::kStopped;
  return nowMs - now.updatedMs > kStaleAfterMs ? NowState::kStale : NowState::kLive;
}

std::string nowStatusText(const NowRow& now, std::int64_t nowMs) {
  switch (nowState(now, nowMs)) {
    case NowState::kLive:
      // An empty result means live with an unknown lag, not an error; callers put the state's name
      // in its place. A lag of 1.24 s gives "1.2 s behind".
      return now.secondsBehind ? fixed(*now.secondsBehind, 1) + " s behind" : std::string();
    case NowState::kStale:
      return "stale, last window " + clockText(now.updatedMs, nowMs) + ", " +
             agoText(now.updatedMs, nowMs);
    case NowState::kStopped:
      break;
  }
  // Reading `endedMs` without a test rests on nowState(), which returns kStopped only when it is
  // set. Another reason to report kStopped would need a test here.
  return "stopped " + clockText(*now.endedMs, nowMs) + ", " + agoText(*now.endedMs, nowMs);
}

std::string renderNowPage(const std::optional<NowRow>& now, std::int64_t nowMs,
                          const std::vector<EventRow>& latest, const EventMedia& media) {
  // With no row the state is "none", a value that no colour rule in the stylesheet matches. The
  // script's draw() sets the same word when the API answers null, so the first page and later
  // redraws agree.
  const std::string state = now ? stateName(nowState(*now, nowMs)) : "none";
  std::string body = "<h1>Now</h1><section id=\"now\" data-windows=\"" +
                     std::to_string(now ? now->windows : 0) + "\" data-state=\"" + state +
                     "\"><p><span class=\"state\" id=\"now-state\">";
  if (now) {
    const std::string status = nowStatusText(*now, nowMs);
    body += htmlEscape(status.empty() ? state : status);
  }
  body += "</span></p><p class=\"meta\" id=\"now-meta\">";
  if (now) {
    // The same sentence that describe() in the script builds: time when known, input, offsets and
    // window number. If the two differ, the line changes visibly at the first poll, a second after
    // the page loads.
    std::string where = htmlEscape(now->input) + " " + fixed(now->startOffset, 2) + "\u2013" +
                        fixed(now->endOffset, 2) + " s";
    if (now->timeMs) where = htmlEscape(shortTime(now->time)) + " \u00b7 " + where;
    body += where + " \u00b7 window " + std::to_string(now->windows);
  } else {
    body += "No window classified yet.";
  }
  body += "</p><p class=\"level\">Level <span id=\"now-level-text\">";
  if (now && now->levelDbfs) body += fixed(*now->levelDbfs, 1) + " dBFS";
  // Without a level the meter gets -90, its minimum, and so shows empty while the text beside it
  // stays blank. The script uses the same -90, so a change of range has to be made in both.
  body +=
      "</span> <meter id=\"now-level\" min=\"-90\" max=\"0\" low=\"-60\" high=\"-6\" "
      "optimum=\"-30\" aria-label=\"Input level\" value=\"" +
      (now && now->levelDbfs ? fixed(*now->levelDbfs, 1) : std::string("-90")) + "\"></meter></p>";
  body +=
      "<table><thead><tr><th>Class</th><th class=\"num\" colspan=\"2\">Score</th></tr>"
      "</thead><tbody id=\"now-classes\">";
  // The window's highest scores, those under the threshold greyed; a state
  // written before they were kept has only the classes shown.
  const std::vector<NowClass>* rows =
      now ? (now->top.empty() ? &now->classes : &now->top) : nullptr;
  // The pointer is null when there is no row at all; a row may also hold no classes. Both get the
  // same line, which the script also draws for an empty list.
  if (rows == nullptr || rows->empty()) {
    body += "<tr><td colspan=\"3\" class=\"empty\">No class heard.</td></tr>";
  } else {
    for (const NowClass& c : *rows) {
      body += std::string(c.shown ? "<tr>" : "<tr class=\"under\">") + "<td>" +
              classLink(static_cast<std::int64_t>(c.index), c.name, "") +
              "</td><td class=\"num\">" + scoreText(c.score) +
              "</td><td><meter min=\"0\" max=\"1\" value=\"" + scoreText(c.score) +
              "\"></meter></td></tr>";
    }
  }
  body += "</tbody></table></section><h2>Latest events</h2>";
  // The paragraph is written even when there are events, with the `hidden` attribute, because the
  // script shows or hides it by id when the list changes.
  body += std::string("<p class=\"empty\" id=\"latest-empty\"") +
          (latest.empty() ? "" : " hidden") + ">No events yet.</p>";
  // Built even for an empty list, since the script looks up the table "latest" and its tbody to
  // fill in events that come later. The insert below counts on eventsTable() opening with the tag
  // name and one space: data-ids lands right after that space, before the class attribute.
  std::string table = eventsTable(latest, media, "", "latest");
  // The ids shown, which the script compares with the API's to redraw only
  // when an event came.
  table.insert(std::string("<table ").size(), "data-ids=\"" + eventIds(latest) + "\" ");
  body += table;
  return page("Now", "Now", body);
}

std::string renderEventsPage(const std::vector<EventRow>& events,
                             const std::vector<ClassCount>& classes, const EventsFilter& filter,
                             const EventsPaging& paging, const EventMedia& media) {
  // The form sends only the class and the day. Choosing another filter therefore drops any
  // "before" or "after" key from the address and starts again at the newest events.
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
  // The links keep the filter and move the key.
  std::string keep;
  // Each part ends in its own separator, so the paging key can follow directly whether there is a
  // class, a day, both or neither. The separator is written as an entity because it stands inside
  // an HTML attribute; with class 74 and key 900 the browser asks for events?class=74&after=900.
  if (filter.classIndex) keep += "class=" + std::to_string(*filter.classIndex) + "&amp;";
  if (filter.day) keep += "day=" + htmlEscape(filter.day->text) + "&amp;";
  std::string pager;
  if (paging.newerAfter || paging.olderBefore) {
    pager = "<nav class=\"pager\" aria-label=\"More events\">";
    // The empty span keeps the place of a missing "Newer" link. The pager spreads its children to
    // the two edges, so a lone "Older" link would otherwise move to the left.
    pager += paging.newerAfter
                 ? "<a rel=\"prev\" href=\"events?" + keep +
                       "after=" + std::to_string(*paging.newerAfter) + "\">\u2190 Newer</a>"
                 : "<span></span>";
    if (paging.olderBefore) {
      pager += "<a rel=\"next\" href=\"events?" + keep +
               "before=" + std::to_string(*paging.olderBefore) + "\">Older \u2192</a>";
    }
    pager += "</nav>";
  }
  // The pager is kept with an empty list too, so a reader whose page holds no events can still
  // follow the links the caller supplied.
  if (events.empty()) {
    body += "<p class=\"empty\" id=\"no-events\">No events.</p>" + pager;
    return page("Events", "Events", body);
  }
  body += eventsTable(events, media, "", "events") + pager;
  return page("Events", "Events", body);
}

std::string renderDaySvg(const std::vector<ClassHours>& classes) {
  constexpr int kLabelWidth = 130, kCell = 22, kRow = 22, kTop = 20;
  // The label column, 24 cells and a margin of 4 give 130 + 528 + 4 = 662 units across. The height
  // grows by one row for each class: three classes give 20 + 66 + 4 = 90.
  const int width = kLabelWidth + 24 * kCell + 4;
  const int height = kTop + static_cast<int>(classes.size()) * kRow + 4;
  // Starting at 1 keeps log1p(most) above zero for the division below. The maximum is taken over
  // all classes, not per row, so equal shades mean equal counts anywhere in the picture.
  std::int64_t most = 1;
  for (const ClassHours& c : classes) {
    for (std::int64_t n : c.hours) most = std::max(most, n);
  }
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(width) + " " + std::to_string(height) + "\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" role=\"img\" aria-label=\"Events per class per hour\">";
  for (int hour = 0; hour < 24; ++hour) {
    // Each number is centred over its column: hour 3 stands at 130 + 66 + 11 = 207.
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
      // Zero keeps the neutral grey set above, so an hour without events looks different from the
      // palest shade of an hour with one.
      if (n > 0) {
        const double level =
            std::log1p(static_cast<double>(n)) / std::log1p(static_cast<double>(most));
        // The level runs from just above 0 to 1, and lightness from near 85 down to 30. With 100
        // as the highest count, 1 event gives 0.693 / 4.615 = 0.15 and a lightness of 77%, and 100
        // events give 30%; on a linear scale the single event would be a barely different 84%.
        const int lightness = static_cast<int>(std::lround(85.0 - 55.0 * level));
        fill = "hsl(200,70%," + std::to_string(lightness) + "%)";
      }
      const int x = kLabelWidth + hour * kCell;
      // The rectangle is 2 units smaller than its cell and set in by 1, which leaves a gap of 2
      // between neighbours. Its title holds the count for pointing devices, zero included.
      svg += "<rect x=\"" + std::to_string(x + 1) + "\" y=\"" + std::to_string(y + 1) +
             "\" width=\"" + std::to_string(kCell - 2) + "\" height=\"" + std::to_string(kRow - 2) +
             "\" fill=\"" + fill + "\"><title>" + htmlEscape(c.name) + ", " + std::to_string(hour) +
             ":00: " + std::to_string(n) + "</title></rect>";
      // Zeros are not printed, so the numbers stand out where something was heard.
      if (n > 0) {
        svg += "<text x=\"" + std::to_string(x + kCell / 2) + "\" y=\"" + std::to_string(y + 15) +
               "\" text-anchor=\"middle\">" + std::to_string(n) + "</text>";
      }
    }
  }
  svg += "</svg>";
  return svg;
}

std::string renderDayPage(const DayRange& day, const std::vector<ClassHours>& classes,
                          std::int64_t nowMs) {
  // The days on either side are offered whether or not they have events; the answer for an empty
  // day is a page that says so.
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
  // Returns after the form and the day links are in the body, so an empty day can still be left
  // for another. The heat map below then has at least one row.
  if (classes.empty()) {
    body += "<p class=\"empty\">No events on this day.</p>";
    return page("Day " + day.text, "Day", body);
  }
  // The present hour, when it is in this day (local time, as the day).
  int current = -1;
  // The day is half open: `fromMs` belongs to it and `toMs` is the first instant of the next. For
  // another day `current` stays -1, which equals no hour from 0 to 23, so no cell is outlined.
  if (nowMs >= day.fromMs && nowMs < day.toMs) {
    const std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
    struct tm local {};
    localtime_r(&seconds, &local);
    current = local.tm_hour;
  }
  // The busiest hour of the day over all classes sets the scale for every row. The floor of 1
  // keeps the division below from dividing by log1p(0), which is 0.
  std::int64_t most = 1;
  for (const ClassHours& c : classes) {
    for (std::int64_t n : c.hours) most = std::max(most, n);
  }
  body += "<p class=\"meta\">Events per class and hour (local time)";
  if (current >= 0) body += "; the hour now, " + std::to_string(current) + ":00, is outlined";
  body +=
      ".</p><div class=\"heat\" id=\"heatmap\"><div class=\"hhead\" aria-hidden=\"true\">"
      "<span></span><div class=\"hcells\">";
  // A label each three hours, over its three columns: narrow columns
  // hold no two-digit number.
  for (int hour = 0; hour < 24; hour += 3) body += "<span>" + std::to_string(hour) + "</span>";
  body += "</div></div>";
  for (const ClassHours& c : classes) {
    // The row's heading is the class's link with its total for the day, and the 24 cells follow in
    // hour order to sit under the labels of the header grid.
    body += "<div class=\"hrow\" data-index=\"" + std::to_string(c.index) +
            "\"><span class=\"hname\">" + classLink(c.index, c.name, "") +
            " <span class=\"meta\">" + std::to_string(c.total) +
            "</span></span><div class=\"hcells\">";
    for (int hour = 0; hour < 24; ++hour) {
      const std::int64_t n = c.hours[static_cast<std::size_t>(hour)];
      // Six shades by the logarithm of the count: one event shows, and a
      // busy hour does not wash out the rest.
      int level = 0;
      if (n > 0) {
        const double share =
            std::log1p(static_cast<double>(n)) / std::log1p(static_cast<double>(most));
        // Rounding up gives a single event at least level 1. With 100 as the highest count, 1
        // event gives 0.15 * 6 = 0.9 and level 1, 10 events 3.1 and level 4, 100 events level 6.
        // The clamp holds the result to l1 to l6, the shades the stylesheet defines, should
        // rounding push the share past 1.
        level = std::clamp(static_cast<int>(std::ceil(share * 6.0)), 1, 6);
      }
      std::string cls = level > 0 ? "l" + std::to_string(level) : "";
      // The outline is a second class beside the shade, so a busy present hour gets "l4 cur" and a
      // quiet one just "cur". The space is added only when there is a shade before it.
      if (hour == current) cls += cls.empty() ? "cur" : " cur";
      // The count is written into the cell at every width, but the stylesheet sets its font size
      // to 0 on narrow screens, where the shade alone shows. A zero count leaves the cell empty
      // and appears in its title only.
      body += "<span" + (cls.empty() ? std::string() : " class=\"" + cls + "\"") + " title=\"" +
              htmlEscape(c.name) + ", " + std::to_string(hour) + ":00: " + std::to_string(n) +
              "\">" + (n > 0 ? std::to_string(n) : "") + "</span>";
    }
    body += "</div></div>";
  }
  body += "</div>";
  return page("Day " + day.text, "Day", body);
}

std::string renderClassPage(const ClassPage& info, const EventMedia& media, std::int64_t nowMs) {
  // The page lives one level down, at class/ and the index, so its links have to climb to the root
  // first. The prefix goes to eventsTable() and page() alike; leaving it out of one would send
  // those links below class/.
  const std::string base = "../";
  // A class without a known name is called by its number, such as "Class 74". The string is kept
  // plain: it is escaped where it enters the body, and page() escapes it for the title.
  const std::string name = info.name.empty() ? "Class " + std::to_string(info.index) : info.name;
  std::string body = "<h1>" + htmlEscape(name) + "</h1><dl class=\"facts\"><dt>Class</dt><dd>" +
                     std::to_string(info.index) + "</dd>";
  // Without a first event there is nothing to date, and both facts are left out.
  if (info.first) {
    const EventRow& first = *info.first;
    // `latest` is taken to be newest first, so its front is the last event heard. When that list
    // is empty the first event stands for both.
    const EventRow& last = info.latest.empty() ? first : info.latest.front();
    // The lambda returns text ready for HTML, which is why the input's name is escaped inside it
    // and its results are added as they are. An event without a wall-clock time is placed by input
    // and offset instead, and has no age.
    const auto when = [&](const EventRow& e) {
      return e.startMs ? clockText(*e.startMs, nowMs) + " (" + agoText(*e.startMs, nowMs) + ")"
                       : htmlEscape(e.input) + " @ " + fixed(e.startOffset, 2) + " s";
    };
    body += "<dt>First heard</dt><dd id=\"first-heard\">" + when(first) +
            "</dd><dt>Last heard</dt><dd id=\"last-heard\">" + when(last) + "</dd>";
  }
  // `most` starts at 1 because the bar heights are divided by it; with no events the bars get
  // height 0 rather than an undefined one.
  std::int64_t total = 0, most = 1;
  for (const DayCount& d : info.days) {
    total += d.count;
    most = std::max(most, d.count);
  }
  body += "<dt>Last 30 days</dt><dd>" + std::to_string(total) + " events</dd></dl>";
  body += "<h2>Events per day, last 30 days</h2>";
  // Bars of a fixed drawing, scaled to the width: nothing to scroll.
  constexpr int kWidth = 300, kHeight = 90, kTop = 14, kBottom = 16;
  // The number of slots comes from the list, not from a fixed 30, and the floor of 1 avoids
  // dividing by zero when the list is empty. Thirty days give slots of 10 units, with bars 8 wide.
  const int count = std::max<int>(1, static_cast<int>(info.days.size()));
  const double slot = static_cast<double>(kWidth) / count;
  body += "<svg class=\"bars\" id=\"per-day\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
          std::to_string(kHeight) +
          "\" role=\"img\" aria-label=\"Events per day over the last 30 days, at most " +
          std::to_string(most) + " in a day\">";
  for (std::size_t i = 0; i < info.days.size(); ++i) {
    const DayCount& d = info.days[i];
    // The bars have 90 - 14 - 16 = 60 units of height between the label above and the dates below.
    // With 12 as the highest count, a day of 3 events gets 60 * 3 / 12 = 15.
    const double h = static_cast<double>(kHeight - kTop - kBottom) * static_cast<double>(d.count) /
                     static_cast<double>(most);
    // SVG counts y downwards, so a bar's top is the base line less its height: 90 - 16 - 15 = 59
    // for a bar of 15. The width is kept to at least 1 unit, so that many narrow slots can't make
    // it zero or negative.
    body += "<rect data-day=\"" + htmlEscape(d.day) + "\" data-count=\"" + std::to_string(d.count) +
            "\" x=\"" + fixed(static_cast<double>(i) * slot + 1, 1) + "\" y=\"" +
            fixed(kHeight - kBottom - h, 1) + "\" width=\"" + fixed(std::max(1.0, slot - 2), 1) +
            "\" height=\"" + fixed(h, 1) + "\"><title>" + htmlEscape(d.day) + ": " +
            std::to_string(d.count) + "</title></rect>";
  }
  // The highest count serves as the scale's one label, in the strip of 14 units that the bars
  // leave free at the top.
  body += "<text x=\"0\" y=\"10\">" + std::to_string(most) + "</text>";
  // front() and back() are undefined on an empty vector, so the date labels need this test. The
  // last date is anchored at its end to stay inside the right edge.
  if (!info.days.empty()) {
    body += "<text x=\"0\" y=\"" + std::to_string(kHeight - 3) + "\">" +
            htmlEscape(info.days.front().day) + "</text><text x=\"" + std::to_string(kWidth) +
            "\" y=\"" + std::to_string(kHeight - 3) + "\" text-anchor=\"end\">" +
            htmlEscape(info.days.back().day) + "</text>";
  }
  body += "</svg><h2>Latest events</h2>";
  if (info.latest.empty()) {
    body += "<p class=\"empty\">No events of this class.</p>";
  } else {
    body += eventsTable(info.latest, media, base, "events") + "<p><a href=\"" + base +
            "events?class=" + std::to_string(info.index) + "\">All events of " + htmlEscape(name) +
            "</a></p>";
  }
  // An empty `here` marks no navigation link as current, since a class page is none of the three.
  return page(name, "", body, base);
}

std::string renderErrorPage(int status, const std::string& message) {
  // The message is escaped because it may be any text; the status is a number. No navigation link
  // is marked as current.
  return page("Error", "",
              "<h1>" + std::to_string(status) + "</h1><p>" + htmlEscape(message) + "</p>");
}

std::string nowJson(const std::optional<NowRow>& now, std::int64_t nowMs) {
  // Before the first window the answer is the JSON value null, which the script's draw() takes as
  // no window. The newline matches the one dumpJson() adds.
  return now ? dumpJson(nowObject(*now, nowMs)) : std::string("null\n");
}

// Gives the fields that card() in the script reads to draw a row like those of eventsTable().
// Flags and times that don't apply are left out, which the script treats as false or empty.
std::string eventsJson(const std::vector<EventRow>& events, const EventMedia& media) {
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
    // An event placed only by its offsets has none of the time keys; "start" and "end" are there
    // in either case, in seconds of its input.
    if (e.startMs) {
      json["time"] = e.startTime;
      json["time_ms"] = *e.startMs;
      json["end_time"] = e.endTime;
      if (e.endMs) json["end_time_ms"] = *e.endMs;
    }
    json["at_ms"] = e.atMs;
    // Scores go through scoreValue(), as in nowObject(), while offsets are written as stored.
    json["peak"] = scoreValue(e.peak);
    json["peak_time"] = e.peakOffset;
    json["mean"] = scoreValue(e.mean);
    json["windows"] = e.windows;
    if (e.openAtEnd) json["open_at_end"] = true;
    if (!e.clip.empty()) {
      json["clip"] = e.clip;
      if (e.clipCut) json["clip_cut"] = true;
      // Left out at zero: in the script a missing value compared with 0 gives false, so the link
      // gets no start fragment, the same result as in eventsTable().
      if (e.clipOffset > 0.0) json["clip_offset"] = e.clipOffset;
      // The address starts at the root here, while card() drops the leading slash with slice(1) to
      // make it relative to the page. Changing the form on one side breaks the other. Without
      // media.clips the event still names its clip but gives no address for it.
      if (media.clips) json["clip_url"] = "/clips/" + std::to_string(e.id);
      if (media.clips && media.pictures.count(e.id) != 0) {
        json["picture_url"] = "/clips/" + std::to_string(e.id) + ".png";
      }
    } else if (e.clipRemoved) {
      // Reached only when the event has no clip now, so "clip" and "clip_removed" do not appear
      // together.
      json["clip_removed"] = true;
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
    // "hours" is an array of 24 counts whose position is the local hour, so hours without events
    // stay in it as zeros. The classes keep the order they were given in.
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
    // "events" is the number still in the store and can fall when retention removes some;
    // metricsText() reports `heard` instead.
    list.push_back({{"index", c.index}, {"name", c.name}, {"events", c.count}});
  }
  ordered_json body;
  body["classes"] = std::move(list);
  return dumpJson(body);
}

// Writes the text format that Prometheus reads. Samples without a value to report are left out
// together with their HELP and TYPE lines, rather than given a made-up number.
std::string metricsText(const std::vector<ClassCount>& classes, const std::optional<NowRow>& now,
                        std::int64_t nowMs) {
  std::string text =
      "# HELP fenwo_events_total Events stored, by class (those retention removed too).\n"
      "# TYPE fenwo_events_total counter\n";
  for (const ClassCount& c : classes) {
    // `heard` is used because a counter must not go down: with 500 events ever stored and 120 left
    // after retention the sample stays 500. Reporting 120 would look like a counter that was
    // reset, and rates computed from it would be wrong.
    text += "fenwo_events_total{class_index=\"" + std::to_string(c.index) + "\",class=\"" +
            metricLabel(c.name) + "\"} " + std::to_string(c.heard) + "\n";
  }
  // This counter belongs to one run and starts again with the next, a drop that Prometheus takes
  // as a reset. With no row yet it is 0.
  text +=
      "# HELP fenwo_windows_classified_total Windows classified by the latest run.\n"
      "# TYPE fenwo_windows_classified_total counter\n"
      "fenwo_windows_classified_total " +
      std::to_string(now ? now->windows : 0) + "\n";
  // The lag is reported only while the run is live. After that the stored number would stay frozen
  // at its last value and look like a current reading, so the sample disappears instead.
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
    // Prometheus timestamps are in seconds, so the milliseconds become a fraction: 1700000000250
    // is written as 1700000000.250. A double holds counts of this size exactly, and three decimals
    // keep the whole millisecond.
    text +=
        "# HELP fenwo_last_window_timestamp_seconds Wall-clock time of the latest window.\n"
        "# TYPE fenwo_last_window_timestamp_seconds gauge\n"
        "fenwo_last_window_timestamp_seconds " +
        fixed(static_cast<double>(ms) / 1000.0, 3) + "\n";
  }
  return text;
}
