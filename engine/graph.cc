// SPDX-License-Identifier: Apache-2.0
#include "graph.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fp_env.h"
#include "memory_plan.h"
#include "page_memory.h"

namespace fenwo {
namespace {

TfLiteIntArray* MakeDims(const ConstArray<int>& shape) {
  TfLiteIntArray* dims = TfLiteIntArrayCreate(static_cast<int>(shape.size()));
  for (size_t i = 0; i < shape.size(); ++i) dims->data[i] = shape[i];
  return dims;
}

// What this process can still be given, in bytes, and where that figure
// comes from: the system's available memory (MemAvailable) or, when smaller,
// what the address-space limit leaves beside what is mapped already. 0 when
// neither is known. Without `system_wide` only the limit is looked at.
struct MemoryRoom {
  size_t bytes = 0;
  const char* source = "";
};

// Arenas up to this size are not weighed against the system's available
// memory: the check is there to refuse plans far beyond what a system gives
// (a damaged or hostile file), and reading /proc/meminfo costs a fresh
// process 20 us or more (the kernel gathers all its counters), about 1% of
// a small model's start-up. The address-space limit is always weighed.
constexpr size_t kArenaBytesWithoutSystemCheck = size_t{16} << 20;

MemoryRoom AvailableMemory(bool system_wide) {
  MemoryRoom room;
  char text[1024];  // MemAvailable is on the third line
  if (system_wide && ReadSystemFile("/proc/meminfo", text, sizeof(text)) != 0) {
    constexpr char kKey[] = "\nMemAvailable:";
    if (const char* line = std::strstr(text, kKey)) {
      char* end = nullptr;
      const unsigned long long kib = std::strtoull(line + sizeof(kKey) - 1, &end, 10);
      if (end != line + sizeof(kKey) - 1) {
        room = {static_cast<size_t>(std::min<unsigned long long>(kib, SIZE_MAX / 1024) * 1024),
                "available memory"};
      }
    }
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    unsigned long long mapped_pages = 0;
    if (ReadSystemFile("/proc/self/statm", text, sizeof(text)) != 0) {
      mapped_pages = std::strtoull(text, nullptr, 10);
    }
    const unsigned long long mapped =
        mapped_pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    const unsigned long long cap = limit.rlim_cur;
    const size_t left = static_cast<size_t>(
        std::min<unsigned long long>(cap > mapped ? cap - mapped : 0, SIZE_MAX));
    if (room.bytes == 0 || left < room.bytes) room = {left, "address space left under its limit"};
  }
  return room;
}

}  // namespace

Graph::~Graph() {
  nodes_.clear();
  for (TfLiteTensor& t : tensors_) TfLiteIntArrayFree(t.dims);
  if (arena_mapped_bytes_ != 0) ReleasePages({arena_, arena_mapped_bytes_});
  ReleasePages(folded_block_);
}

std::unique_ptr<Graph> Graph::Build(const ModelView& model, const tflite::OpResolver& resolver) {
  std::unique_ptr<Graph> graph(new Graph(model));
  const auto& views = model.tensors();
  graph->tensors_.resize(views.size());
  graph->meta_.resize(views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    const TensorView& v = views[i];
    TfLiteTensor& t = graph->tensors_[i];
    std::memset(&t, 0, sizeof(t));
    t.type = v.type;
    t.dims = MakeDims(v.shape);
    t.bytes = v.bytes;
    t.name = v.name;
    if (!v.quant.scales.empty()) {
      t.params.scale = v.quant.scales[0];
      t.params.zero_point =
          v.quant.zero_points.empty() ? 0 : static_cast<int32_t>(v.quant.zero_points[0]);
    }
    graph->meta_[i].quant = &v.quant;
    if (v.data != nullptr) {
      t.data.raw_const = static_cast<const char*>(v.data);
      t.allocation_type = kTfLiteMmapRo;
      graph->meta_[i].is_constant = true;
    } else {
      t.allocation_type = kTfLiteArenaRw;
    }
  }

  const auto& ops = model.operators();
  graph->nodes_.resize(ops.size());
  // Every node's tensor lists in one block each, sized first so that the
  // contexts can point into them.
  size_t list_entries = 0;
  for (const OperatorView& op : ops) list_entries += op.inputs.size() + op.outputs.size();
  graph->node_tensors_.reserve(list_entries);
  graph->node_meta_.reserve(list_entries);
  tflite::ErrorReporter* reporter = model.reporter();
  for (size_t i = 0; i < ops.size(); ++i) {
    const OperatorView& op = ops[i];
    Node& node = graph->nodes_[i];
    node.op = &op;
    node.name = BuiltinName(op.builtin_code);
    if (op.builtin_code == kBuiltinCustom) {
      reporter->Report("node %zu: custom operator '%s' is not supported by this engine.", i,
                       op.custom_code.c_str());
      return nullptr;
    }
    const KernelRegistration* reg = resolver.FindBuiltin(op.builtin_code, op.version);
    if (reg == nullptr) {
      reporter->Report(
          "node %zu (%s v%d): this operator or version is not supported by this engine.", i,
          node.name, op.version);
      return nullptr;
    }
    node.kernel = reg->create();
    const size_t first = graph->node_tensors_.size();
    for (int t : op.inputs) {
      graph->node_tensors_.push_back(t >= 0 ? &graph->tensors_[t] : nullptr);
      graph->node_meta_.push_back(t >= 0 ? &graph->meta_[t] : nullptr);
    }
    for (int t : op.outputs) {
      graph->node_tensors_.push_back(&graph->tensors_[t]);
      graph->node_meta_.push_back(nullptr);
    }
    const size_t num_in = op.inputs.size();
    node.ctx.reset(new NodeContext(static_cast<int>(i), node.name, op.version, op.op,
                                   graph->node_tensors_.data() + first,
                                   graph->node_meta_.data() + first, static_cast<int>(num_in),
                                   graph->node_tensors_.data() + first + num_in,
                                   static_cast<int>(op.outputs.size()), reporter));
  }
  return graph;
}

TfLiteStatus Graph::AllocateTensors() {
  if (allocated_) return kTfLiteOk;
  if (folded_block_.data == nullptr) MapFoldedBlock();
  for (Node& node : nodes_) {
    if (node.kernel->Prepare(*node.ctx) != kTfLiteOk) return kTfLiteError;
    if (FoldConstantNode(node) != kTfLiteOk) return kTfLiteError;
  }
  if (PlanAndAllocateArena() != kTfLiteOk) return kTfLiteError;
  for (Node& node : nodes_) {
    if (!node.folded) node.kernel->FillPersistent(*node.ctx);
  }
  // Invoke usually runs on this thread: its stack pages are made present now.
  PrefaultStack();
  allocated_ = true;
  return kTfLiteOk;
}

namespace {

// What one folded output takes of the block: its bytes and the 8 past its
// end that vector loads may read, from a 64-byte boundary.
size_t FoldedShare(size_t bytes) { return (bytes + 8 + 63) / 64 * 64; }

constexpr size_t kMaxFoldedBlockBytes = size_t{32} << 20;

// What one persistent request takes of the nodes' common block (a request
// above kMaxArenaBytes is refused before this could wrap).
size_t PersistentShare(size_t bytes) {
  return (std::min(bytes, kMaxArenaBytes + 1) + kTensorAlignment - 1) / kTensorAlignment *
         kTensorAlignment;
}

// Folded outputs of at least this part of a huge page take one.
constexpr size_t kMinFoldedShareOfHugePage = 16;

}  // namespace

void Graph::MapFoldedBlock() {
  // The outputs of a folded node are themselves constant inputs to later
  // nodes, so constancy is followed in node order, as AllocateTensors folds.
  std::vector<char> constant(tensors_.size());
  for (size_t t = 0; t < tensors_.size(); ++t) constant[t] = meta_[t].is_constant;
  size_t bytes = 0;
  for (const Node& node : nodes_) {
    if (node.op->inputs.empty()) continue;
    bool all_constant = true;
    for (int t : node.op->inputs) all_constant = all_constant && (t < 0 || constant[t]);
    if (!all_constant) continue;
    for (int t : node.op->outputs) {
      constant[t] = 1;
      // Outputs as large as whole models are left to allocations of their
      // own, as are shapes in the file that a hostile file made large.
      if (tensors_[t].bytes > kMaxFoldedBlockBytes) return;
      bytes += FoldedShare(tensors_[t].bytes);
      if (bytes > kMaxFoldedBlockBytes) return;
    }
  }
  if (bytes == 0) return;
  // Outputs of a good part of a huge page take a whole one, and the arena,
  // planned after the kernels' Prepare, takes the rest of it where it fits
  // (yamnet_v1: 172 KiB of folded filters, a 711 KiB arena): one page to
  // clear and one address translation for both, instead of a 4 KiB page
  // each, which a virtual machine makes costly on first touch even when
  // entered in advance.
  const size_t huge = HugePageBytes();
  if (huge != 0 && bytes >= huge / kMinFoldedShareOfHugePage && bytes <= huge / 2) bytes = huge;
  // Entered in one call rather than a fault or two per output, which on a
  // virtual machine cost more than computing the outputs.
  folded_block_ = MapPresentPages(bytes);
}

char* Graph::TakeFoldedBytes(size_t bytes) {
  const size_t share = FoldedShare(bytes);
  if (folded_block_.data == nullptr || share > folded_block_.bytes - folded_used_) return nullptr;
  char* data = static_cast<char*>(folded_block_.data) + folded_used_;
  folded_used_ += share;
  std::memset(data + bytes, 0, 8);
  return data;
}

// A node whose inputs are all constants (v1's DEQUANTIZE of depthwise
// filters, say) computes the same output on every run: it runs once here,
// its outputs become constants of their own, and later nodes prepare against
// that data as they would against weights in the file.
TfLiteStatus Graph::FoldConstantNode(Node& node) {
  if (node.op->inputs.empty()) return kTfLiteOk;
  for (int t : node.op->inputs) {
    if (t >= 0 && !meta_[t].is_constant) return kTfLiteOk;
  }
  for (int t : node.op->outputs) {
    // Eval writes the whole output, as it does in the arena, which is not
    // cleared between tensors either.
    char* data = TakeFoldedBytes(tensors_[t].bytes);
    if (data == nullptr) {
      std::unique_ptr<uint64_t[]> own(new uint64_t[tensors_[t].bytes / 8 + 1]);
      MakeInnerPagesPresent(own.get(), tensors_[t].bytes + 8);
      own[tensors_[t].bytes / 8] = 0;  // the bytes past the end, which vector loads may read
      data = reinterpret_cast<char*>(own.get());
      folded_data_.push_back(std::move(own));
    }
    tensors_[t].data.raw = data;
    tensors_[t].allocation_type = kTfLitePersistentRo;
    meta_[t].is_constant = true;
  }
  // Its scratch memory is needed only for this one run.
  const std::vector<size_t>& requests = node.ctx->scratch_requests();
  std::vector<std::unique_ptr<uint64_t[]>> scratch;
  for (size_t i = 0; i < requests.size(); ++i) {
    scratch.emplace_back(new uint64_t[requests[i] / 8 + 1]);
    node.ctx->set_scratch(static_cast<int>(i), scratch.back().get());
  }
  node.kernel->FillPersistent(*node.ctx);
  ScopedFlushDenormals flush;
  if (node.kernel->Eval(*node.ctx) != kTfLiteOk) {
    return node.ctx->Fail("failed on its constant inputs");
  }
  for (size_t i = 0; i < requests.size(); ++i) node.ctx->set_scratch(static_cast<int>(i), nullptr);
  node.folded = true;
  return kTfLiteOk;
}

TfLiteStatus Graph::PlanAndAllocateArena() {
  // Graph inputs and outputs live for the whole run, so what the caller wrote
  // or reads is never overwritten by another tensor, and runs repeat exactly.
  const int num_nodes = static_cast<int>(nodes_.size());
  // A tensor that may share its producer's input memory (a RESHAPE output)
  // is planned as part of that input: root[t] is the tensor whose slot t uses.
  std::vector<int> root(tensors_.size());
  for (size_t t = 0; t < tensors_.size(); ++t) root[t] = static_cast<int>(t);
  std::vector<char> is_graph_io(tensors_.size(), 0);
  for (int t : model_.inputs()) is_graph_io[t] = 1;
  for (int t : model_.outputs()) is_graph_io[t] = 1;
  for (const Node& node : nodes_) {
    const int in = node.kernel->AliasableInput();
    if (in < 0 || in >= static_cast<int>(node.op->inputs.size())) continue;
    const int src = node.op->inputs[in];
    const int dst = node.op->outputs[0];
    if (src < 0 || meta_[src].is_constant || is_graph_io[dst] ||
        tensors_[dst].bytes != tensors_[src].bytes) {
      continue;
    }
    root[dst] = root[src];
  }
  std::vector<Lifetime> lifetimes;
  std::vector<int> slot(tensors_.size(), -1);
  for (size_t t = 0; t < tensors_.size(); ++t) {
    if (meta_[t].is_constant || root[t] != static_cast<int>(t)) continue;
    slot[t] = static_cast<int>(lifetimes.size());
    lifetimes.push_back({tensors_[t].bytes, num_nodes, -1});
  }
  auto touch = [&](int t, int node) {
    if (t < 0 || slot[root[t]] < 0) return;
    Lifetime& l = lifetimes[slot[root[t]]];
    l.first = std::min(l.first, node);
    l.last = std::max(l.last, node);
  };
  for (int n = 0; n < num_nodes; ++n) {
    for (int t : nodes_[n].op->inputs) touch(t, n);
    for (int t : nodes_[n].op->outputs) touch(t, n);
  }
  for (int t : model_.inputs()) touch(t, -1), touch(t, num_nodes);
  for (int t : model_.outputs()) touch(t, -1), touch(t, num_nodes);
  for (Lifetime& l : lifetimes) {
    if (l.first > l.last) l.first = l.last = -1;  // never used: keep it apart
  }
  // Each node's scratch memory lives while that node runs. The nodes'
  // persistent memory lives, as the graph's inputs and outputs, for the
  // whole run: one block for all of it, placed once (the plan's search
  // costs a pass over the placed blocks each).
  const size_t first_scratch = lifetimes.size();
  size_t persistent_bytes = 0;
  for (int n = 0; n < num_nodes; ++n) {
    if (nodes_[n].folded) continue;
    const std::vector<size_t>& requests = nodes_[n].ctx->scratch_requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      if (nodes_[n].ctx->is_persistent(static_cast<int>(i))) {
        persistent_bytes += PersistentShare(requests[i]);
        if (requests[i] > kMaxArenaBytes || persistent_bytes > kMaxArenaBytes) {
          model_.reporter()->Report(
              "The model's tensors need more memory than the %zu bytes allowed.", kMaxArenaBytes);
          return kTfLiteError;
        }
      } else {
        lifetimes.push_back({requests[i], n, n});
      }
    }
  }
  const size_t persistent_slot = lifetimes.size();
  if (persistent_bytes != 0) lifetimes.push_back({persistent_bytes, -1, num_nodes});
  size_t total = 0;
  for (const Lifetime& l : lifetimes) total += l.bytes;
  if (total > kMaxArenaBytes * 4) {
    model_.reporter()->Report("The model's tensors need more memory than the %zu bytes allowed.",
                              kMaxArenaBytes);
    return kTfLiteError;
  }
  const ArenaPlan plan = PlanArena(lifetimes);
  const size_t bytes = std::max<size_t>(plan.arena_bytes, kTensorAlignment);
  const MemoryRoom room = AvailableMemory(bytes > kArenaBytesWithoutSystemCheck);
  if (room.bytes != 0 && bytes > room.bytes) {
    model_.reporter()->Report(
        "The model's tensors need %zu bytes, more than the %zu this process can be given (%s).",
        bytes, room.bytes, room.source);
    return kTfLiteError;
  }
  if (plan.arena_bytes > kMaxArenaBytes) {
    model_.reporter()->Report("The model's tensors need %zu bytes, more than the %zu allowed.",
                              plan.arena_bytes, kMaxArenaBytes);
    return kTfLiteError;
  }
  // Fresh anonymous pages read as zero, so nothing is written here. They are
  // present before the first Invoke, which then runs as fast as every later
  // one. Page-aligned, so every tensor offset keeps its alignment. The rest
  // of the folded outputs' block serves where the arena fits in it.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t folded_end = (folded_used_ + page - 1) / page * page;
  if (folded_block_.data != nullptr && folded_end <= folded_block_.bytes &&
      bytes <= folded_block_.bytes - folded_end) {
    arena_ = static_cast<char*>(folded_block_.data) + folded_end;
    arena_mapped_bytes_ = 0;  // released with the folded block
  } else {
    const PageBlock arena = MapPresentPages(bytes);
    if (arena.data == nullptr) {
      model_.reporter()->Report("Could not allocate %zu bytes for the tensors.", bytes);
      return kTfLiteError;
    }
    arena_ = arena.data;
    arena_mapped_bytes_ = arena.bytes;
  }
  arena_bytes_ = bytes;
  for (size_t t = 0; t < tensors_.size(); ++t) {
    if (meta_[t].is_constant) continue;
    tensors_[t].data.raw = static_cast<char*>(arena_) + plan.offsets[slot[root[t]]];
  }
  size_t next = first_scratch;
  size_t persistent_next = persistent_bytes != 0 ? plan.offsets[persistent_slot] : 0;
  for (int n = 0; n < num_nodes; ++n) {
    if (nodes_[n].folded) continue;
    const std::vector<size_t>& requests = nodes_[n].ctx->scratch_requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      size_t offset;
      if (nodes_[n].ctx->is_persistent(static_cast<int>(i))) {
        offset = persistent_next;
        persistent_next += PersistentShare(requests[i]);
      } else {
        offset = plan.offsets[next++];
      }
      nodes_[n].ctx->set_scratch(static_cast<int>(i), static_cast<char*>(arena_) + offset);
    }
  }
  return kTfLiteOk;
}

TfLiteStatus Graph::SetNumThreads(int num_threads) {
  if (num_threads < -1 || num_threads == 0) {
    model_.reporter()->Report("SetNumThreads: %d is not a thread count (1 or more, or -1).",
                              num_threads);
    return kTfLiteError;
  }
  constexpr int kMaxThreads = 64;
  const int threads = std::min(num_threads, kMaxThreads);
  if (threads <= 1) {
    pool_.reset();
  } else if (pool_ == nullptr || pool_->size() != threads) {
    pool_ = std::make_unique<ThreadPool>(threads);
  }
  return kTfLiteOk;
}

TfLiteStatus Graph::InvokeNode(size_t n) {
  Node& node = nodes_[n];
  if (node.folded) return kTfLiteOk;
  if (node.kernel->Eval(*node.ctx) != kTfLiteOk) {
    model_.reporter()->Report("node %zu (%s v%d) failed to run.", n, node.name, node.op->version);
    return kTfLiteError;
  }
  return kTfLiteOk;
}

TfLiteStatus Graph::Invoke() {
  if (!allocated_) {
    model_.reporter()->Report("Invoke called before AllocateTensors succeeded.");
    return kTfLiteError;
  }
  if (invokes_ == 1) PrepareRepeatedRuns();
  if (invokes_ < 2) ++invokes_;
  ScopedFlushDenormals flush;
  ScopedCurrentThreadPool pool(pool_.get());
  for (size_t n = 0; n < nodes_.size(); ++n) {
    if (InvokeNode(n) != kTfLiteOk) return kTfLiteError;
  }
  return kTfLiteOk;
}

// Two passes: the first only measures what the kernels would take from the
// arena (they get nothing and keep their plain data), so that the second
// finds it all in one block, a whole number of huge pages with little left
// over.
void Graph::PrepareRepeatedRuns() {
  if (!allocated_ || repeated_runs_prepared_) return;
  repeated_runs_prepared_ = true;
  for (const bool measuring : {true, false}) {
    if (!measuring && !derived_weights_->Reserve()) return;
    const ScopedDerivedWeightArena derived(derived_weights_.get());
    for (Node& node : nodes_) {
      if (!node.folded) node.kernel->PrepareRepeatedRuns(*node.ctx);
    }
  }
}

}  // namespace fenwo
