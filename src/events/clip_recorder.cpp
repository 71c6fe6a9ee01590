// SPDX-License-Identifier: Apache-2.0
#include "events/clip_recorder.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/wall_clock.h"

namespace {

// Letters, digits, '.', '-' and '_' only: class names hold '/', ',' and
// spaces, input names anything. Runs of others become one '_'.
std::string safeText(const std::string& text) {
  // An underscore is not in the plain set, so it joins the runs: "Speech, male/a" becomes
  // "Speech_male_a". Leading dots are removed below, so the name is neither hidden nor "..", and
  // text with nothing left becomes "clip".
  std::string safe;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-';
    if (plain) {
      safe += c;
    } else if (safe.empty() || safe.back() != '_') {
      safe += '_';
    }
  }
  while (!safe.empty() && (safe.front() == '.' || safe.front() == '_')) safe.erase(0, 1);
  while (!safe.empty() && safe.back() == '_') safe.pop_back();
  constexpr std::size_t kMostCharacters = 100;
  if (safe.size() > kMostCharacters) safe.resize(kMostCharacters);
  return safe.empty() ? "clip" : safe;
}

std::string baseNameWithoutExtension(const std::string& input) {
  if (input == "-") return "stdin";
  std::string base =
      input.substr(input.find_last_of('/') == std::string::npos ? 0 : input.find_last_of('/') + 1);
  const std::size_t dot = base.find_last_of('.');
  // Only the last extension goes: "/rec/dawn.1.wav" gives "dawn.1". A dot at the very start is
  // part of the name, so ".wav" stays whole.
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

short toPcm16(float sample) {
  // Full scale is 32768, one more than a short can hold on the positive side: 0.5 gives 16384,
  // while 1.0 gives 32768 and is clamped to 32767.
  const long value = std::lrint(static_cast<double>(sample) * 32768.0);
  return static_cast<short>(std::clamp(value, -32768L, 32767L));
}

constexpr double kOggQuality = 0.4;

}  // namespace

const char* clipExtension(ClipFormat format) {
  switch (format) {
    case ClipFormat::kFlac:
      return ".flac";
    case ClipFormat::kOgg:
      return ".ogg";
    case ClipFormat::kWav:
      break;
  }
  return ".wav";
}

std::string pictureNameFor(const std::string& clipName) {
  // The last dot is the one to cut at, since a stem may hold dots of its own:
  // "dawn_12.500s_Bird.flac" gives "dawn_12.500s_Bird.png".
  const std::size_t dot = clipName.find_last_of('.');
  return (dot == std::string::npos || dot == 0 ? clipName : clipName.substr(0, dot)) + ".png";
}

ClipRecorder::ClipRecorder(ClipSettings settings) : settings_(std::move(settings)) {}

void ClipRecorder::addSamples(const float* samples, std::size_t count) {
  buffer_.insert(buffer_.end(), samples, samples + count);
}

void ClipRecorder::discardBefore(std::size_t sample) {
  if (sample <= base_) return;
  // Positions are counted from the input's start, and base_ is that of buffer_[0]. The minimum
  // keeps base_ from passing the samples seen when the caller names a later one.
  const std::size_t drop = std::min(sample - base_, buffer_.size());
  // Moving the kept samples down only once half the buffer is dead keeps the
  // cost per sample constant.
  if (drop < buffer_.size() / 2 && drop < 65536) return;
  // Reached when half the buffer or 65536 samples can go: 40000 of 100000 wait, 70000 of 200000
  // are erased. base_ grows by what the buffer loses, so samplesSeen does not change.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
  base_ += drop;
}

bool ClipRecorder::isCut(const Event& event) const {
  // An event of exactly maxSamples is not cut.
  return event.endSample - event.firstSample > settings_.maxSamples;
}

std::size_t ClipRecorder::partStart(const Event& event) const {
  // The pad shrinks near the input's start, as the unsigned subtraction would wrap: an event at
  // 10000 with a pad of 16000 starts its part at 0.
  return event.firstSample - std::min(event.firstSample, settings_.padSamples);
}

std::size_t ClipRecorder::partEnd(const Event& event) const {
  // The limit applies to the event and the pad comes on top: from 100000 to 700000 with a limit of
  // 480000, the part ends at 580000 + 16000 = 596000. This may lie past the samples seen; write
  // cuts it there.
  const std::size_t end = std::min(event.endSample, event.firstSample + settings_.maxSamples);
  return end + settings_.padSamples;
}

std::string ClipRecorder::clipName(const Event& event) {
  std::string when;
  if (event.wallStart) {
    // "2026-12-15T06:12:03.412+01:00" -> "2026-12-15T061203.412"
    const std::string local = formatLocalTime(*event.wallStart);
    // The first 23 characters end with the milliseconds, which leaves the zone offset out.
    for (std::size_t i = 0; i < 23 && i < local.size(); ++i) {
      if (local[i] != ':') when += local[i];
    }
  } else {
    char offset[48];
    // Without a wall-clock time the place in the input tells clips apart: "dawn.wav" at 12.5 s
    // with class "Bird" gives "dawn_12.500s_Bird".
    std::snprintf(offset, sizeof offset, "%.3fs", event.start);
    when = safeText(baseNameWithoutExtension(event.input)) + "_" + offset;
  }
  return when + "_" + safeText(event.className);
}

bool ClipRecorder::write(std::size_t from, std::size_t to, const std::string& stem,
                         std::string& name, std::string& error) {
  to = std::min(to, samplesSeen());
  // Fails when discardBefore has already erased the start, or when the start lies past the last
  // sample seen.
  if (from < base_ || to < from) {
    error = "the clip's samples are no longer held";
    return false;
  }
  std::vector<short> pcm(to - from);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = toPcm16(buffer_[from - base_ + i]);

  const std::string extension = clipExtension(settings_.format);
  const std::string directory = settings_.directory.empty() ? "." : settings_.directory;
  // The temporary file is in the clip's own directory because link() cannot cross file systems.
  const std::string partial = directory + "/." + stem + extension + ".part";
  SF_INFO info{};
  info.samplerate = settings_.sampleRate;
  info.channels = 1;
  info.format = settings_.format == ClipFormat::kFlac  ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16
                : settings_.format == ClipFormat::kOgg ? SF_FORMAT_OGG | SF_FORMAT_VORBIS
                                                       : SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(partial.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    error = "cannot write " + partial + ": " + sf_strerror(nullptr);
    return false;
  }
  if (settings_.format == ClipFormat::kOgg) {
    // libsndfile's 0-1 scale: 0.4 is about 64 kbit/s for 16 kHz mono, which
    // keeps bird song and speech clear.
    double quality = kOggQuality;
    // This has to come before the first samples are written, or the encoder would not take the
    // setting.
    sf_command(file, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
  }
  const sf_count_t written = sf_write_short(file, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  const int closed = sf_close(file);
  // Closing can still write buffered data, so a full count from the write alone does not prove the
  // file is complete.
  if (written != static_cast<sf_count_t>(pcm.size()) || closed != 0) {
    error = "cannot write " + partial;
    unlink(partial.c_str());
    return false;
  }
  // A reader sees the whole file or none. link() takes a free name only, so
  // an earlier clip of the same name is never replaced.
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const std::string candidateStem =
        stem + (attempt == 1 ? std::string() : "-" + std::to_string(attempt));
    const std::string candidate = candidateStem + extension;
    // The clip's picture takes its stem with ".png": a stem whose picture
    // is there (a clip of another format) is taken.
    if (access((directory + "/" + candidateStem + ".png").c_str(), F_OK) == 0) continue;
    if (link(partial.c_str(), (directory + "/" + candidate).c_str()) == 0) {
      unlink(partial.c_str());
      name = candidate;
      return true;
    }
    // Only a taken name is worth another try; other failures would not be cured by a new suffix.
    if (errno != EEXIST) {
      error = "cannot name " + directory + "/" + candidate + ": " + std::strerror(errno);
      unlink(partial.c_str());
      return false;
    }
  }
  unlink(partial.c_str());
  error = "no free name for " + stem + extension;
  return false;
}
