// SPDX-License-Identifier: Apache-2.0
// Fresh anonymous memory for the engine's large blocks (the model's bytes,
// the tensor arena), entered into the page tables in one go rather than
// one fault at a time, and on transparent huge pages where the system
// gives them and the block is large enough for them to pay.
#ifndef FENWO_ENGINE_PAGE_MEMORY_H_
#define FENWO_ENGINE_PAGE_MEMORY_H_

#include <cstddef>
#include <vector>

namespace fenwo {

struct PageBlock {
  void* data = nullptr;  // null when the memory could not be had (errno set)
  size_t bytes = 0;      // the whole mapping, for ReleasePages
};

// At least `bytes` of zeroed, writable memory, aligned to the page size or
// to the huge page size, every page present.
PageBlock MapPresentPages(size_t bytes);

// Reads `bytes` bytes of the file open as fd from its start into a block
// from MapPresentPages, then makes the block read-only. A null block
// (errno set) when the memory or the read fails, or the file ends early.
PageBlock ReadIntoPages(int fd, size_t bytes);

void ReleasePages(const PageBlock& block);

// Enters the whole pages inside [data, data + bytes), writable memory such
// as a block from new, for writing, their contents kept; the pages at its
// ends, which other blocks may share, are left to fault as usual.
void MakeInnerPagesPresent(void* data, size_t bytes);

// Reads a small system file (/proc, /sys) into `text` in one read, at most
// size - 1 bytes, and ends it with a NUL: without the C library's streams,
// whose buffers would take heap pages that a fresh process has not touched.
// Returns the bytes read, 0 when the file cannot be read.
size_t ReadSystemFile(const char* path, char* text, size_t size);

// The size of the transparent huge pages a program may ask for, or 0 when
// the system gives none.
size_t HugePageBytes();

// Memory for what kernels derive from constant weights (packed weights),
// carved from one block of MapPresentPages: a few huge pages rather than a
// fault per 4 KiB page. It is used twice over: first Allocate only adds up
// what is asked (and gives nothing), then Reserve maps that much, and the
// same requests are carved from it. Freed as a whole with the arena.
class DerivedWeightArena {
 public:
  DerivedWeightArena() = default;
  DerivedWeightArena(const DerivedWeightArena&) = delete;
  DerivedWeightArena& operator=(const DerivedWeightArena&) = delete;
  ~DerivedWeightArena();
  // `bytes` aligned to 64; null while measuring, or when the block is used
  // up or could not be had.
  void* Allocate(size_t bytes);
  // Ends the measuring: maps a block for what was asked. False when nothing
  // was asked or the memory cannot be had.
  bool Reserve();
  size_t reserved_bytes() const { return block_.bytes; }

 private:
  bool measuring_ = true;
  size_t asked_ = 0;
  PageBlock block_;
  size_t used_ = 0;
};

// The arena of the interpreter whose Prepare runs on this thread, or null
// (outside AllocateTensors).
DerivedWeightArena* CurrentDerivedWeightArena();

// Makes `arena` the current one for its lifetime.
class ScopedDerivedWeightArena {
 public:
  explicit ScopedDerivedWeightArena(DerivedWeightArena* arena);
  ~ScopedDerivedWeightArena();
  ScopedDerivedWeightArena(const ScopedDerivedWeightArena&) = delete;
  ScopedDerivedWeightArena& operator=(const ScopedDerivedWeightArena&) = delete;

 private:
  DerivedWeightArena* previous_;
};

// The stack the kernels may use below the caller of Invoke (the int8
// products pack their operands there).
constexpr size_t kKernelStackBytes = 128 * 1024;

// Writes to the next kKernelStackBytes of the calling thread's stack, so
// that the pages are present before the first Invoke needs them.
void PrefaultStack();

}  // namespace fenwo

#endif  // FENWO_ENGINE_PAGE_MEMORY_H_
