// SPDX-License-Identifier: Apache-2.0
// The contract between the interpreter and its kernels.
//
// Each node gets one Kernel object. Prepare runs once, from AllocateTensors,
// in node order: it checks input counts, types, shapes and options, sets the
// output shapes, reads constant inputs (weights, index tables) and keeps
// whatever it derives from them. Eval runs on every Invoke and only computes:
// it allocates nothing and checks nothing that Prepare could have checked.
//
// During Prepare only constant inputs have data; the other inputs have their
// type and shape. Every output's type comes from the model; Prepare must set
// its shape with ResizeOutput (the arena is laid out after all Prepares).
#ifndef FENWO_ENGINE_KERNEL_API_H_
#define FENWO_ENGINE_KERNEL_API_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model_generated.h"
#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/error_reporter.h"

namespace fenwo {

// The highest tensor rank a model may use; kernels size index arrays by it.
constexpr int kMaxTensorRank = 8;
// The largest tensor, in bytes, a model may declare or a kernel may produce.
constexpr size_t kMaxTensorBytes = size_t{256} << 20;

// Size in bytes of one element, 0 for types the engine does not store.
inline size_t ElementSize(TfLiteType type) {
  switch (type) {
    case kTfLiteFloat32:
    case kTfLiteInt32:
      return 4;
    case kTfLiteUInt8:
    case kTfLiteInt8:
    case kTfLiteBool:
      return 1;
    case kTfLiteInt64:
    case kTfLiteFloat64:
    case kTfLiteComplex64:
      return 8;
    case kTfLiteInt16:
    case kTfLiteFloat16:
      return 2;
    default:
      return 0;
  }
}

// Values read in place, from memory that outlives the reader (the model's).
template <typename T>
class ConstArray {
 public:
  ConstArray() = default;
  ConstArray(const T* data, size_t size) : data_(data), size_(size) {}
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  const T* data_ = nullptr;
  size_t size_ = 0;
};

// A tensor's quantization as the file gives it, read in place (per-channel
// scales run to thousands of values per tensor). `scales` is empty for a
// tensor without quantization.
struct QuantParams {
  ConstArray<float> scales;
  ConstArray<int64_t> zero_points;
  int quantized_dimension = 0;
};

// What the interpreter knows of a tensor beyond TfLiteTensor.
struct TensorMeta {
  bool is_constant = false;  // data points into the model file
  // The model's own record (which outlives the interpreter), not a copy:
  // per-channel scales can run to thousands of values per tensor.
  const QuantParams* quant = nullptr;
};

class NodeContext {
 public:
  // `inputs` and `input_meta` hold num_inputs entries, `outputs`
  // num_outputs; the interpreter keeps them for the context's life.
  NodeContext(int node_index, const char* op_name, int version, const fb::Operator* op,
              TfLiteTensor* const* inputs, const TensorMeta* const* input_meta, int num_inputs,
              TfLiteTensor* const* outputs, int num_outputs, tflite::ErrorReporter* reporter)
      : node_index_(node_index),
        op_name_(op_name),
        version_(version),
        op_(op),
        inputs_(inputs),
        input_meta_(input_meta),
        outputs_(outputs),
        num_inputs_(num_inputs),
        num_outputs_(num_outputs),
        reporter_(reporter) {}

  int node_index() const { return node_index_; }
  const char* op_name() const { return op_name_; }
  int version() const { return version_; }
  // The operator's table in the model; its options are read from here.
  const fb::Operator& op() const { return *op_; }

  int num_inputs() const { return num_inputs_; }
  int num_outputs() const { return num_outputs_; }
  // Null for an optional input the model leaves out (index -1) and for an
  // index past the end.
  TfLiteTensor* input(int i) const { return i >= 0 && i < num_inputs() ? inputs_[i] : nullptr; }
  TfLiteTensor* output(int i) const { return i >= 0 && i < num_outputs() ? outputs_[i] : nullptr; }
  // True when input i exists and its data is a constant of the model.
  bool input_is_constant(int i) const { return input(i) != nullptr && input_meta_[i]->is_constant; }
  // The quantization of input i (empty scales when absent or unquantized).
  const QuantParams& input_quant(int i) const;

  // Sets output i's shape and byte size; fails with a message when a
  // dimension is negative or the size overflows the engine's limit.
  TfLiteStatus ResizeOutput(int i, const std::vector<int>& dims);

  // Asks, from Prepare, for `bytes` of scratch memory that only this node's
  // Eval uses; returns its index for scratch(). The memory is placed in the
  // arena with the tensors (shared with tensors not alive at this node),
  // aligned to 64 bytes, and holds no particular values when Eval starts.
  int RequestScratch(size_t bytes);
  // Asks, from Prepare, for `bytes` of the arena that this node keeps for
  // the interpreter's whole life (what it derives from constant weights),
  // placed apart from every tensor and scratch block and aligned to 64
  // bytes; returns its index for scratch(), or -1 past kMaxPersistent
  // requests. The kernel writes it in FillPersistent. Unlike a heap block,
  // it takes no page of its own: the arena's pages are present already.
  int RequestPersistent(size_t bytes);
  static constexpr int kMaxPersistent = 8;
  bool is_persistent(int index) const { return index < 32 && ((persistent_ >> index) & 1u) != 0; }
  void* scratch(int index) const { return scratch_[index]; }
  // For the interpreter: the requests, and where they were placed.
  const std::vector<size_t>& scratch_requests() const { return scratch_bytes_; }
  void set_scratch(int index, void* data) { scratch_[index] = data; }

  // Reports "node N (NAME vV): <message>" and returns kTfLiteError.
  TfLiteStatus Fail(const char* format, ...) const
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

 private:
  int node_index_;
  const char* op_name_;
  int version_;
  const fb::Operator* op_;
  TfLiteTensor* const* inputs_;
  const TensorMeta* const* input_meta_;
  TfLiteTensor* const* outputs_;
  int num_inputs_;
  int num_outputs_;
  tflite::ErrorReporter* reporter_;
  std::vector<size_t> scratch_bytes_;
  std::vector<void*> scratch_;
  uint32_t persistent_ = 0;  // bit i: request i is persistent
};

class Kernel {
 public:
  virtual ~Kernel() = default;
  virtual TfLiteStatus Prepare(NodeContext& ctx) = 0;
  virtual TfLiteStatus Eval(NodeContext& ctx) = 0;
  // Work that pays only over many runs (weights packed for a faster product),
  // done once before the second Invoke, so that a single run, as the tool
  // makes, does not pay for it. The kernel must give the same bits with or
  // without it, and keep working when it could not be done.
  virtual void PrepareRepeatedRuns(NodeContext& ctx) { (void)ctx; }
  // Writes the memory asked for with RequestPersistent, once it is placed:
  // before AllocateTensors returns (for a node folded into constants,
  // before its one Eval). Only constant inputs have data here.
  virtual void FillPersistent(NodeContext& ctx) { (void)ctx; }
  // An input whose memory output 0 may share (the output holds the same
  // bytes, as in RESHAPE), or -1. Eval must then tolerate equal pointers.
  virtual int AliasableInput() const { return -1; }
};

using KernelFactory = std::unique_ptr<Kernel> (*)();

// One row of the registration table: a builtin code, the versions of it that
// the kernel implements, and how to make the kernel.
struct KernelRegistration {
  int builtin_code;
  const char* name;
  int min_version;
  int max_version;
  KernelFactory create;
};

// How many threads a kernel may split its Eval across: the pool of the running
// Invoke, or 1 outside an Invoke or without a pool.
int KernelThreadCount();

// Runs task(context, i) once for every i in [0, pieces) on the kernel threads,
// the calling thread among them, and returns when all have finished. Which
// thread runs which piece is not fixed: each piece must compute its part
// exactly as the whole would, so that results do not depend on threads. One
// call costs about a microsecond of waking and waiting. Inside a piece
// KernelThreadCount() is 1: pieces do not split further.
void RunOnKernelThreads(int pieces, void (*task)(void* context, int piece), void* context);

// The same with any callable task(int piece); nothing is allocated.
template <typename Task>
void RunOnKernelThreads(int pieces, const Task& task) {
  RunOnKernelThreads(
      pieces, [](void* context, int piece) { (*static_cast<const Task*>(context))(piece); },
      const_cast<void*>(static_cast<const void*>(&task)));
}

// Splits [0, count) into contiguous ranges, one per kernel thread, and runs
// body(begin, end) for each. Every bound but `count` is a multiple of
// `grain` (so that pieces share no cache line or vector block). With one
// thread, or when a piece would get fewer than `min_per_part` items,
// body(0, count) runs alone on the calling thread: below that size the fork
// and join cost more than the work saves.
template <typename Body>
void SplitOverKernelThreads(int64_t count, int64_t min_per_part, int64_t grain, const Body& body) {
  const int threads = KernelThreadCount();
  grain = std::max<int64_t>(grain, 1);
  const int64_t blocks = (count + grain - 1) / grain;
  const int64_t parts =
      std::min<int64_t>({threads, blocks, count / std::max<int64_t>(min_per_part, 1)});
  if (parts < 2) {
    body(int64_t{0}, count);
    return;
  }
  RunOnKernelThreads(static_cast<int>(parts), [&](int part) {
    const int64_t begin = std::min(count, blocks * part / parts * grain);
    const int64_t end = std::min(count, blocks * (part + 1) / parts * grain);
    body(begin, end);
  });
}

// The whole table (engine/kernels/registry.cc).
const KernelRegistration* FindKernel(int builtin_code, int version);
// The operator's name for messages ("CONV_2D"), or "UNKNOWN".
const char* BuiltinName(int builtin_code);

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNEL_API_H_
