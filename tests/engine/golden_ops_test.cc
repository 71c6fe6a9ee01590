// SPDX-License-Identifier: Apache-2.0
// Every operator of both fixture models, one at a time, against the
// reference's own input and output tensors: the output must match bit for bit.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "shared_fixtures.h"
#include "test_models.h"

namespace fenwo_test {
namespace {

struct OpCase {
  std::string model;  // yamnet_v1 or yamnet_v2
  std::string stem;   // opKK_NAME
};

void PrintTo(const OpCase& c, std::ostream* os) { *os << c.model << " " << c.stem; }

// Without the fixtures one placeholder case stands for the suite, so that it
// is reported as skipped rather than as never instantiated.
std::vector<OpCase> ListOpCases() {
  if (!SharedFixturesPresent()) return {{"fixtures", "missing"}};
  std::vector<OpCase> cases;
  for (const char* model : {"yamnet_v1", "yamnet_v2"}) {
    const std::string dir = FixturePath(std::string("golden/ops/") + model);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> stems;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const std::string suffix = ".tflite";
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        stems.push_back(name.substr(0, name.size() - suffix.size()));
      }
    }
    closedir(d);
    std::sort(stems.begin(), stems.end());
    for (const std::string& s : stems) cases.push_back({model, s});
  }
  return cases;
}

// Largest absolute difference between two float outputs, and how many of
// their 32-bit words differ.
struct Difference {
  double max_abs = 0;
  double ref_max_abs = 0;
  size_t differing_words = 0;
};

Difference CompareFloats(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  Difference d;
  const size_t n = std::min(got.size(), want.size()) / 4;
  for (size_t i = 0; i < n; ++i) {
    uint32_t gw, ww;
    std::memcpy(&gw, &got[i * 4], 4);
    std::memcpy(&ww, &want[i * 4], 4);
    if (gw != ww) ++d.differing_words;
    float g, w;
    std::memcpy(&g, &gw, 4);
    std::memcpy(&w, &ww, 4);
    if (std::isfinite(w)) d.ref_max_abs = std::max(d.ref_max_abs, std::fabs(double(w)));
    if (gw != ww) d.max_abs = std::max(d.max_abs, std::fabs(double(g) - double(w)));
  }
  return d;
}

class GoldenOps : public ::testing::TestWithParam<OpCase> {};

// On one thread and split over two and three: the same bits every time.
TEST_P(GoldenOps, OutputMatchesReferenceBitForBit) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const OpCase& c = GetParam();
  const std::string base = FixturePath("golden/ops/" + c.model + "/" + c.stem);
  std::string errors;
  auto loaded = Load(ReadFile(base + ".tflite"), &errors);
  ASSERT_NE(loaded, nullptr) << errors;
  tflite::Interpreter& interp = *loaded->interpreter;
  for (size_t i = 0; i < interp.inputs().size(); ++i) {
    const std::vector<uint8_t> in = ReadFile(base + ".in" + std::to_string(i) + ".bin");
    TfLiteTensor* t = interp.input_tensor(i);
    ASSERT_EQ(in.size(), t->bytes) << "input " << i;
    std::memcpy(t->data.raw, in.data(), in.size());
  }
  const std::vector<uint8_t> want = ReadFile(base + ".out0.bin");
  TfLiteTensor* out = interp.output_tensor(0);
  // An output that shares no input's memory and is computed by each run (not
  // folded from constants at allocation) is filled with NaNs before each
  // run, so that a piece no thread computed shows.
  bool own_memory = !interp.inputs().empty();
  for (size_t i = 0; i < interp.inputs().size(); ++i) {
    own_memory = own_memory && interp.input_tensor(i)->data.raw != out->data.raw;
  }
  for (int threads : {1, 2, 3}) {
    ASSERT_EQ(interp.SetNumThreads(threads), kTfLiteOk);
    if (own_memory) std::memset(out->data.raw, 0xff, out->bytes);
    ASSERT_EQ(interp.Invoke(), kTfLiteOk) << loaded->reporter.text;
    ASSERT_EQ(out->bytes, want.size());
    const std::vector<uint8_t> got(out->data.raw_const, out->data.raw_const + out->bytes);
    const Difference d = CompareFloats(got, want);
    EXPECT_EQ(d.differing_words, 0u)
        << c.model << " " << c.stem << " on " << threads << " threads: largest difference "
        << d.max_abs << " (reference max |x| " << d.ref_max_abs << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenOps, ::testing::ValuesIn(ListOpCases()),
                         [](const ::testing::TestParamInfo<OpCase>& param) {
                           return param.param.model + "_" + param.param.stem;
                         });

}  // namespace
}  // namespace fenwo_test
