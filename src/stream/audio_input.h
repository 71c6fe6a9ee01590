// SPDX-License-Identifier: Apache-2.0
// Audio inputs of the stream command, each delivering 16 kHz mono float
// samples block by block: headerless 16-bit PCM from a file or a pipe, and
// WAV, FLAC and Ogg files decoded, mixed down and resampled.
#ifndef FENWO_AC_03_SRC_STREAM_AUDIO_INPUT_H_
#define FENWO_AC_03_SRC_STREAM_AUDIO_INPUT_H_

#include <memory>
#include <string>
#include <vector>

// The sample rate every input is delivered at, the rate YAMNet expects.
constexpr int kModelSampleRate = 16000;

class AudioInput {
 public:
  virtual ~AudioInput() = default;

  // Replaces `samples` with the next block (never empty) and returns true, or
  // returns false at the end of the input, at a stop request, or on an error
  // (then error() says what went wrong).
  virtual bool readBlock(std::vector<float>& samples) = 0;

  // Empty unless reading failed.
  const std::string& error() const { return error_; }

  // Something worth a word about an input that is read all the same (a
  // header left unfinished by its writer), or empty.
  const std::string& note() const { return note_; }

  // True for pipes and terminals: input arrives as it is produced.
  virtual bool live() const { return false; }

  // Seconds of audio waiting in a live input's pipe, not yet read.
  virtual double secondsWaiting() const { return 0.0; }

  // Seconds of audio a live input lost just before the block readBlock gave
  // last (a sound card's overrun, the time it was gone), counted from the
  // previous call; the count starts again at 0.
  virtual double takeSecondsLost() { return 0.0; }

 protected:
  std::string error_;
  std::string note_;
};

enum class InputFormat {
  kDetect,  // by content: WAV, FLAC or Ogg when the file starts as one, else raw
  kRaw,     // always headerless 16-bit PCM
};

// Opens `path` ("-" is standard input, always raw). Returns null and sets
// `error` when the file cannot be opened, decoded, or looks like text rather
// than audio.
std::unique_ptr<AudioInput> openAudioInput(const std::string& path, InputFormat format,
                                           std::string& error);

// True when the file at `path` starts like a WAV, FLAC or Ogg file.
bool hasAudioFileHeader(const std::string& path);

#endif  // FENWO_AC_03_SRC_STREAM_AUDIO_INPUT_H_
