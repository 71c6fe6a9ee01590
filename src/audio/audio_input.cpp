// SPDX-License-Identifier: Apache-2.0
#include "audio/audio_input.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "audio/raw_audio.h"
#include "audio/stream_resampler.h"
#include "base/stop_signal.h"

namespace {

// A block is a quarter of a second at most: small enough that a live pipe is
// read as soon as data arrives (read returns what is there), large enough that
// a file costs few system calls.
constexpr std::size_t kRawBlockBytes = 8192;
constexpr sf_count_t kDecodeBlockFrames = 4096;
// Enough of a file's start to tell a header, and text from PCM.
constexpr std::size_t kSniffBytes = 4096;

std::string systemError() { return std::strerror(errno); }

// Headerless 16-bit little-endian PCM, from a file descriptor.
class RawPcmInput : public AudioInput {
 public:
  // `first`: bytes already taken from `fd` to see what it holds, given out
  // before anything more is read.
  RawPcmInput(int fd, bool ownsFd, std::string first = {})
      : fd_(fd), ownsFd_(ownsFd), first_(std::move(first)) {
    struct stat info;
    live_ = fstat(fd_, &info) == 0 && !S_ISREG(info.st_mode);
  }
  ~RawPcmInput() override {
    if (ownsFd_) close(fd_);
  }

  bool readBlock(std::vector<float>& samples) override {
    unsigned char bytes[kRawBlockBytes];
    for (;;) {
      if (stopRequested()) return false;
      if (carried_) bytes[0] = carriedByte_;
      ssize_t got = 0;
      if (!first_.empty()) {
        got = static_cast<ssize_t>(std::min(first_.size(), sizeof bytes - carried_));
        std::memcpy(bytes + carried_, first_.data(), static_cast<std::size_t>(got));
        first_.erase(0, static_cast<std::size_t>(got));
      } else {
        got = read(fd_, bytes + carried_, sizeof bytes - carried_);
      }
      if (got < 0) {
        if (errno == EINTR) continue;  // a stop request is seen at the top
        error_ = "read failed: " + systemError();
        return false;
      }
      if (got == 0) return false;  // an odd last byte is not a sample
      const std::size_t total = carried_ + static_cast<std::size_t>(got);
      samples.resize(total / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = pcm16LittleEndianToFloat(bytes[2 * i], bytes[2 * i + 1]);
      }
      carried_ = total % 2;
      if (carried_) carriedByte_ = bytes[total - 1];
      if (!samples.empty()) return true;
    }
  }

  bool live() const override { return live_; }

  double secondsWaiting() const override {
    int bytes = 0;
    if (!live_ || ioctl(fd_, FIONREAD, &bytes) != 0) return 0.0;
    return bytes / 2.0 / kModelSampleRate;
  }

 private:
  int fd_;
  bool ownsFd_;
  std::string first_;
  bool live_ = false;
  std::size_t carried_ = 0;
  unsigned char carriedByte_ = 0;
};

// What libsndfile reads through its virtual I/O: a file, or a stream read
// once. Some 32-bit little-endian words of a WAV header may be replaced: the
// sizes of a file its writer never finished.
class ByteSource {
 public:
  struct Word {
    sf_count_t offset;
    std::uint32_t value;
  };

  explicit ByteSource(int fd, bool ownsFd) : fd_(fd), ownsFd_(ownsFd) {}
  virtual ~ByteSource() {
    if (ownsFd_) close(fd_);
  }
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  void patch(std::vector<Word> words) { words_ = std::move(words); }

  virtual sf_count_t length() = 0;
  sf_count_t seek(sf_count_t offset, int whence) {
    const sf_count_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? length() : 0;
    if (whence == SEEK_END && !seekableEnd()) return -1;
    if (base < 0 || offset < -base || offset > std::numeric_limits<sf_count_t>::max() - base) {
      return -1;
    }
    position_ = base + offset;
    return position_;
  }
  sf_count_t read(void* out, sf_count_t count) {
    if (count <= 0) return 0;
    const sf_count_t got = readAt(static_cast<unsigned char*>(out), count, position_);
    if (got <= 0) return 0;
    unsigned char* bytes = static_cast<unsigned char*>(out);
    for (const Word& word : words_) {
      for (sf_count_t i = 0; i < 4; ++i) {
        const sf_count_t at = word.offset + i - position_;
        if (at >= 0 && at < got) bytes[at] = static_cast<unsigned char>(word.value >> (8 * i));
      }
    }
    position_ += got;
    return got;
  }
  sf_count_t tell() const { return position_; }

 protected:
  virtual bool seekableEnd() const = 0;
  virtual sf_count_t readAt(unsigned char* out, sf_count_t count, sf_count_t position) = 0;

  int fd_;

 private:
  bool ownsFd_;
  sf_count_t position_ = 0;
  std::vector<Word> words_;
};

// A regular file, read where libsndfile asks.
class FileSource : public ByteSource {
 public:
  FileSource(int fd, sf_count_t size) : ByteSource(fd, true), size_(size) {}
  sf_count_t length() override { return size_; }

 protected:
  bool seekableEnd() const override { return true; }
  sf_count_t readAt(unsigned char* out, sf_count_t count, sf_count_t position) override {
    if (position >= size_) return 0;
    const ssize_t got = pread(fd_, out, static_cast<std::size_t>(count), position);
    return got < 0 ? 0 : got;
  }

 private:
  sf_count_t size_;
};

// A pipe read once, front to back. Its first bytes are kept, so that the
// decoders may go back over a header as they do in a file, and may skip
// forward within them; a jump beyond them (to the end, looking for a length
// or chunks after the samples) reads as the end rather than consuming the
// stream. Its length is unknown: as long as can be.
class StreamSource : public ByteSource {
 public:
  // `first`: the bytes already read from `fd`.
  StreamSource(int fd, bool ownsFd, std::string first)
      : ByteSource(fd, ownsFd), kept_(std::move(first)) {
    taken_ = static_cast<sf_count_t>(kept_.size());
  }
  sf_count_t length() override { return SF_COUNT_MAX; }

 protected:
  bool seekableEnd() const override { return false; }
  sf_count_t readAt(unsigned char* out, sf_count_t count, sf_count_t position) override {
    sf_count_t done = 0;
    while (done < count) {
      const sf_count_t at = position + done;
      if (at < static_cast<sf_count_t>(kept_.size())) {
        const sf_count_t n = std::min(count - done, static_cast<sf_count_t>(kept_.size()) - at);
        std::memcpy(out + done, kept_.data() + at, static_cast<std::size_t>(n));
        done += n;
        continue;
      }
      if (at < taken_ || ended_) break;  // gone by, or nothing more
      if (at > taken_ && at > kKeptBytes) break;
      // Up to `at` the bytes are kept (a skip within the first ones), then
      // what was asked for is read straight into `out`.
      unsigned char* into = out + done;
      sf_count_t want = count - done;
      unsigned char skipped[8192];
      if (at > taken_) {
        into = skipped;
        want = std::min<sf_count_t>(sizeof skipped, at - taken_);
      }
      const ssize_t got = ::read(fd_, into, static_cast<std::size_t>(want));
      if (got < 0 && errno == EINTR && !stopRequested()) continue;
      if (got <= 0) {
        ended_ = true;
        break;
      }
      if (taken_ == static_cast<sf_count_t>(kept_.size()) && taken_ < kKeptBytes) {
        kept_.append(reinterpret_cast<const char*>(into), static_cast<std::size_t>(got));
      }
      taken_ += got;
      if (into != skipped) done += got;
    }
    return done;
  }

 private:
  static constexpr sf_count_t kKeptBytes = 1 << 20;
  std::string kept_;
  sf_count_t taken_ = 0;  // bytes read from the pipe so far
  bool ended_ = false;
};

sf_count_t sourceLength(void* data) { return static_cast<ByteSource*>(data)->length(); }
sf_count_t sourceSeek(sf_count_t offset, int whence, void* data) {
  return static_cast<ByteSource*>(data)->seek(offset, whence);
}
sf_count_t sourceRead(void* out, sf_count_t count, void* data) {
  return static_cast<ByteSource*>(data)->read(out, count);
}
sf_count_t sourceWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t sourceTell(void* data) { return static_cast<ByteSource*>(data)->tell(); }

// A file or stream libsndfile decodes, mixed down to one channel by the
// mean and resampled to 16 kHz with soxr when it has another rate.
class DecodedFileInput : public AudioInput {
 public:
  // `endError`: what is wrong at the file's end, said once all before it was
  // read (a last sample frame cut short).
  DecodedFileInput(SNDFILE* file, const SF_INFO& info, std::unique_ptr<StreamResampler> resampler,
                   std::unique_ptr<ByteSource> source, bool live, std::string note,
                   std::string endError)
      : file_(file),
        info_(info),
        resampler_(std::move(resampler)),
        source_(std::move(source)),
        live_(live),
        endError_(std::move(endError)) {
    note_ = std::move(note);
  }
  ~DecodedFileInput() override { sf_close(file_); }

  bool live() const override { return live_; }

  bool readBlock(std::vector<float>& samples) override {
    while (!ended_) {
      if (stopRequested()) return false;
      const std::size_t channels = static_cast<std::size_t>(info_.channels);
      interleaved_.resize(static_cast<std::size_t>(kDecodeBlockFrames) * channels);
      const sf_count_t frames = sf_readf_float(file_, interleaved_.data(), kDecodeBlockFrames);
      if (frames <= 0) {
        if (sf_error(file_) != SF_ERR_NO_ERROR) {
          error_ = std::string("decoding failed: ") + sf_strerror(file_);
          return false;
        }
        ended_ = true;
        break;
      }
      mixDown(static_cast<std::size_t>(frames), channels);
      if (resampler_ == nullptr) {
        samples = mono_;
        return true;
      }
      if (!resample(mono_.data(), mono_.size(), samples)) return false;
      if (!samples.empty()) return true;
    }
    // The resampler holds the last few milliseconds until it is told the input
    // has ended.
    if (resampler_ != nullptr && !flushed_) {
      if (!resample(nullptr, 0, samples)) return false;
      flushed_ = samples.empty();
      if (!flushed_) return true;
    }
    error_ = endError_;
    return false;
  }

 private:
  void mixDown(std::size_t frames, std::size_t channels) {
    mono_.resize(frames);
    if (channels == 1) {
      std::copy_n(interleaved_.begin(), frames, mono_.begin());
      return;
    }
    for (std::size_t frame = 0; frame < frames; ++frame) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += interleaved_[frame * channels + c];
      mono_[frame] = sum / static_cast<float>(channels);
    }
  }

  // Feeds `count` samples (`input` null: the end of the input) and collects
  // all the output they release.
  bool resample(const float* input, std::size_t count, std::vector<float>& output) {
    return resampler_->process(input, count, output, error_);
  }

  SNDFILE* file_;
  SF_INFO info_;
  std::unique_ptr<StreamResampler> resampler_;
  std::unique_ptr<ByteSource> source_;
  bool live_;
  std::string endError_;
  std::vector<float> interleaved_;
  std::vector<float> mono_;
  bool ended_ = false;
  bool flushed_ = false;
};

enum class Container { kNone, kWav, kFlac, kOgg, kMp3 };

const char* containerName(Container container) {
  switch (container) {
    case Container::kWav:
      return "WAV";
    case Container::kFlac:
      return "FLAC";
    case Container::kOgg:
      return "Ogg";
    case Container::kMp3:
      return "MP3";
    case Container::kNone:
      break;
  }
  return "raw";
}

// Whether the first bytes match what a format starts with: yes, no, or
// agreeing so far but too few to tell.
enum class Match { kYes, kNo, kTooFew };

Match both(Match a, Match b) {
  if (a == Match::kNo || b == Match::kNo) return Match::kNo;
  return a == Match::kYes && b == Match::kYes ? Match::kYes : Match::kTooFew;
}

Match either(Match a, Match b) {
  if (a == Match::kYes || b == Match::kYes) return Match::kYes;
  return a == Match::kTooFew || b == Match::kTooFew ? Match::kTooFew : Match::kNo;
}

Match magicAt(const unsigned char* bytes, std::size_t size, std::size_t offset, const char* magic) {
  for (std::size_t i = 0; magic[i] != '\0'; ++i) {
    if (offset + i >= size) return Match::kTooFew;
    if (bytes[offset + i] != static_cast<unsigned char>(magic[i])) return Match::kNo;
  }
  return Match::kYes;
}

// The length in bytes of the MPEG audio frame whose 4-byte header is at
// `h`, or 0 when it is not a valid header (free-format frames included).
std::size_t mpegFrameBytes(const unsigned char* h) {
  if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0) return 0;
  const int version = (h[1] >> 3) & 3;      // 0: MPEG 2.5, 1: reserved, 2: MPEG 2, 3: MPEG 1
  const int layer = 4 - ((h[1] >> 1) & 3);  // 4: reserved
  const int bitrateIndex = h[2] >> 4;
  const int rateIndex = (h[2] >> 2) & 3;
  if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
    return 0;
  }
  static const int kKbps[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // 1, layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // 1, layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // 1, layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // 2, layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // 2, layers II, III
  };
  static const int kRates[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const long bitrate = kKbps[table][bitrateIndex] * 1000L;
  const long rate = kRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const long padding = (h[2] >> 1) & 1;
  if (layer == 1) return static_cast<std::size_t>((12 * bitrate / rate + padding) * 4);
  const long perSample = layer == 3 && !mpeg1 ? 72 : 144;
  return static_cast<std::size_t>(perSample * bitrate / rate + padding);
}

// An MP3 file starts with an ID3v2 tag, or with a frame header followed, a
// frame's length later, by another of the same stream: one header alone
// (0xFFE and a few bits) is too common in raw samples to go by.
Match mp3Start(const unsigned char* bytes, std::size_t size) {
  Match id3 = magicAt(bytes, size, 0, "ID3");
  if (id3 == Match::kYes) {
    if (size < 10) {
      id3 = Match::kTooFew;
    } else if (bytes[3] < 2 || bytes[3] > 4 || bytes[4] == 0xff ||
               (bytes[6] | bytes[7] | bytes[8] | bytes[9]) & 0x80) {
      id3 = Match::kNo;
    }
  }
  Match frames = Match::kNo;
  if (size < 4) {
    const bool sync = size == 0 || (bytes[0] == 0xff && (size < 2 || (bytes[1] & 0xe0) == 0xe0));
    frames = sync ? Match::kTooFew : Match::kNo;
  } else if (const std::size_t length = mpegFrameBytes(bytes); length > 0) {
    if (size < length + 4) {
      frames = Match::kTooFew;
    } else {
      const unsigned char* next = bytes + length;
      // The same version, layer and sample rate.
      const bool same = (next[1] & 0xfe) == (bytes[1] & 0xfe) &&
                        (next[2] & 0x0c) == (bytes[2] & 0x0c) && mpegFrameBytes(next) > 0;
      frames = same ? Match::kYes : Match::kNo;
    }
  }
  return either(id3, frames);
}

// What the first `size` bytes of an input are the start of; kTooFew is
// returned as `tooFew` (more bytes would tell) with kNone.
Container containerOf(const unsigned char* bytes, std::size_t size, bool* tooFew = nullptr) {
  const Match riff =
      either(either(magicAt(bytes, size, 0, "RIFF"), magicAt(bytes, size, 0, "RIFX")),
             magicAt(bytes, size, 0, "RF64"));
  const std::pair<Container, Match> candidates[] = {
      {Container::kWav, both(riff, magicAt(bytes, size, 8, "WAVE"))},
      {Container::kFlac, magicAt(bytes, size, 0, "fLaC")},
      {Container::kOgg, magicAt(bytes, size, 0, "OggS")},
      {Container::kMp3, mp3Start(bytes, size)},
  };
  bool undecided = false;
  for (const auto& [container, match] : candidates) {
    if (match == Match::kYes) return container;
    undecided = undecided || match == Match::kTooFew;
  }
  if (tooFew != nullptr) *tooFew = undecided;
  return Container::kNone;
}

// True when the libsndfile in use decodes MPEG audio (Debian's links mpg123;
// a build without it does not).
bool decodesMpeg() {
  static const bool decodes = [] {
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
      SF_FORMAT_INFO format;
      std::memset(&format, 0, sizeof format);
      format.format = i;
      if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &format, sizeof format) == 0 &&
          (format.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        return true;
      }
    }
    return false;
  }();
  return decodes;
}

// Printable ASCII and the usual white space only: a text file. Real PCM of
// that length never is (silence is zero bytes, noise reaches every value).
bool looksLikeText(const unsigned char* bytes, std::size_t size) {
  if (size == 0) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = bytes[i];
    if (!(c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7f))) return false;
  }
  return true;
}

std::uint32_t littleEndian32(const unsigned char* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// What a WAV file's header says against what the file holds. Writers that
// stream (to a pipe, or until the power failed) leave the sizes 0, 0x7FFFFFFF
// or 0xFFFFFFFF, or larger than the file: such a file is read to its end,
// with a note. A file that ends inside a sample frame is read up to the last
// whole frame, then reported.
struct WavRepair {
  std::vector<ByteSource::Word> words;
  std::string note;
  std::string endError;
};

WavRepair checkWavSizes(int fd, const unsigned char* start, std::size_t size,
                        std::uint64_t fileSize) {
  WavRepair repair;
  if (size < 12 || std::memcmp(start, "RIFF", 4) != 0 || std::memcmp(start + 8, "WAVE", 4) != 0) {
    return repair;
  }
  auto unfinished = [](std::uint64_t declared, std::uint64_t available) {
    return declared == 0 || declared == 0x7fffffffu || declared == 0xffffffffu ||
           declared > available;
  };
  std::vector<std::string> notes;
  const std::uint64_t riffSize = littleEndian32(start + 4);
  if (unfinished(riffSize, fileSize - 8)) {
    repair.words.push_back(
        {4, static_cast<std::uint32_t>(std::min<std::uint64_t>(fileSize - 8, 0xffffffffu))});
    notes.push_back("its RIFF size is " + std::to_string(riffSize));
  }
  // The chunks before the samples: "fmt " (the frame's size) and "data".
  std::uint64_t offset = 12;
  std::uint32_t blockAlign = 0;
  unsigned char chunk[24];
  while (offset + 8 <= fileSize) {
    const ssize_t got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset));
    if (got < 8) break;
    const std::uint64_t chunkSize = littleEndian32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && chunkSize >= 14 && got >= 22) {
      blockAlign = chunk[8 + 12] | chunk[8 + 13] << 8;
    }
    if (std::memcmp(chunk, "data", 4) == 0) {
      const std::uint64_t available = fileSize - offset - 8;
      std::uint64_t samplesBytes = chunkSize;
      if (unfinished(chunkSize, available)) {
        samplesBytes = std::min<std::uint64_t>(available, 0xffffffffu);
        repair.words.push_back(
            {static_cast<sf_count_t>(offset + 4), static_cast<std::uint32_t>(samplesBytes)});
        notes.push_back("its data size is " + std::to_string(chunkSize));
      }
      if (blockAlign > 0 && samplesBytes % blockAlign != 0) {
        repair.endError = "the file ends inside a sample frame (" +
                          std::to_string(samplesBytes % blockAlign) + " of its " +
                          std::to_string(blockAlign) + " bytes)";
      }
      break;
    }
    offset += 8 + chunkSize + (chunkSize & 1);
  }
  if (!notes.empty()) {
    repair.note = "the header was not finished (";
    for (std::size_t i = 0; i < notes.size(); ++i) repair.note += (i ? ", " : "") + notes[i];
    repair.note += ", the file holds " + std::to_string(fileSize) +
                   " bytes): reading the samples to the file's end";
  }
  return repair;
}

// A WAV stream's header, from its first bytes. A writer that cannot go back
// leaves the sizes 0; those are read as "up to the stream's end" (libsndfile
// takes the other markers of an unknown size, 0x7FFFFFFF and 0xFFFFFFFF, so).
WavRepair checkWavStreamSizes(const std::string& first) {
  WavRepair repair;
  const auto* start = reinterpret_cast<const unsigned char*>(first.data());
  if (first.size() < 12 || std::memcmp(start, "RIFF", 4) != 0 ||
      std::memcmp(start + 8, "WAVE", 4) != 0) {
    return repair;
  }
  std::vector<std::string> notes;
  if (littleEndian32(start + 4) == 0) {
    repair.words.push_back({4, 0xffffffffu});
    notes.push_back("its RIFF size is 0");
  }
  for (std::uint64_t offset = 12; offset + 8 <= first.size();) {
    const std::uint64_t chunkSize = littleEndian32(start + offset + 4);
    if (std::memcmp(start + offset, "data", 4) == 0) {
      if (chunkSize == 0) {
        repair.words.push_back({static_cast<sf_count_t>(offset + 4), 0xffffffffu});
        notes.push_back("its data size is 0");
      }
      break;
    }
    offset += 8 + chunkSize + (chunkSize & 1);
  }
  if (!notes.empty()) {
    repair.note = "the header was not finished (";
    for (std::size_t i = 0; i < notes.size(); ++i) repair.note += (i ? ", " : "") + notes[i];
    repair.note += "): reading the samples to the stream's end";
  }
  return repair;
}

// Decodes what `source` holds, a `container` by its first bytes.
std::unique_ptr<AudioInput> openDecoded(std::unique_ptr<ByteSource> source, Container container,
                                        const WavRepair& repair, bool stream, bool live,
                                        std::string& error) {
  if (container == Container::kMp3 && !decodesMpeg()) {
    error =
        "an MP3 file, and this build's libsndfile decodes no MPEG audio: convert it (to FLAC, "
        "WAV or Ogg) first";
    return nullptr;
  }
  source->patch(repair.words);
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  static SF_VIRTUAL_IO io = {sourceLength, sourceSeek, sourceRead, sourceWrite, sourceTell};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, source.get());
  if (file == nullptr) {
    error = std::string("cannot decode") +
            (stream ? std::string(" the ") + containerName(container) + " stream" : "") + ": " +
            sf_strerror(nullptr);
    return nullptr;
  }
  auto fail = [&](const std::string& why) -> std::unique_ptr<AudioInput> {
    sf_close(file);
    error = why;
    return nullptr;
  };
  if (info.channels < 1) return fail("cannot decode: no channels");
  // Before any resampling: a damaged header's rate of a few hertz would turn
  // each sample into thousands.
  if (info.samplerate < kLowestSampleRate || info.samplerate > kHighestSampleRate) {
    return fail("a sample rate of " + std::to_string(info.samplerate) +
                " Hz is not a recording's; refused");
  }
  std::unique_ptr<StreamResampler> resampler;
  if (info.samplerate != kModelSampleRate) {
    std::string why;
    resampler = StreamResampler::create(info.samplerate, kModelSampleRate, why);
    if (!resampler) return fail(why);
  }
  return std::make_unique<DecodedFileInput>(file, info, std::move(resampler), std::move(source),
                                            live, repair.note, repair.endError);
}

// A regular file, read from `fd` (owned from here, even on failure).
std::unique_ptr<AudioInput> openRegularFile(int fd, std::uint64_t fileSize, std::string& error) {
  unsigned char start[kSniffBytes];
  const ssize_t got = pread(fd, start, sizeof start, 0);
  if (got < 0) {
    error = "read failed: " + systemError();
    close(fd);
    return nullptr;
  }
  const std::size_t size = static_cast<std::size_t>(got);
  const Container container = containerOf(start, size);
  if (container != Container::kNone) {
    const WavRepair repair = checkWavSizes(fd, start, size, fileSize);
    return openDecoded(std::make_unique<FileSource>(fd, static_cast<sf_count_t>(fileSize)),
                       container, repair, false, false, error);
  }
  if (looksLikeText(start, size)) {
    error = "not audio: it looks like text (--raw reads any file as PCM)";
    close(fd);
    return nullptr;
  }
  return std::make_unique<RawPcmInput>(fd, true);
}

// A pipe, a terminal or a device, read once as it comes (`fd` owned when
// `ownsFd`, even on failure). Its first bytes are read, as many as it takes to
// tell a container's start from raw samples (a few unless they start like
// one), and whichever reader it turns out to need gets them back first.
std::unique_ptr<AudioInput> openStream(int fd, bool ownsFd, bool live, std::string& error) {
  std::string first;
  Container container = Container::kNone;
  for (bool ended = false;;) {
    bool tooFew = false;
    container =
        containerOf(reinterpret_cast<const unsigned char*>(first.data()), first.size(), &tooFew);
    if (container != Container::kNone || !tooFew || ended || first.size() >= kSniffBytes ||
        stopRequested()) {
      break;
    }
    char bytes[kSniffBytes];
    const ssize_t got = read(fd, bytes, kSniffBytes - first.size());
    if (got < 0) {
      if (errno == EINTR) continue;  // a stop request is seen at the top
      error = "read failed: " + systemError();
      if (ownsFd) close(fd);
      return nullptr;
    }
    ended = got == 0;
    first.append(bytes, static_cast<std::size_t>(got));
  }
  if (container == Container::kNone) {
    return std::make_unique<RawPcmInput>(fd, ownsFd, std::move(first));
  }
  const WavRepair repair = checkWavStreamSizes(first);
  return openDecoded(std::make_unique<StreamSource>(fd, ownsFd, std::move(first)), container,
                     repair, true, live, error);
}

// Standard input: a file redirected to it is read as that file, anything
// else as a stream.
std::unique_ptr<AudioInput> openStandardInput(std::string& error) {
  struct stat info;
  const bool statted = fstat(STDIN_FILENO, &info) == 0;
  if (statted && S_ISREG(info.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
    const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      error = "cannot open: " + systemError();
      return nullptr;
    }
    return openRegularFile(fd, static_cast<std::uint64_t>(info.st_size), error);
  }
  return openStream(STDIN_FILENO, false, !statted || !S_ISREG(info.st_mode), error);
}

}  // namespace

std::unique_ptr<AudioInput> openAudioInput(const std::string& path, InputFormat format,
                                           std::string& error) {
  if (path == "-") {
    if (format == InputFormat::kRaw) return std::make_unique<RawPcmInput>(STDIN_FILENO, false);
    return openStandardInput(error);
  }

  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open: " + systemError();
    return nullptr;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? "cannot read: is a directory" : "cannot open: " + systemError();
    close(fd);
    return nullptr;
  }
  if (format == InputFormat::kRaw) return std::make_unique<RawPcmInput>(fd, true);
  // Pipes and devices are read once, as they come.
  if (!S_ISREG(info.st_mode)) return openStream(fd, true, true, error);
  return openRegularFile(fd, static_cast<std::uint64_t>(info.st_size), error);
}

FileStart fileStart(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileStart::kUnreadable;
  unsigned char start[kSniffBytes];
  const ssize_t got = pread(fd, start, sizeof start, 0);
  close(fd);
  if (got < 0) return FileStart::kUnreadable;
  if (got == 0) return FileStart::kEmpty;
  return containerOf(start, static_cast<std::size_t>(got)) != Container::kNone
             ? FileStart::kAudioFile
             : FileStart::kOther;
}
