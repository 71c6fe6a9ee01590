// SPDX-License-Identifier: Apache-2.0
// End-to-end runs of the stream's clips: events that overlap share one file,
// each record naming its place in it; events apart keep their own; each
// format decodes back to the input's samples (FLAC and WAV exactly, Ogg at
// the right rate and length); a spectrogram picture lies beside each clip
// when the model gives one; a long event's clip is cut at --clip-max.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "library_log.h"
#include "shared_fixtures.h"
#include "stream/json_records.h"
#include "stream/stream_sandbox.h"
#include "test_text.h"

namespace {

namespace fs = std::filesystem;
using fenwo_test::parseRecords;
using fenwo_test::readText;
using fenwo_test::RunResult;
using nlohmann::json;

const std::string kFixtures = std::string(FENWO_SHARED_DIR) + "/fixtures";
const std::string kClassMap = kFixtures + "/yamnet_class_map.csv";
constexpr std::size_t kRate = 16000;

std::string recording(const std::string& name) {
  return readText(kFixtures + "/recordings/" + name + ".raw");
}
std::string silence(double seconds) {
  return std::string(static_cast<std::size_t>(seconds * kRate + 0.5) * 2, '\0');
}
std::string repeated(const std::string& audio, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += audio;
  return out;
}

// The input's 16-bit samples.
std::vector<std::int16_t> samplesOf(const std::string& raw) {
  std::vector<std::int16_t> samples(raw.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                           static_cast<unsigned char>(raw[2 * i + 1]) << 8);
  }
  return samples;
}

struct Decoded {
  int rate = 0;
  int channels = 0;
  int major = 0;
  std::vector<std::int16_t> samples;
};

// The clip as libsndfile reads it back.
Decoded decode(const std::string& path) {
  Decoded decoded;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return decoded;
  }
  decoded.rate = info.samplerate;
  decoded.channels = info.channels;
  decoded.major = info.format & SF_FORMAT_TYPEMASK;
  decoded.samples.resize(static_cast<std::size_t>(info.frames));
  decoded.samples.resize(
      static_cast<std::size_t>(sf_read_short(file, decoded.samples.data(), info.frames)));
  sf_close(file);
  return decoded;
}

// Width and height from a PNG's IHDR chunk; 0 x 0 when it is none.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      png.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  return {word(16), word(20)};
}

class Sandbox : public fenwo_test::ProcessSandbox {
 public:
  Sandbox() : ProcessSandbox(FENWO_TOOL_LAUNCHER) {}
  std::vector<json> closedEvents(const std::string& model, std::vector<std::string> args) const {
    args.insert(args.begin(), {"--class-map", kClassMap, kFixtures + "/models/" + model, "--events",
                               "--clips", "clips"});
    const RunResult r = run(FENWO_STREAM_BINARY, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fenwo_test::ownErrorLines(r.err), "");
    std::vector<json> events;
    for (const json& record : parseRecords(r.out)) {
      if (record.value("state", "") == "closed") events.push_back(record);
    }
    return events;
  }
  std::set<std::string> clipFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path("clips"))) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

// Each event's clip holds the input's samples from its offset on, for its
// own length at least (where the input has them).
void expectSamplesAtOffsets(const Sandbox& box, const std::vector<json>& events,
                            const std::vector<std::int16_t>& input) {
  for (const json& event : events) {
    SCOPED_TRACE(event.dump());
    ASSERT_TRUE(event.contains("clip_offset"));
    const Decoded clip = decode(box.path("clips/" + event["clip"].get<std::string>()));
    const std::size_t start = static_cast<std::size_t>(event["start"].get<double>() * kRate + 0.5);
    const std::size_t offset =
        static_cast<std::size_t>(event["clip_offset"].get<double>() * kRate + 0.5);
    ASSERT_GE(start, offset);
    const std::size_t first = start - offset;  // the clip's first sample in the input
    ASSERT_LE(first + clip.samples.size(), input.size());
    EXPECT_TRUE(std::equal(clip.samples.begin(), clip.samples.end(), input.begin() + first))
        << "the clip is the input's samples from " << first;
    const std::size_t end = static_cast<std::size_t>(event["end"].get<double>() * kRate + 0.5);
    EXPECT_GE(first + clip.samples.size(), std::min(end, input.size()));
  }
}

// A dog barking, then a long idling engine: the engine's related classes
// (the engine, its idling, vehicles) are events at once, overlapping.
std::string busyInput() {
  return silence(1) + repeated(recording("long_engine_idling_4s"), 2) + silence(4) +
         recording("dog_bark") + silence(3);
}

struct FormatCase {
  const char* format;
  const char* extension;
  int major;
  bool exact;
};

TEST(StreamClips, OverlappingEventsShareOneClipInEachFormat) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::string raw = busyInput();
  const std::vector<std::int16_t> input = samplesOf(raw);
  const FormatCase cases[] = {
      {"wav", ".wav", SF_FORMAT_WAV, true},
      {"flac", ".flac", SF_FORMAT_FLAC, true},
      {"ogg", ".ogg", SF_FORMAT_OGG, false},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    Sandbox box;
    box.write("busy.raw", raw);
    const std::vector<json> events = box.closedEvents(
        "yamnet_v1.tflite",
        {"--threshold", "0.2", "--exclude", "Silence", "--clip-format", c.format, "busy.raw"});
    std::map<std::string, std::vector<json>> byClip;
    for (const json& event : events) {
      ASSERT_TRUE(event.contains("clip")) << event;
      byClip[event["clip"]].push_back(event);
    }
    // The engine's events share one clip; the dog, far from it, has its own.
    const auto shared = std::max_element(
        byClip.begin(), byClip.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    ASSERT_GE(shared->second.size(), 3u) << json(events).dump();
    ASSERT_GE(byClip.size(), 2u) << json(events).dump();
    for (const auto& [name, members] : byClip) {
      SCOPED_TRACE(name);
      EXPECT_EQ(fs::path(name).extension(), c.extension);
      // The earliest member starts the clip (after its pad, where the input
      // has one): its offset is the pad's length.
      double earliest = 1e9;
      for (const json& event : members) earliest = std::min(earliest, event["start"].get<double>());
      for (const json& event : members) {
        EXPECT_NEAR(event["clip_offset"].get<double>(),
                    event["start"].get<double>() - std::max(0.0, earliest - 1.0), 1e-4);
      }
      const Decoded clip = decode(box.path("clips/" + name));
      EXPECT_EQ(clip.rate, 16000);
      EXPECT_EQ(clip.channels, 1);
      EXPECT_EQ(clip.major, c.major);
      // A picture beside each clip, of 256 x 64 pixels.
      const std::string picture = fs::path(name).replace_extension(".png").string();
      EXPECT_EQ(pngSize(readText(box.path("clips/" + picture))), std::make_pair(256u, 64u));
    }
    if (c.exact) {
      expectSamplesAtOffsets(box, events, input);
    } else {
      // Lossy: the same length as the lossless clip of the same events.
      for (const auto& [name, members] : byClip) {
        const double start =
            members.front()["start"].get<double>() - members.front()["clip_offset"].get<double>();
        double end = 0;
        for (const json& event : members) end = std::max(end, event["end"].get<double>() + 1.0);
        end = std::min(end, static_cast<double>(input.size()) / kRate);
        EXPECT_NEAR(static_cast<double>(decode(box.path("clips/" + name)).samples.size()) / kRate,
                    end - start, 1e-3)
            << name;
      }
    }
    // The clips, their pictures and nothing half-written.
    EXPECT_EQ(box.clipFiles().size(), 2 * byClip.size());
  }
}

TEST(StreamClips, EventsApartKeepTheirOwnClipsAndNoPictureWithoutSpectrogram) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  // 3.9 s: the next bark starts a window (0.4875 s apart).
  const std::string raw = recording("dog_bark") + silence(3.9) + recording("dog_bark") +
                          silence(3.9) + recording("dog_bark");
  box.write("apart.raw", raw);
  // yamnet_v2 gives no spectrogram: clips without pictures.
  const std::vector<json> events = box.closedEvents(
      "yamnet_v2.tflite",
      {"--threshold", "0.5", "--classes", "Dog", "--clip-format", "flac", "apart.raw"});
  ASSERT_EQ(events.size(), 3u) << json(events).dump();
  std::set<std::string> names;
  for (const json& event : events) {
    names.insert(event["clip"].get<std::string>());
    EXPECT_NEAR(event["clip_offset"].get<double>(), std::min(1.0, event["start"].get<double>()),
                1e-4)
        << event;
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(box.clipFiles(), names) << "no pictures";
  expectSamplesAtOffsets(box, events, samplesOf(raw));
}

TEST(StreamClips, LongEventsAreCutAndTheirSharedClipStaysBounded) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  Sandbox box;
  const std::string raw = repeated(recording("long_engine_idling_4s"), 4);  // 16 s
  box.write("engine.raw", raw);
  const std::vector<json> events =
      box.closedEvents("yamnet_v1.tflite", {"--threshold", "0.2", "--exclude", "Silence",
                                            "--clip-max", "2", "--clip-pad", "0.5", "engine.raw"});
  ASSERT_FALSE(events.empty());
  bool cut = false;
  for (const json& event : events) {
    SCOPED_TRACE(event.dump());
    if (event["end"].get<double>() - event["start"].get<double>() > 2.0) {
      EXPECT_EQ(event.value("clip_cut", false), true);
      cut = true;
    }
    // At most twice --clip-max and the two pads, however the events chain.
    const Decoded clip = decode(box.path("clips/" + event["clip"].get<std::string>()));
    EXPECT_LE(clip.samples.size(), 2 * (2 * kRate + kRate / 2));
  }
  EXPECT_TRUE(cut) << "an event longer than --clip-max";
  // Each event's own first seconds (up to --clip-max) are in its clip from
  // its offset on.
  const std::vector<std::int16_t> input = samplesOf(raw);
  for (const json& event : events) {
    SCOPED_TRACE(event.dump());
    const Decoded clip = decode(box.path("clips/" + event["clip"].get<std::string>()));
    const std::size_t offset =
        static_cast<std::size_t>(event["clip_offset"].get<double>() * kRate + 0.5);
    const std::size_t start = static_cast<std::size_t>(event["start"].get<double>() * kRate + 0.5);
    const std::size_t end = std::min(
        input.size(), std::min(start + 2 * kRate,
                               static_cast<std::size_t>(event["end"].get<double>() * kRate + 0.5)));
    ASSERT_GE(clip.samples.size(), offset + (end - start));
    EXPECT_TRUE(std::equal(clip.samples.begin() + static_cast<std::ptrdiff_t>(offset),
                           clip.samples.begin() + static_cast<std::ptrdiff_t>(offset + end - start),
                           input.begin() + static_cast<std::ptrdiff_t>(start)));
  }
  // The same events again into the same directory as FLAC: each clip takes
  // a name whose picture is free too, so no picture serves two clips.
  const std::vector<json> again = box.closedEvents(
      "yamnet_v1.tflite", {"--threshold", "0.2", "--exclude", "Silence", "--clip-max", "2",
                           "--clip-pad", "0.5", "--clip-format", "flac", "engine.raw"});
  ASSERT_EQ(again.size(), events.size());
  for (const json& event : again) {
    const fs::path clip = event["clip"].get<std::string>();
    EXPECT_EQ(clip.extension(), ".flac");
    EXPECT_FALSE(fs::exists(box.path("clips/" + fs::path(clip).replace_extension(".wav").string())))
        << clip;
  }
  EXPECT_EQ(
      box.clipFiles().size(), 4 * [&] {
        std::set<std::string> names;
        for (const json& event : events) names.insert(event["clip"].get<std::string>());
        return names.size();
      }());
}

}  // namespace
