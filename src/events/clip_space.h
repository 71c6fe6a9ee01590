// SPDX-License-Identifier: Apache-2.0
// What a clip writer asks before each clip and tells after it, so that a
// keeper of the clips' directory (retention) can hold it within its bounds.
#ifndef FENWO_AC_03_SRC_EVENTS_CLIP_SPACE_H_
#define FENWO_AC_03_SRC_EVENTS_CLIP_SPACE_H_

#include <cstdint>
#include <optional>
#include <string>

class ClipSpace {
 public:
  virtual ~ClipSpace() = default;
  // Before a clip of at most `bytes` (its picture included) is written: true
  // once there is room for it (older clips may be removed for it); false
  // when the clip is not to be written.
  virtual bool makeRoom(std::uint64_t bytes) = 0;
  // A clip just written (its name in the directory) and the wall-clock time
  // of its first sample, when known.
  virtual void clipWritten(const std::string& name, std::optional<double> wallStart) = 0;
};

#endif  // FENWO_AC_03_SRC_EVENTS_CLIP_SPACE_H_
