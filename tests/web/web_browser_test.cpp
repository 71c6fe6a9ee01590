// SPDX-License-Identifier: Apache-2.0
// The pages in a real browser: a headless Chromium, driven through its
// DevTools protocol over a pipe (--remote-debugging-pipe: no port to find,
// nothing but the two processes), reads the pages of a running server while
// the test writes to the store. With FENWO_WEB_SCREENSHOTS=DIR it saves a
// phone-width picture of each page there (web-now.png, web-events.png,
// web-day.png).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "outputs/png_image.h"
#include "web/request_params.h"
#include "web_test_support.h"

namespace {

using fenwo_test::Station;
using fenwo_test::WebProcess;
using nlohmann::json;

constexpr double kDay = 1797292800.0;  // 2026-12-15T00:00:00Z
// A safety net for a browser that hangs, never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(60);

class Chromium {
 public:
  Chromium(const std::string& binary, const std::string& profile) {
    int toBrowser[2], fromBrowser[2];
    if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      // The protocol's pipe: the browser reads fd 3 and writes fd 4.
      dup2(toBrowser[0], 3);
      dup2(fromBrowser[1], 4);
      const int log = open((profile + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      const std::string dataDir = "--user-data-dir=" + profile;
      execl(binary.c_str(), binary.c_str(), "--headless", "--no-sandbox", "--disable-gpu",
            "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-extensions",
            "--autoplay-policy=no-user-gesture-required", "--remote-debugging-pipe",
            dataDir.c_str(), "about:blank", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toBrowser[0]);
    close(fromBrowser[1]);
    in_ = fromBrowser[0];
    out_ = toBrowser[1];
  }
  ~Chromium() {
    send("Browser.close", json::object());
    close(out_);
    close(in_);
    // Browser.close ends it; a browser that does not listen is killed.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // Sends a command (to a page's session when `session` is set) and returns
  // its result; a protocol error or silence fails the test.
  json call(const std::string& method, const json& params, const std::string& session = "") {
    const int id = send(method, params, session);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<json> message = receive(deadline);
      if (!message) break;
      if (!message->contains("id") || (*message)["id"] != id) continue;  // events
      if (message->contains("error")) {
        ADD_FAILURE() << method << ": " << (*message)["error"].dump();
        return json();
      }
      return (*message)["result"];
    }
    ADD_FAILURE() << method << ": no answer from the browser";
    return json();
  }

  // A page's value of a JavaScript expression.
  json evaluate(const std::string& session, const std::string& expression) {
    const json result =
        call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
    return result.is_object() && result.contains("result") ? result["result"].value("value", json())
                                                           : json();
  }

  // Waits until the expression is true on the page.
  bool waitFor(const std::string& session, const std::string& expression) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (evaluate(session, expression) == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  int send(const std::string& method, const json& params, const std::string& session = "") {
    json message = {{"id", ++lastId_}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(out_, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return lastId_;
  }

  std::optional<json> receive(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const std::size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        const std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return json::parse(text, nullptr, false);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{in_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(in_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int lastId_ = 0;
  std::string buffer_;
};

// Opens `url` in a new page at a phone's width (or the one given); the
// page's session.
std::string openPage(Chromium& browser, const std::string& url, int width = 390, int height = 844) {
  const json target = browser.call("Target.createTarget", {{"url", "about:blank"}});
  const json attached = browser.call(
      "Target.attachToTarget", {{"targetId", target.value("targetId", "")}, {"flatten", true}});
  const std::string session = attached.value("sessionId", "");
  browser.call(
      "Emulation.setDeviceMetricsOverride",
      {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 800}},
      session);
  browser.call("Page.enable", json::object(), session);
  browser.call("Page.navigate", {{"url", url}}, session);
  return session;
}

void screenshot(Chromium& browser, const std::string& session, const std::string& name) {
  const char* dir = std::getenv("FENWO_WEB_SCREENSHOTS");
  if (dir == nullptr || *dir == '\0') return;
  const json shot = browser.call("Page.captureScreenshot", {{"format", "png"}}, session);
  const std::optional<std::string> png = decodeBase64(shot.value("data", ""));
  ASSERT_TRUE(png);
  std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << *png;
}

TEST(WebBrowser, PagesShowEventsAndTheNowPanelFollowsTheStore) {
  if (std::string(FENWO_CHROMIUM).empty()) {
    GTEST_SKIP() << "chromium not found (Debian package chromium), or a cross build";
  }
  setenv("TZ", "UTC", 1);
  Station station;
  station.write(station.clips() + "/dog-1.wav", "RIFF");
  const struct {
    std::size_t index;
    const char* name;
    double hour;
    const char* clip;
  } events[] = {
      {0, "Speech", 7.2, ""},   {0, "Speech", 7.6, ""},
      {0, "Speech", 12.1, ""},  {74, "Dog", 6.5, "dog-1.wav"},
      {74, "Dog", 18.25, ""},   {137, "Music", 19.0, ""},
      {137, "Music", 19.5, ""}, {137, "Music", 20.0, ""},
      {106, "Bird", 5.75, ""},  {500, "<b>Bold</b> & co", 22.0, ""},
  };
  for (const auto& e : events) {
    station.addEvent(e.index, e.name, kDay + e.hour * 3600, e.clip);
  }
  station.setNow({{0, "Speech", 0.875f}, {137, "Music", 0.25f}});
  WebProcess web(station.db(), {"--clips", station.clips()});
  ASSERT_TRUE(web.started()) << web.errorText();

  Chromium browser(FENWO_CHROMIUM, station.path("profile"));
  const std::string now = openPage(browser, web.url() + "/now");
  ASSERT_TRUE(browser.waitFor(now,
                              "document.readyState === 'complete' && "
                              "document.querySelector('#now-classes').textContent"
                              ".includes('Speech')"));
  // A new window in the store: the open page shows it without a reload.
  browser.evaluate(now, "window.loadedOnce = true");
  station.setNow({{74, "Dog", 0.9375f}, {106, "Bird", 0.5f}});
  EXPECT_TRUE(browser.waitFor(now,
                              "document.querySelector('#now-classes').textContent.includes('Dog') "
                              "&& !document.querySelector('#now-classes').textContent"
                              ".includes('Speech') && document.querySelector('#now')"
                              ".dataset.windows === '2'"));
  // A new event: the latest events show it, still without a reload.
  station.addEvent(137, "Music", kDay + 21 * 3600);
  EXPECT_TRUE(browser.waitFor(now,
                              "[...document.querySelectorAll('#latest tr.event')]"
                              ".some(e => e.dataset.id === '11')"));
  EXPECT_EQ(browser.evaluate(now, "window.loadedOnce === true"), true) << "the page was reloaded";
  screenshot(browser, now, "web-now.png");

  const std::string list = openPage(browser, web.url() + "/events");
  ASSERT_TRUE(browser.waitFor(list,
                              "document.readyState === 'complete' && "
                              "document.querySelectorAll('tr.event').length === 11"));
  // Newest first, the injected name shown as text, one player for the clip.
  EXPECT_EQ(browser.evaluate(list, "document.querySelector('tr.event .class').textContent"),
            "<b>Bold</b> & co");
  EXPECT_EQ(browser.evaluate(list, "document.querySelectorAll('b').length"), 0);
  EXPECT_EQ(browser.evaluate(list, "document.querySelectorAll('.player').length"), 1);
  screenshot(browser, list, "web-events.png");

  const std::string filtered = openPage(browser, web.url() + "/events?class=137&day=2026-12-15");
  EXPECT_TRUE(browser.waitFor(filtered,
                              "document.readyState === 'complete' && "
                              "document.querySelectorAll('tr.event').length === 4"));

  const std::string day = openPage(browser, web.url() + "/day?day=2026-12-15");
  ASSERT_TRUE(browser.waitFor(day,
                              "document.readyState === 'complete' && "
                              "document.querySelectorAll('#heatmap .hrow').length === 5 && "
                              "document.querySelectorAll('.hrow .hcells span').length === 5 * 24"));
  screenshot(browser, day, "web-day.png");
}

// A mono 16-bit WAV at 16 kHz of `seconds` of a 440 Hz tone.
std::string toneWav(double seconds) {
  const std::uint32_t samples = static_cast<std::uint32_t>(seconds * 16000);
  std::string wav;
  const auto put = [&wav](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  wav += "RIFF";
  put(36 + samples * 2, 4);
  wav += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  wav += "data";
  put(samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double value = 8000.0 * std::sin(2.0 * M_PI * 440.0 * i / 16000.0);
    put(static_cast<std::uint32_t>(static_cast<std::int16_t>(value)) & 0xffff, 2);
  }
  return wav;
}

// Elements wider inside than their box (a page or a box that scrolls
// sideways), as "tag#id.class" descriptions. The shapes and words inside a
// drawing are no boxes: the drawing itself is.
constexpr char kSideways[] =
    "[document.documentElement, ...document.querySelectorAll('body *')]"
    ".filter(e => !(e instanceof SVGElement && e.tagName !== 'svg'))"
    ".filter(e => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).display !== 'inline')"
    ".map(e => e.tagName + '#' + e.id + '.' + e.className + ' ' + e.scrollWidth + '>' + "
    "e.clientWidth)";

// Each page at a phone's width and at a desk's: nothing scrolls sideways;
// events are cards on the phone and a table on the desk; an event's picture
// is the PNG beside its clip and tapping it plays the clip; a class's page
// counts its events per day as the store holds them.
TEST(WebBrowser, PagesFitAPhoneAndADesk) {
  if (std::string(FENWO_CHROMIUM).empty()) {
    GTEST_SKIP() << "chromium not found (Debian package chromium), or a cross build";
  }
  setenv("TZ", "UTC", 1);
  Station station;
  station.write(station.clips() + "/dog-1.wav", toneWav(1.5));
  std::vector<unsigned char> pixels(256 * 64);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i % 251);
  station.write(station.clips() + "/dog-1.png", encodeGrayPng(pixels, 256, 64));
  // Dogs over the last weeks (UTC days), one with a clip and its picture,
  // and classes with long names.
  const double present = std::floor(static_cast<double>(std::time(nullptr)));
  const double today = std::floor(present / 86400) * 86400;
  const int daysAgo[] = {0, 0, 1, 3, 3, 3, 12, 29, 30, 45};
  std::map<std::string, std::int64_t> expected;
  for (int ago : daysAgo) {
    const double time = std::min(present - 1, today - ago * 86400.0 + 3600);
    station.addEvent(74, "Dog", time, ago == 0 && expected.empty() ? "dog-1.wav" : "");
    if (ago < 30) ++expected[dayOf(static_cast<std::int64_t>(time) * 1000).text];
  }
  station.addEvent(71, "Domestic animals, pets, and a name much longer than a phone is wide",
                   present - 5);
  station.addEvent(500, "Ambulance (siren), emergency vehicle, police car (siren)", present - 4);
  station.setNow({{74, "Dog", 0.9375f}, {71, "Domestic animals, pets", 0.5f}});
  WebProcess web(station.db(), {"--clips", station.clips()});
  ASSERT_TRUE(web.started()) << web.errorText();
  Chromium browser(FENWO_CHROMIUM, station.path("profile"));

  const std::string day = dayOf(static_cast<std::int64_t>(present) * 1000).text;
  const std::vector<std::string> pages = {"/now", "/events", "/day?day=" + day, "/class/74",
                                          "/class/0"};
  for (const auto& [width, height] : {std::pair{390, 844}, std::pair{1280, 900}}) {
    SCOPED_TRACE(width);
    for (const std::string& path : pages) {
      SCOPED_TRACE(path);
      const std::string session = openPage(browser, web.url() + path, width, height);
      ASSERT_TRUE(browser.waitFor(session,
                                  "document.readyState === 'complete' && "
                                  "[...document.images].every(i => i.complete)"));
      EXPECT_EQ(browser.evaluate(session, kSideways), json::array());
    }
    const std::string list = openPage(browser, web.url() + "/events", width, height);
    ASSERT_TRUE(browser.waitFor(list, "document.readyState === 'complete'"));
    EXPECT_EQ(
        browser.evaluate(list, "getComputedStyle(document.querySelector('tr.event')).display"),
        width < 800 ? "grid" : "table-row");
    if (width < 800) screenshot(browser, list, "web-events-cards.png");
  }

  // The picture: the PNG beside the clip, at its size; a tap plays the clip.
  const std::string list = openPage(browser, web.url() + "/events");
  ASSERT_TRUE(browser.waitFor(list, "document.readyState === 'complete'"));
  const std::string picture = "document.querySelector('tr.event button.pic img')";
  ASSERT_TRUE(browser.waitFor(list, picture + ".complete"));
  EXPECT_EQ(browser.evaluate(list, picture + ".naturalWidth"), 256);
  EXPECT_EQ(browser.evaluate(list, picture + ".naturalHeight"), 64);
  EXPECT_EQ(browser.evaluate(list, "document.querySelectorAll('button.pic').length"), 1);
  browser.evaluate(list, "document.querySelector('button.pic').click()");
  EXPECT_TRUE(browser.waitFor(list,
                              "(a => a && a.duration > 0 && (!a.paused || a.ended))"
                              "(document.querySelector('.player audio'))"));

  // The class page's bars: the store's events of each of the last 30 days.
  const std::string dog = openPage(browser, web.url() + "/class/74");
  ASSERT_TRUE(browser.waitFor(dog, "document.readyState === 'complete'"));
  const json bars = browser.evaluate(
      dog,
      "Object.fromEntries([...document.querySelectorAll('#per-day rect')]"
      ".filter(r => r.dataset.count !== '0').map(r => [r.dataset.day, +r.dataset.count]))");
  EXPECT_EQ(bars, json(expected));
  EXPECT_EQ(browser.evaluate(dog, "document.querySelectorAll('#per-day rect').length"), 30);
  screenshot(browser, dog, "web-class.png");
}

}  // namespace
