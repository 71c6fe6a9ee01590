// SPDX-License-Identifier: Apache-2.0
// Class lists as people write them (--classes, --exclude, the web command's
// class=): every name of YAMNet's map, commas and all, read back as its
// class, and the nearest names offered for one that is not.
#include "base/class_names.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "shared_fixtures.h"

namespace {

using Indices = std::vector<std::size_t>;

std::vector<std::string> fixtureNames() {
  std::ifstream file(std::string(FENWO_FIXTURES_DIR) + "/yamnet_class_map.csv", std::ios::binary);
  std::vector<std::string> names = readClassNames(file);
  if (names.size() > kYamnetClassCount) names.resize(kYamnetClassCount);
  return names;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The name with its pieces' spaces moved: "A, b" -> "A ,b".
std::string spacesMoved(const std::string& name) {
  std::string moved;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ',' && i + 1 < name.size() && name[i + 1] == ' ') {
      moved += " ,";
      ++i;
    } else {
      moved += name[i];
    }
  }
  return moved;
}

// The indices one value reads as; the error text when it reads as none.
struct Reading {
  Indices indices;
  std::string error;
};

Reading read(const std::string& value, const std::vector<std::string>& names) {
  Reading reading;
  if (!resolveClassList({value}, names, reading.indices, reading.error)) reading.indices.clear();
  return reading;
}

TEST(ClassLists, EveryCommaHoldingNameOfTheMapReadsAsItsClassAloneAndInLists) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::vector<std::string> names = fixtureNames();
  ASSERT_EQ(names.size(), kYamnetClassCount);
  Indices commaClasses;
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (names[c].find(',') != std::string::npos) commaClasses.push_back(c);
  }
  ASSERT_EQ(commaClasses.size(), 73u);
  const std::size_t dog = read("Dog", names).indices.at(0);
  const std::size_t cat = read("Cat", names).indices.at(0);
  for (std::size_t k = 0; k < commaClasses.size(); ++k) {
    const std::size_t c = commaClasses[k];
    const std::size_t next = commaClasses[(k + 1) % commaClasses.size()];
    const std::string& name = names[c];
    struct Form {
      std::string value;
      Indices expected;
    };
    const Form forms[] = {
        {name, {c}},
        {upper(name), {c}},
        {spacesMoved(name), {c}},
        {"  " + name + " ,", {c}},
        {"Dog," + name + ",Cat", {dog, c, cat}},
        {"dog , " + upper(name) + " , 76", {dog, c, 76}},
        {name + "," + names[next], {c, next}},
        {std::to_string(c) + "," + name, {c, c}},
    };
    for (const Form& form : forms) {
      SCOPED_TRACE(form.value);
      const Reading reading = read(form.value, names);
      EXPECT_EQ(reading.indices, form.expected) << reading.error;
    }
  }
}

TEST(ClassLists, TheWholeMapAsOneListReadsBackInOrder) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::vector<std::string> names = fixtureNames();
  ASSERT_EQ(names.size(), kYamnetClassCount);
  Indices all;
  std::string tight, loose;
  for (std::size_t c = 0; c < names.size(); ++c) {
    all.push_back(c);
    tight += (c == 0 ? "" : ",") + names[c];
    loose += (c == 0 ? "" : " , ") + upper(names[c]);
  }
  EXPECT_EQ(read(tight, names).indices, all) << read(tight, names).error;
  EXPECT_EQ(read(loose, names).indices, all) << read(loose, names).error;
  // As separate values, the same.
  std::vector<std::string> values(names.begin(), names.end());
  Indices indices;
  std::string error;
  EXPECT_TRUE(resolveClassList(values, names, indices, error)) << error;
  EXPECT_EQ(indices, all);
}

TEST(ClassLists, LongestNameIndicesAndRefusals) {
  // A name that begins another's pieces ("Dog" and "Dog, bark"), which
  // YAMNet's map has not but a map of one's own may.
  const std::vector<std::string> names = {"Dog",  "Dog, bark", "Smoke detector, smoke alarm",
                                          "Cat",  "",          "Bird, bird song, chirp",
                                          "Noise"};
  struct Case {
    std::string value;
    Indices expected;
    std::string error;  // a part of the message when refused
  };
  const Case cases[] = {
      {"Dog", {0}, ""},
      {"Dog, bark", {1}, ""},
      {"dog,BARK", {1}, ""},
      {"Dog,Cat", {0, 3}, ""},
      {"Dog, bark, Cat", {1, 3}, ""},
      {"Dog,3,1", {0, 3, 1}, ""},
      {"Bird, bird song, chirp,Dog", {5, 0}, ""},
      {"Cat,,Dog,", {3, 0}, ""},
      // A run that begins a name but never ends one is named whole.
      {"Bird, bird song",
       {},
       "'Bird, bird song' is neither a class name nor a class index (0 to 6)"},
      {"Smoke detector", {}, "did you mean 'Smoke detector, smoke alarm'?"},
      {"smoke alarm", {}, "did you mean 'Smoke detector, smoke alarm'?"},
      {"Dog,Nope", {}, "'Nope' is neither"},
      {"Nope", {}, "did you mean 'Noise'?"},
      {"7", {}, "'7' is neither a class name nor a class index (0 to 6)"},
      {"4", {4}, ""},  // an index names its class whatever its name
      {"99999999999999999999", {}, "is neither"},
      {" , ", {}, "holds no class"},
      {"", {}, "holds no class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    const Reading reading = read(c.value, names);
    EXPECT_EQ(reading.indices, c.expected) << reading.error;
    if (!c.error.empty()) {
      EXPECT_NE(reading.error.find(c.error), std::string::npos) << reading.error;
    } else {
      EXPECT_EQ(reading.error, "");
    }
  }
}

TEST(ClassLists, NearestNamesOfTheMap) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::vector<std::string> names = fixtureNames();
  struct Case {
    std::string text;
    std::string first;  // "" for none
  };
  const Case cases[] = {
      {"dgo", "Dog"},
      {"dgos", "Canidae, dogs, wolves"},  // one piece of a name
      {"smoke alarm", "Smoke detector, smoke alarm"},
      {"Smoke detectr, smoke alarm", "Smoke detector, smoke alarm"},
      {"pets", "Domestic animals, pets"},
      {"xqzv wkjq", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> nearest = nearestClassNames(c.text, names);
    EXPECT_LE(nearest.size(), 3u);
    if (c.first.empty()) {
      EXPECT_TRUE(nearest.empty()) << nearest.front();
    } else {
      ASSERT_FALSE(nearest.empty());
      EXPECT_EQ(nearest.front(), c.first);
    }
  }
  std::vector<std::size_t> indices;
  std::string error;
  EXPECT_FALSE(resolveClassList({"Dog,Barkk"}, names, indices, error));
  EXPECT_EQ(
      error.rfind("'Barkk' is neither a class name nor a class index (0 to 520); did you mean "
                  "'Bark'",
                  0),
      0u)
      << error;
}

}  // namespace
