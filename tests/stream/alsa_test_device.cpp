// SPDX-License-Identifier: Apache-2.0
// A capture device for the tests of --device, loaded by alsa-lib as a PCM
// type from an ALSA configuration the test writes:
//
//   pcm_type.fenwotest { lib "/path/to/libfenwo_alsa_test_device.so" }
//   pcm.card {
//     type fenwotest
//     infile "/path/audio.raw"  # 16-bit samples, interleaved
//     rate 48000                # the only rate offered
//     channels 2                # the only channel count offered
//     gone "/path/gone"         # while this file exists, opening fails
//     fail "/path/fail"         # when this file exists, capture fails after
//     fail_after 32000          # this many frames, and `fail` becomes `gone`
//   }
//
// Frames become available at the pace of the clock, as a sound card's do;
// after the file's end they are silence.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// One per open PCM: the open function below allocates it and deviceClose() deletes it. alsa-lib
// keeps the address of the embedded io, so the object must stay where it is until then.
struct TestDevice {
  snd_pcm_ioplug_t io{};
  int input = -1;
  unsigned rate = 16000;
  unsigned channels = 1;
  std::string gone;
  std::string fail;
  long failAfter = 0;
  timespec started{};
  // Never cleared: once set, position, transfer and poll all return -ENODEV, and only a new open
  // gives a working device.
  bool failed = false;
};

TestDevice* deviceOf(snd_pcm_ioplug_t* io) { return static_cast<TestDevice*>(io->private_data); }

// The nanosecond difference may be negative and still add up: from 10.75 s to 12.25 s is 2 - 0.5 =
// 1.5 s, or 24000 frames at 16000 Hz.
long framesSinceStart(const TestDevice* device) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double seconds = static_cast<double>(now.tv_sec - device->started.tv_sec) +
                         static_cast<double>(now.tv_nsec - device->started.tv_nsec) * 1e-9;
  return static_cast<long>(seconds * device->rate);
}

// Restarting sets the frame count back to zero, for the position and for fail_after alike, but the
// file is read on from where it was.
int deviceStart(snd_pcm_ioplug_t* io) {
  TestDevice* device = deviceOf(io);
  clock_gettime(CLOCK_MONOTONIC, &device->started);
  return 0;
}

int deviceStop(snd_pcm_ioplug_t*) { return 0; }

// alsa-lib expects a place in the ring buffer, not a total: with a buffer of 4096 frames, frame
// 10000 is at 10000 - 2 * 4096 = 1808.
snd_pcm_sframes_t devicePointer(snd_pcm_ioplug_t* io) {
  TestDevice* device = deviceOf(io);
  if (device->failed) return -ENODEV;
  return static_cast<snd_pcm_sframes_t>(framesSinceStart(device) %
                                        static_cast<long>(io->buffer_size));
}

snd_pcm_sframes_t deviceTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                 snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  TestDevice* device = deviceOf(io);
  if (device->failed) return -ENODEV;
  const size_t frameBytes = 2 * device->channels;
  // Interleaved channels share one buffer, so the first area is enough. Its first and step are in
  // bits: with two channels the step is 32, and offset 100 lies 100 * 32 / 8 = 400 bytes in.
  unsigned char* out =
      static_cast<unsigned char*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
  size_t done = 0;
  // A read may give less than asked, hence the loop. The end of the file or an error leaves it
  // early, and zeros fill the rest.
  while (done < size * frameBytes) {
    const ssize_t got = read(device->input, out + done, size * frameBytes - done);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  std::memset(out + done, 0, size * frameBytes - done);
  return static_cast<snd_pcm_sframes_t>(size);
}

int devicePollRevents(snd_pcm_ioplug_t* io, pollfd* pfd, unsigned int, unsigned short* revents) {
  std::uint64_t ticks;
  // Takes the timer's expiry count: until it is read the descriptor stays readable and every wait
  // would return at once. The timer is non-blocking, so a call without a tick does not hang.
  if (read(pfd[0].fd, &ticks, sizeof ticks) < 0) ticks = 0;
  // The device goes away as a USB one pulled out does: the wait fails.
  TestDevice* device = deviceOf(io);
  if (device->failAfter > 0 && framesSinceStart(device) >= device->failAfter &&
      !device->fail.empty() && access(device->fail.c_str(), F_OK) == 0) {
    // The rename does two jobs: the gone file makes later opens fail until it is removed, and
    // without the fail file a reopened device does not fail again.
    std::rename(device->fail.c_str(), device->gone.c_str());
    device->failed = true;
  }
  if (device->failed) return -ENODEV;
  *revents = POLLIN;
  return 0;
}

// io is part of device, so its poll_fd must be closed before the delete.
int deviceClose(snd_pcm_ioplug_t* io) {
  TestDevice* device = deviceOf(io);
  close(device->input);
  close(io->poll_fd);
  delete device;
  return 0;
}

snd_pcm_ioplug_callback_t makeCallbacks() {
  snd_pcm_ioplug_callback_t callbacks{};
  callbacks.start = deviceStart;
  callbacks.stop = deviceStop;
  callbacks.pointer = devicePointer;
  callbacks.transfer = deviceTransfer;
  callbacks.close = deviceClose;
  callbacks.poll_revents = devicePollRevents;
  return callbacks;
}

const snd_pcm_ioplug_callback_t kCallbacks = makeCallbacks();

void copyString(snd_config_t* node, std::string& out) {
  const char* value = nullptr;
  if (snd_config_get_string(node, &value) == 0) out = value;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(fenwotest) {
  (void)root;
  if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
  TestDevice* device = new TestDevice;
  std::string infile;
  long rate = 16000;
  long channels = 1;
  snd_config_iterator_t i;
  snd_config_iterator_t next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* node = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(node, &id) < 0) continue;
    const std::string key = id;
    if (key == "infile") copyString(node, infile);
    if (key == "gone") copyString(node, device->gone);
    if (key == "fail") copyString(node, device->fail);
    if (key == "rate") snd_config_get_integer(node, &rate);
    if (key == "channels") snd_config_get_integer(node, &channels);
    if (key == "fail_after") snd_config_get_integer(node, &device->failAfter);
  }
  if (!device->gone.empty() && access(device->gone.c_str(), F_OK) == 0) {
    delete device;
    return -ENODEV;
  }
  device->rate = static_cast<unsigned>(rate);
  device->channels = static_cast<unsigned>(channels);
  device->input = open(infile.c_str(), O_RDONLY | O_CLOEXEC);
  if (device->input < 0) {
    delete device;
    return -ENOENT;
  }
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  // Interval, then first expiry, both 10 ms (480 frames at 48000 Hz). A zero first expiry would
  // leave the timer disarmed.
  const itimerspec tick = {{0, 10000000}, {0, 10000000}};
  timerfd_settime(timer, 0, &tick, nullptr);

  device->io.version = SND_PCM_IOPLUG_VERSION;
  device->io.name = "fenwo test capture device";
  device->io.callback = &kCallbacks;
  device->io.private_data = device;
  device->io.poll_fd = timer;
  device->io.poll_events = POLLIN;
  // Until this succeeds, this function owns the file, the timer and the device and must free them
  // itself; afterwards deviceClose() does.
  int err = snd_pcm_ioplug_create(&device->io, name, stream, mode);
  if (err < 0) {
    close(device->input);
    close(timer);
    delete device;
    return err;
  }
  const unsigned access = SND_PCM_ACCESS_RW_INTERLEAVED;
  const unsigned format = SND_PCM_FORMAT_S16_LE;
  const unsigned rates = device->rate;
  const unsigned counts = device->channels;
  // These limits need the PCM made above. Lists of one value leave an application no other access,
  // format, rate or channel count to choose.
  snd_pcm_ioplug_set_param_list(&device->io, SND_PCM_IOPLUG_HW_ACCESS, 1, &access);
  snd_pcm_ioplug_set_param_list(&device->io, SND_PCM_IOPLUG_HW_FORMAT, 1, &format);
  snd_pcm_ioplug_set_param_list(&device->io, SND_PCM_IOPLUG_HW_RATE, 1, &rates);
  snd_pcm_ioplug_set_param_list(&device->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, &counts);
  snd_pcm_ioplug_set_param_minmax(&device->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 256, 1 << 20);
  snd_pcm_ioplug_set_param_minmax(&device->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
  *pcmp = device->io.pcm;
  return 0;
}

// Exports the versioned symbol by which alsa-lib finds the open function; the name must match the
// type in the configuration.
SND_PCM_PLUGIN_SYMBOL(fenwotest)

}  // extern "C"
