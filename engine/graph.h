// SPDX-License-Identifier: Apache-2.0
// The interpreter's state: tensors, nodes bound to kernels, and the arena.
#ifndef FENWO_ENGINE_GRAPH_H_
#define FENWO_ENGINE_GRAPH_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "kernel_api.h"
#include "model_view.h"
#include "page_memory.h"
#include "tensorflow/lite/c/common.h"
#include "tensorflow/lite/core/api/op_resolver.h"
#include "thread_pool.h"

namespace fenwo {

class Graph {
 public:
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Binds every operator to its kernel; null after a reported message when an
  // operator or version has no kernel.
  static std::unique_ptr<Graph> Build(const ModelView& model, const tflite::OpResolver& resolver);

  TfLiteStatus AllocateTensors();
  // 1 (or -1, the default) runs every kernel on the calling thread; more lets
  // the heavy kernels split their work.
  TfLiteStatus SetNumThreads(int num_threads);
  TfLiteStatus Invoke();
  // What the second Invoke does first (Kernel::PrepareRepeatedRuns), for
  // callers that run nodes one by one; once only, after AllocateTensors.
  void PrepareRepeatedRuns();

  const std::vector<int>& inputs() const { return model_.inputs(); }
  const std::vector<int>& outputs() const { return model_.outputs(); }
  size_t tensors_size() const { return tensors_.size(); }
  TfLiteTensor* tensor(int i) {
    return i >= 0 && static_cast<size_t>(i) < tensors_.size() ? &tensors_[i] : nullptr;
  }
  size_t arena_bytes() const { return arena_bytes_; }
  size_t num_nodes() const { return nodes_.size(); }
  // Runs one node's Eval (for per-operator profiling); AllocateTensors first.
  TfLiteStatus InvokeNode(size_t node);
  const char* node_name(size_t node) const { return nodes_[node].name; }
  const NodeContext& node_context(size_t node) const { return *nodes_[node].ctx; }

 private:
  struct Node {
    const OperatorView* op;
    const char* name;
    std::unique_ptr<Kernel> kernel;
    std::unique_ptr<NodeContext> ctx;
    bool folded = false;  // all inputs constant: run once at allocation
  };
  explicit Graph(const ModelView& model) : model_(model) {}
  TfLiteStatus PlanAndAllocateArena();
  TfLiteStatus FoldConstantNode(Node& node);
  // Maps one block for the outputs of the nodes whose inputs are constants,
  // sized from the shapes in the file.
  void MapFoldedBlock();
  // `bytes` from that block, aligned to 64 and followed by 8 zero bytes, or
  // null when the block has no room (an output larger than its shape said).
  char* TakeFoldedBytes(size_t bytes);

  const ModelView& model_;
  std::vector<TfLiteTensor> tensors_;
  std::vector<TensorMeta> meta_;
  std::vector<Node> nodes_;
  // The nodes' inputs, then outputs, one after another, and the inputs'
  // records (null beside outputs): what the contexts point into.
  std::vector<TfLiteTensor*> node_tensors_;
  std::vector<const TensorMeta*> node_meta_;
  std::unique_ptr<ThreadPool> pool_;
  std::vector<std::unique_ptr<uint64_t[]>> folded_data_;
  PageBlock folded_block_;
  size_t folded_used_ = 0;
  // Packed weights and the like, made in Prepare.
  std::unique_ptr<DerivedWeightArena> derived_weights_ = std::make_unique<DerivedWeightArena>();
  void* arena_ = nullptr;
  size_t arena_bytes_ = 0;         // planned
  size_t arena_mapped_bytes_ = 0;  // mapped, pages or huge pages; 0 in the folded block
  bool allocated_ = false;
  int invokes_ = 0;  // counted up to 2
  bool repeated_runs_prepared_ = false;
};

}  // namespace fenwo

#endif  // FENWO_ENGINE_GRAPH_H_
