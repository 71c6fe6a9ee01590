// SPDX-License-Identifier: Apache-2.0
// Places the activation tensors in one arena. Two tensors may share bytes
// only when their lifetimes (the nodes from the one that writes a tensor to
// the last that reads it) do not overlap.
#ifndef FENWO_ENGINE_MEMORY_PLAN_H_
#define FENWO_ENGINE_MEMORY_PLAN_H_

#include <cstddef>
#include <vector>

namespace fenwo {

constexpr size_t kTensorAlignment = 64;
constexpr size_t kMaxArenaBytes = size_t{512} << 20;

struct Lifetime {
  size_t bytes;
  int first;  // node that writes it (-1: before the first node)
  int last;   // last node that reads it
};

// Offsets (multiples of kTensorAlignment), one per lifetime, and the arena
// size they need. Larger tensors are placed first, each at the lowest offset
// that does not collide with a placed tensor alive at the same time.
struct ArenaPlan {
  std::vector<size_t> offsets;
  size_t arena_bytes = 0;
};
ArenaPlan PlanArena(const std::vector<Lifetime>& lifetimes);

}  // namespace fenwo

#endif  // FENWO_ENGINE_MEMORY_PLAN_H_
