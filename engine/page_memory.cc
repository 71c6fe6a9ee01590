// SPDX-License-Identifier: Apache-2.0
#include "page_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fenwo {
namespace {

// A block of at least this part of a huge page takes huge pages: a little
// memory traded for far fewer page faults.
constexpr size_t kMinHugeShare = 4;

size_t RoundUp(size_t value, size_t step) { return (value + step - 1) / step * step; }

// Asks the kernel to enter every page of [data, data + bytes) for writing,
// their contents kept; where it cannot (before Linux 5.14) one write per
// page does it. One call costs far less than a fault per page.
void MakePresent(void* data, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  if (madvise(data, bytes, MADV_POPULATE_WRITE) == 0) return;
#endif
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  volatile char* bytes_out = static_cast<volatile char*>(data);
  for (size_t i = 0; i < bytes; i += page) bytes_out[i] = bytes_out[i];
}

}  // namespace

size_t ReadSystemFile(const char* path, char* text, size_t size) {
  if (size == 0) return 0;
  text[0] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // One read gives these files' text (a /proc file's first `size` bytes).
  ssize_t got;
  do {
    got = read(fd, text, size - 1);
  } while (got < 0 && errno == EINTR);
  close(fd);
  const size_t done = got > 0 ? static_cast<size_t>(got) : 0;
  text[done] = '\0';
  return done;
}

size_t HugePageBytes() {
  static const size_t bytes = [] {
    char mode[128];
    if (ReadSystemFile("/sys/kernel/mm/transparent_hugepage/enabled", mode, sizeof(mode)) == 0 ||
        (std::strstr(mode, "[always]") == nullptr && std::strstr(mode, "[madvise]") == nullptr)) {
      return size_t{0};
    }
#if defined(__x86_64__)
    // x86-64 has only 4 KiB base pages, so a page-table directory entry
    // maps 2 MiB: a file read spared (about 10 us in a fresh process).
    return size_t{2} << 20;
#else
    char number[32];
    if (ReadSystemFile("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", number,
                       sizeof(number)) == 0) {
      return size_t{0};
    }
    char* end = nullptr;
    const unsigned long long size = std::strtoull(number, &end, 10);
    if (end == number) return size_t{0};
    const bool sane = size >= (64u << 10) && size <= (1u << 30) && (size & (size - 1)) == 0;
    return sane ? static_cast<size_t>(size) : size_t{0};
#endif
  }();
  return bytes;
}

PageBlock MapPresentPages(size_t bytes) {
  PageBlock block;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t huge = HugePageBytes();
  if (bytes == 0 || bytes > SIZE_MAX / 2) {
    errno = ENOMEM;
    return block;
  }
  if (huge == 0 || bytes < huge / kMinHugeShare) {
    // Small pages, entered by the kernel in one call.
    const size_t rounded = RoundUp(bytes, page);
    void* data = mmap(nullptr, rounded, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (data == MAP_FAILED) return block;
    block.data = data;
    block.bytes = rounded;
    return block;
  }
  // Huge pages: reserve one more than needed and keep the aligned part.
  const size_t rounded = RoundUp(bytes, huge);
  void* raw =
      mmap(nullptr, rounded + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return block;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = RoundUp(start, huge);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + rounded + huge;
  if (end > aligned + rounded) {
    munmap(reinterpret_cast<void*>(aligned + rounded), end - aligned - rounded);
  }
  block.data = reinterpret_cast<void*>(aligned);
  block.bytes = rounded;
  madvise(block.data, rounded, MADV_HUGEPAGE);
  MakePresent(block.data, rounded);
  return block;
}

PageBlock ReadIntoPages(int fd, size_t bytes) {
  PageBlock block = MapPresentPages(bytes);
  if (block.data == nullptr) return block;
  char* out = static_cast<char*>(block.data);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t got = pread(fd, out + done, bytes - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error = got < 0 ? errno : EIO;  // the file shrank while read
      ReleasePages(block);
      errno = error;
      return PageBlock();
    }
    done += static_cast<size_t>(got);
  }
  mprotect(block.data, block.bytes, PROT_READ);
  return block;
}

void MakeInnerPagesPresent(void* data, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + page - 1) / page * page;
  const uintptr_t end = (start + bytes) / page * page;
  if (end > first) MakePresent(reinterpret_cast<void*>(first), end - first);
}

// Built without stack-clash probes, which would touch the block a page at a
// time, a fault each, before the one call below could enter it. The block's
// size is fixed and far below the guard gap kept under a stack (1 MiB or
// more), which is what the probes defend, so the one write below cannot
// land past it.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((noinline, optimize("no-stack-clash-protection")))
#else
__attribute__((noinline))
#endif
void PrefaultStack() {
  constexpr size_t bytes = kKernelStackBytes;
  volatile char* stack = static_cast<volatile char*>(__builtin_alloca(bytes));
  // The write to the lowest byte extends the stack's mapping over the whole
  // block (a stack grows on a fault below it); the rest is entered in one go.
  stack[0] = 0;
  MakeInnerPagesPresent(const_cast<char*>(stack), bytes);
}

namespace {
thread_local DerivedWeightArena* current_derived_weight_arena = nullptr;
}  // namespace

DerivedWeightArena::~DerivedWeightArena() { ReleasePages(block_); }

namespace {
constexpr size_t kDerivedAlignment = 64;
}  // namespace

void* DerivedWeightArena::Allocate(size_t bytes) {
  bytes = RoundUp(std::max<size_t>(bytes, 1), kDerivedAlignment);
  if (measuring_) {
    asked_ = bytes > SIZE_MAX / 4 - asked_ ? SIZE_MAX / 4 : asked_ + bytes;
    return nullptr;
  }
  if (block_.data == nullptr || block_.bytes - used_ < bytes) return nullptr;
  void* data = static_cast<char*>(block_.data) + used_;
  used_ += bytes;
  return data;
}

bool DerivedWeightArena::Reserve() {
  if (!measuring_) return block_.data != nullptr;
  measuring_ = false;
  if (asked_ == 0) return false;
  block_ = MapPresentPages(asked_);
  return block_.data != nullptr;
}

DerivedWeightArena* CurrentDerivedWeightArena() { return current_derived_weight_arena; }

ScopedDerivedWeightArena::ScopedDerivedWeightArena(DerivedWeightArena* arena)
    : previous_(current_derived_weight_arena) {
  current_derived_weight_arena = arena;
}

ScopedDerivedWeightArena::~ScopedDerivedWeightArena() { current_derived_weight_arena = previous_; }

void ReleasePages(const PageBlock& block) {
  if (block.data != nullptr) munmap(block.data, block.bytes);
}

}  // namespace fenwo
