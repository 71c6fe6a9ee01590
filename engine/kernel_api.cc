// SPDX-License-Identifier: Apache-2.0
#include "kernel_api.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model_view.h"
#include "thread_pool.h"

extern "C" {

// Holds the services kernels share: shape arrays, type names, a node's bookkeeping and the
// splitting of work over threads. In Prepare a kernel sets output shapes with ResizeOutput and
// requests memory, whose pointers stay null until the interpreter places them with set_scratch. In
// Eval, RunOnKernelThreads uses the current thread pool, or the calling thread when there is none.
TfLiteIntArray* TfLiteIntArrayCreate(int size) {
  if (size < 0) return nullptr;
  auto* a = static_cast<TfLiteIntArray*>(
      std::calloc(1, sizeof(TfLiteIntArray) + sizeof(int) * static_cast<size_t>(size)));
  if (a != nullptr) a->size = size;
  return a;
}

void TfLiteIntArrayFree(TfLiteIntArray* a) { std::free(a); }

const char* TfLiteTypeGetName(TfLiteType type) {
  switch (type) {
    case kTfLiteNoType:
      return "NOTYPE";
    case kTfLiteFloat32:
      return "FLOAT32";
    case kTfLiteInt32:
      return "INT32";
    case kTfLiteUInt8:
      return "UINT8";
    case kTfLiteInt64:
      return "INT64";
    case kTfLiteString:
      return "STRING";
    case kTfLiteBool:
      return "BOOL";
    case kTfLiteInt16:
      return "INT16";
    case kTfLiteComplex64:
      return "COMPLEX64";
    case kTfLiteInt8:
      return "INT8";
    case kTfLiteFloat16:
      return "FLOAT16";
    case kTfLiteFloat64:
      return "FLOAT64";
  }
  return "UNKNOWN";
}

}  // extern "C"

namespace fenwo {

const QuantParams& NodeContext::input_quant(int i) const {
  static const QuantParams kNone;
  // input(i) comes first because it also checks the range of i, which input_meta_[i] relies on.
  if (input(i) == nullptr || input_meta_[i]->quant == nullptr) return kNone;
  return *input_meta_[i]->quant;
}

TfLiteStatus NodeContext::ResizeOutput(int i, const std::vector<int>& dims) {
  TfLiteTensor* t = output(i);
  if (t == nullptr) return Fail("output %d does not exist", i);
  if (dims.size() > static_cast<size_t>(kMaxTensorRank)) {
    return Fail("output %d would have rank %zu, more than %d", i, dims.size(), kMaxTensorRank);
  }
  uint64_t bytes = ElementSize(t->type);
  for (int d : dims) {
    if (d < 0) return Fail("output %d would have a negative dimension (%d)", i, d);
    // Testing after each factor keeps the product from wrapping: it is at most 2^28 before a
    // multiplication by less than 2^31. FLOAT32 with {2, 3} gives 4 * 2 * 3 = 24 bytes; an empty
    // `dims` is a scalar of one element.
    bytes *= static_cast<uint64_t>(d);
    if (bytes > kMaxTensorBytes) {
      return Fail("output %d would be larger than the %zu bytes allowed", i, kMaxTensorBytes);
    }
  }
  // An array of the same rank is reused. Otherwise the new one is made before the old is freed, so
  // a failed allocation leaves the tensor its former shape.
  if (t->dims == nullptr || t->dims->size != static_cast<int>(dims.size())) {
    TfLiteIntArray* fresh = TfLiteIntArrayCreate(static_cast<int>(dims.size()));
    if (fresh == nullptr) return Fail("out of memory");
    TfLiteIntArrayFree(t->dims);
    t->dims = fresh;
  }
  for (size_t k = 0; k < dims.size(); ++k) t->dims->data[k] = dims[k];
  t->bytes = static_cast<size_t>(bytes);
  return kTfLiteOk;
}

int NodeContext::RequestScratch(size_t bytes) {
  // Both vectors grow together, so one index serves the size and the pointer.
  scratch_bytes_.push_back(bytes);
  scratch_.push_back(nullptr);
  return static_cast<int>(scratch_bytes_.size()) - 1;
}

int NodeContext::RequestPersistent(size_t bytes) {
  // The mask has 32 bits and numbers scratch and persistent requests alike, so earlier scratch
  // requests use up its positions too. After two of them, a persistent request gets index 2 and
  // sets bit value 4.
  if (__builtin_popcount(persistent_) >= kMaxPersistent || scratch_bytes_.size() >= 32) return -1;
  const int index = RequestScratch(bytes);
  persistent_ |= 1u << index;
  return index;
}

int KernelThreadCount() {
  const ThreadPool* pool = CurrentThreadPool();
  return pool == nullptr ? 1 : pool->size();
}

void RunOnKernelThreads(int pieces, void (*task)(void* context, int piece), void* context) {
  ThreadPool* pool = CurrentThreadPool();
  // Here the pieces run in order, and zero pieces run nothing.
  if (pool == nullptr || pieces <= 1) {
    for (int i = 0; i < pieces; ++i) task(context, i);
    return;
  }
  // Inside a piece, on this thread as on the workers, there is one thread.
  ScopedCurrentThreadPool inside(nullptr);
  if (pieces <= ThreadPool::kMaxPieces) {
    pool->Run(pieces, task, context);
    return;
  }
  struct Batch {
    void (*task)(void*, int);
    void* context;
    int first;
  };
  // Each round renumbers its pieces from 0, and `first` restores the caller's number. If
  // kMaxPieces were 4, 10 pieces would run as 4, 4 and 2, with `first` at 0, 4 and 8.
  for (int first = 0; first < pieces; first += ThreadPool::kMaxPieces) {
    Batch batch = {task, context, first};
    pool->Run(
        std::min(ThreadPool::kMaxPieces, pieces - first),
        [](void* b, int piece) {
          const Batch& self = *static_cast<const Batch*>(b);
          self.task(self.context, self.first + piece);
        },
        &batch);
  }
}

TfLiteStatus NodeContext::Fail(const char* format, ...) const {
  char message[512];
  va_list args;
  va_start(args, format);
  // A message longer than 511 characters is cut, not overrun.
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  reporter_->Report("node %d (%s v%d): %s", node_index_, op_name_, version_, message);
  return kTfLiteError;
}

}  // namespace fenwo
