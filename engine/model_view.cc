// SPDX-License-Identifier: Apache-2.0
#include "model_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "flatbuffers/flatbuffers.h"
#include "model_access.h"
#include "page_memory.h"
#include "tensorflow/lite/model.h"

namespace fenwo {
namespace {

// Element type codes of the format, in the order of its TensorType enum.
bool TypeFromFile(int8_t code, TfLiteType* type) {
  // The position in the table is the code in the file: 0 gives kTfLiteFloat32 and 9 gives
  // kTfLiteInt8. Reordering the entries would change how models are read.
  static const TfLiteType kTypes[] = {kTfLiteFloat32,   kTfLiteFloat16, kTfLiteInt32,  kTfLiteUInt8,
                                      kTfLiteInt64,     kTfLiteString,  kTfLiteBool,   kTfLiteInt16,
                                      kTfLiteComplex64, kTfLiteInt8,    kTfLiteFloat64};
  // The table has eleven entries, so codes 0 to 10 pass; for any other, *type is left as it was.
  if (code < 0 || code >= static_cast<int8_t>(sizeof(kTypes) / sizeof(kTypes[0]))) return false;
  *type = kTypes[code];
  return true;
}

// A complex value is a pair of floats, so its eight bytes need only a float's alignment. Every
// other type is aligned to its element size, which must not be zero because the caller divides by
// the result; CheckTensors refuses such types first.
size_t AlignmentOf(TfLiteType type) {
  switch (type) {
    case kTfLiteComplex64:
      return 4;
    default:
      return ElementSize(type);
  }
}

}  // namespace

// The tensor, shape and scale pointers handed out by a view from FromFile may point into this
// mapping, so they end with the view. FromBuffer does not set mapping_, and the caller's memory is
// left alone.
ModelView::~ModelView() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
}

// The result is false on every call, so a check can report and stop in one statement, "return
// Fail(...)". The arguments must match the printf-style format, as nothing here converts them.
bool ModelView::Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  reporter_->Report(format, args);
  va_end(args);
  return false;
}

// Opens the file, brings its bytes into memory, runs the optional verifier and then Check. Up to
// the point where mapping_ is set, each failing path has to close the descriptor itself; after it,
// dropping the view releases the memory.
std::unique_ptr<ModelView> ModelView::FromFile(const char* path,
                                               tflite::TfLiteVerifier* extra_verifier,
                                               tflite::ErrorReporter* reporter) {
  std::unique_ptr<ModelView> view(new ModelView(reporter));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    view->Fail("Could not open '%s': %s.", path, std::strerror(errno));
    return nullptr;
  }
  // Asking the open descriptor rather than the path gives the size of the very file that is read
  // below, even if the name is pointed at another file meanwhile.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    view->Fail("'%s' is not a regular file.", path);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file gets its own clear message here.
  if (size == 0) {
    close(fd);
    view->Fail("'%s' is empty, not a model file.", path);
    return nullptr;
  }
  // The weights of a model of ordinary size are all read, at allocation or
  // in the first Invoke, and taking its pages one fault at a time costs far
  // more than the reading, above all on virtual machines. Where the system
  // gives huge pages the file is read onto a few of them (which also spares
  // the products address-translation misses); otherwise it is mapped with
  // every page entered at once. A larger file is mapped to be read as it
  // is used.
  constexpr size_t kWholeBytes = size_t{32} << 20;
  const size_t huge = HugePageBytes();
  void* mapping = nullptr;
  // The length to unmap can differ from the file's: ReadIntoPages reports its own block size. The
  // destructor needs `mapped`, while the checks below must use `size`, the bytes that belong to
  // the file.
  size_t mapped = size;
  if (size <= kWholeBytes && huge != 0) {
    const PageBlock block = ReadIntoPages(fd, size);
    mapping = block.data;
    mapped = block.bytes;
    if (mapping == nullptr) {
      // close() may overwrite errno, so the cause is kept before it runs.
      const int error = errno;
      close(fd);
      view->Fail("Could not read '%s': %s.", path, std::strerror(error));
      return nullptr;
    }
  } else {
    const int populate = size <= kWholeBytes ? MAP_POPULATE : 0;
    mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | populate, fd, 0);
    if (mapping == MAP_FAILED) {
      const int error = errno;
      close(fd);
      view->Fail("Could not map '%s': %s.", path, std::strerror(error));
      return nullptr;
    }
  }
  // A mapping stays valid after its descriptor is closed, so the view need not hold the file open.
  close(fd);
  // From here the view owns the memory, and the plain "return nullptr" paths below release it
  // through the destructor.
  view->mapping_ = mapping;
  view->mapping_size_ = mapped;
  const auto* bytes = static_cast<const uint8_t*>(mapping);
  // Verify takes its length as an int, so a file above INT32_MAX bytes is refused before the cast
  // could cut the length short. This verifier runs ahead of Check and therefore sees bytes that
  // nothing has examined yet.
  if (extra_verifier != nullptr && (size > static_cast<size_t>(INT32_MAX) ||
                                    !extra_verifier->Verify(reinterpret_cast<const char*>(bytes),
                                                            static_cast<int>(size), reporter))) {
    view->Fail("'%s' was refused by the extra verifier.", path);
    return nullptr;
  }
  if (!view->Check(bytes, size)) return nullptr;
  return view;
}

// Nothing is copied up front: the view reads the caller's bytes where they lie, apart from
// misaligned arrays, which get copies of their own.
std::unique_ptr<ModelView> ModelView::FromBuffer(const void* data, size_t size,
                                                 tflite::ErrorReporter* reporter) {
  std::unique_ptr<ModelView> view(new ModelView(reporter));
  if (data == nullptr || size == 0) {
    view->Fail("The model buffer is empty.");
    return nullptr;
  }
  if (!view->Check(static_cast<const uint8_t*>(data), size)) return nullptr;
  return view;
}

// The stages build on each other: the identifier, then the flat-buffer structure, then the
// tensors, the operators and the order of execution. Each one uses what the earlier ones
// established, without testing it again.
bool ModelView::Check(const uint8_t* data, size_t size) {
  // The identifier occupies bytes 4 to 7, after the root offset, so a shorter buffer must be
  // turned away before it is read.
  if (size < 8 || !flatbuffers::BufferHasIdentifier(data, fb::ModelIdentifier())) {
    return Fail(
        "The model file has no TFL3 identifier: it is not a model in the "
        "flat-buffer format.");
  }
  // The verifier's own limits are sized for large models; the depth and
  // table-count limits keep a hostile file from making it work for long.
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(data, size, options);
  // Until this succeeds no offset in the buffer can be followed. It covers the structure only:
  // numbers that refer to other tables, such as tensor, buffer and operator code indexes, are
  // checked by the stages below.
  if (!fb::VerifyModelBuffer(verifier)) {
    return Fail("The model file is damaged: the flat-buffer verifier refused it.");
  }
  const fb::Model* model = fb::GetModel(data);
  if (model->subgraphs() == nullptr || model->subgraphs()->size() == 0) {
    return Fail("The model has no subgraph.");
  }
  // Only the first subgraph is examined; further ones are ignored.
  const fb::SubGraph* graph = model->subgraphs()->Get(0);
  // The order matters, and && stops at the first failure: CheckOperators needs tensors_ filled,
  // and CheckOrder indexes by tensor numbers that CheckOperators has put in range.
  return CheckTensors(model, graph, data, size) && CheckOperators(model, graph) && CheckOrder();
}

// Returns a pointer to `count` values of T, either into the model or into a copy owned by
// aligned_copies_. Growth of that vector moves the owning pointers but not the arrays, so earlier
// results stay valid for the life of the view.
template <typename T>
const T* ModelView::AlignedInPlace(const uint8_t* data, size_t count) {
  // The format's little-endian values are read as they lie where they are
  // aligned, as the constants are; otherwise from a copy made once.
  static_assert(FLATBUFFERS_LITTLEENDIAN, "the model's values are read in place");
  // With no values the pointer is not read through, so its alignment does not matter.
  if (reinterpret_cast<uintptr_t>(data) % alignof(T) == 0 || count == 0) {
    return reinterpret_cast<const T*>(data);
  }
  const size_t bytes = count * sizeof(T);
  // Storage in uint64_t units is aligned for the int, float and int64_t arrays requested here. The
  // size rounds up: three ints, 12 bytes, take (12 + 7) / 8 = 2 units.
  std::unique_ptr<uint64_t[]> copy(new uint64_t[(bytes + 7) / 8]);
  std::memcpy(copy.get(), data, bytes);
  const T* aligned = reinterpret_cast<const T*>(copy.get());
  aligned_copies_.push_back(std::move(copy));
  return aligned;
}

namespace {

// Whether every scale is a finite number >= 0 (-0 counts; NaN does not).
// yamnet_v2's per-channel layers hold 16 thousand of them.
bool ScalesFiniteNonNegative(const float* scales, size_t count) {
  size_t i = 0;
#if defined(__x86_64__)
  // Four at a time, by the same two comparisons, which are false for NaN.
  const __m128 zero = _mm_setzero_ps();
  const __m128 infinity = _mm_set1_ps(INFINITY);
  // Starts with all bits set and can only lose them: a lane that fails once stays cleared, so one
  // test after the loop covers every group.
  __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (; i + 4 <= count; i += 4) {
    const __m128 s = _mm_loadu_ps(scales + i);
    all = _mm_and_ps(all, _mm_and_ps(_mm_cmpge_ps(s, zero), _mm_cmplt_ps(s, infinity)));
  }
  // The mask holds one bit per lane, so 0xF means that all four columns passed throughout; with
  // fewer than four scales the starting value passes as it is.
  if (_mm_movemask_ps(all) != 0xF) return false;
#endif
  // Takes what the groups of four left over: of six scales, indexes 4 and 5. Without the x86 loop
  // it takes them all.
  for (; i < count; ++i) {
    // The negation is needed for NaN, for which both comparisons are false; testing for "< 0 or
    // infinite" instead would let it through.
    if (!(scales[i] >= 0.0f && scales[i] < INFINITY)) return false;
  }
  return true;
}

}  // namespace

// Fills tensors_ so that index i is the file's tensor i. A data pointer left null marks a tensor
// without constant contents, and CheckOperators and CheckOrder rely on that.
bool ModelView::CheckTensors(const fb::Model* model, const fb::SubGraph* graph, const uint8_t* file,
                             size_t file_size) {
  const auto* tensors = graph->tensors();
  const size_t num_tensors = tensors ? tensors->size() : 0;
  // Tensor numbers are held as int from here on, so the count has to fit one.
  if (num_tensors > static_cast<size_t>(INT32_MAX)) return Fail("Too many tensors.");
  const auto* buffers = model->buffers();
  const size_t num_buffers = buffers ? buffers->size() : 0;
  tensors_.resize(num_tensors);
  for (size_t i = 0; i < num_tensors; ++i) {
    const fb::Tensor* t = tensors->Get(static_cast<flatbuffers::uoffset_t>(i));
    TensorView& v = tensors_[i];
    if (t->name() != nullptr) v.name = t->name()->c_str();
    // The type is looked up first because ElementSize reads it. An element size of zero is refused
    // as well: the byte count and the alignment test below both depend on it.
    if (!TypeFromFile(t->type(), &v.type) || ElementSize(v.type) == 0) {
      return Fail("Tensor %zu ('%s') has type code %d, which this engine does not support.", i,
                  v.name, t->type());
    }
    if (t->is_variable()) {
      return Fail("Tensor %zu ('%s') is a variable tensor, which this engine does not support.", i,
                  v.name);
    }
    // A tensor without a shape keeps an empty one and counts as a single element.
    if (t->shape() != nullptr) {
      if (t->shape()->size() > static_cast<flatbuffers::uoffset_t>(kMaxTensorRank)) {
        return Fail("Tensor %zu ('%s') has rank %u, more than the %d supported.", i, v.name,
                    t->shape()->size(), kMaxTensorRank);
      }
      v.shape = {AlignedInPlace<int>(t->shape()->Data(), t->shape()->size()), t->shape()->size()};
    }
    // The limit is tested after each multiplication, so the product is cut off as soon as it
    // passes the limit. Shape {2, 3, 4} gives 24. A zero dimension makes the count 0, but a
    // product already over the limit before it is still refused.
    uint64_t count = 1;
    for (int d : v.shape) {
      if (d < 0) {
        return Fail("Tensor %zu ('%s') has a negative dimension (%d).", i, v.name, d);
      }
      count *= static_cast<uint64_t>(d);
      if (count > kMaxTensorBytes) {
        return Fail("Tensor %zu ('%s') is larger than the %zu bytes allowed.", i, v.name,
                    kMaxTensorBytes);
      }
    }
    // The first limit applied to elements, this one applies to bytes: 24 float elements need 96.
    const uint64_t bytes = count * ElementSize(v.type);
    if (bytes > kMaxTensorBytes) {
      return Fail("Tensor %zu ('%s') is larger than the %zu bytes allowed.", i, v.name,
                  kMaxTensorBytes);
    }
    v.bytes = static_cast<size_t>(bytes);

    // Quantization.
    if (const fb::QuantizationParameters* q = t->quantization()) {
      if (q->details_type() != fb::QuantizationDetails::NONE) {
        return Fail(
            "Tensor %zu ('%s') uses custom quantization, which this engine does not support.", i,
            v.name);
      }
      if (q->scale() != nullptr) {
        v.quant.scales = {AlignedInPlace<float>(q->scale()->Data(), q->scale()->size()),
                          q->scale()->size()};
      }
      if (q->zero_point() != nullptr) {
        v.quant.zero_points = {
            AlignedInPlace<int64_t>(q->zero_point()->Data(), q->zero_point()->size()),
            q->zero_point()->size()};
      }
      v.quant.quantized_dimension = q->quantized_dimension();
      const size_t ns = v.quant.scales.size();
      const size_t nz = v.quant.zero_points.size();
      // Zero points may be absent, shared by all scales, or given one per scale: with 8 scales, 0,
      // 1 or 8 of them pass.
      if (nz != 0 && nz != 1 && nz != ns) {
        return Fail("Tensor %zu ('%s') has %zu scales but %zu zero points.", i, v.name, ns, nz);
      }
      // Several scales are per-channel, one for each index of the quantized dimension: 16 scales
      // on dimension 0 fit shape {16, 3, 3, 8}. The dimension is put in range before it indexes
      // the shape. With one scale or none it is not examined.
      if (ns > 1) {
        const int qd = v.quant.quantized_dimension;
        if (qd < 0 || qd >= static_cast<int>(v.shape.size()) ||
            static_cast<size_t>(v.shape[qd]) != ns) {
          return Fail(
              "Tensor %zu ('%s') has %zu scales on dimension %d, which does not match its shape.",
              i, v.name, ns, qd);
        }
      }
      if (!ScalesFiniteNonNegative(v.quant.scales.data(), v.quant.scales.size())) {
        return Fail(
            "Tensor %zu ('%s') has a quantization scale that is not a finite "
            "non-negative number.",
            i, v.name);
      }
    }

    // Constant data.
    const uint32_t b = t->buffer();
    if (b >= num_buffers) {
      if (b == 0) continue;  // buffer 0 is the format's "no data" sentinel
      return Fail("Tensor %zu ('%s') refers to buffer %u; the model has %zu buffers.", i, v.name, b,
                  num_buffers);
    }
    const fb::Buffer* buffer = buffers->Get(b);
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    // Offsets 0 and 1 do not count as outside data, and the inline vector is used. The range test
    // subtracts instead of adding, since offset plus size could wrap: in a file of 1000 bytes,
    // offset 900 allows a size of at most 100.
    if (buffer->offset() > 1) {
      // Data stored outside the flat-buffer, addressed from the file start.
      if (buffer->offset() > file_size || buffer->size() > file_size - buffer->offset()) {
        return Fail("Buffer %u of tensor %zu ('%s') lies outside the model file.", b, i, v.name);
      }
      data = file + buffer->offset();
      size = buffer->size();
    } else if (buffer->data() != nullptr) {
      data = buffer->data()->data();
      size = buffer->data()->size();
    }
    // An empty buffer leaves data null, so the tensor is treated as one that a graph input or an
    // operator must fill.
    if (size == 0) continue;
    // Exact equality lets kernels trust the shape alone: reading v.bytes bytes stays inside the
    // data.
    if (size != bytes) {
      return Fail("Tensor %zu ('%s') has %llu bytes of data; its shape and type need %llu.", i,
                  v.name, static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(bytes));
    }
    if (reinterpret_cast<uintptr_t>(data) % AlignmentOf(v.type) != 0) {
      // Kernels read constants in place as typed arrays; a misaligned one is
      // copied once.
      std::unique_ptr<uint64_t[]> copy(new uint64_t[(size + 7) / 8]);
      std::memcpy(copy.get(), data, size);
      data = reinterpret_cast<const uint8_t*>(copy.get());
      aligned_copies_.push_back(std::move(copy));
    }
    v.data = data;
  }
  return true;
}

// Puts every tensor number in the graph's and the operators' lists in range, then fills inputs_,
// outputs_ and operators_. Whether the operators can run in that order is left to CheckOrder.
bool ModelView::CheckOperators(const fb::Model* model, const fb::SubGraph* graph) {
  const int num_tensors = static_cast<int>(tensors_.size());
  // `what` names the list, or else operator `op_index` holds it: the name
  // is formatted only for the message, not once per operator.
  constexpr size_t kGraphList = SIZE_MAX;
  // The value -1 stands for an omitted optional input and passes only where the caller allows it;
  // other negative numbers fail in every list. A missing list counts as empty.
  auto check_list = [&](const flatbuffers::Vector<int32_t>* list, bool optional_allowed,
                        const char* what, size_t op_index) -> bool {
    if (list == nullptr) return true;
    for (int32_t t : *list) {
      if ((t < 0 && !(optional_allowed && t == -1)) || t >= num_tensors) {
        if (op_index != kGraphList) {
          return Fail("Operator %zu refers to tensor %d; the model has %d tensors.", op_index, t,
                      num_tensors);
        }
        return Fail("%s refers to tensor %d; the model has %d tensors.", what, t, num_tensors);
      }
    }
    return true;
  };
  // The graph's lists are copied (the interpreter hands them out as
  // vectors); an operator's are read where the model holds them.
  auto copy_list = [](const flatbuffers::Vector<int32_t>* list, std::vector<int>* out) {
    out->clear();
    if (list != nullptr) out->assign(list->begin(), list->end());
  };
  auto list_view = [](const flatbuffers::Vector<int32_t>* list) {
    return list == nullptr ? ConstArray<int>() : ConstArray<int>(list->data(), list->size());
  };
  // These tests must precede the copies, because the loop below indexes tensors_ with the copied
  // numbers.
  if (!check_list(graph->inputs(), false, "The graph's input list", kGraphList) ||
      !check_list(graph->outputs(), false, "The graph's output list", kGraphList)) {
    return false;
  }
  copy_list(graph->inputs(), &inputs_);
  copy_list(graph->outputs(), &outputs_);
  // The caller supplies the contents of a graph input, which would conflict with contents fixed in
  // the model.
  for (int t : inputs_) {
    if (tensors_[t].data != nullptr) {
      return Fail("Graph input tensor %d ('%s') holds constant data.", t, tensors_[t].name);
    }
  }

  const auto* codes = model->operator_codes();
  const size_t num_codes = codes ? codes->size() : 0;
  const auto* ops = graph->operators();
  const size_t num_ops = ops ? ops->size() : 0;
  operators_.resize(num_ops);
  for (size_t i = 0; i < num_ops; ++i) {
    const fb::Operator* op = ops->Get(static_cast<flatbuffers::uoffset_t>(i));
    OperatorView& v = operators_[i];
    v.op = op;
    // The verifier does not relate this index to the length of the code list, so it is compared
    // here before Get uses it.
    if (op->opcode_index() >= num_codes) {
      return Fail("Operator %zu uses operator code %u; the model has %zu.", i, op->opcode_index(),
                  num_codes);
    }
    // For example, the old and new fields 3 and 0 give 3, and 127 and 150 give 150.
    const fb::OperatorCode* code = codes->Get(op->opcode_index());
    // Codes above 126 exist only in the newer field; older files fill only
    // the one-byte field. The larger of the two is the operator.
    v.builtin_code = std::max<int>(code->deprecated_builtin_code(), code->builtin_code());
    v.version = code->version();
    if (code->custom_code() != nullptr) v.custom_code = code->custom_code()->str();
    // Inputs may hold -1 for an omitted operand; outputs may not, which lets CheckOrder index by
    // them directly.
    if (!check_list(op->inputs(), true, nullptr, i) ||
        !check_list(op->outputs(), false, nullptr, i)) {
      return false;
    }
    // These views point into the model's bytes and are valid only as long as those are.
    v.inputs = list_view(op->inputs());
    v.outputs = list_view(op->outputs());
  }
  return true;
}

// Walks the operators in file order and requires each tensor to be filled before it is read and to
// be written at most once.
bool ModelView::CheckOrder() {
  // ready[t]: t holds a value before the next operator runs.
  std::vector<char> ready(tensors_.size(), 0);
  std::vector<char> is_input(tensors_.size(), 0);
  // Constants hold their value from the start, and the graph inputs join them on the next line.
  for (size_t t = 0; t < tensors_.size(); ++t) ready[t] = tensors_[t].data != nullptr;
  for (int t : inputs_) ready[t] = is_input[t] = 1;
  for (size_t i = 0; i < operators_.size(); ++i) {
    // Inputs are tested before this operator's outputs are marked, so an operator that reads its
    // own output is refused. Omitted inputs (-1) are skipped.
    for (int t : operators_[i].inputs) {
      if (t >= 0 && !ready[t]) {
        return Fail("Operator %zu reads tensor %d ('%s') before any operator writes it.", i, t,
                    tensors_[t].name);
      }
    }
    for (int t : operators_[i].outputs) {
      // Graph inputs and constants are also marked ready, so the last of these three tests would
      // catch them too; the first two come earlier to give the more exact message.
      if (is_input[t]) {
        return Fail("Operator %zu writes graph input tensor %d ('%s').", i, t, tensors_[t].name);
      }
      if (tensors_[t].data != nullptr) {
        return Fail("Operator %zu writes constant tensor %d ('%s').", i, t, tensors_[t].name);
      }
      // A tensor listed twice among one operator's outputs also ends here, as its first mention
      // has already marked it.
      if (ready[t]) {
        return Fail("Operator %zu writes tensor %d ('%s'), which an earlier operator wrote.", i, t,
                    tensors_[t].name);
      }
      ready[t] = 1;
    }
  }
  // Ready is all that is asked, so a graph output may also be a graph input or a constant.
  for (int t : outputs_) {
    if (!ready[t]) {
      return Fail("Graph output tensor %d ('%s') is never written.", t, tensors_[t].name);
    }
  }
  return true;
}

}  // namespace fenwo

namespace tflite {

FlatBufferModel::FlatBufferModel(std::unique_ptr<fenwo::ModelView> view) : view_(std::move(view)) {}
// Destroying a unique_ptr needs the complete ModelView type, which this file has.
FlatBufferModel::~FlatBufferModel() = default;

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromFile(const char* filename,
                                                                ErrorReporter* error_reporter) {
  return VerifyAndBuildFromFile(filename, nullptr, error_reporter);
}

// The reporter is settled first, since every later failure is reported through it. On success the
// model takes over the view, and with it the file's memory.
std::unique_ptr<FlatBufferModel> FlatBufferModel::VerifyAndBuildFromFile(
    const char* filename, TfLiteVerifier* extra_verifier, ErrorReporter* error_reporter) {
  if (error_reporter == nullptr) error_reporter = DefaultErrorReporter();
  if (filename == nullptr) {
    error_reporter->Report("No model file name was given.");
    return nullptr;
  }
  auto view = fenwo::ModelView::FromFile(filename, extra_verifier, error_reporter);
  if (view == nullptr) return nullptr;
  return std::unique_ptr<FlatBufferModel>(new FlatBufferModel(std::move(view)));
}

// Both this accessor and view() follow view_ without a test; the factories here create a model
// only from a view that is not null.
ErrorReporter* FlatBufferModel::error_reporter() const { return view_->reporter(); }
bool FlatBufferModel::initialized() const { return view_ != nullptr; }
const fenwo::ModelView& FlatBufferModel::view() const { return *view_; }

}  // namespace tflite

namespace fenwo {

// Follows the same path as loading a file, with the default reporter filled in and
// ModelView::Check applied, but has no extra verifier. An empty or null buffer is reported by
// ModelView::FromBuffer.
std::unique_ptr<tflite::FlatBufferModel> ModelAccess::FromBuffer(const void* data, size_t size,
                                                                 tflite::ErrorReporter* reporter) {
  if (reporter == nullptr) reporter = tflite::DefaultErrorReporter();
  auto view = ModelView::FromBuffer(data, size, reporter);
  if (view == nullptr) return nullptr;
  return std::unique_ptr<tflite::FlatBufferModel>(new tflite::FlatBufferModel(std::move(view)));
}

}  // namespace fenwo
