// SPDX-License-Identifier: Apache-2.0
#include "audio/alsa_input.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "audio/raw_audio.h"
#include "audio/stream_resampler.h"
#include "base/service_manager.h"
#include "base/stop_signal.h"

namespace {

// A block of about a tenth of a second; two seconds of buffer in the device
// let a slow window pass without an overrun.
constexpr unsigned kPeriodMicroseconds = 100000;
constexpr unsigned kBufferMicroseconds = 2000000;
// The rate asked for when the device has no 16 kHz: most cards run at 48 kHz.
constexpr unsigned kFallbackRate = 48000;
// How long one wait for audio lasts before the stop request and the stall
// are looked at again.
constexpr int kWaitMilliseconds = 200;
// Bounds how late a stop request is noticed and how far apart the watchdog pings are during a long
// retry wait.
constexpr double kSleepSliceSeconds = 0.1;

// Unaffected by changes to the wall clock, so only differences between two readings mean anything.
double monotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// Sleeps `seconds`, in slices, returning early (false) at a stop request.
bool sleepUnlessStopped(double seconds) {
  // The deadline is fixed once, so slices that run long or are cut short by a signal do not add
  // up: 0.25 s becomes slices of about 0.1, 0.1 and 0.05 s.
  const double until = monotonicSeconds() + seconds;
  while (!stopRequested()) {
    // Waiting for a device is no hang: systemd's watchdog is told so.
    pingServiceWatchdog();
    const double left = until - monotonicSeconds();
    if (left <= 0) return true;
    const double slice = std::min(left, kSleepSliceSeconds);
    timespec pause;
    pause.tv_sec = static_cast<time_t>(slice);
    pause.tv_nsec = static_cast<long>((slice - static_cast<double>(pause.tv_sec)) * 1e9);
    nanosleep(&pause, nullptr);
  }
  return false;
}

// alsa-lib prints its own complaints on standard error; the last one is kept
// instead, to go with the program's message.
thread_local std::string gLibraryMessage;

// alsa-lib calls this through a C function pointer. Text beyond 511 characters is cut, and each
// message replaces the one before it on the same thread.
extern "C" void keepLibraryMessage(const char*, int, const char*, int, const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  gLibraryMessage = text;
}

// "0.35 s" for audio lost, "42 s" for a device's absence (whole seconds).
std::string seconds(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f s", decimals, value);
  return text;
}

std::size_t bytesPerSample(DeviceSampleFormat format) {
  return format == DeviceSampleFormat::kS16 ? 2 : 4;
}

// Capture that outlives its device. A null pcm_ means there is no device: readBlock then goes
// through openAgain, which retries until openDevice succeeds. Failures while reading go to
// recover, which either restarts the stream in place or closes it through lose, so that the next
// turn of the readBlock loop opens it again. Lost time gathers in lost_ until takeSecondsLost
// collects it.
class AlsaInput : public AudioInput {
 public:
  // The device is not touched here; the first readBlock opens it. The error handler is set for the
  // whole process, not for this object.
  AlsaInput(std::string name, std::string program, const DeviceRetry& retry)
      : name_(std::move(name)), program_(std::move(program)), retry_(retry) {
    snd_lib_error_set_handler(keepLibraryMessage);
  }
  ~AlsaInput() override { closeDevice(); }

  // Blocks until there are samples to hand over. False means a stop request, or a resampler
  // failure with its reason in error_; a device failure never ends the loop by itself.
  bool readBlock(std::vector<float>& samples) override {
    for (;;) {
      if (stopRequested()) return false;
      if (pcm_ == nullptr) {
        if (!openAgain()) return false;
        continue;
      }
      // The device is opened non-blocking: a wait that ends early (a
      // signal, a wake-up without audio) costs a read that finds nothing,
      // never a read that hangs.
      const int ready = waitForAudio();
      // A wait that timed out (0) still goes on to the read, which then finds nothing and reaches
      // the stall check below.
      if (ready < 0 && ready != -EINTR) {
        recover(ready);
        continue;
      }
      // Sized on every turn because a reopened device may come back with another format, channel
      // count or period. 1600 stereo S16 frames take 1600 * 2 * 2 = 6400 bytes.
      raw_.resize(periodFrames_ * channels_ * bytesPerSample(format_));
      const snd_pcm_sframes_t got = snd_pcm_readi(pcm_, raw_.data(), periodFrames_);
      if (got == -EAGAIN || got == -EINTR || got == 0) {
        // lastAudio_ is also set when the device opens, so one that opens but never delivers is
        // given up after stallSeconds too.
        const double silent = monotonicSeconds() - lastAudio_;
        if (silent > retry_.stallSeconds) lose("no audio for " + seconds(silent, 0));
        continue;
      }
      if (got < 0) {
        recover(static_cast<int>(got));
        continue;
      }
      lastAudio_ = monotonicSeconds();
      mixDeviceFrames(raw_.data(), static_cast<std::size_t>(got), channels_, format_, mono_);
      if (resampler_ == nullptr) {
        samples = mono_;
        return true;
      }
      std::string failure;
      if (!resampler_->process(mono_.data(), mono_.size(), samples, failure)) {
        error_ = failure;
        return false;
      }
      // The resampler may take in a block without yielding output yet; the loop then reads more
      // instead of returning an empty block.
      if (!samples.empty()) return true;
    }
  }

  bool live() const override { return true; }

  // Audio captured but not yet read, at the device's own rate: 4800 frames at 48000 Hz are 0.1 s.
  // An error from the device counts as nothing waiting.
  double secondsWaiting() const override {
    if (pcm_ == nullptr) return 0.0;
    const snd_pcm_sframes_t waiting = snd_pcm_avail(pcm_);
    return waiting > 0 ? static_cast<double>(waiting) / rate_ : 0.0;
  }

  // Reading the total clears it, so no loss is reported twice.
  double takeSecondsLost() override { return std::exchange(lost_, 0.0); }

 private:
  void say(const std::string& what) const {
    std::fprintf(stderr, "%s: %s: %s\n", program_.c_str(), name_.c_str(), what.c_str());
  }

  // Opens the device, waiting between attempts, until it opens (true) or a
  // stop is requested (false).
  bool openAgain() {
    const bool first = !everOpened_;
    bool complained = false;
    const double since = first ? monotonicSeconds() : goneAt_;
    // A device that was just lost gets a pause before the first attempt; the very first open is
    // tried at once.
    if (!first && !sleepUnlessStopped(retry_.retrySeconds)) return false;
    for (;;) {
      std::string why;
      if (openDevice(why)) break;
      // Only the first open complains, and once. After a loss, lose() has already said that
      // retries are under way.
      if (first && !complained) {
        say("cannot open: " + why + "; trying again every " + seconds(retry_.retrySeconds, 0));
        complained = true;
      }
      if (!sleepUnlessStopped(retry_.retrySeconds)) return false;
    }
    const double now = monotonicSeconds();
    if (!first) {
      say("back after " + seconds(now - since, 0));
      // Counted from the last audio, not from goneAt_, so the silence before the device was given
      // up is included. Last audio at 100 s, given up at 110 s, back at 115 s: the message says 5
      // s, lost_ grows by 15 s.
      lost_ += now - lastAudio_;
    } else if (complained) {
      say("open after " + seconds(now - since, 0));
    }
    everOpened_ = true;
    lastAudio_ = now;
    return true;
  }

  bool openDevice(std::string& why) {
    // Otherwise a complaint left from an earlier attempt could be attached to this failure.
    gLibraryMessage.clear();
    const auto fail = [&](const std::string& what, int code) {
      // `what` may be `why` itself (the resampler's failure below); the self-assignment leaves its
      // text intact. A code of 0 means there is no ALSA error to name.
      why = what;
      if (code < 0) why += (what.empty() ? "" : ": ") + std::string(snd_strerror(code));
      if (!gLibraryMessage.empty()) why += " (" + gLibraryMessage + ")";
      closeDevice();
      return false;
    };
    int code = snd_pcm_open(&pcm_, name_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (code < 0) {
      // Keeps closeDevice, which fail calls, from closing a handle that was never opened.
      pcm_ = nullptr;
      return fail("", code);
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // Starts from everything the device can do; each call below narrows that set, so an earlier
    // choice limits the later ones.
    snd_pcm_hw_params_any(pcm_, hw);
    if ((code = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
      return fail("no interleaved access", code);
    }
    // In order of preference. These ALSA names mean the machine's own byte order, which
    // mixDeviceFrames relies on when it copies samples.
    const std::pair<snd_pcm_format_t, DeviceSampleFormat> formats[] = {
        {SND_PCM_FORMAT_S16, DeviceSampleFormat::kS16},
        {SND_PCM_FORMAT_S32, DeviceSampleFormat::kS32},
        {SND_PCM_FORMAT_FLOAT, DeviceSampleFormat::kFloat}};
    bool formatSet = false;
    for (const auto& [alsaFormat, format] : formats) {
      if (snd_pcm_hw_params_test_format(pcm_, hw, alsaFormat) == 0 &&
          snd_pcm_hw_params_set_format(pcm_, hw, alsaFormat) == 0) {
        format_ = format;
        formatSet = true;
        break;
      }
    }
    if (!formatSet) {
      return fail("offers none of the sample formats S16, S32 and FLOAT (a plughw: name converts)",
                  0);
    }
    unsigned channels = 1;
    // The ALSA tests return 0 for "possible". Without mono, the smallest count on offer is taken
    // and written to `channels`; a stereo-only card gives 2, and the mono request below is
    // skipped.
    if (snd_pcm_hw_params_test_channels(pcm_, hw, 1) != 0 &&
        (code = snd_pcm_hw_params_set_channels_first(pcm_, hw, &channels)) < 0) {
      return fail("no channel count", code);
    }
    if (channels == 1 && (code = snd_pcm_hw_params_set_channels(pcm_, hw, 1)) < 0) {
      return fail("no channel count", code);
    }
    unsigned rate = kModelSampleRate;
    if (snd_pcm_hw_params_test_rate(pcm_, hw, rate, 0) == 0) {
      code = snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0);
    } else {
      rate = kFallbackRate;
      code = snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate, nullptr);
    }
    if (code < 0) return fail("no sample rate", code);
    unsigned period = kPeriodMicroseconds;
    unsigned buffer = kBufferMicroseconds;
    // Both durations are wishes, so their results are not checked. The sizes really granted are
    // read back after snd_pcm_hw_params. Buffer first, so that the period has to fit it and not
    // the reverse.
    snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer, nullptr);
    snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period, nullptr);
    if ((code = snd_pcm_hw_params(pcm_, hw)) < 0) return fail("cannot be set up", code);
    snd_pcm_uframes_t periodFrames = 0;
    snd_pcm_uframes_t bufferFrames = 0;
    snd_pcm_hw_params_get_period_size(hw, &periodFrames, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames);
    snd_pcm_hw_params_get_rate(hw, &rate, nullptr);
    snd_pcm_hw_params_get_channels(hw, &channels);

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm_, sw);
    // Lets poll wake once a whole period is there, not for every few frames.
    snd_pcm_sw_params_set_avail_min(pcm_, sw, periodFrames);
    // recover needs the status timestamps to measure an overrun.
    snd_pcm_sw_params_set_tstamp_mode(pcm_, sw, SND_PCM_TSTAMP_ENABLE);
    snd_pcm_sw_params(pcm_, sw);

    // A device back at the same rate keeps its resampler. The second test covers a create that
    // failed earlier: resampler_ is then null while rate_ still holds the old rate, and equal
    // rates alone would leave 48 kHz audio unconverted.
    if (rate != static_cast<unsigned>(rate_) ||
        (resampler_ == nullptr) != (rate == kModelSampleRate)) {
      resampler_.reset();
      if (rate != kModelSampleRate) {
        resampler_ = StreamResampler::create(static_cast<int>(rate), kModelSampleRate, why);
        if (resampler_ == nullptr) return fail(why, 0);
      }
    }
    rate_ = static_cast<int>(rate);
    channels_ = channels;
    // A period of 0 would make each read ask for nothing; a tenth of a second stands in.
    periodFrames_ = periodFrames > 0 ? periodFrames : rate / 10;
    bufferFrames_ = bufferFrames;
    // readBlock waits before it reads, so the stream must already be running for audio to arrive
    // during that wait.
    if ((code = snd_pcm_start(pcm_)) < 0) return fail("cannot start", code);
    return true;
  }

  // One wait on the device's descriptors, at most kWaitMilliseconds: 1 when
  // audio is ready, 0 when not yet (or a signal came), or the device's error.
  // (snd_pcm_wait would go on waiting through signals and through wake-ups
  // that bring no audio.)
  int waitForAudio() {
    const int count = snd_pcm_poll_descriptors_count(pcm_);
    if (count <= 0) return count < 0 ? count : -EIO;
    descriptors_.resize(static_cast<std::size_t>(count));
    snd_pcm_poll_descriptors(pcm_, descriptors_.data(), static_cast<unsigned>(count));
    const int woken = poll(descriptors_.data(), static_cast<nfds_t>(count), kWaitMilliseconds);
    if (woken < 0) return errno == EINTR ? 0 : -errno;
    if (woken == 0) return 0;
    unsigned short events = 0;
    // The raw poll results belong to alsa-lib's descriptors and need not mean what they say; only
    // this translation tells whether audio is ready.
    const int code = snd_pcm_poll_descriptors_revents(pcm_, descriptors_.data(),
                                                      static_cast<unsigned>(count), &events);
    if (code < 0) return code;
    if (events & (POLLERR | POLLNVAL)) {
      // The state decides what recover does: -EPIPE restarts the stream in place, the other codes
      // close the device.
      switch (snd_pcm_state(pcm_)) {
        case SND_PCM_STATE_XRUN:
          return -EPIPE;
        case SND_PCM_STATE_SUSPENDED:
          return -ESTRPIPE;
        case SND_PCM_STATE_DISCONNECTED:
          return -ENODEV;
        default:
          return -EIO;
      }
    }
    return (events & POLLIN) != 0 ? 1 : 0;
  }

  void closeDevice() {
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

  // After a failed wait or read: an overrun is counted and capture goes on;
  // anything else closes the device, to be opened again.
  void recover(int code) {
    if (code == -EPIPE) {
      // Preparing the stream again discards the full buffer, so that much is lost at least. The
      // time since the overrun is added: 2 s of buffer and 0.35 s stopped make 2.35 s. Timestamps
      // that are unset, run backwards or lie an hour or more apart are ignored.
      double lostNow = static_cast<double>(bufferFrames_) / rate_;
      snd_pcm_status_t* status = nullptr;
      snd_pcm_status_alloca(&status);
      if (snd_pcm_status(pcm_, status) == 0) {
        snd_htimestamp_t since;
        snd_htimestamp_t now;
        snd_pcm_status_get_trigger_htstamp(status, &since);
        snd_pcm_status_get_htstamp(status, &now);
        const double gap =
            static_cast<double>(now.tv_sec - since.tv_sec) + (now.tv_nsec - since.tv_nsec) * 1e-9;
        if (since.tv_sec > 0 && gap > 0 && gap < 3600) lostNow += gap;
      }
      if (snd_pcm_prepare(pcm_) == 0 && snd_pcm_start(pcm_) == 0) {
        say("overrun: " + seconds(lostNow, 2) + " of audio lost");
        // Added only when the restart worked. Otherwise openAgain counts the whole time since
        // lastAudio_, and adding it here too would count it twice.
        lost_ += lostNow;
        return;
      }
    }
    lose(snd_strerror(code));
  }

  // Leaves lost_ alone, since the length of the gap is known only once openAgain succeeds.
  void lose(const std::string& why) {
    say("device gone; retrying (" + why + ")");
    closeDevice();
    goneAt_ = monotonicSeconds();
  }

  std::string name_;
  std::string program_;
  DeviceRetry retry_;
  snd_pcm_t* pcm_ = nullptr;
  bool everOpened_ = false;
  // Device rate, not the rate handed out; 0 until the first successful open, which makes that open
  // set up the resampler.
  int rate_ = 0;
  std::size_t channels_ = 1;
  DeviceSampleFormat format_ = DeviceSampleFormat::kS16;
  snd_pcm_uframes_t periodFrames_ = 0;
  snd_pcm_uframes_t bufferFrames_ = 0;
  std::unique_ptr<StreamResampler> resampler_;
  std::vector<pollfd> descriptors_;
  std::vector<unsigned char> raw_;
  std::vector<float> mono_;
  double lastAudio_ = 0.0;
  double goneAt_ = 0.0;
  double lost_ = 0.0;
};

}  // namespace

std::unique_ptr<AudioInput> openDeviceInput(const std::string& name, const std::string& program,
                                            const DeviceRetry& retry) {
  // Succeeds even for a name that cannot be opened; that shows only in readBlock's retries.
  return std::make_unique<AlsaInput>(name, program, retry);
}

// Averages interleaved channels into one float per frame. `channels` must be at least 1, and
// `frames` must hold count * channels samples.
void mixDeviceFrames(const void* frames, std::size_t count, std::size_t channels,
                     DeviceSampleFormat format, std::vector<float>& mono) {
  mono.assign(count, 0.0f);
  const auto sample = [&](std::size_t i) -> float {
    switch (format) {
      case DeviceSampleFormat::kS16: {
        std::int16_t value;
        // Copied bytewise because the buffer carries no alignment promise for the sample type.
        std::memcpy(&value, static_cast<const unsigned char*>(frames) + 2 * i, sizeof value);
        return static_cast<float>(value) / kSampleScale;
      }
      case DeviceSampleFormat::kS32: {
        std::int32_t value;
        std::memcpy(&value, static_cast<const unsigned char*>(frames) + 4 * i, sizeof value);
        // Divides by 2^31, so -2147483648 becomes -1.0 and 1073741824 becomes 0.5.
        return static_cast<float>(static_cast<double>(value) / 2147483648.0);
      }
      case DeviceSampleFormat::kFloat:
      default: {
        float value;
        std::memcpy(&value, static_cast<const unsigned char*>(frames) + 4 * i, sizeof value);
        return value;
      }
    }
  };
  for (std::size_t frame = 0; frame < count; ++frame) {
    float sum = 0.0f;
    // Frame 3 of a stereo block reads samples 6 and 7. Dividing the sum by the channel count keeps
    // the result within the range of its inputs: 1.0 and 0.5 give 0.75.
    for (std::size_t c = 0; c < channels; ++c) sum += sample(frame * channels + c);
    mono[frame] = channels == 1 ? sum : sum / static_cast<float>(channels);
  }
}
