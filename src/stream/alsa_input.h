// SPDX-License-Identifier: Apache-2.0
// Capture from an ALSA sound card (`default`, `hw:1,0`, `plughw:...`) as a
// live input: 16 kHz mono where the device offers it, else its own rate and
// channels, mixed down and resampled. Overruns and a device that goes away do
// not end the input: it says so on standard error, counts the audio lost and
// opens the device again until it is back. Only a stop request ends it.
#ifndef FENWO_AC_03_SRC_STREAM_ALSA_INPUT_H_
#define FENWO_AC_03_SRC_STREAM_ALSA_INPUT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "stream/audio_input.h"

struct DeviceRetry {
  // Between two attempts to open a device that is missing.
  double retrySeconds = 2.0;
  // A device that delivers nothing this long is taken as gone.
  double stallSeconds = 5.0;
};

// Never null: a device that cannot be opened yet is tried again from the
// first readBlock on. `program` starts the lines written to standard error.
std::unique_ptr<AudioInput> openDeviceInput(const std::string& name, const std::string& program,
                                            const DeviceRetry& retry = DeviceRetry());

// The sample formats taken from a device, in the order they are asked for.
enum class DeviceSampleFormat { kS16, kS32, kFloat };

// Interleaved frames of `channels` channels in `format` (native byte order)
// to one channel, the mean of them, as floats in [-1, 1).
void mixDeviceFrames(const void* frames, std::size_t count, std::size_t channels,
                     DeviceSampleFormat format, std::vector<float>& mono);

#endif  // FENWO_AC_03_SRC_STREAM_ALSA_INPUT_H_
