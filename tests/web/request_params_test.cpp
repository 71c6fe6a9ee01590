// SPDX-License-Identifier: Apache-2.0
// The parsers of what requests and the command line bring: each a table of
// texts that pass with their value and texts that must not.
#include "web/request_params.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "web/password.h"

namespace {

// Reads each day in a zone where the clock changes, then takes the accepted ones back through
// dayOf and dayAfter, so that the three functions must agree on where a local day begins and ends.
// TZ belongs to the whole process, which is why it is unset again at the end.
TEST(RequestParams, Days) {
  // A zone with daylight saving, so that the change's days show.
  if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) {
    GTEST_SKIP() << "no time zone data (Debian package tzdata)";
  }
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    const char* text;
    std::optional<std::int64_t> hours;  // the day's length
  };
  const Case cases[] = {
      {"2026-12-15", 24},  {"2024-02-29", 24}, {"2026-03-29", 23}, {"2026-10-25", 25},
      {"2023-02-29", {}},  {"2026-13-01", {}}, {"2026-00-10", {}}, {"2026-1-15", {}},
      {"2026-12-15x", {}}, {"1969-12-31", {}}, {"+026-12-15", {}}, {"", {}},
      {"2026-12-32", {}},  {"20261215", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<DayRange> day = parseDay(c.text);
    // Has to stop the test on a mismatch: the lines below dereference both optionals.
    ASSERT_EQ(day.has_value(), c.hours.has_value());
    if (!day) continue;
    EXPECT_EQ(day->text, c.text);
    // The length comes from the local clock, not from a fixed 24 hours: 2026-03-29 has 23 hours,
    // so 23 * 3600000 = 82800000 ms.
    EXPECT_EQ(day->toMs - day->fromMs, *c.hours * 3600000);
    EXPECT_EQ(dayOf(day->fromMs).text, c.text);
    // toMs is the first millisecond after the day, so one less must still belong to it.
    EXPECT_EQ(dayOf(day->toMs - 1).text, c.text);
    // The step must follow the calendar. From the start of 2026-10-25, a day of 25 hours, 24 hours
    // on is still 23:00 of the same date, and the step back would then end a day early.
    EXPECT_EQ(dayAfter(dayAfter(*day, 1), -1).text, c.text);
  }
  EXPECT_EQ(parseDay("2026-12-15")->fromMs, INT64_C(1797289200000));  // 23:00 UTC the day before
  EXPECT_EQ(dayAfter(*parseDay("2026-12-31"), 1).text, "2027-01-01");
  unsetenv("TZ");
  tzset();
}

TEST(RequestParams, NumbersAndClasses) {
  EXPECT_EQ(parseEpochSeconds("1765781523"), INT64_C(1765781523000));
  // The fraction counts as a fraction of a second, not as a number of milliseconds: .4 adds 400.
  // Up to three digits are taken, so 1.2345 is refused below.
  EXPECT_EQ(parseEpochSeconds("1765781523.4"), INT64_C(1765781523400));
  EXPECT_EQ(parseEpochSeconds("0.125"), 125);
  for (const char* bad : {"", ".5", "1.", "1.2345", "-1", "1e9", "99999999999999", " 1", "1,5"}) {
    EXPECT_FALSE(parseEpochSeconds(bad)) << bad;
  }
  // The limit itself is accepted and the next number is not. The long row of nines does not fit 64
  // bits and must be refused, not wrapped.
  EXPECT_EQ(parsePositive("1000", 1000), 1000);
  for (const char* bad : {"0", "1001", "", "-3", "+3", "12a", "99999999999999999999"}) {
    EXPECT_FALSE(parsePositive(bad, 1000)) << bad;
  }
}

TEST(RequestParams, ClassIsOneClassByIndexOrByName) {
  // A name's position is its class index. The third name holds a comma, which also separates
  // classes in a request, so the parser has to try the whole text as one name before it counts
  // several.
  const std::vector<std::string> names = {"Speech", "Dog", "Smoke detector, smoke alarm", ""};
  struct Case {
    std::string text;
    std::optional<std::size_t> index;
    std::string error;  // the start of the message when refused
  };
  const Case cases[] = {
      {"1", 1, ""},
      {"3", 3, ""},  // an index without a name is still a class
      {"Dog", 1, ""},
      {" dog ", 1, ""},
      {"SMOKE DETECTOR,smoke alarm", 2, ""},
      {"Dog,Speech", std::nullopt, "class: one class at a time; 'Dog,Speech' names 2"},
      {"Nope", std::nullopt, "class: 'Nope' is neither a class name nor a class index (0 to 3)"},
      {"Dgo", std::nullopt, "class: 'Dgo' is neither"},
      {"4", std::nullopt, "class: '4' is neither"},
      {"1234567", std::nullopt, "class: '1234567' is neither"},
      {std::string(201, 'a'), std::nullopt, "class: longer than 200 bytes"},
      {std::string("\0\1", 2), std::nullopt, "class: '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_EQ(parseClassParameter(c.text, names, error), c.index) << error;
    // rfind from position 0 can match at the very start alone, so this compares the beginning of
    // the message and leaves its end open.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  std::string error;
  EXPECT_FALSE(parseClassParameter("Dgo", names, error));
  EXPECT_NE(error.find("did you mean 'Dog'?"), std::string::npos) << error;
}

TEST(RequestParams, BasicAuthorization) {
  // "user:pa:ss" and friends, encoded by hand.
  EXPECT_EQ(basicAuthPassword("Basic dXNlcjpwYTpzcw=="), "pa:ss");
  EXPECT_EQ(basicAuthPassword("basic   dXNlcjpwYTpzcw=="), "pa:ss");
  // The user name may be missing: what follows the first colon is the password, and further colons
  // belong to it, as in pa:ss above.
  EXPECT_EQ(basicAuthPassword("Basic OnNlY3JldA=="), "secret");  // ":secret"
  for (const char* bad :
       {"", "Basic", "Basic ", "Bearer dXNlcjpwYTpzcw==", "Basic dXNlcg==", "Basic dXNlcjpwYTpzcw=",
        "Basic dXNlcjpw=TpzcwA=", "Basic ====", "Basic dXNlcjpwYT*zcw=="}) {
    EXPECT_FALSE(basicAuthPassword(bad)) << bad;
  }
  EXPECT_EQ(decodeBase64(""), "");
  // The length is given because the expected bytes start with a zero, where a plain C string would
  // end.
  EXPECT_EQ(decodeBase64("AP8A"), std::string("\0\xff\0", 3));
  EXPECT_TRUE(constantTimeEquals("secret", "secret"));
  EXPECT_FALSE(constantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(constantTimeEquals("secret", "secret "));
  EXPECT_FALSE(constantTimeEquals("", "x"));
}

TEST(RequestParams, ListenAddressesAndClipNames) {
  struct Case {
    const char* text;
    bool valid;
    bool loopback;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, true, 8080}, {"127.1.2.3:0", true, true, 0},
      {"[::1]:443", true, true, 443},       {"localhost:80", true, true, 80},
      {"0.0.0.0:8080", true, false, 8080},  {"192.168.1.5:8080", true, false, 8080},
      {"[::]:8080", true, false, 8080},     {"::1:8080", false, false, 0},
      {"127.0.0.1", false, false, 0},       {"127.0.0.1:65536", false, false, 0},
      {"127.0.0.1:-1", false, false, 0},    {"example.org:80", false, false, 0},
      {"[::1]8080", false, false, 0},       {":8080", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<ListenAddress> address = parseListenAddress(c.text, error);
    ASSERT_EQ(address.has_value(), c.valid) << error;
    if (!address) continue;
    EXPECT_EQ(address->loopback, c.loopback);
    EXPECT_EQ(address->port, c.port);
  }
  for (const char* good : {"speech-1.wav", "2026-12-15T06.12.03 Dog.flac", "a..wav.x"}) {
    // The expected value is worked out from the text: two dots in a row are refused even inside a
    // name, so a..wav.x must fail while the single dots in 06.12.03 pass.
    EXPECT_EQ(isPlainFileName(good), std::string(good).find("..") == std::string::npos) << good;
  }
  for (const char* bad :
       {"", ".", "..", "../x.wav", "a/b.wav", "/etc/passwd", "x\\..\\y", "bell\a.wav"}) {
    EXPECT_FALSE(isPlainFileName(bad)) << bad;
  }
}

}  // namespace
