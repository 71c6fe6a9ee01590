// SPDX-License-Identifier: Apache-2.0
// Unit tests of the options each stage takes from the stream's command line:
// the settings they build, and the one line a wrong option is refused with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive_options.h"
#include "events/event_options.h"
#include "outputs/record_writer.h"
#include "outputs/run_plot.h"
#include "run/run_options.h"

namespace {

// Calls the functions that turn command line options into settings, in this process, and compares
// the settings they build and the messages they refuse with. Lengths are worked out at 16 kHz,
// with windows of 15600 samples. Within a test the options, the results and the error string are
// reused from call to call, so a later case often changes one value and relies on what earlier
// lines left. The clip directory and archive tests work in a new temporary directory, which they
// remove at their end.
TEST(EventOptions, SecondsBecomeSamplesAndTheReleaseDefaultsToTheThreshold) {
  const std::vector<bool> allowed = {true, false, true};
  EventOptions options;
  options.threshold = 0.4f;
  options.gapSeconds = 0.5;
  options.minDurationSeconds = 1.00003;  // 16000.48 samples: rounded down
  EventSettings settings;
  std::string error;
  ASSERT_TRUE(eventSettingsFrom(options, 7800, 16000, allowed, settings, error)) << error;
  EXPECT_FLOAT_EQ(settings.release, 0.4f);
  EXPECT_EQ(settings.gapSamples, 8000u);
  EXPECT_EQ(settings.minSamples, 16000u);
  EXPECT_EQ(settings.hopSamples, 7800u);
  EXPECT_EQ(settings.allowed, allowed);

  options.release = 0.0f;  // zero is a release level, not "unset"
  ASSERT_TRUE(eventSettingsFrom(options, 7800, 16000, allowed, settings, error)) << error;
  EXPECT_FLOAT_EQ(settings.release, 0.0f);

  // The threshold is still 0.4 from above, so this is the smallest kind of step past it; a release
  // equal to the threshold was accepted in the first call.
  options.release = 0.41f;
  EXPECT_FALSE(eventSettingsFrom(options, 7800, 16000, allowed, settings, error));
  EXPECT_EQ(error, "--release: must not be above the threshold");
}

TEST(EventOptions, TheClipDirectoryIsMadeOrRefused) {
  std::string pattern = testing::TempDir() + "fenwo_clips_XXXXXX";
  // mkdtemp writes the final name over the X's in place, so the pattern has to be a writable
  // string and dir can be built only after this call.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  ClipOptions options;
  // Not there yet: the call itself has to make it.
  options.directory = (dir / "clips").string();
  options.padSeconds = 0.25;
  ClipSettings settings;
  std::string error;
  ASSERT_TRUE(clipSettingsFrom(options, 16000, settings, error)) << error;
  EXPECT_TRUE(std::filesystem::is_directory(options.directory));
  EXPECT_EQ(settings.padSamples, 4000u);
  // No longest clip is set above, so these 30 seconds, 480000 samples, come from a default.
  EXPECT_EQ(settings.maxSamples, 30u * 16000u);

  // The temporary stream closes at the end of this statement, so a regular file is in place before
  // the next call looks at it.
  std::ofstream((dir / "file").string()) << "x";
  options.directory = (dir / "file").string();
  EXPECT_FALSE(clipSettingsFrom(options, 16000, settings, error));
  EXPECT_EQ(error, options.directory + ": --clips: not a directory this user can write into");
  // The parent "missing" does not exist either, and the refusal shows that only the last level of
  // the path is ever made.
  options.directory = (dir / "missing" / "clips").string();
  EXPECT_FALSE(clipSettingsFrom(options, 16000, settings, error));
  EXPECT_EQ(error, options.directory + ": --clips: cannot make the directory");
  std::filesystem::remove_all(dir);
}

// Names are matched in lower case only: "WAV" and the empty name are refused like an unknown
// format. The extension is compared only for accepted names.
TEST(EventOptions, TheClipFormatNamesItsExtension) {
  struct Case {
    const char* name;
    bool ok;
    const char* extension;
  };
  const Case cases[] = {
      {"wav", true, ".wav"}, {"flac", true, ".flac"}, {"ogg", true, ".ogg"},
      {"mp3", false, ""},    {"WAV", false, ""},      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flac and ogg rows pass only if the call overwrites this starting value.
    ClipFormat format = ClipFormat::kWav;
    std::string error;
    EXPECT_EQ(clipFormatFrom(c.name, format, error), c.ok);
    if (c.ok) {
      EXPECT_STREQ(clipExtension(format), c.extension);
    } else {
      EXPECT_EQ(error, std::string("--clip-format: '") + c.name + "' is not wav, flac or ogg");
    }
  }
}

TEST(RunOptions, HopStartTimeAndFormatAreCheckedWithTheirOwnMessage) {
  std::size_t hop = 0;
  std::string error;
  // A hop of 0 stands for half a window: 15600 / 2 = 7800 samples.
  ASSERT_TRUE(hopFrom(0.0, 15600, 16000, hop, error));
  EXPECT_EQ(hop, 7800u);
  // 0.975 s x 16000 = 15600 samples, a whole window, which is the longest hop still accepted. The
  // 0.98 s below would be 15680.
  ASSERT_TRUE(hopFrom(0.975, 15600, 16000, hop, error));
  EXPECT_EQ(hop, 15600u);
  EXPECT_FALSE(hopFrom(0.98, 15600, 16000, hop, error));
  EXPECT_EQ(error, "--hop: must be between one sample and one window (0.975 s)");
  // 0.16 of a sample, below the lower limit of one.
  EXPECT_FALSE(hopFrom(0.00001, 15600, 16000, hop, error));

  for (const char* good : {"", "name", "2026-12-15T06:12:00+01:00"}) {
    EXPECT_TRUE(checkStartTime(good, error)) << good;
  }
  EXPECT_FALSE(checkStartTime("yesterday", error));
  // rfind from position 0 can match only at the beginning, so this checks how the message starts
  // and leaves its ending free.
  EXPECT_EQ(error.rfind("--start-time: expected an ISO 8601 time", 0), 0u) << error;

  // Starts with a value so that the live case has something to clear. The file case after it then
  // starts empty, and its value must come from the file's name.
  std::optional<double> start = 1.0;
  EXPECT_TRUE(inputStartTime("name", "-", true, start, error));
  EXPECT_FALSE(start);  // live: the clock, as the samples arrive
  EXPECT_TRUE(inputStartTime("name", "a/20261215_061200.wav", false, start, error));
  EXPECT_TRUE(start);
  EXPECT_FALSE(inputStartTime("name", "a/take1.wav", false, start, error));
  EXPECT_EQ(error, "a/take1.wav: --start-time name: the file's name holds no YYYYMMDD_HHMMSS time");

  RecordFormat format = RecordFormat::kJsonLines;
  EXPECT_TRUE(recordFormatFrom("raven", false, format, error));
  EXPECT_EQ(format, RecordFormat::kRaven);
  // The second argument asks for the summary: csv can show it, audacity below cannot.
  EXPECT_TRUE(recordFormatFrom("csv", true, format, error));
  EXPECT_EQ(format, RecordFormat::kCsv);
  EXPECT_FALSE(recordFormatFrom("audacity", true, format, error));
  EXPECT_EQ(error, "--summary: is shown in jsonl and csv only");

  EXPECT_EQ(plotPathFor("run.svg", "in/a.wav", false), "run.svg");
  // With the last argument true, the input's name without its directory goes before the plot's
  // extension, and "-" becomes "stdin".
  EXPECT_EQ(plotPathFor("run.svg", "in/a.wav", true), "run-a.wav.svg");
  EXPECT_EQ(plotPathFor("run", "-", true), "run-stdin.svg");
}

TEST(ArchiveOptions, ListsShardsAndResumeRefuseWhatCannotWork) {
  std::string pattern = testing::TempDir() + "fenwo_archive_XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string empty = (dir / "empty.list").string();
  std::ofstream(empty).close();
  const std::string listed = (dir / "two.list").string();
  // Out of alphabetical order on purpose: the first case expects b.raw before a.raw, so the list's
  // own order must be kept.
  std::ofstream(listed) << "b.raw\na.raw\n";

  struct Case {
    const char* name;
    // The rows fill this struct by position, so reordering the members of ArchiveOptions changes
    // what each row means.
    ArchiveOptions options;
    std::vector<std::string> arguments;
    ArchiveStatus status;
    std::string error;  // or the inputs, joined by spaces
  };
  // Shards count from 0: "0/2" is well formed and refused only because of standard input, while
  // "2/2" is past the last one. The resume row gives no input at all, and is answered as standard
  // input.
  const std::vector<Case> cases = {
      {"list after the arguments",
       {listed, false, "", false},
       {"c.raw"},
       ArchiveStatus::kOk,
       "c.raw b.raw a.raw"},
      {"empty list",
       {empty, false, "", false},
       {},
       ArchiveStatus::kFailed,
       empty + ": nothing to classify: the list names no input"},
      {"stdin twice",
       {"-", false, "", false},
       {"-"},
       ArchiveStatus::kUsageError,
       "--files-from -: standard input cannot be both the list and an input"},
      {"bad shard", {"", false, "2/2", false}, {"a.raw"}, ArchiveStatus::kUsageError, "--shard: "},
      {"shard of stdin",
       {"", false, "0/2", false},
       {"-"},
       ArchiveStatus::kUsageError,
       "--shard: standard input and pipes cannot be split: give files"},
      {"resume stdin",
       {"", false, "", true},
       {},
       ArchiveStatus::kUsageError,
       "--resume: standard input and pipes cannot be resumed: give files"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> inputs;
    std::string error;
    const ArchiveStatus status = archiveInputsFrom(
        c.options, c.arguments, inputs, [](const std::string&) {}, error);
    EXPECT_EQ(status, c.status) << c.name;
    if (status == ArchiveStatus::kOk) {
      std::string joined;
      for (const std::string& input : inputs) joined += (joined.empty() ? "" : " ") + input;
      EXPECT_EQ(joined, c.error) << c.name;
    } else {
      // Only the beginning has to match, which lets the bad shard row give just the option's name.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    }
  }
  std::string error;
  EXPECT_TRUE(checkResumeFormat(false, "csv", error));
  EXPECT_FALSE(checkResumeFormat(true, "csv", error));
  EXPECT_EQ(error, "--resume: works with --format jsonl only");
  std::filesystem::remove_all(dir);
}

}  // namespace
