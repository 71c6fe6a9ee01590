// SPDX-License-Identifier: Apache-2.0
#include "memory_plan.h"

#include <algorithm>
#include <numeric>

namespace fenwo {
namespace {

// Integer division drops the remainder, so 65 becomes (65 + 63) / 64 * 64 = 128, while 0 and 64
// stay as they are.
size_t RoundUp(size_t n) {
  return (n + kTensorAlignment - 1) / kTensorAlignment * kTensorAlignment;
}

}  // namespace

ArenaPlan PlanArena(const std::vector<Lifetime>& lifetimes) {
  ArenaPlan plan;
  plan.offsets.assign(lifetimes.size(), 0);
  std::vector<size_t> order(lifetimes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Indexes are sorted rather than lifetimes, so offsets keep the caller's numbering; equal sizes
  // stay in index order, which makes the plan repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return lifetimes[a].bytes > lifetimes[b].bytes; });
  // What the search reads of a placed tensor, side by side.
  struct Placed {
    int first, last;
    size_t begin, end;
  };
  std::vector<Placed> placed;
  placed.reserve(lifetimes.size());
  struct Range {
    size_t begin, end;
  };
  std::vector<Range> busy;
  busy.reserve(lifetimes.size());
  for (size_t i : order) {
    const Lifetime& l = lifetimes[i];
    const size_t size = RoundUp(l.bytes);
    const int first = l.first;
    const int last = l.last;
    busy.clear();
    for (const Placed& o : placed) {
      // Both ends count: a tensor last read by node 3 collides with one that node 3 writes.
      if (o.first <= last && first <= o.last) busy.push_back({o.begin, o.end});
    }
    std::sort(busy.begin(), busy.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    size_t offset = 0;
    // Placed tensors may overlap one another, hence the max: after [0, 256), a range [64, 128)
    // must not pull the offset back to 128.
    for (const Range& r : busy) {
      if (offset + size <= r.begin) break;
      offset = std::max(offset, r.end);
    }
    plan.offsets[i] = offset;
    plan.arena_bytes = std::max(plan.arena_bytes, offset + size);
    placed.push_back({l.first, l.last, offset, offset + size});
  }
  return plan;
}

}  // namespace fenwo
