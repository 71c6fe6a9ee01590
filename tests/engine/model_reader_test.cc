// SPDX-License-Identifier: Apache-2.0
// Damaged and inconsistent model files: each ends in a message and a null
// model or an error status, never a crash or an out-of-bounds read.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "model_access.h"
#include "shared_fixtures.h"
#include "test_models.h"

namespace fenwo_test {
namespace {

namespace fb = fenwo::fb;

std::string WriteTemp(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/fenwo_model_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

// Loads through the public file API; returns the reporter's text, and
// whether a model came back.
bool LoadFile(const std::string& path, std::string* messages) {
  CapturingReporter reporter;
  auto model = tflite::FlatBufferModel::BuildFromFile(path.c_str(), &reporter);
  *messages = reporter.text;
  return model != nullptr;
}

TEST(ModelFile, UnreadableOrForeignFilesAreReported) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  struct FileCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const std::string text = "index,mid,display_name\n0,/m/09x0r,Speech\n";
  std::vector<uint8_t> wrong_id = ReadFile(FixturePath("models/yamnet_v1.tflite"));
  ASSERT_GT(wrong_id.size(), 8u);
  wrong_id[4] = 'X';
  const FileCase cases[] = {
      {"empty", {}, "is empty"},
      {"text", std::vector<uint8_t>(text.begin(), text.end()), "no TFL3 identifier"},
      {"wrong identifier", wrong_id, "no TFL3 identifier"},
  };
  for (const FileCase& c : cases) {
    const std::string path = WriteTemp(c.bytes);
    std::string messages;
    EXPECT_FALSE(LoadFile(path, &messages)) << c.name;
    EXPECT_NE(messages.find(c.message), std::string::npos) << c.name << ": " << messages;
    std::remove(path.c_str());
  }
  std::string messages;
  EXPECT_FALSE(LoadFile("/nonexistent/dir/model.tflite", &messages));
  EXPECT_NE(messages.find("Could not open '/nonexistent/dir/model.tflite'"), std::string::npos);
  EXPECT_FALSE(LoadFile("/tmp", &messages));
  EXPECT_NE(messages.find("not a regular file"), std::string::npos) << messages;
}

// Runs whatever loads: a model the checks accept must also allocate and run
// (or fail with a message) without touching memory it does not own.
void LoadAndRunIfPossible(std::vector<uint8_t> bytes) {
  std::string errors;
  auto loaded = Load(std::move(bytes), &errors);
  if (loaded == nullptr) {
    EXPECT_FALSE(errors.empty());
    return;
  }
  loaded->interpreter->Invoke();
}

TEST(ModelFile, TruncationsAreRefused) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::vector<uint8_t> model = ReadFile(FixturePath("models/yamnet_v1.tflite"));
  ASSERT_FALSE(model.empty());
  for (size_t keep : {size_t{4}, size_t{16}, size_t{100}, size_t{4096}, model.size() / 3,
                      model.size() / 2, model.size() - 16, model.size() - 1}) {
    std::vector<uint8_t> cut(model.begin(), model.begin() + keep);
    std::string errors;
    EXPECT_EQ(Load(cut, &errors), nullptr) << keep;
    EXPECT_FALSE(errors.empty()) << keep;
  }
}

// Flipped bits anywhere in the tables (not in the large weight buffers,
// where they only change values) must never crash the reader or the kernels.
TEST(ModelFile, BitFlipsNeverCrash) {
  FENWO_SKIP_WITHOUT_FIXTURES();
  const std::vector<uint8_t> model = ReadFile(FixturePath("models/yamnet_v2.tflite"));
  ASSERT_FALSE(model.empty());
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> damaged = model;
    for (int flips = 0; flips < 4; ++flips) {
      // The flat-buffer tables sit at the start and the end of the file.
      const size_t span = 4096;
      size_t pos = rng() % (2 * span);
      pos = pos < span ? pos : damaged.size() - 1 - (pos - span);
      damaged[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    SCOPED_TRACE(seed);
    LoadAndRunIfPossible(damaged);
  }
}

// A valid one-operator model (ADD of a graph input and a constant) and
// mutations of it, each refused with a message that names the fault.
ModelSpec GoodAdd() {
  ModelSpec m;
  m.tensors = {{0, {2}, {}, {}, {}},
               {0, {2}, Bytes(std::vector<float>{1, 2}), {}, {}},
               {0, {2}, {}, {}, {}}};
  m.ops = {{0, 1, {0, 1}, {2}, fb::BuiltinOptions::NONE, nullptr}};
  m.inputs = {0};
  m.outputs = {2};
  return m;
}

TEST(ModelChecks, InconsistentModelsAreRefusedWithAReason) {
  struct Mutation {
    const char* name;
    void (*apply)(ModelSpec&);
    const char* message;
  };
  const Mutation mutations[] = {
      {"tensor index out of range", [](ModelSpec& m) { m.ops[0].inputs[1] = 7; },
       "Operator 0 refers to tensor 7; the model has 3 tensors"},
      {"graph output out of range", [](ModelSpec& m) { m.outputs = {-2}; },
       "The graph's output list refers to tensor -2"},
      {"constant shorter than its shape", [](ModelSpec& m) { m.tensors[1].shape = {3}; },
       "has 8 bytes of data; its shape and type need 12"},
      {"negative dimension", [](ModelSpec& m) { m.tensors[0].shape = {-2}; }, "negative dimension"},
      {"huge dimensions",
       [](ModelSpec& m) {
         m.tensors[2].shape = {65536, 65536, 65536};
       },
       "larger than"},
      {"unknown type", [](ModelSpec& m) { m.tensors[2].type = 42; }, "type code 42"},
      {"graph input written", [](ModelSpec& m) { m.ops[0].outputs = {0}; },
       "writes graph input tensor 0"},
      {"constant written", [](ModelSpec& m) { m.ops[0].outputs = {1}; },
       "writes constant tensor 1"},
      {"read before written", [](ModelSpec& m) { m.inputs = {}; },
       "reads tensor 0 ('t0') before any operator writes it"},
      {"output never written", [](ModelSpec& m) { m.ops.clear(); }, "is never written"},
      {"unknown builtin", [](ModelSpec& m) { m.ops[0].builtin_code = 99; },
       "node 0 (UNKNOWN v1): this operator or version is not supported"},
      {"unsupported version", [](ModelSpec& m) { m.ops[0].version = 42; },
       "node 0 (ADD v42): this operator or version is not supported"},
      {"custom operator", [](ModelSpec& m) { m.ops[0].builtin_code = 32; }, "custom operator"},
      {"wrong input count", [](ModelSpec& m) { m.ops[0].inputs = {0}; },
       "node 0 (ADD v1): expected 2 inputs and 1 output"},
      {"wrong input type",
       [](ModelSpec& m) {
         m.tensors[1] = {2, {2}, Bytes(std::vector<int32_t>{1, 2}), {}, {}};
       },
       "input 1 is INT32, expected FLOAT32"},
      {"bad scale", [](ModelSpec& m) { m.tensors[1].scales = {-1.0f}; },
       "not a finite non-negative number"},
      {"scales not matching the shape",
       [](ModelSpec& m) {
         m.tensors[1].scales = {1.0f, 1.0f, 1.0f};
         m.tensors[1].zero_points = {0, 0, 0};
       },
       "3 scales on dimension 0"},
  };
  std::string errors;
  ASSERT_NE(Load(BuildModel(GoodAdd()), &errors), nullptr) << errors;
  for (const Mutation& mutation : mutations) {
    ModelSpec m = GoodAdd();
    mutation.apply(m);
    errors.clear();
    EXPECT_EQ(Load(BuildModel(m), &errors), nullptr) << mutation.name;
    EXPECT_NE(errors.find(mutation.message), std::string::npos) << mutation.name << ": " << errors;
  }
}

// Per-channel scales are checked four at a time where the processor
// allows, the rest one by one: a bad scale is found wherever it lies, and
// -0, 0 and the largest finite float pass.
TEST(ModelChecks, EveryPerChannelScaleIsChecked) {
  const float kBad[] = {-1.0f, -INFINITY, INFINITY, NAN, -1e-45f};
  for (int channels : {1, 4, 7, 9}) {
    std::vector<float> good(static_cast<size_t>(channels), 0.5f);
    good[0] = -0.0f;
    good[static_cast<size_t>(channels) - 1] = std::numeric_limits<float>::max();
    if (channels > 2) good[1] = 0.0f;
    auto with_scales = [&](const std::vector<float>& scales) {
      ModelSpec m = GoodAdd();
      // An int8 constant no operator reads, one scale per element.
      m.tensors.push_back({9,
                           {channels},
                           std::vector<uint8_t>(channels, 1),
                           scales,
                           std::vector<int64_t>(scales.size(), 0)});
      return BuildModel(m);
    };
    std::string errors;
    EXPECT_NE(Load(with_scales(good), &errors), nullptr) << channels << ": " << errors;
    for (int at = 0; at < channels; ++at) {
      for (float bad : kBad) {
        std::vector<float> scales = good;
        scales[static_cast<size_t>(at)] = bad;
        errors.clear();
        EXPECT_EQ(Load(with_scales(scales), &errors), nullptr)
            << channels << " " << at << " " << bad;
        EXPECT_NE(errors.find("not a finite non-negative number"), std::string::npos) << errors;
      }
    }
  }
}

TEST(Interpreter, InvokeBeforeAllocateIsAnError) {
  const std::vector<uint8_t> bytes = BuildModel(GoodAdd());
  CapturingReporter reporter;
  auto model = fenwo::ModelAccess::FromBuffer(bytes.data(), bytes.size(), &reporter);
  ASSERT_NE(model, nullptr);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interp;
  ASSERT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interp), kTfLiteOk);
  EXPECT_EQ(interp->Invoke(), kTfLiteError);
  EXPECT_NE(reporter.text.find("before AllocateTensors"), std::string::npos);
  ASSERT_EQ(interp->AllocateTensors(), kTfLiteOk);
  EXPECT_EQ(interp->typed_input_tensor<int32_t>(0), nullptr);  // wrong type
  EXPECT_EQ(interp->typed_input_tensor<float>(5), nullptr);    // no such input
  EXPECT_EQ(interp->tensor(3), nullptr);
  interp->typed_input_tensor<float>(0)[0] = 1.5f;
  ASSERT_EQ(interp->Invoke(), kTfLiteOk);
  EXPECT_EQ(interp->typed_output_tensor<float>(0)[0], 2.5f);
  EXPECT_EQ(interp->typed_output_tensor<float>(0)[1], 2.0f);  // zero-filled input
}

// RESHAPE is a view: its output shares its input's memory unless the output
// is a graph output, which the caller owns and must stay apart.
TEST(Interpreter, ReshapeSharesMemoryExceptForGraphOutputs) {
  ModelSpec m;
  m.tensors = {{0, {2, 2}, {}, {}, {}},
               {0, {4}, {}, {}, {}},
               {0, {4}, {}, {}, {}},
               {0, {4}, Bytes(std::vector<float>{1, 1, 1, 1}), {}, {}},
               {0, {1}, Bytes(std::vector<int32_t>{4}), {}, {}}};
  m.tensors[4].type = 2;
  m.ops = {{22, 1, {0, 4}, {1}, fb::BuiltinOptions::NONE, nullptr},
           {0, 1, {1, 3}, {2}, fb::BuiltinOptions::NONE, nullptr}};
  m.inputs = {0};
  m.outputs = {2};
  std::string errors;
  auto viewed = Load(BuildModel(m), &errors);
  ASSERT_NE(viewed, nullptr) << errors;
  tflite::Interpreter& a = *viewed->interpreter;
  EXPECT_EQ(a.tensor(1)->data.raw, a.tensor(0)->data.raw);
  for (int i = 0; i < 4; ++i) a.typed_input_tensor<float>(0)[i] = static_cast<float>(i);
  ASSERT_EQ(a.Invoke(), kTfLiteOk);
  EXPECT_EQ(a.typed_output_tensor<float>(0)[3], 4.0f);

  m.outputs = {1, 2};
  auto copied = Load(BuildModel(m), &errors);
  ASSERT_NE(copied, nullptr) << errors;
  tflite::Interpreter& b = *copied->interpreter;
  EXPECT_NE(b.tensor(1)->data.raw, b.tensor(0)->data.raw);
  for (int i = 0; i < 4; ++i) b.typed_input_tensor<float>(0)[i] = static_cast<float>(i);
  ASSERT_EQ(b.Invoke(), kTfLiteOk);
  EXPECT_EQ(b.typed_output_tensor<float>(0)[2], 2.0f);
}

// A node whose inputs are all constants runs once, at allocation; its output
// is then a constant like any weight, and the next node reads it. The output's
// memory is set aside from the shape in the file, which the kernel's own
// shape overrides: a file that gives a smaller shape must not make the
// output overrun, nor a larger one change the result.
TEST(Interpreter, ConstantNodesAreComputedOnceAtAllocation) {
  constexpr int kCount = 40;
  std::vector<int8_t> weights(kCount);
  for (int i = 0; i < kCount; ++i) weights[i] = static_cast<int8_t>(i - 20);
  for (const std::vector<int>& file_shape :
       {std::vector<int>{kCount}, std::vector<int>{1}, std::vector<int>{100000}}) {
    SCOPED_TRACE(::testing::PrintToString(file_shape));
    ModelSpec m;
    m.tensors = {{0, {kCount}, {}, {}, {}},
                 {9, {kCount}, Bytes(weights), {0.5f}, {0}},
                 {0, file_shape, {}, {}, {}},
                 {0, {kCount}, {}, {}, {}}};
    m.ops = {{6, 2, {1}, {2}, fb::BuiltinOptions::NONE, nullptr},
             {0, 1, {0, 2}, {3}, fb::BuiltinOptions::NONE, nullptr}};
    m.inputs = {0};
    m.outputs = {3};
    std::string errors;
    auto loaded = Load(BuildModel(m), &errors);
    ASSERT_NE(loaded, nullptr) << errors;
    tflite::Interpreter& interp = *loaded->interpreter;
    EXPECT_EQ(interp.tensor(2)->allocation_type, kTfLitePersistentRo);
    ASSERT_EQ(interp.tensor(2)->bytes, kCount * sizeof(float));
    EXPECT_EQ(interp.tensor(2)->data.f[kCount - 1], 9.5f);
    for (int run = 0; run < 2; ++run) {
      for (int i = 0; i < kCount; ++i) interp.typed_input_tensor<float>(0)[i] = 10.0f * run;
      ASSERT_EQ(interp.Invoke(), kTfLiteOk);
      for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(interp.typed_output_tensor<float>(0)[i], 10.0f * run + 0.5f * (i - 20)) << i;
      }
    }
  }
}

// Scales and zero points are read where the file holds them; a file placed
// 4 bytes past an 8-byte boundary (its 64-bit zero points then misaligned,
// the flat-buffer itself still aligned as the format requires) reads the
// same values.
TEST(ModelFile, PerChannelQuantizationReadsTheFilesValuesAlignedOrNot) {
  const std::vector<float> scales = {0.5f, 0.25f, 2.0f};
  const std::vector<int64_t> zero_points = {1, -3, 7};
  const std::vector<int8_t> input = {-128, 0, 127, 5, -7, 9};
  ModelSpec m;
  TensorSpec quantized{9, {2, 3}, {}, scales, zero_points};
  quantized.quantized_dimension = 1;
  m.tensors = {quantized, {0, {2, 3}, {}, {}, {}}};
  m.ops = {{6, 2, {0}, {1}, fb::BuiltinOptions::NONE, nullptr}};
  m.inputs = {0};
  m.outputs = {1};
  const std::vector<uint8_t> bytes = BuildModel(m);
  for (size_t offset : {0, 4}) {
    SCOPED_TRACE(offset);
    std::vector<uint64_t> storage(bytes.size() / 8 + 2);
    uint8_t* placed = reinterpret_cast<uint8_t*>(storage.data()) + offset;
    std::memcpy(placed, bytes.data(), bytes.size());
    CapturingReporter reporter;
    auto model = fenwo::ModelAccess::FromBuffer(placed, bytes.size(), &reporter);
    ASSERT_NE(model, nullptr) << reporter.text;
    tflite::ops::builtin::BuiltinOpResolver resolver;
    std::unique_ptr<tflite::Interpreter> interp;
    ASSERT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interp), kTfLiteOk) << reporter.text;
    ASSERT_EQ(interp->AllocateTensors(), kTfLiteOk) << reporter.text;
    std::memcpy(interp->typed_input_tensor<int8_t>(0), input.data(), input.size());
    ASSERT_EQ(interp->Invoke(), kTfLiteOk) << reporter.text;
    for (size_t i = 0; i < input.size(); ++i) {
      const size_t c = i % 3;
      EXPECT_EQ(interp->typed_output_tensor<float>(0)[i],
                static_cast<float>(input[i] - zero_points[c]) * scales[c])
          << i;
    }
  }
}

}  // namespace
}  // namespace fenwo_test
