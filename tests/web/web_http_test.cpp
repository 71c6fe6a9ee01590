// SPDX-License-Identifier: Apache-2.0
// The web command as a process on 127.0.0.1, asked over HTTP(S) by a client
// as a browser or a monitoring system would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/now_file.h"
#include "test_text.h"
#include "web_test_support.h"

namespace {

using fenwo_test::Station;
using fenwo_test::WebProcess;
using nlohmann::json;

// 2026-12-15T00:00:00Z; the tests run the server in UTC.
constexpr double kDay = 1797292800.0;
// Stored as the class name of event 3 and of the now row, so that a page which copies a name
// unescaped would contain a working script tag. The tests look for the raw text and for its
// escaped form.
constexpr char kInjectedClass[] = "<script>alert(1)</script>";
constexpr char kInjectedInput[] = "<img src=x onerror=alert(2)>";

// Gives each test a fresh station with four known events, clips inside and outside the clips
// directory, and a now row. The tests rely on the ids 1 to 4 and on the events' times, so an event
// added to the setup shifts the ids that later ones get.
class WebHttp : public testing::Test {
 protected:
  // The time zone is set before a test starts its server. The files that must not be served
  // contain the word SECRET, so a test can search any answer for it.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    station_.write(station_.clips() + "/speech.wav", "RIFF speech clip bytes");
    station_.write(station_.path("secret.wav"), "SECRET outside the clips");
    std::filesystem::create_directory(station_.clips() + "/sub");
    station_.write(station_.clips() + "/sub/x.wav", "SECRET in a subdirectory");
    // The times place two events on each of two days: 8:10 and 9:30 on the first, then 25 and 26
    // hours after its start, which is 1:00 and 2:00 on the second.
    station_.addEvent(0, "Speech", kDay + 8 * 3600 + 600, "speech.wav");   // id 1
    station_.addEvent(74, "Dog", kDay + 9.5 * 3600, "../secret.wav");      // id 2
    station_.addEvent(500, kInjectedClass, kDay + 25 * 3600, "sub/x.wav",  // id 3
                      kInjectedInput);
    station_.addEvent(74, "Dog", kDay + 26 * 3600);  // id 4
    // The order matters to the tests: Speech is the second entry, which the API test reads as
    // classes[1].
    station_.setNow({{500, kInjectedClass, 0.5f}, {0, "Speech", 0.25f}});
  }

  // Returns the ids in the order of the answer. A failed request is reported here as a test
  // failure, because the empty list it returns would otherwise pass where a case expects no
  // events.
  static std::vector<std::int64_t> ids(const httplib::Result& result) {
    std::vector<std::int64_t> list;
    if (!result || result->status != 200) {
      ADD_FAILURE() << "no events answer: " << (result ? result->status : -1);
      return list;
    }
    const json body = json::parse(result->body);
    for (const json& event : body["events"]) list.push_back(event["id"]);
    return list;
  }

  // A member of the fixture, so it outlives the servers, which are local to the test bodies and
  // read its files.
  Station station_;
};

TEST_F(WebHttp, EventsApiFiltersAndOrders) {
  WebProcess web(station_.db(), {});
  ASSERT_TRUE(web.started()) << web.errorText();
  httplib::Client client("127.0.0.1", web.port());
  using Ids = std::vector<std::int64_t>;
  // Cast to an integer first: to_string of a double writes six decimals, and the parser of seconds
  // takes at most three. The result, 1797322200, is exactly the time of event 1.
  const std::string since = std::to_string(static_cast<long long>(kDay + 8 * 3600 + 600));
  struct Case {
    std::string query;
    Ids expected;
  };
  // Newest first is the rule, and since turns it round. With .001 added the start is one
  // millisecond after event 1, so for class 74 events 2 and 4 remain, and a limit of 1 keeps the
  // older, 2.
  const Case cases[] = {
      {"", {4, 3, 2, 1}},
      {"?class=74", {4, 2}},
      {"?class=Dog", {4, 2}},
      {"?class=%20dog%20", {4, 2}},
      {"?class=", {4, 3, 2, 1}},
      {"?day=2026-12-15", {2, 1}},
      {"?day=2026-12-16&class=74", {4}},
      {"?day=2026-12-17", {}},
      {"?since=" + since, {1, 2, 3, 4}},  // oldest first, from that time on
      {"?since=" + since + ".001&class=74&limit=1", {2}},
      {"?limit=2", {4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(client.Get(("/api/events" + c.query).c_str())), c.expected);
  }
  // Several of these sit just past a limit: 1001 events where 1000 are allowed, and class 521
  // where the last index is 520. Each must be refused with an error in JSON, not answered with an
  // empty list.
  for (const char* bad : {"?day=2026-02-30", "?day=yesterday", "?since=-5", "?limit=0",
                          "?limit=1001", "?class=%00%01", "?class=521", "?class=Dog,Speech"}) {
    SCOPED_TRACE(bad);
    const httplib::Result result = client.Get((std::string("/api/events") + bad).c_str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_TRUE(json::parse(result->body).contains("error"));
  }
  // A name no class has is refused, named, with the nearest names known.
  const httplib::Result unknown = client.Get("/api/events?class=Nope");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  // The message is compared whole, so it also shows that no suggestion is added when no known name
  // is close. Dgo below, two letters swapped, does get one.
  EXPECT_EQ(json::parse(unknown->body)["error"],
            "class: 'Nope' is neither a class name nor a class index (0 to 520)");
  const httplib::Result near = client.Get("/api/events?class=Dgo");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->status, 400);
  EXPECT_EQ(json::parse(near->body)["error"],
            "class: 'Dgo' is neither a class name nor a class index (0 to 520); did you mean "
            "'Dog'?");
  // The record of one event, as other tools read it.
  const json first = json::parse(client.Get("/api/events?limit=1&since=0")->body)["events"][0];
  EXPECT_EQ(first["name"], "Speech");
  EXPECT_EQ(first["time"], "2026-12-15T08:10:00.000+00:00");
  EXPECT_EQ(first["peak"], 0.75);
  EXPECT_EQ(first["clip"], "speech.wav");
  const json now = json::parse(client.Get("/api/now")->body);
  // The row was written once by the fixture, hence one window, and its classes keep the order in
  // which they were written.
  EXPECT_EQ(now["classes"][1]["name"], "Speech");
  EXPECT_EQ(now["windows"], 1);
  EXPECT_EQ(web.stop(), 0);
}

// With the class map the web command knows every class: one without events
// is an empty list, not a refusal; names read as the stream reads them.
TEST_F(WebHttp, ClassMapNamesClassesWithoutEvents) {
  // Builds a complete map of 521 rows, indices 0 to 520. The name with a comma is quoted, as CSV
  // requires, or it would be read as two fields.
  std::string map = "index,mid,display_name\n";
  for (int c = 0; c < 521; ++c) {
    const std::string name = c == 0    ? "Speech"
                             : c == 74 ? "Dog"
                             : c == 81 ? "Cat"
                             : c == 90 ? "\"Smoke detector, smoke alarm\""
                                       : "Class " + std::to_string(c);
    map += std::to_string(c) + ",/m/" + std::to_string(c) + "," + name + "\n";
  }
  station_.write(station_.path("map.csv"), map);
  WebProcess web(station_.db(), {"--class-map", station_.path("map.csv")});
  ASSERT_TRUE(web.started()) << web.errorText();
  httplib::Client client("127.0.0.1", web.port());
  using Ids = std::vector<std::int64_t>;
  // Cat and the smoke detector have no events here but are known from the map, so they give an
  // empty list and not a 400. The comma in the long name may have its space on either side. Event
  // 3 is found by 500 although the map calls that class something else than the database does.
  for (const auto& [query, expected] : std::vector<std::pair<std::string, Ids>>{
           {"?class=cat", {}},
           {"?class=smoke%20detector%20,smoke%20alarm", {}},
           {"?class=DOG", {4, 2}},
           {"?class=500", {3}},  // the map's name aside, the index is the class
       }) {
    SCOPED_TRACE(query);
    EXPECT_EQ(ids(client.Get(("/api/events" + query).c_str())), expected);
  }
  // Part of a name is not enough to select a class, but it is near enough for the full name to be
  // suggested.
  const httplib::Result unknown = client.Get("/api/events?class=Smoke%20detector");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(json::parse(unknown->body)["error"],
            "class: 'Smoke detector' is neither a class name nor a class index (0 to 520); did "
            "you mean 'Smoke detector, smoke alarm'?");
  // The HTML page refuses an unknown class with the same status as the API and repeats the word
  // that was asked for.
  const httplib::Result page = client.Get("/events?class=Nope");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 400);
  EXPECT_NE(page->body.find("Nope"), std::string::npos);

  // A map that was asked for and cannot be opened ends the start with status 1; the server does
  // not carry on without names.
  WebProcess missing(station_.db(), {"--class-map", station_.path("none.csv")});
  EXPECT_FALSE(missing.started());
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_NE(missing.errorText().find("cannot open the class map"), std::string::npos);
}

// Asks for pages that show the name from the database and demands its escaped form as well as the
// absence of the raw one. Without the first check, a page that left the name out would pass too.
TEST_F(WebHttp, PagesEscapeNamesFromTheDatabase) {
  WebProcess web(station_.db(), {"--clips", station_.clips()});
  ASSERT_TRUE(web.started()) << web.errorText();
  httplib::Client client("127.0.0.1", web.port());
  for (const char* page : {"/", "/now", "/events", "/events?day=2026-12-16", "/day?day=2026-12-16",
                           "/class/500", "/api/now"}) {
    SCOPED_TRACE(page);
    const httplib::Result result = client.Get(page);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    EXPECT_EQ(result->body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(result->body.find("<img src=x"), std::string::npos);
    // The API answers in JSON, where HTML escapes have no place and no policy header is expected;
    // the raw tags must still be absent from it. The policy lets a page run scripts from its own
    // server.
    if (std::string(page) != "/api/now") {
      EXPECT_NE(result->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
      EXPECT_NE(result->get_header_value("Content-Security-Policy").find("script-src 'self'"),
                std::string::npos);
    }
  }
  // The input name is a second text from the database and is checked separately, on the events
  // page. The play link carries the event's id, not the name of the file.
  const std::string events = client.Get("/events")->body;
  EXPECT_NE(events.find("&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  EXPECT_NE(events.find("<a class=\"play\" href=\"clips/1\">"), std::string::npos);
  const std::string day = client.Get("/day?day=2026-12-15")->body;
  EXPECT_NE(day.find("class=\"hrow\""), std::string::npos);
  // The heatmap counts by hour: event 2, at 9:30, falls into the cell that begins at 9:00.
  EXPECT_NE(day.find("Dog, 9:00: 1"), std::string::npos);
  // The percent codes add a tag after a valid day. The day must match to its last character, so
  // the request is refused.
  EXPECT_EQ(client.Get("/day?day=2026-12-15%3Cb%3E")->status, 400);
}

// A clip is reached in two steps: the URL gives an event id, and the event gives the file name,
// which must be a plain name inside the clips directory. The paths below try to break one step or
// the other.
TEST_F(WebHttp, ClipsOnlyByEventIdInsideTheClipsDirectory) {
  WebProcess web(station_.db(), {"--clips", station_.clips()});
  ASSERT_TRUE(web.started()) << web.errorText();
  httplib::Client client("127.0.0.1", web.port());
  const httplib::Result clip = client.Get("/clips/1");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->status, 200);
  EXPECT_EQ(clip->body, "RIFF speech clip bytes");
  EXPECT_EQ(clip->get_header_value("Content-Type"), "audio/wav");
  // Event 2 names ../secret.wav and event 3 sub/x.wav: both files exist,
  // neither is served; event 4 has no clip; 99 does not exist. Paths in the
  // URL never name a file.
  for (const char* path :
       {"/clips/2", "/clips/3", "/clips/4", "/clips/99", "/clips/0", "/clips/../secret.wav",
        "/clips/%2e%2e%2fsecret.wav", "/clips/1/../2", "/clips/speech.wav", "/static/../secret.wav",
        "/clips/99999999999999999999"}) {
    SCOPED_TRACE(path);
    const httplib::Result result = client.Get(path);
    ASSERT_TRUE(result);
    // Any refusal will do, since the paths fail at different points. What counts is that no byte
    // of the SECRET files comes back.
    EXPECT_GE(result->status, 400);
    EXPECT_EQ(result->body.find("SECRET"), std::string::npos);
  }
  // Without --clips no clip is served at all.
  WebProcess bare(station_.db(), {});
  ASSERT_TRUE(bare.started()) << bare.errorText();
  // The same event and file gave a 200 above, so the missing option alone makes the difference.
  EXPECT_EQ(httplib::Client("127.0.0.1", bare.port()).Get("/clips/1")->status, 404);
}

// The second setNow makes the count of windows 2, one from the fixture and one from here. Class
// names appear raw in the labels because the answer is plain text, not HTML.
TEST_F(WebHttp, MetricsInPrometheusTextFormat) {
  WebProcess web(station_.db(), {});
  ASSERT_TRUE(web.started()) << web.errorText();
  // Written again just before asking: the row is live (how far behind is
  // only said while it is).
  station_.setNow({{500, kInjectedClass, 0.5f}, {0, "Speech", 0.25f}});
  const httplib::Result result = httplib::Client("127.0.0.1", web.port()).Get("/metrics");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {
           "# TYPE fenwo_events_total counter\n",
           "fenwo_events_total{class_index=\"74\",class=\"Dog\"} 2\n",
           "fenwo_events_total{class_index=\"500\",class=\"<script>alert(1)</script>\"} 1\n",
           "fenwo_windows_classified_total 2\n",
           "fenwo_seconds_behind 0.125\n",
           "fenwo_last_window_timestamp_seconds 1700000000.000\n",
       }) {
    // Each expected line includes its line end, so a count of 2 cannot be matched by a number that
    // merely begins with 2, such as 25.
    EXPECT_NE(result->body.find(line), std::string::npos) << line << "in\n" << result->body;
  }
}

// The server sees each event as the writer commits it, and never writes:
// the database's bytes are the same after every kind of request.
TEST_F(WebHttp, ReadsBesideTheWriterAndNeverWrites) {
  WebProcess web(station_.db(), {"--clips", station_.clips()});
  ASSERT_TRUE(web.started()) << web.errorText();
  httplib::Client client("127.0.0.1", web.port());
  // Written while the server is already running. It is the fifth event and the newest, so a limit
  // of 1 must return just this id.
  station_.addEvent(137, "Music", kDay + 27 * 3600);
  EXPECT_EQ(ids(client.Get("/api/events?limit=1")), std::vector<std::int64_t>{5});
  // The writer is closed before the bytes are read, so that a later difference in the file could
  // not come from it.
  station_.closeStore();
  const std::string before = fenwo_test::readText(station_.db());
  for (const char* path : {"/", "/events", "/day", "/api/events", "/api/day", "/api/classes",
                           "/metrics", "/clips/1"}) {
    EXPECT_EQ(client.Get(path)->status, 200) << path;
  }
  // The three methods that would change something are refused, and the comparison below shows that
  // the refused requests left the file as it was.
  for (const httplib::Result& result :
       {client.Post("/api/events", "DELETE FROM events", "text/plain"),
        client.Put("/api/now", "{}", "application/json"), client.Delete("/api/events")}) {
    ASSERT_TRUE(result);
    EXPECT_GE(result->status, 400);
  }
  EXPECT_EQ(fenwo_test::readText(station_.db()), before);
  EXPECT_EQ(web.stop(), 0);
}

// Shows the two exit statuses a failed start can have: 2 when the options themselves are refused,
// 1 when they are in order but a file they name cannot be used.
TEST_F(WebHttp, StartRefusals) {
  station_.write(station_.path("notes.txt"), "not a database\n");
  station_.write(station_.path("password"), "s3cret\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* words;
  };
  // An address that other machines can reach needs a password file, and a certificate needs its
  // key. The last case names a file that exists but holds no certificate, so it passes the check
  // of the options and fails on loading, with 1.
  const Case cases[] = {
      {{"--listen", "0.0.0.0:0"}, 2, "--password-file"},
      {{"--listen", "[::]:0"}, 2, "--password-file"},
      {{"--listen", "example.org:80"}, 2, "numeric"},
      {{"--tls-cert", station_.path("password")}, 2, "both"},
      {{"--password-file", station_.path("none")}, 1, "No such file"},
      {{"--tls-cert", station_.path("password"), "--tls-key", station_.path("password")},
       1,
       "TLS certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    WebProcess web(station_.db(), c.args);
    EXPECT_FALSE(web.started());
    EXPECT_EQ(web.wait(), c.status);
    EXPECT_NE(web.errorText().find(c.words), std::string::npos);
  }
  // Here the database is at fault: a text file, a directory, and a path whose folder does not
  // exist. The last is an error and not a reason to wait, unlike a missing file in an existing
  // folder.
  for (const auto& [db, words] :
       {std::pair<std::string, const char*>{station_.path("notes.txt"), "not an SQLite database"},
        {station_.clips(), "not a regular file"},
        {station_.path("no-such-folder/events.db"), "no such directory"}}) {
    WebProcess web(db, {});
    EXPECT_FALSE(web.started());
    EXPECT_EQ(web.wait(), 1);
    EXPECT_NE(web.errorText().find(words), std::string::npos) << web.errorText();
  }
}

// Started before the stream has made the database (a board's start-up lines
// run together), the server says so once, waits and then serves; a stop while
// it waits ends it cleanly, creating nothing.
TEST_F(WebHttp, WaitsForTheDatabaseTheStreamCreates) {
  // A database that is absent and one that is an empty file are treated alike: in both cases the
  // server waits until the store has been set up.
  for (const bool emptyFile : {false, true}) {
    SCOPED_TRACE(emptyFile ? "an empty file" : "no file");
    const std::string db = station_.path(emptyFile ? "empty.db" : "later.db");
    if (emptyFile) station_.write(db, "");
    WebProcess web(db, {});
    EXPECT_FALSE(web.started());
    EXPECT_EQ(web.note().rfind("fenwo-ac-web: waiting for " + db + ": ", 0), 0u) << web.note();
    std::string error;
    // The test now plays the stream's part: it creates the store, begins a run and writes a
    // window, after which the server has something to answer with.
    const std::unique_ptr<EventStore> store = EventStore::open(db, error);
    ASSERT_TRUE(store && store->beginRun("yamnet.tflite", "-", "--events", 1.7e9, error)) << error;
    NowWindow window;
    window.input = "mic";
    window.classes = {{0, "Speech", 0.5f}};
    ASSERT_TRUE(store->updateNow(window, error)) << error;
    // The server listens only once the database is there, so the port can be used after this call
    // and not before.
    ASSERT_TRUE(web.readListening());
    const httplib::Result now = httplib::Client("127.0.0.1", web.port()).Get("/api/now");
    ASSERT_TRUE(now);
    EXPECT_EQ(json::parse(now->body)["classes"][0]["name"], "Speech");
    EXPECT_EQ(web.stop(), 0);
    EXPECT_EQ(web.errorText(), "");
  }
  // Nothing ever creates this database. The server must end with 0 while still waiting, and must
  // not leave a file behind that it made itself.
  WebProcess waiting(station_.path("never.db"), {});
  EXPECT_NE(waiting.note(), "");
  EXPECT_EQ(waiting.stop(), 0);
  EXPECT_EQ(waiting.errorText(), "");
  EXPECT_FALSE(std::filesystem::exists(station_.path("never.db")));
}

// A second server on an address in use fails (no address sharing, which
// would split the requests between the two), and the first serves on.
TEST_F(WebHttp, SecondServerOnTheSameAddressFails) {
  WebProcess first(station_.db(), {});
  ASSERT_TRUE(first.started()) << first.errorText();
  // Built from the port the first server is really using, so the second is certain to meet it.
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  WebProcess second(station_.db(), {"--listen", address});
  EXPECT_FALSE(second.started());
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(
      second.errorText().find("--listen: cannot listen on " + address + ": address already in use"),
      std::string::npos)
      << second.errorText();
  httplib::Client client("127.0.0.1", first.port());
  // Asked several times, because with a shared address a single request could reach the right
  // server by chance.
  for (int i = 0; i < 4; ++i) {
    const httplib::Result result = client.Get("/api/classes");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
  }
  EXPECT_EQ(first.stop(), 0);
}

// The now row after its run: stopped once the run ended (with when), stale
// when the writer stopped writing without an end (killed); the API and the
// page say so instead of showing the last window as live.
TEST_F(WebHttp, NowSaysWhenTheStreamStopped) {
  WebProcess web(station_.db(), {});
  ASSERT_TRUE(web.started()) << web.errorText();
  httplib::Client client("127.0.0.1", web.port());
  const auto now = [&client] { return json::parse(client.Get("/api/now")->body); };

  // The window's highest scores: those under the threshold greyed, the level.
  station_.setNow({{0, "Speech", 0.42361295f}},
                  {{0, "Speech", 0.42361295f, true}, {137, "Music", 0.125f, false}}, -23.5);
  // Music was passed as not shown, so its table row is marked as under the threshold, and the API
  // tells the same with shown set to false.
  const std::string page = client.Get("/now")->body;
  EXPECT_NE(page.find("<tr class=\"under\"><td><a href=\"class/137\">Music</a>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("-23.5 dBFS"), std::string::npos);
  json heard = now();
  EXPECT_EQ(heard["top"][1]["shown"], false);
  EXPECT_EQ(heard["level_dbfs"], -23.5);

  station_.setNow({{0, "Speech", 0.42361295f}});
  json live = now();
  EXPECT_EQ(live["state"], "live");
  EXPECT_EQ(live["status"], "0.1 s behind");
  // The score is a float, written with nine significant digits, which are enough to get the same
  // float back. Comparing the dumped text catches a score written with more digits or fewer; the
  // page must show the same figure.
  EXPECT_EQ(live["classes"][0]["score"].dump(), "0.423612952");
  EXPECT_NE(client.Get("/now")->body.find(">0.423612952<"), std::string::npos);

  std::string error;
  ASSERT_TRUE(station_.store().endRun(1.7e9 + 0.5, error)) << error;  // 2023-11-14 22:13:20 UTC
  const json stopped = now();
  EXPECT_EQ(stopped["state"], "stopped");
  // The end was given as 1.7e9 + 0.5 seconds, so the API reports 1700000000500 ms. How far behind
  // the stream is has no meaning after its end, so that field is left out.
  EXPECT_EQ(stopped["ended_ms"], INT64_C(1700000000500));
  EXPECT_FALSE(stopped.contains("seconds_behind"));
  const std::string status = stopped["status"];
  // Compares the beginning alone, because what follows the comma depends on when the test runs.
  EXPECT_EQ(status.rfind("stopped 2023-11-14 22:13:20, ", 0), 0u) << status;
  EXPECT_NE(client.Get("/now")->body.find(status), std::string::npos);

  // A new run is live again; killed, its row ages with no end mark.
  ASSERT_TRUE(station_.store().beginRun("yamnet.tflite", "-", "--events", 1.7e9, error)) << error;
  station_.setNow({{0, "Speech", 0.5f}});
  EXPECT_EQ(now()["state"], "live");
  // Closed without endRun, as a killed writer would leave it, and before the test itself writes to
  // the now file.
  station_.closeStore();
  {
    std::optional<std::string> text;
    // Two things can go wrong: the reading may fail, or it may succeed without any text. Both must
    // be ruled out before the text is parsed.
    ASSERT_TRUE(readNowFile(defaultNowPath(station_.db()), text, error) && text) << error;
    json state = json::parse(*text);
    // Moves the last update back by 61 seconds instead of waiting. That makes the row stale and
    // gives the whole minute that the status names below.
    state["updated_ms"] = state["updated_ms"].get<std::int64_t>() - 61000;
    const auto writer = NowFileWriter::open(defaultNowPath(station_.db()), error);
    ASSERT_TRUE(writer && writer->write(state.dump(), error)) << error;
  }
  const json stale = now();
  EXPECT_EQ(stale["state"], "stale");
  EXPECT_FALSE(stale.contains("seconds_behind"));
  const std::string staleStatus = stale["status"];
  EXPECT_EQ(staleStatus.rfind("stale, last window ", 0), 0u) << staleStatus;
  EXPECT_NE(staleStatus.find(", 1 min ago"), std::string::npos) << staleStatus;
  EXPECT_EQ(web.stop(), 0);
}

// One password guards the pages, the API, the metrics and the static files alike. The line end in
// the password file is not part of it, since s3cret without one is accepted.
TEST_F(WebHttp, BasicAuthentication) {
  station_.write(station_.path("password"), "s3cret\n");
  chmod(station_.path("password").c_str(), 0600);
  WebProcess web(station_.db(), {"--password-file", station_.path("password")});
  ASSERT_TRUE(web.started()) << web.errorText();
  for (const char* path : {"/", "/api/events", "/metrics", "/static/app.js"}) {
    SCOPED_TRACE(path);
    // A new client for each attempt: set_basic_auth stays on a client, so a shared one would carry
    // its credentials into the request that must have none.
    httplib::Client anonymous("127.0.0.1", web.port());
    const httplib::Result refused = anonymous.Get(path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->get_header_value("WWW-Authenticate").rfind("Basic ", 0), 0u);
    // Near misses: one letter short, a space too many, the wrong case. A comparison that trimmed,
    // ignored case or looked at the beginning alone would let one of them in.
    for (const char* wrong : {"s3cre", "s3cret ", "S3CRET", ""}) {
      httplib::Client client("127.0.0.1", web.port());
      client.set_basic_auth("station", wrong);
      EXPECT_EQ(client.Get(path)->status, 401) << wrong;
    }
    httplib::Client client("127.0.0.1", web.port());
    // The user name differs from the one above and is not checked; the password decides.
    client.set_basic_auth("anyone", "s3cret");
    EXPECT_EQ(client.Get(path)->status, 200);
  }
}

TEST_F(WebHttp, ServesHttpsWithACertificate) {
  const std::string cert = station_.path("cert.pem"), key = station_.path("key.pem");
  // The key is written without a passphrase and the subject is given, so openssl asks no
  // questions. The paths are quoted for the shell.
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";
  WebProcess web(station_.db(), {"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(web.started()) << web.errorText();
  EXPECT_EQ(web.url().rfind("https://", 0), 0u);
  httplib::SSLClient client("127.0.0.1", web.port());
  // The certificate is signed by itself, so no authority vouches for it and verification would end
  // the connection.
  client.enable_server_certificate_verification(false);
  const httplib::Result result = client.Get("/api/now");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // Plain HTTP gets no page.
  const httplib::Result plain = httplib::Client("127.0.0.1", web.port()).Get("/api/now");
  // Either outcome is accepted, a broken connection or an error status, as long as the content is
  // not delivered without encryption.
  EXPECT_TRUE(!plain || plain->status != 200);
}

}  // namespace

namespace paging {

// Reads the event ids from a page's table rows, in page order. The number is read from just behind
// the opening quote and ends at the closing one: data-id="12" gives 12. A page without event rows
// gives an empty list.
std::vector<std::int64_t> idsOnPage(const std::string& html) {
  std::vector<std::int64_t> list;
  const std::string mark = "<tr class=\"event\" data-id=\"";
  for (std::size_t at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) {
    list.push_back(std::stoll(html.substr(at + mark.size())));
  }
  return list;
}

// The value of the link's key ("before=" or "after="), empty when none.
std::string link(const std::string& html, const std::string& key) {
  // The result runs from the key to the closing quote of the link, key included:
  // events?class=74&amp;before=120 gives before=120. The callers can append it to a query as it
  // is, without dealing with the escaped ampersand.
  const std::size_t at = html.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t end = html.find('"', at);
  return html.substr(at, end - at);
}

}  // namespace paging

// The Events page pages by key: following "older" from the newest reaches
// every event once, in the API's order (events of one millisecond
// included), and "newer" leads back through the same pages; a class filter
// stays on the links.
TEST_F(WebHttp, EventsPagesOlderAndNewerByKey) {
  // Pairs of events in one millisecond, beside the fixture's four.
  for (int i = 0; i < 116; ++i) {
    // The integer division gives i = 0 and 1 the same time, 2 and 3 a time seven seconds later,
    // and so on. Every third event is Speech, so of 120 events in all, 79 are dogs: 77 from here
    // and two from the fixture.
    station_.addEvent(i % 3 ? 74 : 0, i % 3 ? "Dog" : "Speech", kDay + 10 * 3600 + (i / 2) * 7.0);
  }
  WebProcess web(station_.db(), {});
  ASSERT_TRUE(web.started()) << web.errorText();
  httplib::Client client("127.0.0.1", web.port());
  for (const std::string filter : {"", "class=74&"}) {
    SCOPED_TRACE(filter);
    // The reference for the walk: a limit of 1000 is above the 120 events, so one answer holds
    // them all.
    const std::vector<std::int64_t> all = ids(client.Get("/api/events?" + filter + "limit=1000"));
    std::vector<std::vector<std::int64_t>> pages;
    // The filter ends in an ampersand so that another parameter can follow. On the first page
    // nothing follows, so it is cut off: class=74& becomes class=74.
    std::string next = "/events?" + filter.substr(0, filter.empty() ? 0 : filter.size() - 1);
    // The bound of ten pages ends the test if the older links should ever lead in a circle; at 50
    // events a page, 120 need three.
    while (!next.empty() && pages.size() < 10) {
      const httplib::Result result = client.Get(next);
      ASSERT_TRUE(result);
      ASSERT_EQ(result->status, 200);
      pages.push_back(paging::idsOnPage(result->body));
      EXPECT_LE(pages.back().size(), 50u);
      // The size already includes this page, so a newer link is expected from the second page on
      // and must be missing on the first.
      EXPECT_EQ(result->body.find("after=") != std::string::npos, pages.size() > 1);
      const std::string older = paging::link(result->body, "before=");
      next = older.empty() ? "" : "/events?" + filter + older;
      if (!filter.empty() && !older.empty()) {
        EXPECT_NE(result->body.find("events?class=74&amp;before="), std::string::npos);
      }
    }
    std::vector<std::int64_t> walked;
    for (const auto& page : pages) walked.insert(walked.end(), page.begin(), page.end());
    // Equality with the API's list covers three things at once: no event is skipped between pages,
    // none appears twice, and the order is the same.
    EXPECT_EQ(walked, all);
    // Needed for the index below: with fewer than two pages, size() - 2 would wrap round to a huge
    // number.
    ASSERT_GE(pages.size(), 2u);
    // Back from the oldest page: the newer pages are the same pages.
    std::string html =
        client
            .Get("/events?" + filter + "before=" + std::to_string(pages[pages.size() - 2].back()))
            ->body;
    // Counts down without going below zero, which an unsigned index cannot do: with three pages
    // the body runs for page 1 and then page 0.
    for (std::size_t page = pages.size() - 1; page-- > 0;) {
      const std::string newer = paging::link(html, "after=");
      ASSERT_FALSE(newer.empty()) << "page " << page;
      html = client.Get("/events?" + filter + newer)->body;
      EXPECT_EQ(paging::idsOnPage(html), pages[page]) << "page " << page;
    }
    // The walk back has ended on the newest page, which has nothing newer to link to.
    EXPECT_EQ(paging::link(html, "after="), "");
  }
  for (const char* bad : {"/events?before=x", "/events?after=-1", "/events?before=1e3"}) {
    EXPECT_EQ(client.Get(bad)->status, 400) << bad;
  }
  // No event has this id. The page then shows no rows, and does not fall back to the newest
  // events.
  EXPECT_EQ(paging::idsOnPage(client.Get("/events?before=99999")->body).size(), 0u);
}

// The picture beside a clip (X.png for X.wav) is served by the event's id
// with the clip's checks, and shown on the pages only when it exists.
TEST_F(WebHttp, PicturesBesideTheClips) {
  // All three clips get a picture, also the two that must not be served, so a refusal below cannot
  // be explained by a missing file. The hex escape ends before the P, which is no hex digit.
  station_.write(station_.clips() + "/speech.png", "\x89PNG picture of speech");
  station_.write(station_.path("secret.png"), "SECRET picture outside");
  station_.write(station_.clips() + "/sub/x.png", "SECRET picture in a subdirectory");
  WebProcess web(station_.db(), {"--clips", station_.clips()});
  ASSERT_TRUE(web.started()) << web.errorText();
  httplib::Client client("127.0.0.1", web.port());
  const httplib::Result picture = client.Get("/clips/1.png");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->status, 200);
  EXPECT_EQ(picture->body, "\x89PNG picture of speech");
  EXPECT_EQ(picture->get_header_value("Content-Type"), "image/png");
  // Events 2 and 3 name clips outside the plain names of the directory, and event 4 has no clip.
  // The others are malformed: a doubled ending, the clip's own ending, and a file name where an id
  // belongs.
  for (const char* path : {"/clips/2.png", "/clips/3.png", "/clips/4.png", "/clips/1.png.png",
                           "/clips/1.wav", "/clips/speech.png"}) {
    SCOPED_TRACE(path);
    const httplib::Result result = client.Get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->body.find("SECRET"), std::string::npos);
  }
  for (const char* page : {"/events", "/now", "/class/0"}) {
    const std::string html = client.Get(page)->body;
    // Links are relative to the page, and a class page lies one level deeper than the others, so
    // its picture needs ../ in front. The second letter of the path tells the two kinds apart.
    EXPECT_NE(html.find("<img src=\"" + std::string(page[1] == 'c' ? "../" : "") +
                        "clips/1.png\" width=\"256\" height=\"64\""),
              std::string::npos)
        << page;
    EXPECT_EQ(html.find("clips/3.png"), std::string::npos) << page;
  }
  const json events = json::parse(client.Get("/api/events")->body)["events"];
  for (const json& event : events) {
    // The default in value() stands for a missing field, so an event without a usable picture may
    // leave picture_url out. Event 1 alone must have it.
    EXPECT_EQ(event.value("picture_url", ""), event["id"] == 1 ? "/clips/1.png" : "");
  }
}

// A class's page: its name, when first and last heard, its events per day
// of the last 30 days, its latest events; a class never heard still has a
// page, an index beyond the model's has none.
TEST_F(WebHttp, ClassPage) {
  // The page counts back from today, so the added events are placed relative to the clock. They
  // follow the fixture's four and get the ids 5, 6 and 7.
  const double present = static_cast<double>(std::time(nullptr));
  station_.addEvent(74, "Dog", present - 3 * 86400.0);
  station_.addEvent(74, "Dog", present - 60);
  station_.addEvent(74, "Dog", present - 40 * 86400.0);  // beyond the 30 days
  WebProcess web(station_.db(), {});
  ASSERT_TRUE(web.started()) << web.errorText();
  httplib::Client client("127.0.0.1", web.port());
  const std::string html = client.Get("/class/74")->body;
  EXPECT_NE(html.find("<h1>Dog</h1>"), std::string::npos);
  EXPECT_NE(html.find("href=\"../static/app.css\""), std::string::npos);
  // The class's events, the fixture's two included: newest first, and those
  // of the last 30 (UTC) days counted.
  std::vector<std::pair<double, std::int64_t>> dogs = {{kDay + 9.5 * 3600, 2},
                                                       {kDay + 26 * 3600, 4},
                                                       {present - 3 * 86400.0, 5},
                                                       {present - 60, 6},
                                                       {present - 40 * 86400.0, 7}};
  // The fixture's events have fixed times that may lie before or after the added ones, so the
  // expected order is sorted, not written down. Sorting through reverse iterators puts the newest
  // first.
  std::sort(dogs.rbegin(), dogs.rend());
  std::vector<std::int64_t> newest;
  std::int64_t recent = 0;
  // Midnight UTC today minus 29 days: together with today that makes 30 days. The event 40 days
  // back is left out of the count but still belongs in the list of events.
  const double firstDay = std::floor(present / 86400) * 86400 - 29 * 86400.0;
  for (const auto& [time, id] : dogs) {
    newest.push_back(id);
    recent += time >= firstDay && time < present + 86400 ? 1 : 0;
  }
  EXPECT_EQ(paging::idsOnPage(html), newest);
  EXPECT_NE(html.find("<dd id=\"last-heard\">"), std::string::npos);
  std::int64_t sum = 0;
  int bars = 0;
  const std::string mark = "data-count=\"";
  for (std::size_t at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) {
    sum += std::stoll(html.substr(at + mark.size()));
    ++bars;
  }
  // Days without events have a bar too, with a count of 0, so the number of bars does not depend
  // on the data.
  EXPECT_EQ(bars, 30);
  EXPECT_EQ(sum, recent);
  // Nothing in this station is Music, yet the index is valid and has a page. An index past the
  // last class and a text that is no number have none.
  EXPECT_EQ(client.Get("/class/137")->status, 200);
  EXPECT_EQ(client.Get("/class/999")->status, 404);
  EXPECT_EQ(client.Get("/class/x")->status, 404);
}
