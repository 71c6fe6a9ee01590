// SPDX-License-Identifier: Apache-2.0
// The int8 matrix product behind the hybrid 1x1 CONV_2D and FULLY_CONNECTED:
// out[p][o] from the int32 sum over k of rows[p][k] * weights[o][k].
//
// Both operands are read as they lie: the quantized activations [rows,
// depth] and the weights [units, depth] exactly as the model stores them,
// so nothing is repacked and the weights stay in the mapped file. Integer
// sums are exact in any order, which frees the fast kernels to split and
// regroup them; the float steps that follow are the operator's own and are
// done in the same order and rounding in every kernel.
#ifndef FENWO_ENGINE_KERNELS_GEMM_INT8_H_
#define FENWO_ENGINE_KERNELS_GEMM_INT8_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace fenwo {

struct Int8GemmShape {
  int rows = 0;   // quantized activation rows (pixels or batch rows)
  int depth = 0;  // values per row
  int units = 0;  // weight rows (output channels or units)
  // True when no product can be (-128) * (-128): the rows or the weights
  // never hold -128 (rows quantized symmetrically never do). Two products
  // then fit in int16, which the NEON kernel uses to add them in pairs.
  bool no_min_products = false;
};

enum class ClampOrder : int8_t {
  kNone,
  kMaxThenMin,  // std::min(std::max(v, lo), hi)
  kMinThenMax,  // std::max(std::min(v, hi), lo)
};

// How the int32 sum s of row p and unit o becomes out[p * units + o], each
// step rounded on its own:
//   acc = s - zero_point(p) * weight_sums[o]            (int32, wrapping)
//         (weight_sums may be null when every zero_point(p) is 0 and
//         int8_gemm_needs_weight_sums() is false)
//   scale = unit_scales ? fl(unit_scales[o] * row_scale(p)) : row_scale(p)
//   v = fl(float(acc) * scale)
//   v = fl(+0 + v)                     when add_to_positive_zero
//   v = fl(v + bias[o])                when bias is given
//   v = the clamp to [lo, hi]          in the order given
// zero_point(p) and row_scale(p) are row_zero_points[p] and row_scales[p],
// or the first entry for every row when per_row is false.
struct Int8GemmEpilogue {
  const int32_t* weight_sums = nullptr;  // [units], always required
  // [units] or null: high_sums from int8_row_sums, for the NEON kernel's
  // pairs of products with rows that may hold -128 (per_row false only;
  // int8_gemm_uses_high_sums()). They change no result.
  const int32_t* weight_high_sums = nullptr;
  const int32_t* row_zero_points = nullptr;
  const float* row_scales = nullptr;
  bool per_row = false;
  const float* unit_scales = nullptr;  // [units] or null
  bool add_to_positive_zero = false;
  const float* bias = nullptr;  // [units] or null
  ClampOrder clamp = ClampOrder::kNone;
  float lo = 0.0f;
  float hi = 0.0f;
};

// The weights [units, depth] rearranged once, before the second Invoke, for a kernel that
// reads them in another order than the model stores them; empty when no
// kernel this processor runs wants them so. On x86-64 with AVX-512 VNNI:
// blocks of sixteen units, each block [ceil(depth / 4)][16 units][4 bytes],
// zero past the depth and past the last unit, every block on a cache line.
// Frees Int8PackedWeights' bytes when they are its own (not an
// interpreter's arena's).
struct Int8PackedWeightsFree {
  bool owned = false;
  void operator()(int8_t* p) const;
};

class Int8PackedWeights {
 public:
  bool empty() const { return data_ == nullptr; }
  int units() const { return units_; }
  int depth() const { return depth_; }
  const int8_t* data() const { return data_.get(); }
  size_t bytes() const { return bytes_; }

 private:
  friend void int8_gemm_pack_weights(const int8_t* weights, int units, int depth,
                                     Int8PackedWeights* packed);
  std::unique_ptr<int8_t, Int8PackedWeightsFree> data_;
  size_t bytes_ = 0;
  int units_ = 0;
  int depth_ = 0;
};

// Packs `weights` [units, depth] into `packed` when some kernel this
// processor runs takes packed weights (leaves it empty otherwise).
void int8_gemm_pack_weights(const int8_t* weights, int units, int depth, Int8PackedWeights* packed);

// The product written for clarity, one sum at a time.
void int8_gemm_plain(const Int8GemmShape& shape, const int8_t* rows, const int8_t* weights,
                     const Int8GemmEpilogue& epilogue, float* out);

// The same bits with the selected kernel (by default the fastest this
// processor runs). `packed` (null, empty, or int8_gemm_pack_weights of
// `weights` with the shape's units and depth) is read instead of `weights`
// by the kernel it was packed for; weight_sums are then required.
void int8_gemm(const Int8GemmShape& shape, const int8_t* rows, const int8_t* weights,
               const Int8GemmEpilogue& epilogue, float* out,
               const Int8PackedWeights* packed = nullptr);

enum class Int8GemmKernel { kPlain, kAvx2, kAvxVnni, kAvx512Vnni, kNeon, kNeonDot };
constexpr int kInt8GemmKernelCount = 6;

const char* int8_gemm_kernel_name(Int8GemmKernel kernel);
// The kernels this processor can run, kPlain first.
std::vector<Int8GemmKernel> int8_gemm_supported_kernels();
// True when some kernel this processor runs needs the weight sums even for
// rows whose zero point is 0 (it offsets the rows); they may be left out
// otherwise.
bool int8_gemm_needs_weight_sums();
// True when some kernel this processor runs takes Int8GemmEpilogue's
// weight_high_sums.
bool int8_gemm_uses_high_sums();
// Makes int8_gemm use `kernel` (one of the supported ones) from now on and
// returns the one it used before; for tests and benchmarks.
Int8GemmKernel select_int8_gemm_kernel(Int8GemmKernel kernel);

}  // namespace fenwo

#endif  // FENWO_ENGINE_KERNELS_GEMM_INT8_H_
