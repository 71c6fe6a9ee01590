// SPDX-License-Identifier: Apache-2.0
#include "model/class_map.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shared_fixtures.h"

namespace {

struct LineCase {
  const char* line;
  ClassMapRow expected;
};

TEST(ParseClassMapLine, SplitsThreeFieldsWithAQuotableThird) {
  const LineCase cases[] = {
      {"0,/m/09x0r,Speech", {"0", "/m/09x0r", "Speech"}},
      {"7,abc,\"Hello, world\"", {"7", "abc", "Hello, world"}},
      {"7,abc,\"a, b, c\"", {"7", "abc", "a, b, c"}},
      // A bar in the display text reads back as a comma; elsewhere it stays.
      {"8,abc,one|two", {"8", "abc", "one,two"}},
      {"8|9,a|b,x", {"8|9", "a|b", "x"}},
      // A doubled quote is no escape: every quote goes.
      {"9,abc,\"say \"\"hi\"\", bye\"", {"9", "abc", "say hi, bye"}},
      // Text after the closing quote is transformed too.
      {"10,abc,\"q\",tail", {"10", "abc", "q,tail"}},
      // Nothing is trimmed: the CR of a CR LF line stays in field 3.
      {"11,abc, spaced \r", {"11", "abc", " spaced \r"}},
      {"12,/m/x,\"Child speech, kid speaking\"\r",
       {"12", "/m/x", "Child speech, kid speaking\r"}},
      {"13,,", {"13", "", ""}},
      // Short lines: the missing fields are empty.
      {"14,only two", {"14", "only two", ""}},
      {"15", {"15", "", ""}},
      {"", {"", "", ""}},
      // Quotes in field 2 turn its commas into bars, leaving two fields.
      {"16,\"b, c\",d", {"16", "b| c|d", ""}},
      {"%s%n,mid,text", {"%s%n", "mid", "text"}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseClassMapLine(c.line), c.expected);
  }
}

struct FileCase {
  const char* name;
  std::string text;
  ClassMap expected;
};

TEST(ReadClassMap, SkipsTheHeaderAndKeepsFileOrder) {
  const FileCase cases[] = {
      {"empty file", "", {}},
      {"header only", "index,mid,display_name\n", {}},
      {"header without line feed", "index,mid,display_name", {}},
      {"three classes",
       "index,mid,display_name\n"
       "0,a,Speech\n"
       "1,b,\"Child speech, kid speaking\"\n"
       "2,c,one|two\n",
       {{"0", "a", "Speech"},
        {"1", "b", "Child speech, kid speaking"},
        {"2", "c", "one,two"}}},
      {"last line without line feed",
       "h\n0,a,x\n1,b,y",
       {{"0", "a", "x"}, {"1", "b", "y"}}},
      {"CR LF lines", "h\r\n0,a,x\r\n", {{"0", "a", "x\r"}}},
      {"blank line in the middle",
       "h\n0,a,x\n\n2,c,z\n",
       {{"0", "a", "x"}, {"", "", ""}, {"2", "c", "z"}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    EXPECT_EQ(readClassMap(in), c.expected);
  }
}

TEST(ReadClassMap, ReadsThePublishedMap) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  std::ifstream in(std::string(FENWO_SHARED_DIR) +
                   "/fixtures/yamnet_class_map.csv");
  ASSERT_TRUE(in.is_open());
  const ClassMap classMap = readClassMap(in);
  ASSERT_EQ(classMap.size(), 521u);
  EXPECT_EQ(classMap[0], (ClassMapRow{"0", "/m/09x0r", "Speech\r"}));
  EXPECT_EQ(classMap[1][2], "Child speech, kid speaking\r");
  EXPECT_EQ(classMap[520][0], "520");
}

}  // namespace
