// SPDX-License-Identifier: Apache-2.0
// The run's own options: the hop between windows and the wall-clock time of
// a file's first sample.
#ifndef FENWO_AC_03_SRC_RUN_RUN_OPTIONS_H_
#define FENWO_AC_03_SRC_RUN_RUN_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>

// The hop in samples: `hopSeconds` (0: half a window). False, with `error`
// ("--hop: ..."), when it is not between one sample and one window.
bool hopFrom(double hopSeconds, std::size_t windowLength, int sampleRate, std::size_t& hop,
             std::string& error);

// --start-time: empty, "name", or an ISO 8601 time. False, with `error`,
// otherwise.
bool checkStartTime(const std::string& option, std::string& error);

// The wall-clock time of a file's first sample: the option's, or the one in
// the file's name. Live inputs take the clock as their samples arrive (no
// time here). False, with `error` ("name: ..."), when the name holds none.
bool inputStartTime(const std::string& option, const std::string& name, bool live,
                    std::optional<double>& startTime, std::string& error);

#endif  // FENWO_AC_03_SRC_RUN_RUN_OPTIONS_H_
