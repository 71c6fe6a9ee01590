// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the kernels: shapes, typed data, activation ranges,
// convolution padding, constant index tables.
#ifndef FENWO_ENGINE_KERNELS_KERNEL_UTIL_H_
#define FENWO_ENGINE_KERNELS_KERNEL_UTIL_H_

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kernel_api.h"
#include "tensorflow/lite/c/common.h"

namespace fenwo {

// Fails with "<what> is INT8, expected FLOAT32" unless t has `type`.
inline TfLiteStatus ExpectType(NodeContext& ctx, const TfLiteTensor* t, const char* what,
                               TfLiteType type) {
  if (t->type == type) return kTfLiteOk;
  return ctx.Fail("%s is %s, expected %s", what, TfLiteTypeGetName(t->type),
                  TfLiteTypeGetName(type));
}

// Activation codes of the format.
enum FusedActivation : int8_t {
  kActNone = 0,
  kActRelu = 1,
  kActReluN1To1 = 2,
  kActRelu6 = 3,
  kActTanh = 4,
  kActSignBit = 5,
};

// Padding codes of the format.
enum PaddingKind : int8_t { kPaddingSame = 0, kPaddingValid = 1 };

inline int Rank(const TfLiteTensor* t) { return t->dims->size; }
inline int Dim(const TfLiteTensor* t, int i) { return t->dims->data[i]; }

inline std::vector<int> Shape(const TfLiteTensor* t) {
  return std::vector<int>(t->dims->data, t->dims->data + t->dims->size);
}

inline int64_t NumElements(const TfLiteTensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dims->size; ++i) n *= t->dims->data[i];
  return n;
}

inline int64_t NumElements(const std::vector<int>& dims) {
  int64_t n = 1;
  for (int d : dims) n *= d;
  return n;
}

template <typename T>
inline T* Data(TfLiteTensor* t) {
  return reinterpret_cast<T*>(t->data.raw);
}
template <typename T>
inline const T* Data(const TfLiteTensor* t) {
  return reinterpret_cast<const T*>(t->data.raw_const);
}

// The clamp a fused activation applies, [lo, hi]. NONE clamps to the finite
// floats, as the reference's element-wise kernels do. False for the
// activations the engine does not implement (TANH, SIGN_BIT, unknown).
struct ActivationRange {
  float lo;
  float hi;
};
inline bool GetActivationRange(int8_t activation, ActivationRange* range) {
  switch (activation) {
    case kActNone:
      *range = {-FLT_MAX, FLT_MAX};
      return true;
    case kActRelu:
      *range = {0.0f, FLT_MAX};
      return true;
    case kActReluN1To1:
      *range = {-1.0f, 1.0f};
      return true;
    case kActRelu6:
      *range = {0.0f, 6.0f};
      return true;
    default:
      return false;
  }
}

// max first, then min: a NaN passes through unchanged.
inline float ClampMaxThenMin(float x, const ActivationRange& r) {
  return std::min(std::max(x, r.lo), r.hi);
}

// Output size and leading padding of one spatial dimension. SAME: out =
// ceil(in / stride), the total padding max(0, (out - 1) * stride +
// effective_filter - in) split with the smaller half before. VALID: out =
// ceil((in - effective_filter + 1) / stride), no padding. False when the
// result would be empty or the arguments are out of range.
inline bool ComputePadding(int8_t padding, int in, int filter, int stride, int dilation, int* out,
                           int* pad_before) {
  if (in <= 0 || filter <= 0 || stride <= 0 || dilation <= 0) return false;
  const int64_t effective = (static_cast<int64_t>(filter) - 1) * dilation + 1;
  int64_t o;
  if (padding == kPaddingSame) {
    o = (static_cast<int64_t>(in) + stride - 1) / stride;
    const int64_t total = std::max<int64_t>(0, (o - 1) * stride + effective - in);
    *pad_before = static_cast<int>(total / 2);
  } else if (padding == kPaddingValid) {
    if (effective > in) return false;
    o = (in - effective + stride) / stride;
    *pad_before = 0;
  } else {
    return false;
  }
  if (o <= 0 || o > INT32_MAX) return false;
  *out = static_cast<int>(o);
  return true;
}

// Reads a constant int32 or int64 tensor into `values`. False for any other
// type or a tensor without data.
inline bool ReadIndexTensor(const TfLiteTensor* t, std::vector<int64_t>* values) {
  if (t == nullptr || t->data.raw_const == nullptr) return false;
  const int64_t n = NumElements(t);
  values->resize(static_cast<size_t>(n));
  if (t->type == kTfLiteInt32) {
    const int32_t* d = Data<int32_t>(t);
    for (int64_t i = 0; i < n; ++i) (*values)[i] = d[i];
    return true;
  }
  if (t->type == kTfLiteInt64) {
    const int64_t* d = Data<int64_t>(t);
    for (int64_t i = 0; i < n; ++i) (*values)[i] = d[i];
    return true;
  }
  return false;
}

// The most multiply-adds one node may need. The fixture models' largest node
// needs about 1.3e7; the cap keeps a hostile model from asking for hours of
// work through a small file (a huge filter over a small image, say).
constexpr double kMaxNodeMultiplyAdds = 1 << 28;

// Fails with a message when a node would need more than the cap. The count is
// a product of dimensions, taken in double so that it cannot overflow.
inline TfLiteStatus CheckWorkload(NodeContext& ctx, std::initializer_list<int64_t> factors) {
  double work = 1;
  for (int64_t f : factors) work *= static_cast<double>(f);
  if (work > kMaxNodeMultiplyAdds) {
    return ctx.Fail("needs %.3g multiply-adds, more than the %.3g allowed", work,
                    kMaxNodeMultiplyAdds);
  }
  return kTfLiteOk;
}

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_KERNEL_UTIL_H_
