// SPDX-License-Identifier: Apache-2.0
// Whole models on every fixture recording, against the reference's scores.
// These hybrid models amplify one rounding step into visible score changes,
// so the rule is: on recordings whose 10-sample perturbation response is
// below 0.01, every score within 0.05; where the top-two margin exceeds 0.1,
// the same top class. The largest difference and the number of scores equal
// to the reference's printed digits are reported.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "shared_fixtures.h"
#include "test_models.h"

namespace fenwo_test {
namespace {

struct Stability {
  int top1 = -1;
  double margin = 0;
  double response = 1;  // "na" (no perturbation possible) counts as stable
};

std::map<std::string, Stability> ReadStability() {
  std::map<std::string, Stability> table;
  std::ifstream in(FixturePath("golden/stability.tsv"));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string model, clip, top1, margin, response;
    f >> model >> clip >> top1 >> margin >> response;
    Stability s;
    s.top1 = std::stoi(top1);
    s.margin = std::stod(margin);
    s.response = response == "na" ? 0.0 : std::stod(response);
    table[model + "/" + clip] = s;
  }
  return table;
}

std::vector<float> DecodeRecording(const std::vector<uint8_t>& bytes) {
  std::vector<float> samples;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const int16_t v = static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8));
    samples.push_back(static_cast<float>(v) / 32768.0f);
  }
  return samples;
}

int ArgMax(const std::vector<double>& v) {
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

class GoldenModels : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenModels, EveryRecordingFollowsTheReference) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::string model = GetParam();
  std::string errors;
  auto loaded = Load(ReadFile(FixturePath("models/" + model + ".tflite")), &errors);
  ASSERT_NE(loaded, nullptr) << errors;
  tflite::Interpreter& interp = *loaded->interpreter;
  const auto stability = ReadStability();
  const TfLiteTensor* input = interp.input_tensor(0);
  const size_t capacity = input->bytes / sizeof(float);
  int recordings = 0;
  for (const auto& entry : stability) {
    if (entry.first.compare(0, model.size() + 1, model + "/") != 0) continue;
    const std::string clip = entry.first.substr(model.size() + 1);
    const Stability& s = entry.second;
    SCOPED_TRACE(model + " " + clip);
    std::ifstream golden(FixturePath("golden/" + model + "/" + clip + ".txt"));
    ASSERT_TRUE(golden.good());
    std::vector<double> want;
    std::vector<std::string> want_text;
    for (std::string line; std::getline(golden, line);) {
      want.push_back(std::stod(line));
      want_text.push_back(line);
    }
    ASSERT_GE(want.size(), 521u);
    // Each run starts from a zeroed input, as a fresh process would.
    std::fill_n(interp.typed_input_tensor<float>(0), capacity, 0.0f);
    const std::vector<float> samples =
        DecodeRecording(ReadFile(FixturePath("recordings/" + clip + ".raw")));
    std::copy_n(samples.begin(), std::min(samples.size(), capacity),
                interp.typed_input_tensor<float>(0));
    ASSERT_EQ(interp.Invoke(), kTfLiteOk) << loaded->reporter.text;
    const float* scores = interp.typed_output_tensor<float>(0);
    ASSERT_NE(scores, nullptr);
    std::vector<double> got(scores, scores + 521);
    double max_diff = 0;
    int same_digits = 0;
    for (int i = 0; i < 521; ++i) {
      max_diff = std::max(max_diff, std::fabs(got[i] - want[i]));
      char text[32];
      std::snprintf(text, sizeof(text), "%.9f", got[i]);
      same_digits += want_text[i] == text;
    }
    std::printf("%s %-24s largest difference %.3g, %d/521 scores print identically\n",
                model.c_str(), clip.c_str(), max_diff, same_digits);
    if (s.response < 0.01) {
      EXPECT_LE(max_diff, 0.05);
    }
    if (s.margin > 0.1) {
      EXPECT_EQ(ArgMax(got), s.top1);
    }
    ++recordings;
  }
  EXPECT_GE(recordings, 10);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenModels, ::testing::Values("yamnet_v1", "yamnet_v2"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           return param.param;
                         });

}  // namespace
}  // namespace fenwo_test

namespace fenwo_test {
namespace {

// Splitting the heavy kernels over threads changes nothing: every output
// bit is the same with 1, 2 and 3 threads.
TEST(Threads, OutputsDoNotDependOnTheThreadCount) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  for (const char* model : {"yamnet_v1", "yamnet_v2"}) {
    std::vector<std::vector<uint8_t>> outputs;
    for (int threads : {1, 2, 3}) {
      std::string errors;
      auto loaded =
          Load(ReadFile(FixturePath(std::string("models/") + model + ".tflite")), &errors);
      ASSERT_NE(loaded, nullptr) << errors;
      tflite::Interpreter& interp = *loaded->interpreter;
      ASSERT_EQ(interp.SetNumThreads(threads), kTfLiteOk);
      const std::vector<float> samples =
          DecodeRecording(ReadFile(FixturePath("recordings/rain.raw")));
      const size_t capacity = interp.input_tensor(0)->bytes / sizeof(float);
      std::copy_n(samples.begin(), std::min(samples.size(), capacity),
                  interp.typed_input_tensor<float>(0));
      ASSERT_EQ(interp.Invoke(), kTfLiteOk);
      const TfLiteTensor* out = interp.output_tensor(0);
      outputs.emplace_back(out->data.raw_const, out->data.raw_const + out->bytes);
    }
    EXPECT_EQ(outputs[1], outputs[0]) << model << " with 2 threads";
    EXPECT_EQ(outputs[2], outputs[0]) << model << " with 3 threads";
  }
}

// The second Invoke first packs weights for a faster product where the
// processor has one: every later run gives the first run's bits.
TEST(RepeatedRuns, LaterInvokesGiveTheFirstRunsBits) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  for (const char* model : {"yamnet_v1", "yamnet_v2"}) {
    std::string errors;
    auto loaded = Load(ReadFile(FixturePath(std::string("models/") + model + ".tflite")), &errors);
    ASSERT_NE(loaded, nullptr) << errors;
    tflite::Interpreter& interp = *loaded->interpreter;
    const std::vector<float> samples =
        DecodeRecording(ReadFile(FixturePath("recordings/dog_bark.raw")));
    const size_t capacity = interp.input_tensor(0)->bytes / sizeof(float);
    std::vector<std::vector<uint8_t>> outputs;
    for (int run = 0; run < 3; ++run) {
      std::fill_n(interp.typed_input_tensor<float>(0), capacity, 0.0f);
      std::copy_n(samples.begin(), std::min(samples.size(), capacity),
                  interp.typed_input_tensor<float>(0));
      ASSERT_EQ(interp.Invoke(), kTfLiteOk);
      const TfLiteTensor* out = interp.output_tensor(0);
      outputs.emplace_back(out->data.raw_const, out->data.raw_const + out->bytes);
    }
    EXPECT_EQ(outputs[1], outputs[0]) << model << ", second run";
    EXPECT_EQ(outputs[2], outputs[0]) << model << ", third run";
  }
}

}  // namespace
}  // namespace fenwo_test
