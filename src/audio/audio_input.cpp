// SPDX-License-Identifier: Apache-2.0
#include "audio/audio_input.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "audio/raw_audio.h"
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
  RawPcmInput(int fd, bool ownsFd) : fd_(fd), ownsFd_(ownsFd) {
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
      const ssize_t got = read(fd_, bytes + carried_, sizeof bytes - carried_);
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
  bool live_ = false;
  std::size_t carried_ = 0;
  unsigned char carriedByte_ = 0;
};

// A file read through libsndfile's virtual I/O, with some 32-bit little-endian
// words of its header replaced: the sizes of a WAV file its writer never
// finished.
struct PatchedFile {
  int fd = -1;
  sf_count_t size = 0;
  sf_count_t position = 0;
  struct Word {
    sf_count_t offset;
    std::uint32_t value;
  };
  std::vector<Word> words;
};

sf_count_t patchedLength(void* data) { return static_cast<PatchedFile*>(data)->size; }

sf_count_t patchedSeek(sf_count_t offset, int whence, void* data) {
  PatchedFile& file = *static_cast<PatchedFile*>(data);
  const sf_count_t base = whence == SEEK_CUR ? file.position : whence == SEEK_END ? file.size : 0;
  if (base + offset < 0) return -1;
  file.position = base + offset;
  return file.position;
}

sf_count_t patchedRead(void* out, sf_count_t count, void* data) {
  PatchedFile& file = *static_cast<PatchedFile*>(data);
  if (count <= 0 || file.position >= file.size) return 0;
  const ssize_t got = pread(file.fd, out, static_cast<std::size_t>(count), file.position);
  if (got <= 0) return 0;
  unsigned char* bytes = static_cast<unsigned char*>(out);
  for (const PatchedFile::Word& word : file.words) {
    for (sf_count_t i = 0; i < 4; ++i) {
      const sf_count_t at = word.offset + i - file.position;
      if (at >= 0 && at < got) bytes[at] = static_cast<unsigned char>(word.value >> (8 * i));
    }
  }
  file.position += got;
  return got;
}

sf_count_t patchedWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t patchedTell(void* data) { return static_cast<PatchedFile*>(data)->position; }

// A file libsndfile decodes, mixed down to one channel by the mean and
// resampled to 16 kHz with soxr when it has another rate.
class DecodedFileInput : public AudioInput {
 public:
  // `endError`: what is wrong at the file's end, said once all before it was
  // read (a last sample frame cut short).
  DecodedFileInput(SNDFILE* file, const SF_INFO& info, soxr_t resampler,
                   std::unique_ptr<PatchedFile> source, std::string note, std::string endError)
      : file_(file),
        info_(info),
        resampler_(resampler),
        source_(std::move(source)),
        endError_(std::move(endError)) {
    note_ = std::move(note);
  }
  ~DecodedFileInput() override {
    if (resampler_ != nullptr) soxr_delete(resampler_);
    sf_close(file_);
    close(source_->fd);
  }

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
    const double ratio = static_cast<double>(kModelSampleRate) / info_.samplerate;
    const std::size_t room = static_cast<std::size_t>(count * ratio) + 1024;
    output.clear();
    std::size_t consumed = 0;
    for (;;) {
      const std::size_t start = output.size();
      output.resize(start + room);
      std::size_t used = 0;
      std::size_t produced = 0;
      const soxr_error_t failure =
          soxr_process(resampler_, input == nullptr ? nullptr : input + consumed, count - consumed,
                       &used, output.data() + start, room, &produced);
      output.resize(start + produced);
      if (failure != nullptr) {
        error_ = std::string("resampling failed: ") + failure;
        return false;
      }
      consumed += used;
      if (consumed >= count && produced < room) return true;
    }
  }

  SNDFILE* file_;
  SF_INFO info_;
  soxr_t resampler_;
  std::unique_ptr<PatchedFile> source_;
  std::string endError_;
  std::vector<float> interleaved_;
  std::vector<float> mono_;
  bool ended_ = false;
  bool flushed_ = false;
};

bool startsAsAudioFile(const unsigned char* bytes, std::size_t size) {
  auto at = [&](std::size_t offset, const char* magic) {
    const std::size_t length = std::strlen(magic);
    return size >= offset + length && std::memcmp(bytes + offset, magic, length) == 0;
  };
  const bool riff = at(0, "RIFF") || at(0, "RIFX") || at(0, "RF64");
  return (riff && at(8, "WAVE")) || at(0, "fLaC") || at(0, "OggS");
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
  std::vector<PatchedFile::Word> words;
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

std::unique_ptr<AudioInput> openDecoded(int fd, const WavRepair& repair, std::uint64_t fileSize,
                                        std::string& error) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  auto source = std::make_unique<PatchedFile>();
  source->fd = fd;
  source->size = static_cast<sf_count_t>(fileSize);
  source->words = repair.words;
  static SF_VIRTUAL_IO io = {patchedLength, patchedSeek, patchedRead, patchedWrite, patchedTell};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, source.get());
  if (file == nullptr) {
    close(fd);
    error = std::string("cannot decode: ") + sf_strerror(nullptr);
    return nullptr;
  }
  auto fail = [&](const std::string& why) -> std::unique_ptr<AudioInput> {
    sf_close(file);
    close(fd);
    error = why;
    return nullptr;
  };
  if (info.channels < 1 || info.samplerate < 1) {
    return fail("cannot decode: no channels or no sample rate");
  }
  soxr_t resampler = nullptr;
  if (info.samplerate != kModelSampleRate) {
    soxr_error_t failure = nullptr;
    const soxr_io_spec_t spec = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    resampler =
        soxr_create(info.samplerate, kModelSampleRate, 1, &failure, &spec, &quality, nullptr);
    if (failure != nullptr) return fail(std::string("cannot resample: ") + failure);
  }
  return std::make_unique<DecodedFileInput>(file, info, resampler, std::move(source), repair.note,
                                            repair.endError);
}

}  // namespace

std::unique_ptr<AudioInput> openAudioInput(const std::string& path, InputFormat format,
                                           std::string& error) {
  if (path == "-") return std::make_unique<RawPcmInput>(STDIN_FILENO, false);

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
  // Pipes and devices are read once, as they come: only raw.
  if (format == InputFormat::kRaw || !S_ISREG(info.st_mode)) {
    return std::make_unique<RawPcmInput>(fd, true);
  }

  unsigned char start[kSniffBytes];
  const ssize_t got = pread(fd, start, sizeof start, 0);
  if (got < 0) {
    error = "read failed: " + systemError();
    close(fd);
    return nullptr;
  }
  const std::size_t size = static_cast<std::size_t>(got);
  if (startsAsAudioFile(start, size)) {
    const std::uint64_t fileSize = static_cast<std::uint64_t>(info.st_size);
    const WavRepair repair = checkWavSizes(fd, start, size, fileSize);
    return openDecoded(fd, repair, fileSize, error);  // owns fd from here, even on failure
  }
  if (looksLikeText(start, size)) {
    error = "not audio: it looks like text (--raw reads any file as PCM)";
    close(fd);
    return nullptr;
  }
  return std::make_unique<RawPcmInput>(fd, true);
}

bool hasAudioFileHeader(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char start[12];
  const ssize_t got = pread(fd, start, sizeof start, 0);
  close(fd);
  return got > 0 && startsAsAudioFile(start, static_cast<std::size_t>(got));
}
