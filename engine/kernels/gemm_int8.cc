// SPDX-License-Identifier: Apache-2.0
// The int8 matrix product: the plain version, the tile driver and the
// processor-specific tile kernels (AVX2, AVX-VNNI and AVX-512 VNNI chosen at
// run time on x86-64, whose baseline has none of them; NEON chosen at build
// time on ARM, and on AArch64 its dot product instructions at run time).
#include "kernels/gemm_int8.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>

#include "kernel_api.h"
#include "kernels/simd.h"
#include "kernels/simd_avx512.h"
#include "page_memory.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace fenwo {
namespace {

float row_scale(const Int8GemmEpilogue& e, int p) { return e.row_scales[e.per_row ? p : 0]; }

int32_t row_zero_point(const Int8GemmEpilogue& e, int p) {
  return e.row_zero_points[e.per_row ? p : 0];
}

// s - z * weight_sum in the int32 ring, as the reference's int32 arithmetic
// wraps (it cannot for int8 operands of any realistic depth, but the same
// result must not depend on that).
int32_t subtract_zero_point(int32_t sum, int32_t zero_point, int32_t weight_sum) {
  const uint32_t product = static_cast<uint32_t>(zero_point) * static_cast<uint32_t>(weight_sum);
  return static_cast<int32_t>(static_cast<uint32_t>(sum) - product);
}

// The same for unit o, reading the weight sums only when they count.
int32_t subtract_zero_point(int32_t sum, int32_t zero_point, const Int8GemmEpilogue& e, int o) {
  return zero_point == 0 ? sum : subtract_zero_point(sum, zero_point, e.weight_sums[o]);
}

float finish_one(int32_t acc, int p, int o, const Int8GemmEpilogue& e) {
  const float scale =
      e.unit_scales != nullptr ? e.unit_scales[o] * row_scale(e, p) : row_scale(e, p);
  float v = static_cast<float>(acc) * scale;
  if (e.add_to_positive_zero) v = 0.0f + v;
  if (e.bias != nullptr) v = v + e.bias[o];
  switch (e.clamp) {
    case ClampOrder::kNone:
      break;
    case ClampOrder::kMaxThenMin:
      v = std::min(std::max(v, e.lo), e.hi);
      break;
    case ClampOrder::kMinThenMax:
      v = std::max(std::min(v, e.hi), e.lo);
      break;
  }
  return v;
}

}  // namespace

void int8_gemm_plain(const Int8GemmShape& shape, const int8_t* rows, const int8_t* weights,
                     const Int8GemmEpilogue& e, float* out) {
  for (int p = 0; p < shape.rows; ++p) {
    const int8_t* a = rows + static_cast<int64_t>(p) * shape.depth;
    for (int o = 0; o < shape.units; ++o) {
      const int8_t* w = weights + static_cast<int64_t>(o) * shape.depth;
      int64_t sum = 0;
      for (int k = 0; k < shape.depth; ++k) {
        sum += static_cast<int32_t>(a[k]) * w[k];
      }
      const int32_t acc =
          subtract_zero_point(static_cast<int32_t>(sum), row_zero_point(e, p), e, o);
      out[static_cast<int64_t>(p) * shape.units + o] = finish_one(acc, p, o, e);
    }
  }
}

#if defined(FENWO_SIMD_LANES4)
namespace {

// A tile kernel sums an mr x nr block (mr, nr <= 4): sums[i][j] = the sum
// over k of (rows[i][k] + row_offset) * weights[j][k], where row_offset is
// the tile set's (VNNI multiplies unsigned by signed bytes, so those kernels
// flip each activation's sign bit, adding 128, and the epilogue takes 128
// times the weight sum back off).
using TileFn = void (*)(const int8_t* rows, int64_t row_stride, const int8_t* weights,
                        int64_t weight_stride, int depth, int32_t sums[4][4]);

// A full tile, its sums written straight into the rows of `out`
// (out_stride apart); rows and weights are `depth` apart.
using FullTileFn = void (*)(const int8_t* rows, const int8_t* weights, int depth, int32_t* out,
                            int64_t out_stride);

using FinishFn = void (*)(const Int8GemmEpilogue&, int32_t, int, int, int, int, int, float*);

struct TileSet {
  int rows;   // rows per full tile
  int units;  // units per full tile
  int32_t row_offset;
  TileFn tiles[4][4];  // [mr - 1][nr - 1]
  FullTileFn full = nullptr;
  // The set's own epilogue for these options; finish_for's when null.
  FinishFn (*finish_for)(const Int8GemmEpilogue&) = nullptr;
  // `count` full tiles one after another (each `rows` rows and output rows
  // past the last); `full` takes them one at a time when null.
  void (*full_run)(const int8_t* rows, const int8_t* weights, int depth, int32_t* out,
                   int64_t out_stride, int count) = nullptr;
};

#define FENWO_TILE_ROW(fn, mr) \
  { &fn<mr, 1>, &fn<mr, 2>, &fn<mr, 3>, &fn<mr, 4> }
#define FENWO_TILE_TABLE(fn) \
  { FENWO_TILE_ROW(fn, 1), FENWO_TILE_ROW(fn, 2), FENWO_TILE_ROW(fn, 3), FENWO_TILE_ROW(fn, 4) }

#if defined(__aarch64__)
// Which bounds of a clamp can change a value: std::max(v, lo) is v for
// every v (NaN and -0 included) where lo is -inf or NaN, std::min(v, hi)
// where hi is +inf or NaN, so such a bound is left out (ReLU's +inf above).
// Only the lower bound, or both in the clamp's order.
enum class A64Bounds : int8_t { kLo, kBoth };

// Units [o, o + 16 * steps) of one row, sixteen a step, each vector the same
// single operations as finish_block's four-lane loop below: the sums less
// the zero point times the weight sums (kZeroPoint; MLS, which is the SUB of
// the complemented rows' zero point of 1), times the units' scales, each
// already the unit's scale times the row's (or the row's scale4), then +0,
// the bias and the clamp.
template <bool kUnitScales, bool kZeroPoint, bool kAddZero, bool kBias, ClampOrder kClamp,
          A64Bounds kBounds>
inline __attribute__((always_inline)) void finish_sixteens_row_a64(
    const int32_t* sums, float* row, int steps, const int32_t* weight_sums, int32_t zero_point,
    const float* scales, simd::F32x4 scale4, const float* bias, float lo_bound, float hi_bound) {
  using namespace simd;
  const I32x4 zero_point4 = splat_i32(zero_point);
  const F32x4 lo = splat(lo_bound);
  const F32x4 hi = splat(hi_bound);
  const F32x4 zero = splat(0.0f);
  for (int step = 0; step < steps; ++step) {
    I32x4 acc[4];
    F32x4 v[4];
    for (int i = 0; i < 4; ++i) acc[i] = load_i32(sums + 4 * i);
    for (int i = 0; i < 4; ++i) {
      if (kZeroPoint) acc[i] = sub_i32(acc[i], mul_i32(zero_point4, load_i32(weight_sums + 4 * i)));
      v[i] = mul(to_float(acc[i]), kUnitScales ? load(scales + 4 * i) : scale4);
      if (kAddZero) v[i] = add(zero, v[i]);
      if (kBias) v[i] = add(v[i], load(bias + 4 * i));
      if (kClamp != ClampOrder::kNone && kBounds == A64Bounds::kLo) v[i] = std_max(v[i], lo);
      if (kClamp == ClampOrder::kMaxThenMin && kBounds == A64Bounds::kBoth) {
        v[i] = std_min(std_max(v[i], lo), hi);
      }
      if (kClamp == ClampOrder::kMinThenMax && kBounds == A64Bounds::kBoth) {
        v[i] = std_max(std_min(v[i], hi), lo);
      }
    }
    for (int i = 0; i < 4; ++i) store(row + 4 * i, v[i]);
    sums += 16;
    row += 16;
    if (kUnitScales) scales += 16;
    if (kZeroPoint) weight_sums += 16;
    if (kBias) bias += 16;
  }
}

// Units of at most this many a block: their combined scales on the stack.
constexpr int kA64FinishUnits = 256;

// finish_block's sixteen-unit steps over rows [p0, p1) and units [o0, o1),
// block by block of units: the units' scales times the row's are made once
// per block where every row has the same scale (once per row otherwise), and
// the options are settled outside the loops. Returns where the steps ended.
template <bool kUnitScales, bool kAddZero, bool kBias, ClampOrder kClamp, A64Bounds kBounds>
int finish_sixteens_a64(const Int8GemmEpilogue& e, int32_t row_offset, int units, int p0, int p1,
                        int o0, int o1, float* out) {
  using namespace simd;
  const int end = o0 + (o1 - o0) / 16 * 16;
  alignas(16) float scales[kA64FinishUnits];
  for (int b0 = o0; b0 < end; b0 += kA64FinishUnits) {
    const int b1 = std::min(end, b0 + kA64FinishUnits);
    const int steps = (b1 - b0) / 16;
    for (int p = p0; p < p1; ++p) {
      const F32x4 scale4 = splat(row_scale(e, p));
      if (kUnitScales && (p == p0 || e.per_row)) {
        for (int o = b0; o < b1; o += 4) {
          store(scales + (o - b0), mul(load(e.unit_scales + o), scale4));
        }
      }
      float* row = out + static_cast<int64_t>(p) * units;
      const int32_t* sums = reinterpret_cast<const int32_t*>(row) + b0;
      const int32_t zero_point = row_offset + row_zero_point(e, p);
      const float* bias = kBias ? e.bias + b0 : nullptr;
      if (zero_point != 0) {
        finish_sixteens_row_a64<kUnitScales, true, kAddZero, kBias, kClamp, kBounds>(
            sums, row + b0, steps, e.weight_sums + b0, zero_point, scales, scale4, bias, e.lo,
            e.hi);
      } else {
        finish_sixteens_row_a64<kUnitScales, false, kAddZero, kBias, kClamp, kBounds>(
            sums, row + b0, steps, nullptr, 0, scales, scale4, bias, e.lo, e.hi);
      }
    }
  }
  return end;
}
#endif

// The epilogue of finish_one over rows [p0, p1) and units [o0, o1), whose
// raw tile sums the tiles left in `out` as int32; four units at a time, the
// remainder one by one. The options become template arguments so that the
// loops carry no branches.
template <bool kUnitScales, bool kAddZero, bool kBias, ClampOrder kClamp>
void finish_block(const Int8GemmEpilogue& e, int32_t row_offset, int units, int p0, int p1, int o0,
                  int o1, float* out) {
  using namespace simd;
  int o_rest = o0;
#if defined(__aarch64__)
  // Sixteen units a step where there are as many (AArch64's 32 registers
  // hold them), the rest below.
  if (o1 - o0 >= 16) {
    const bool lo_only =
        kClamp == ClampOrder::kNone || !(e.hi < std::numeric_limits<float>::infinity());
    o_rest = lo_only ? finish_sixteens_a64<kUnitScales, kAddZero, kBias, kClamp, A64Bounds::kLo>(
                           e, row_offset, units, p0, p1, o0, o1, out)
                     : finish_sixteens_a64<kUnitScales, kAddZero, kBias, kClamp, A64Bounds::kBoth>(
                           e, row_offset, units, p0, p1, o0, o1, out);
    if (o_rest == o1) return;
  }
#endif
  const F32x4 lo = splat(e.lo);
  const F32x4 hi = splat(e.hi);
  for (int p = p0; p < p1; ++p) {
    float* row = out + static_cast<int64_t>(p) * units;
    int32_t* sums = reinterpret_cast<int32_t*>(row);
    const int32_t zero_point = row_offset + row_zero_point(e, p);
    const float scale = row_scale(e, p);
    const I32x4 zero_point4 = splat_i32(zero_point);
    const F32x4 scale4 = splat(scale);
    int o = o_rest;
    for (; o + 4 <= o1; o += 4) {
      I32x4 acc = load_i32(sums + o);
      if (zero_point != 0) {
        acc = sub_i32(acc, mul_i32(zero_point4, load_i32(e.weight_sums + o)));
      }
      const F32x4 s = kUnitScales ? mul(load(e.unit_scales + o), scale4) : scale4;
      F32x4 v = mul(to_float(acc), s);
      if (kAddZero) v = add(splat(0.0f), v);
      if (kBias) v = add(v, load(e.bias + o));
      if (kClamp == ClampOrder::kMaxThenMin) v = std_min(std_max(v, lo), hi);
      if (kClamp == ClampOrder::kMinThenMax) v = std_max(std_min(v, hi), lo);
      store(row + o, v);
    }
    for (; o < o1; ++o) {
      const int32_t acc = subtract_zero_point(sums[o], zero_point, e, o);
      row[o] = finish_one(acc, p, o, e);
    }
  }
}

// The four-lane epilogue blocks; Avx512Finish below has the same form.
struct FourLaneFinish {
  template <bool kUnitScales, bool kAddZero, bool kBias, ClampOrder kClamp>
  static void block(const Int8GemmEpilogue& e, int32_t row_offset, int units, int p0, int p1,
                    int o0, int o1, float* out) {
    finish_block<kUnitScales, kAddZero, kBias, kClamp>(e, row_offset, units, p0, p1, o0, o1, out);
  }
};

// Blocks::block for the options of `e`.
template <typename Blocks, bool kUnitScales, bool kAddZero, bool kBias>
FinishFn finish_for_clamp(ClampOrder clamp) {
  switch (clamp) {
    case ClampOrder::kMaxThenMin:
      return &Blocks::template block<kUnitScales, kAddZero, kBias, ClampOrder::kMaxThenMin>;
    case ClampOrder::kMinThenMax:
      return &Blocks::template block<kUnitScales, kAddZero, kBias, ClampOrder::kMinThenMax>;
    default:
      return &Blocks::template block<kUnitScales, kAddZero, kBias, ClampOrder::kNone>;
  }
}

template <typename Blocks, bool kUnitScales, bool kAddZero>
FinishFn finish_for_bias(const Int8GemmEpilogue& e) {
  return e.bias != nullptr ? finish_for_clamp<Blocks, kUnitScales, kAddZero, true>(e.clamp)
                           : finish_for_clamp<Blocks, kUnitScales, kAddZero, false>(e.clamp);
}

template <typename Blocks = FourLaneFinish>
FinishFn finish_for(const Int8GemmEpilogue& e) {
  if (e.unit_scales != nullptr) {
    return e.add_to_positive_zero ? finish_for_bias<Blocks, true, true>(e)
                                  : finish_for_bias<Blocks, true, false>(e);
  }
  return e.add_to_positive_zero ? finish_for_bias<Blocks, false, true>(e)
                                : finish_for_bias<Blocks, false, false>(e);
}

// Rows of a chunk rewritten for a tile set: `rows` rows of `depth` bytes
// from src into dst.
using CopyRowsFn = void (*)(const int8_t* src, int rows, int depth, int8_t* dst);

constexpr int kChunkBytes = 16 * 1024;

// Rows [0, shape.rows) times units [unit_begin, unit_end). The rows are
// taken in chunks small enough to stay in the first-level cache while every
// unit block passes over them; each weight block is read from memory once
// per chunk. The tiles leave their raw sums in the output, and the chunk's
// epilogue turns them into floats while they are still in cache. With
// copy_rows, the tiles read each chunk as it copies it into `buffer`
// (kChunkBytes, and at least set.rows rows).
void gemm_with_tiles(const TileSet& set, const Int8GemmShape& shape, const int8_t* rows,
                     const int8_t* weights, const Int8GemmEpilogue& e, float* out, int unit_begin,
                     int unit_end, CopyRowsFn copy_rows = nullptr, int8_t* buffer = nullptr) {
  const int depth = shape.depth;
  const int chunk_rows = std::max(1, kChunkBytes / std::max(depth, 1) / set.rows) * set.rows;
  const FinishFn finish = set.finish_for != nullptr ? set.finish_for(e) : finish_for(e);
  for (int p0 = 0; p0 < shape.rows; p0 += chunk_rows) {
    const int p1 = std::min(shape.rows, p0 + chunk_rows);
    // The chunk's rows, from row p0 on.
    const int8_t* chunk = rows + static_cast<int64_t>(p0) * depth;
    if (copy_rows != nullptr) {
      copy_rows(chunk, p1 - p0, depth, buffer);
      chunk = buffer;
    }
    for (int o = unit_begin; o < unit_end; o += set.units) {
      const int nr = std::min(set.units, unit_end - o);
      const int8_t* w = weights + static_cast<int64_t>(o) * depth;
      int p = p0;
      if (set.full_run != nullptr && nr == set.units && p + set.rows <= p1) {
        const int count = (p1 - p) / set.rows;
        set.full_run(chunk, w, depth,
                     reinterpret_cast<int32_t*>(out + static_cast<int64_t>(p) * shape.units + o),
                     shape.units, count);
        p += count * set.rows;
      }
      if (set.full != nullptr && nr == set.units) {
        for (; p + set.rows <= p1; p += set.rows) {
          set.full(chunk + static_cast<int64_t>(p - p0) * depth, w, depth,
                   reinterpret_cast<int32_t*>(out + static_cast<int64_t>(p) * shape.units + o),
                   shape.units);
        }
      }
      for (; p < p1; p += set.rows) {
        const int mr = std::min(set.rows, p1 - p);
        int32_t sums[4][4];
        set.tiles[mr - 1][nr - 1](chunk + static_cast<int64_t>(p - p0) * depth, depth, w, depth,
                                  depth, sums);
        for (int i = 0; i < mr; ++i) {
          float* dst = out + static_cast<int64_t>(p + i) * shape.units + o;
          __builtin_memcpy(dst, sums[i], sizeof(int32_t) * nr);
        }
      }
    }
    finish(e, set.row_offset, shape.units, p0, p1, unit_begin, unit_end, out);
  }
}

// The scalar end of a tile's sums: the depth left over after the vector
// steps, from k on.
template <int MR, int NR>
inline void add_tail(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw, int k, int depth,
                     int32_t row_offset, int32_t sums[4][4]) {
  for (; k < depth; ++k) {
    for (int i = 0; i < MR; ++i) {
      for (int j = 0; j < NR; ++j) {
        sums[i][j] += (a[i * lda + k] + row_offset) * w[j * ldw + k];
      }
    }
  }
}

#if defined(__x86_64__)

FENWO_AVX512_CODE_BEGIN

#define FENWO_TARGET_AVX2 __attribute__((target("avx2")))
#define FENWO_TARGET_AVXVNNI __attribute__((target("avx2,avxvnni")))
#define FENWO_TARGET_AVX512VNNI __attribute__((target("avx2,avx512f,avx512vl,avx512bw,avx512vnni")))

// The four eight-lane sums of one row, one int32 each, into sums[0..3].
#define FENWO_DEFINE_STORE_ROW(name, target)                                              \
  target inline __attribute__((always_inline)) void name(__m256i a, __m256i b, __m256i c, \
                                                         __m256i d, int32_t* sums) {      \
    const __m256i ab = _mm256_hadd_epi32(a, b);                                           \
    const __m256i cd = _mm256_hadd_epi32(c, d);                                           \
    const __m256i abcd = _mm256_hadd_epi32(ab, cd);                                       \
    _mm_storeu_si128(                                                                     \
        reinterpret_cast<__m128i*>(sums),                                                 \
        _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1)));  \
  }
FENWO_DEFINE_STORE_ROW(store_row_avx2, FENWO_TARGET_AVX2)
FENWO_DEFINE_STORE_ROW(store_row_avxvnni, FENWO_TARGET_AVXVNNI)
FENWO_DEFINE_STORE_ROW(store_row_avx512vnni, FENWO_TARGET_AVX512VNNI)

// VPDPBUSD with the accumulator as its destination. GCC 12 copies every
// accumulator of an unrolled loop to a new register at each call of the
// intrinsic (and spills some); the instruction written out keeps them in
// place. The second form broadcasts four bytes from memory to every lane.
FENWO_TARGET_AVX512VNNI inline __attribute__((always_inline)) __m512i dpbusd_zmm(__m512i acc,
                                                                                 __m512i u8,
                                                                                 __m512i s8) {
  __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u8), "v"(s8));
  return acc;
}
FENWO_TARGET_AVX512VNNI inline __attribute__((always_inline)) __m512i dpbusd_zmm_broadcast(
    __m512i acc, __m512i u8, const int8_t* s8x4) {
  __asm__("vpdpbusd %2%{1to16%}, %1, %0"
          : "+v"(acc)
          : "v"(u8), "m"(*reinterpret_cast<const int32_t*>(s8x4)));
  return acc;
}

// AVX2: sixteen bytes at a time widened to int16; VPMADDWD makes int32
// pair sums, exact for any int8 operands.
template <int MR, int NR>
FENWO_TARGET_AVX2 void tile_avx2(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw,
                                 int depth, int32_t sums[4][4]) {
  __m256i acc[MR][4];
  for (int i = 0; i < MR; ++i) {
    for (int j = 0; j < 4; ++j) acc[i][j] = _mm256_setzero_si256();
  }
  int k = 0;
  for (; k + 16 <= depth; k += 16) {
    __m256i av[MR];
#pragma GCC unroll 4
    for (int i = 0; i < MR; ++i) {
      av[i] =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i * lda + k)));
    }
#pragma GCC unroll 4
    for (int j = 0; j < NR; ++j) {
      const __m256i wv =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + j * ldw + k)));
#pragma GCC unroll 4
      for (int i = 0; i < MR; ++i) {
        acc[i][j] = _mm256_add_epi32(acc[i][j], _mm256_madd_epi16(av[i], wv));
      }
    }
  }
  for (int i = 0; i < MR; ++i) {
    store_row_avx2(acc[i][0], acc[i][1], acc[i][2], acc[i][3], sums[i]);
  }
  add_tail<MR, NR>(a, lda, w, ldw, k, depth, 0, sums);
}

// VNNI: VPDPBUSD adds four products of unsigned and signed bytes into each
// int32 lane without intermediate saturation, so it is exact; the
// activations get their sign bit flipped (q + 128) to be unsigned.
#define FENWO_DEFINE_VNNI_TILE(name, target, dot, store_row)                                      \
  template <int MR, int NR>                                                                       \
  target void name(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw, int depth,         \
                   int32_t sums[4][4]) {                                                          \
    const __m256i sign = _mm256_set1_epi8(static_cast<char>(0x80));                               \
    __m256i acc[MR][4];                                                                           \
    for (int i = 0; i < MR; ++i) {                                                                \
      for (int j = 0; j < 4; ++j) acc[i][j] = _mm256_setzero_si256();                             \
    }                                                                                             \
    int k = 0;                                                                                    \
    for (; k + 32 <= depth; k += 32) {                                                            \
      __m256i av[MR];                                                                             \
      _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i) {                                      \
        av[i] = _mm256_xor_si256(                                                                 \
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i * lda + k)), sign);         \
      }                                                                                           \
      _Pragma("GCC unroll 4") for (int j = 0; j < NR; ++j) {                                      \
        const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + j * ldw + k)); \
        _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i) {                                    \
          acc[i][j] = dot(acc[i][j], av[i], wv);                                                  \
        }                                                                                         \
      }                                                                                           \
    }                                                                                             \
    for (int i = 0; i < MR; ++i) {                                                                \
      store_row(acc[i][0], acc[i][1], acc[i][2], acc[i][3], sums[i]);                             \
    }                                                                                             \
    add_tail<MR, NR>(a, lda, w, ldw, k, depth, 128, sums);                                        \
  }
FENWO_DEFINE_VNNI_TILE(tile_avxvnni, FENWO_TARGET_AVXVNNI, _mm256_dpbusd_avx_epi32,
                       store_row_avxvnni)

// finish_block sixteen units at a time, for the AVX-512 kernels: every lane
// takes the same single operations as finish_one, in its order.
template <bool kUnitScales, bool kAddZero, bool kBias, ClampOrder kClamp>
FENWO_TARGET_AVX512VNNI void finish_block_avx512(const Int8GemmEpilogue& e, int32_t row_offset,
                                                 int units, int p0, int p1, int o0, int o1,
                                                 float* out) {
  const __m512 lo = _mm512_set1_ps(e.lo);
  const __m512 hi = _mm512_set1_ps(e.hi);
  for (int p = p0; p < p1; ++p) {
    float* row = out + static_cast<int64_t>(p) * units;
    const int32_t zero_point = row_offset + row_zero_point(e, p);
    const __m512i zero_point16 = _mm512_set1_epi32(zero_point);
    const __m512 scale16 = _mm512_set1_ps(row_scale(e, p));
    for (int o = o0; o < o1; o += 16) {
      const __mmask16 m = o + 16 <= o1 ? static_cast<__mmask16>(0xFFFF)
                                       : static_cast<__mmask16>((1u << (o1 - o)) - 1u);
      __m512i acc = _mm512_maskz_loadu_epi32(m, row + o);
      if (zero_point != 0) {
        acc = _mm512_sub_epi32(
            acc, _mm512_mullo_epi32(zero_point16, _mm512_maskz_loadu_epi32(m, e.weight_sums + o)));
      }
      const __m512 sc = kUnitScales
                            ? _mm512_mul_ps(_mm512_maskz_loadu_ps(m, e.unit_scales + o), scale16)
                            : scale16;
      __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(acc), sc);
      if (kAddZero) v = _mm512_add_ps(_mm512_setzero_ps(), v);
      if (kBias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, e.bias + o));
      // std::max(v, lo) is (v < lo) ? lo : v, which VMAXPS gives with lo
      // first (it returns its second operand when unordered); the same for
      // std::min with VMINPS.
      if (kClamp == ClampOrder::kMaxThenMin) v = _mm512_min_ps(hi, _mm512_max_ps(lo, v));
      if (kClamp == ClampOrder::kMinThenMax) v = _mm512_max_ps(lo, _mm512_min_ps(hi, v));
      _mm512_mask_storeu_ps(row + o, m, v);
    }
  }
}

struct Avx512Finish {
  template <bool kUnitScales, bool kAddZero, bool kBias, ClampOrder kClamp>
  static void block(const Int8GemmEpilogue& e, int32_t row_offset, int units, int p0, int p1,
                    int o0, int o1, float* out) {
    finish_block_avx512<kUnitScales, kAddZero, kBias, kClamp>(e, row_offset, units, p0, p1, o0, o1,
                                                              out);
  }
};

// AVX-512 VNNI with the rows in the lanes. Sixteen rows are packed as one
// block, four bytes of each row per 32-bit lane ([depth / 4][16 rows][4]),
// sign bits flipped; sixteen weight rows likewise ([depth / 4][16 units][4]).
// Four bytes of one unit are broadcast to every lane, so one VPDPBUSD adds
// four products to each of sixteen rows' sums of that unit, and a block's
// sixteen accumulators hold the sums of 16 rows x 16 units with no adding
// across lanes. They are transposed into rows and written to the output
// for the epilogue.
constexpr int kLaneRows = 16;
constexpr int kLaneUnits = 16;
// Packed rows per pass: a few blocks, kept in the first-level cache while
// every unit block passes over them; a unit block packs to the same bound.
constexpr int kLanePackBytes = 32 * 1024;

// Rows in lanes need whole four-byte groups and a block that fits the
// packing buffer. They pay where the depth is short, as the tiles' adding
// across lanes costs as much as their products there, or where the rows
// fill the blocks; a few deep rows suit the tiles, whose every lane works.
bool lanes_suit(const Int8GemmShape& shape) {
  if (shape.depth % 4 != 0 || shape.depth <= 0 ||
      static_cast<int64_t>(shape.depth) * kLaneRows > kLanePackBytes) {
    return false;
  }
  const int64_t padded = (static_cast<int64_t>(shape.rows) + kLaneRows - 1) / kLaneRows * kLaneRows;
  return shape.depth < 256 || padded * 8 <= static_cast<int64_t>(shape.rows) * 9;
}

// The 16 x 16 int32 transpose: r[j] lane i becomes r[i] lane j.
FENWO_TARGET_AVX512VNNI inline __attribute__((always_inline)) void transpose16(__m512i r[16]) {
  __m512i a[16];
  for (int j = 0; j < 16; j += 2) {
    a[j] = _mm512_unpacklo_epi32(r[j], r[j + 1]);
    a[j + 1] = _mm512_unpackhi_epi32(r[j], r[j + 1]);
  }
  // b[4q + s]: lanes 4q..4q+3 of inputs s, s + 4, s + 8 and s + 12 in its
  // four 128-bit quarters.
  __m512i b[16];
  for (int q = 0; q < 4; ++q) {
    b[4 * q + 0] = _mm512_unpacklo_epi64(a[4 * q], a[4 * q + 2]);
    b[4 * q + 1] = _mm512_unpackhi_epi64(a[4 * q], a[4 * q + 2]);
    b[4 * q + 2] = _mm512_unpacklo_epi64(a[4 * q + 1], a[4 * q + 3]);
    b[4 * q + 3] = _mm512_unpackhi_epi64(a[4 * q + 1], a[4 * q + 3]);
  }
  for (int s = 0; s < 4; ++s) {
    const __m512i c0 = _mm512_shuffle_i32x4(b[s], b[4 + s], 0x44);
    const __m512i c1 = _mm512_shuffle_i32x4(b[s], b[4 + s], 0xEE);
    const __m512i c2 = _mm512_shuffle_i32x4(b[8 + s], b[12 + s], 0x44);
    const __m512i c3 = _mm512_shuffle_i32x4(b[8 + s], b[12 + s], 0xEE);
    r[s] = _mm512_shuffle_i32x4(c0, c2, 0x88);
    r[s + 4] = _mm512_shuffle_i32x4(c0, c2, 0xDD);
    r[s + 8] = _mm512_shuffle_i32x4(c1, c3, 0x88);
    r[s + 12] = _mm512_shuffle_i32x4(c1, c3, 0xDD);
  }
}

// Sixteen lines of `depth` bytes (`stride` apart, the first `count` of
// them; the others read as zero) as [depth / 4][16][4], each byte XORed
// with `flip`.
FENWO_TARGET_AVX512VNNI void pack_lanes(const int8_t* src, int64_t stride, int count, int depth,
                                        uint32_t flip, uint32_t* dst) {
  const int groups = depth / 4;
  int g = 0;
  if (count == 16) {
    const __m512i flip16 = _mm512_set1_epi32(static_cast<int>(flip));
    for (; g + 16 <= groups; g += 16) {
      __m512i r[16];
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_si512(src + j * stride + 4 * g);
      transpose16(r);
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        _mm512_storeu_si512(dst + 16 * (g + i), _mm512_xor_si512(r[i], flip16));
      }
    }
  }
  for (; g < groups; ++g) {
    for (int j = 0; j < 16; ++j) {
      uint32_t word = 0;
      if (j < count) {
        __builtin_memcpy(&word, src + j * stride + 4 * g, 4);
        word ^= flip;
      }
      dst[16 * g + j] = word;
    }
  }
}

// One packed block of rows times one packed block of units: the sums of
// the block's first `count` rows and first `units` units go to out, a row
// every out_stride.
FENWO_TARGET_AVX512VNNI void lane_block(const uint32_t* rows, const uint32_t* weights, int groups,
                                        int count, int units, int32_t* out, int64_t out_stride) {
  __m512i acc[16];
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) acc[j] = _mm512_setzero_si512();
  for (int g = 0; g < groups; ++g) {
    const __m512i a = _mm512_loadu_si512(rows + 16 * g);
    const int8_t* w = reinterpret_cast<const int8_t*>(weights + 16 * g);
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) acc[j] = dpbusd_zmm_broadcast(acc[j], a, w + 4 * j);
  }
  // Transposed in a copy: handing the accumulators themselves over by
  // address keeps GCC from holding them in registers through the loop.
  __m512i sums[16];
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) sums[j] = acc[j];
  transpose16(sums);
  const __mmask16 mask = static_cast<__mmask16>((1u << units) - 1u);
  for (int i = 0; i < count; ++i) _mm512_mask_storeu_epi32(out + i * out_stride, mask, sums[i]);
}

// Rows [0, shape.rows) times units [unit_begin, unit_end) with the blocks
// above: the rows are packed a chunk at a time and each unit block, packed
// once per chunk, passes over the chunk's blocks; the chunk's epilogue
// follows while its sums are in cache (the sums carry 128 times the weight
// sum, as VNNI's do).
void gemm_rows_in_lanes(const Int8GemmShape& shape, const int8_t* rows, const int8_t* weights,
                        const Int8GemmEpilogue& e, float* out, int unit_begin, int unit_end) {
  alignas(64) uint32_t packed_rows[kLanePackBytes / 4];
  alignas(64) uint32_t packed_units[kLanePackBytes / 4];
  const int depth = shape.depth;
  const int groups = depth / 4;
  const int block_words = kLaneRows * groups;
  const int chunk_rows = kLanePackBytes / (kLaneRows * depth) * kLaneRows;
  const FinishFn finish = finish_for<Avx512Finish>(e);
  for (int p0 = 0; p0 < shape.rows; p0 += chunk_rows) {
    const int p1 = std::min(shape.rows, p0 + chunk_rows);
    for (int p = p0; p < p1; p += kLaneRows) {
      pack_lanes(rows + static_cast<int64_t>(p) * depth, depth, std::min(kLaneRows, p1 - p), depth,
                 0x80808080u, packed_rows + (p - p0) / kLaneRows * block_words);
    }
    for (int o = unit_begin; o < unit_end; o += kLaneUnits) {
      const int units = std::min(kLaneUnits, unit_end - o);
      pack_lanes(weights + static_cast<int64_t>(o) * depth, depth, units, depth, 0, packed_units);
      for (int p = p0; p < p1; p += kLaneRows) {
        lane_block(packed_rows + (p - p0) / kLaneRows * block_words, packed_units, groups,
                   std::min(kLaneRows, p1 - p), units,
                   reinterpret_cast<int32_t*>(out + static_cast<int64_t>(p) * shape.units + o),
                   shape.units);
      }
    }
    finish(e, 128, shape.units, p0, p1, unit_begin, unit_end, out);
  }
}

// AVX-512 VNNI on weights packed once (Int8PackedWeights): sixteen
// units in the lanes of one register, four bytes of depth each. Four bytes
// of a row, sign bits flipped, are broadcast to every lane, so one VPDPBUSD
// adds four products to the sums of one row and sixteen units; a tile of
// kPackedTileRows rows and 32 units keeps its 16 accumulators in registers
// through the whole depth, and its epilogue turns them into floats there,
// a row of output at a time, with no adding across lanes and no transpose.
constexpr int kPackedBlockUnits = 16;
constexpr int kPackedTileRows = 8;
// Flipped rows per pass, kept in the first-level cache while every unit
// pair passes over them.
constexpr int kPackedRowBytes = 32 * 1024;

int packed_groups(int depth) { return (depth + 3) / 4; }

bool packed_suits(const Int8GemmShape& shape, const Int8PackedWeights* packed, int unit_begin) {
  return packed != nullptr && !packed->empty() && packed->units() == shape.units &&
         packed->depth() == shape.depth && unit_begin % kPackedBlockUnits == 0 &&
         static_cast<int64_t>(packed_groups(shape.depth)) * 4 * kPackedTileRows <= kPackedRowBytes;
}

// What the epilogue of one unit pair reads, loaded once for all its rows.
struct PackedUnitPair {
  __mmask16 mask[2];
  __m512i weight_sums[2];
  __m512i offsets[2];  // (128 + zero point) * weight sums, when per_row is false
  __m512 unit_scales[2];
  __m512 bias[2];
};

// The sums of MR rows (stride `ld` bytes, flipped, whole groups) and the
// unit pair's two packed blocks w0 and w1, then finish_one on each.
template <int MR, bool kPerRow>
FENWO_TARGET_AVX512VNNI void packed_tile(const uint8_t* rows, int64_t ld, const uint32_t* w0,
                                         const uint32_t* w1, int groups, int p,
                                         const Int8GemmEpilogue& e, const PackedUnitPair& u,
                                         float* out, int64_t out_stride) {
  __m512i acc[MR][2];
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    acc[i][0] = _mm512_setzero_si512();
    acc[i][1] = _mm512_setzero_si512();
  }
  for (int g = 0; g < groups; ++g) {
    const __m512i b0 = _mm512_load_si512(w0 + 16 * g);
    const __m512i b1 = _mm512_load_si512(w1 + 16 * g);
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
      int32_t word;
      __builtin_memcpy(&word, rows + i * ld + 4 * g, 4);
      const __m512i a = _mm512_set1_epi32(word);
      acc[i][0] = dpbusd_zmm(acc[i][0], a, b0);
      acc[i][1] = dpbusd_zmm(acc[i][1], a, b1);
    }
  }
  const __m512 lo = _mm512_set1_ps(e.lo);
  const __m512 hi = _mm512_set1_ps(e.hi);
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    const __m512 row_scale16 = _mm512_set1_ps(row_scale(e, p + i));
    __m512i offset16 = _mm512_setzero_si512();
    if (kPerRow) offset16 = _mm512_set1_epi32(128 + row_zero_point(e, p + i));
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      if (u.mask[h] == 0) continue;
      const __m512i offset =
          kPerRow ? _mm512_mullo_epi32(offset16, u.weight_sums[h]) : u.offsets[h];
      const __m512i sum = _mm512_sub_epi32(acc[i][h], offset);
      const __m512 scale =
          e.unit_scales != nullptr ? _mm512_mul_ps(u.unit_scales[h], row_scale16) : row_scale16;
      __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(sum), scale);
      if (e.add_to_positive_zero) v = _mm512_add_ps(_mm512_setzero_ps(), v);
      if (e.bias != nullptr) v = _mm512_add_ps(v, u.bias[h]);
      // As in finish_block_avx512: lo and hi first, NaN passes.
      if (e.clamp == ClampOrder::kMaxThenMin) v = _mm512_min_ps(hi, _mm512_max_ps(lo, v));
      if (e.clamp == ClampOrder::kMinThenMax) v = _mm512_max_ps(lo, _mm512_min_ps(hi, v));
      _mm512_mask_storeu_ps(out + i * out_stride + 16 * h, u.mask[h], v);
    }
  }
}

using PackedTileFn = void (*)(const uint8_t*, int64_t, const uint32_t*, const uint32_t*, int, int,
                              const Int8GemmEpilogue&, const PackedUnitPair&, float*, int64_t);

template <bool kPerRow>
constexpr PackedTileFn kPackedTiles[kPackedTileRows] = {
    &packed_tile<1, kPerRow>, &packed_tile<2, kPerRow>, &packed_tile<3, kPerRow>,
    &packed_tile<4, kPerRow>, &packed_tile<5, kPerRow>, &packed_tile<6, kPerRow>,
    &packed_tile<7, kPerRow>, &packed_tile<8, kPerRow>};

// `count` rows of `depth` bytes into dst, `ld` bytes apart, sign bits
// flipped, each padded to ld with flipped zeros.
FENWO_TARGET_AVX512VNNI void flip_rows(const int8_t* src, int count, int depth, int64_t ld,
                                       uint8_t* dst) {
  const __m512i sign = _mm512_set1_epi8(static_cast<char>(0x80));
  if (ld == depth) {
    // Whole groups: the rows are one run of bytes.
    const int64_t n = static_cast<int64_t>(count) * depth;
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
      _mm512_store_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(src + i), sign));
    }
    if (i < n) {
      const __mmask64 m = (__mmask64{1} << (n - i)) - 1;
      _mm512_mask_storeu_epi8(dst + i, m,
                              _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, src + i), sign));
    }
    return;
  }
  for (int r = 0; r < count; ++r) {
    const int8_t* from = src + static_cast<int64_t>(r) * depth;
    uint8_t* to = dst + r * ld;
    for (int64_t c = 0; c < ld; c += 64) {
      const int64_t left = depth - c;
      const __mmask64 m = left >= 64 ? ~__mmask64{0} : left <= 0 ? 0 : (__mmask64{1} << left) - 1;
      const int64_t room = ld - c;
      const __mmask64 store = room >= 64 ? ~__mmask64{0} : (__mmask64{1} << room) - 1;
      _mm512_mask_storeu_epi8(to + c, store,
                              _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, from + c), sign));
    }
  }
}

// Int8PackedWeights' blocks of `units` weight rows of `depth` bytes.
FENWO_TARGET_AVX512VNNI void pack_weight_blocks(const int8_t* weights, int units, int depth,
                                                uint32_t* dst) {
  const int groups = packed_groups(depth);
  const int whole = depth / 4;
  for (int o = 0; o < units; o += kPackedBlockUnits) {
    const int count = std::min(kPackedBlockUnits, units - o);
    const int8_t* src = weights + static_cast<int64_t>(o) * depth;
    pack_lanes(src, depth, count, 4 * whole, 0, dst);
    if (whole < groups) {
      for (int j = 0; j < kPackedBlockUnits; ++j) {
        uint32_t word = 0;
        if (j < count)
          __builtin_memcpy(&word, src + static_cast<int64_t>(j) * depth + 4 * whole,
                           static_cast<size_t>(depth - 4 * whole));
        dst[16 * whole + j] = word;
      }
    }
    dst += static_cast<int64_t>(groups) * kPackedBlockUnits;
  }
}

// The epilogue's operands for units [o, min(o + 32, unit_end)).
FENWO_TARGET_AVX512VNNI PackedUnitPair load_unit_pair(const Int8GemmEpilogue& e, int o,
                                                      int unit_end, int32_t offset) {
  PackedUnitPair u;
  for (int h = 0; h < 2; ++h) {
    const int first = o + kPackedBlockUnits * h;
    const __mmask16 m = simd::lanes16(unit_end - first);
    u.mask[h] = m;
    u.weight_sums[h] = _mm512_maskz_loadu_epi32(m, e.weight_sums + first);
    u.offsets[h] = _mm512_mullo_epi32(_mm512_set1_epi32(offset), u.weight_sums[h]);
    u.unit_scales[h] = e.unit_scales != nullptr ? _mm512_maskz_loadu_ps(m, e.unit_scales + first)
                                                : _mm512_setzero_ps();
    u.bias[h] = e.bias != nullptr ? _mm512_maskz_loadu_ps(m, e.bias + first) : _mm512_setzero_ps();
  }
  return u;
}

void gemm_packed_avx512(const Int8GemmShape& shape, const int8_t* rows,
                        const Int8PackedWeights& packed, const Int8GemmEpilogue& e, float* out,
                        int unit_begin, int unit_end) {
  alignas(64) uint8_t flipped[kPackedRowBytes];
  const int groups = packed_groups(shape.depth);
  const int64_t ld = 4 * static_cast<int64_t>(groups);
  const int64_t block_words = static_cast<int64_t>(groups) * kPackedBlockUnits;
  const uint32_t* weights = reinterpret_cast<const uint32_t*>(packed.data());
  const int chunk_rows = static_cast<int>(kPackedRowBytes / ld / kPackedTileRows * kPackedTileRows);
  const PackedTileFn* tiles = e.per_row ? kPackedTiles<true> : kPackedTiles<false>;
  const int32_t offset = e.per_row ? 0 : 128 + row_zero_point(e, 0);
  for (int p0 = 0; p0 < shape.rows; p0 += chunk_rows) {
    const int p1 = std::min(shape.rows, p0 + chunk_rows);
    flip_rows(rows + static_cast<int64_t>(p0) * shape.depth, p1 - p0, shape.depth, ld, flipped);
    for (int o = unit_begin; o < unit_end; o += 2 * kPackedBlockUnits) {
      const uint32_t* w0 = weights + o / kPackedBlockUnits * block_words;
      const bool two = o + kPackedBlockUnits < unit_end;
      PackedUnitPair u = load_unit_pair(e, o, unit_end, offset);
      for (int p = p0; p < p1; p += kPackedTileRows) {
        const int mr = std::min(kPackedTileRows, p1 - p);
        tiles[mr - 1](flipped + (p - p0) * ld, ld, w0, two ? w0 + block_words : w0, groups, p, e, u,
                      out + static_cast<int64_t>(p) * shape.units + o, shape.units);
      }
    }
  }
}

// AVX-512 VNNI as above with 64-byte steps: 16 accumulators, 4 rows and a
// weight row in 21 of the 32 registers. Each accumulator is halved to
// eight lanes before the eight-lane sums of a row are added across.
template <int MR, int NR>
FENWO_TARGET_AVX512VNNI void tile_avx512vnni_wide(const int8_t* a, int64_t lda, const int8_t* w,
                                                  int64_t ldw, int depth, int32_t sums[4][4]) {
  const __m512i sign = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i acc[MR][4];
#pragma GCC unroll 4
  for (int i = 0; i < MR; ++i) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) acc[i][j] = _mm512_setzero_si512();
  }
  int k = 0;
  for (; k + 64 <= depth; k += 64) {
    __m512i av[MR];
#pragma GCC unroll 4
    for (int i = 0; i < MR; ++i) {
      av[i] = _mm512_xor_si512(_mm512_loadu_si512(a + i * lda + k), sign);
    }
#pragma GCC unroll 4
    for (int j = 0; j < NR; ++j) {
      const __m512i wv = _mm512_loadu_si512(w + j * ldw + k);
#pragma GCC unroll 4
      for (int i = 0; i < MR; ++i) acc[i][j] = dpbusd_zmm(acc[i][j], av[i], wv);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < MR; ++i) {
    __m256i half[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      half[j] = _mm256_add_epi32(_mm512_castsi512_si256(acc[i][j]),
                                 _mm512_extracti64x4_epi64(acc[i][j], 1));
    }
    store_row_avx512vnni(half[0], half[1], half[2], half[3], sums[i]);
  }
  add_tail<MR, NR>(a, lda, w, ldw, k, depth, 128, sums);
}

const TileSet kAvx2Tiles = {2, 4, 0, FENWO_TILE_TABLE(tile_avx2)};
const TileSet kAvxVnniTiles = {3, 4, 128, FENWO_TILE_TABLE(tile_avxvnni)};
const TileSet kAvx512VnniTiles = {
    4, 4, 128, FENWO_TILE_TABLE(tile_avx512vnni_wide), nullptr, &finish_for<Avx512Finish>};

FENWO_AVX512_CODE_END

#endif  // __x86_64__

#if defined(__ARM_NEON)

// NEON (armv7 has no dot product): VMULL.S8 makes eight int16 products, and
// VPADAL adds neighbouring int16 pairs into the four int32 lanes (kSingles).
// Two products fit in int16 unless both are (-128) * (-128) = 2^14: when no
// product can be (kPairs), VMLAL.S8 first adds the second half's products to
// the first's, three instructions per sixteen products instead of four.
// Otherwise the rows may hold their second halves complemented (~q = -q - 1,
// kComplementedPairs): VMLSL.S8 then takes those products off, q * w - (~q') *
// w' lies in [-32640, 32640] whatever the bytes, and the sum comes out
// larger by the weights of the second halves (int8_row_sums' high sums),
// which the epilogue takes back off.
// AArch64 multiplies the high halves in place (SMULL2, SMLAL2) and adds
// across a vector in one step (ADDV).
enum class NeonSums { kSingles, kPairs, kComplementedPairs };

template <NeonSums kSums>
inline __attribute__((always_inline)) int32x4_t neon_step(int32x4_t acc, int8x16_t a, int8x16_t w) {
  if (kSums == NeonSums::kPairs) {
    int16x8_t t = vmull_s8(vget_low_s8(a), vget_low_s8(w));
#if defined(__aarch64__)
    t = vmlal_high_s8(t, a, w);
#else
    t = vmlal_s8(t, vget_high_s8(a), vget_high_s8(w));
#endif
    return vpadalq_s16(acc, t);
  }
  if (kSums == NeonSums::kComplementedPairs) {
    int16x8_t t = vmull_s8(vget_low_s8(a), vget_low_s8(w));
#if defined(__aarch64__)
    t = vmlsl_high_s8(t, a, w);
#else
    t = vmlsl_s8(t, vget_high_s8(a), vget_high_s8(w));
#endif
    return vpadalq_s16(acc, t);
  }
  acc = vpadalq_s16(acc, vmull_s8(vget_low_s8(a), vget_low_s8(w)));
#if defined(__aarch64__)
  return vpadalq_s16(acc, vmull_high_s8(a, w));
#else
  return vpadalq_s16(acc, vmull_s8(vget_high_s8(a), vget_high_s8(w)));
#endif
}

inline int32_t neon_total(int32x4_t v) {
#if defined(__aarch64__)
  return vaddvq_s32(v);
#else
  const int32x2_t half = vadd_s32(vget_low_s32(v), vget_high_s32(v));
  return vget_lane_s32(vpadd_s32(half, half), 0);
#endif
}

// Any tile up to 2 x 4 (the edges of the product).
template <int MR, int NR, NeonSums kSums>
void tile_neon(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw, int depth,
               int32_t sums[4][4]) {
  int32x4_t acc[MR][NR];
  for (int i = 0; i < MR; ++i) {
    for (int j = 0; j < NR; ++j) acc[i][j] = vdupq_n_s32(0);
  }
  int k = 0;
  for (; k + 16 <= depth; k += 16) {
    int8x16_t av[MR];
    for (int i = 0; i < MR; ++i) av[i] = vld1q_s8(a + i * lda + k);
    for (int j = 0; j < NR; ++j) {
      const int8x16_t wv = vld1q_s8(w + j * ldw + k);
      for (int i = 0; i < MR; ++i) acc[i][j] = neon_step<kSums>(acc[i][j], av[i], wv);
    }
  }
  for (int i = 0; i < MR; ++i) {
    for (int j = 0; j < NR; ++j) sums[i][j] = neon_total(acc[i][j]);
  }
  add_tail<MR, NR>(a, lda, w, ldw, k, depth, 0, sums);
}

// The full 2 x 4 tile with its eight accumulators in named variables, which
// the compiler keeps in registers (an array of them it spills on every step):
// 8 accumulators, 2 rows, a weight row and the products fill 13 of the 16
// quad registers. Two steps per loop pass halve the loop's own cost; the
// sums are added across lanes with VPADD and stored as two rows.
template <NeonSums kSums>
void full_tile_neon(const int8_t* a, const int8_t* w, int depth, int32_t* out, int64_t out_stride) {
  const int8_t* a0 = a;
  const int8_t* a1 = a + depth;
  const int8_t* w0 = w;
  const int8_t* w1 = w + depth;
  const int8_t* w2 = w + 2 * depth;
  const int8_t* w3 = w + 3 * depth;
  int32x4_t c00 = vdupq_n_s32(0), c01 = c00, c02 = c00, c03 = c00;
  int32x4_t c10 = c00, c11 = c00, c12 = c00, c13 = c00;
  auto step = [&](int k) __attribute__((always_inline)) {
    const int8x16_t x0 = vld1q_s8(a0 + k);
    const int8x16_t x1 = vld1q_s8(a1 + k);
    int8x16_t y = vld1q_s8(w0 + k);
    c00 = neon_step<kSums>(c00, x0, y);
    c10 = neon_step<kSums>(c10, x1, y);
    y = vld1q_s8(w1 + k);
    c01 = neon_step<kSums>(c01, x0, y);
    c11 = neon_step<kSums>(c11, x1, y);
    y = vld1q_s8(w2 + k);
    c02 = neon_step<kSums>(c02, x0, y);
    c12 = neon_step<kSums>(c12, x1, y);
    y = vld1q_s8(w3 + k);
    c03 = neon_step<kSums>(c03, x0, y);
    c13 = neon_step<kSums>(c13, x1, y);
  };
  int k = 0;
  for (; k + 32 <= depth; k += 32) {
    step(k);
    step(k + 16);
  }
  if (k + 16 <= depth) {
    step(k);
    k += 16;
  }
  auto pair = [](int32x4_t x, int32x4_t y) {
    return vpadd_s32(vpadd_s32(vget_low_s32(x), vget_high_s32(x)),
                     vpadd_s32(vget_low_s32(y), vget_high_s32(y)));
  };
  const int32x4_t row0 = vcombine_s32(pair(c00, c01), pair(c02, c03));
  const int32x4_t row1 = vcombine_s32(pair(c10, c11), pair(c12, c13));
  if (k == depth) {
    vst1q_s32(out, row0);
    vst1q_s32(out + out_stride, row1);
    return;
  }
  int32_t sums[4][4];
  vst1q_s32(sums[0], row0);
  vst1q_s32(sums[1], row1);
  add_tail<2, 4>(a, depth, w, depth, k, depth, 0, sums);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 4; ++j) out[i * out_stride + j] = sums[i][j];
  }
}

template <int MR, int NR>
void tile_neon_any(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw, int depth,
                   int32_t sums[4][4]) {
  tile_neon<MR, NR, NeonSums::kSingles>(a, lda, w, ldw, depth, sums);
}
template <int MR, int NR>
void tile_neon_pairs(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw, int depth,
                     int32_t sums[4][4]) {
  tile_neon<MR, NR, NeonSums::kPairs>(a, lda, w, ldw, depth, sums);
}
template <int MR, int NR>
void tile_neon_complemented(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw, int depth,
                            int32_t sums[4][4]) {
  tile_neon<MR, NR, NeonSums::kComplementedPairs>(a, lda, w, ldw, depth, sums);
}

// Only rows of up to two are used (set.rows); the table is filled to four.
const TileSet kNeonTiles = {2, 4, 0, FENWO_TILE_TABLE(tile_neon_any),
                            &full_tile_neon<NeonSums::kSingles>};
const TileSet kNeonPairTiles = {2, 4, 0, FENWO_TILE_TABLE(tile_neon_pairs),
                                &full_tile_neon<NeonSums::kPairs>};
const TileSet kNeonComplementedTiles = {2, 4, 0, FENWO_TILE_TABLE(tile_neon_complemented),
                                        &full_tile_neon<NeonSums::kComplementedPairs>};

// Deep int16 sums (cores without the dot product): with every byte of a
// row in [-128, 127], a lane of int16 sums that takes products of weights
// whose magnitudes add up to at most kDeepMaxLaneWeights stays within
// 128 * 255 = 32640, exact whatever the rows; blocks of kDeepBlockUnits
// units whose weights all allow it take more products a lane before
// widening than the pairs' two. int8_gemm_pack_weights keeps, per block, a
// DeepLevel on AArch64 and on ARMv7 which of its 32-byte steps allow it.
constexpr int kDeepBlockUnits = 4;
constexpr int kDeepMaxLaneWeights = 255;

// Deep sums need whole 32-byte steps.
bool deep_depth_suits(int depth) { return depth >= 32 && depth % 32 == 0; }

// Whether 32-byte step k of the block of four units from w (`depth` bytes
// each) keeps every lane of every unit within kDeepMaxLaneWeights: a lane
// takes bytes l, l + 8, l + 16 and l + 24 of the step.
bool deep_step_passes(const int8_t* w, int depth, int k) {
  const uint16x8_t bound = vdupq_n_u16(kDeepMaxLaneWeights);
  uint16x8_t over = vdupq_n_u16(0);
  for (int u = 0; u < kDeepBlockUnits; ++u) {
    const int8_t* step = w + static_cast<int64_t>(u) * depth + 32 * k;
    // |w| as unsigned bytes: ABS leaves -128 as 0x80, which is 128.
    const uint8x16_t m0 = vreinterpretq_u8_s8(vabsq_s8(vld1q_s8(step)));
    const uint8x16_t m1 = vreinterpretq_u8_s8(vabsq_s8(vld1q_s8(step + 16)));
    uint16x8_t lanes = vaddl_u8(vget_low_u8(m0), vget_high_u8(m0));
    lanes = vaddw_u8(lanes, vget_low_u8(m1));
    lanes = vaddw_u8(lanes, vget_high_u8(m1));
    over = vorrq_u16(over, vcgtq_u16(lanes, bound));
  }
  const uint16x4_t any = vorr_u16(vget_low_u16(over), vget_high_u16(over));
  return vget_lane_u64(vreinterpret_u64_u16(any), 0) == 0;
}

#if defined(__aarch64__)
// AArch64 has 32 quad registers, twice ARMv7's: a 4 x 4 tile keeps its 16
// accumulators, four rows and a weight row in registers, so each row and
// weight row loaded serves four sums instead of two or four, and steps of
// 32 bytes halve the loop's own cost. The same body, with fewer rows, does
// the last rows of a chunk; the sums of a row are added across lanes in
// pairs (ADDP) and stored as one vector.
//
// The dot product instructions (Armv8.2-A's DotProd: Cortex-A55, A75, A76
// and later; not A53, A57 or A72) are used when the processor has them
// (kNeonDot, chosen at run time: the build targets Armv8.0-A): SDOT adds
// four products of signed bytes into each int32 lane, exactly, so those
// tiles need no pairs; its full tiles are 3 x 4 (below). The tile body is
// a macro, as it must be compiled for each target: a function for
// Armv8.0-A cannot inline SDOT's.
#define FENWO_TARGET_DOTPROD __attribute__((target("arch=armv8.2-a+dotprod")))

FENWO_TARGET_DOTPROD inline __attribute__((always_inline)) int32x4_t dot_step(int32x4_t acc,
                                                                              int8x16_t a,
                                                                              int8x16_t w) {
  return vdotq_s32(acc, a, w);
}

// The 4 x 4 tiles' passes of 32 bytes in assembly: GCC's registers for the
// same loop in intrinsics spill accumulators to the stack on every pass
// (the pairs) or copy them (SDOT, whose accumulator is also an operand;
// its tiles below are in assembly too).
// The accumulators are v16-v31 (row i, unit j in v(16 + 4i + j)); each pass
// takes 32 bytes of the four rows (v0-v7) and of each weight row in turn
// (v8-v11; the next one loads while the last one's products are formed).
// At the end the sums of each row are added across lanes in pairs (ADDP)
// and stored, one row every out_stride.
#define FENWO_A64_LOAD_ROWS                \
  "ld1 {v0.16b, v1.16b}, [%[a0]], #32\n\t" \
  "ld1 {v2.16b, v3.16b}, [%[a1]], #32\n\t" \
  "ld1 {v4.16b, v5.16b}, [%[a2]], #32\n\t" \
  "ld1 {v6.16b, v7.16b}, [%[a3]], #32\n\t"
#define FENWO_A64_LOAD_UNIT(j, lo, hi) "ld1 {" lo ".16b, " hi ".16b}, [%[w" #j "]], #32\n\t"
// One SDOT: the products of r and w added to c.
#define FENWO_A64_SDOT_ROW(c, r, w) "sdot " c ".4s, " r ".16b, " w ".16b\n\t"
// Unit j's sums, in c0-c3 (its accumulators of rows 0-3), from the row
// halves v0, v2, v4, v6 or v1, v3, v5, v7 against the weights w, with the
// sixteen-byte step of each NeonSums kind (v12-v15 hold the products).
#define FENWO_A64_PAIRS(w, r0, r1, r2, r3, c0, c1, c2, c3, mla2)                         \
  "smull v12.8h, " r0 ".8b, " w                                                          \
  ".8b\n\t"                                                                              \
  "smull v13.8h, " r1 ".8b, " w                                                          \
  ".8b\n\t"                                                                              \
  "smull v14.8h, " r2 ".8b, " w                                                          \
  ".8b\n\t"                                                                              \
  "smull v15.8h, " r3 ".8b, " w ".8b\n\t" mla2 " v12.8h, " r0 ".16b, " w ".16b\n\t" mla2 \
  " v13.8h, " r1 ".16b, " w ".16b\n\t" mla2 " v14.8h, " r2 ".16b, " w ".16b\n\t" mla2    \
  " v15.8h, " r3 ".16b, " w                                                              \
  ".16b\n\t"                                                                             \
  "sadalp " c0                                                                           \
  ".4s, v12.8h\n\t"                                                                      \
  "sadalp " c1                                                                           \
  ".4s, v13.8h\n\t"                                                                      \
  "sadalp " c2                                                                           \
  ".4s, v14.8h\n\t"                                                                      \
  "sadalp " c3 ".4s, v15.8h\n\t"
#define FENWO_A64_SMLAL2(w, r0, r1, r2, r3, c0, c1, c2, c3) \
  FENWO_A64_PAIRS(w, r0, r1, r2, r3, c0, c1, c2, c3, "smlal2")
#define FENWO_A64_SMLSL2(w, r0, r1, r2, r3, c0, c1, c2, c3) \
  FENWO_A64_PAIRS(w, r0, r1, r2, r3, c0, c1, c2, c3, "smlsl2")
#define FENWO_A64_SINGLES_TWO(w, ra, rb, ca, cb) \
  "smull v12.8h, " ra ".8b, " w                  \
  ".8b\n\t"                                      \
  "smull2 v13.8h, " ra ".16b, " w                \
  ".16b\n\t"                                     \
  "smull v14.8h, " rb ".8b, " w                  \
  ".8b\n\t"                                      \
  "smull2 v15.8h, " rb ".16b, " w                \
  ".16b\n\t"                                     \
  "sadalp " ca                                   \
  ".4s, v12.8h\n\t"                              \
  "sadalp " ca                                   \
  ".4s, v13.8h\n\t"                              \
  "sadalp " cb                                   \
  ".4s, v14.8h\n\t"                              \
  "sadalp " cb ".4s, v15.8h\n\t"
#define FENWO_A64_SINGLES(w, r0, r1, r2, r3, c0, c1, c2, c3) \
  FENWO_A64_SINGLES_TWO(w, r0, r1, c0, c1) FENWO_A64_SINGLES_TWO(w, r2, r3, c2, c3)
// Unit j (accumulators c0-c3) from its weights in lo and hi, after `next`
// (the next unit's load).
#define FENWO_A64_UNIT(step, next, lo, hi, c0, c1, c2, c3) \
  next step(lo, "v0", "v2", "v4", "v6", c0, c1, c2, c3)    \
      step(hi, "v1", "v3", "v5", "v7", c0, c1, c2, c3)
#define FENWO_A64_PASS(step)                                                                       \
  FENWO_A64_LOAD_ROWS FENWO_A64_LOAD_UNIT(0, "v8", "v9") FENWO_A64_UNIT(                           \
      step, FENWO_A64_LOAD_UNIT(1, "v10", "v11"), "v8", "v9", "v16", "v20", "v24", "v28")          \
      FENWO_A64_UNIT(step, FENWO_A64_LOAD_UNIT(2, "v8", "v9"), "v10", "v11", "v17", "v21", "v25",  \
                     "v29") FENWO_A64_UNIT(step, FENWO_A64_LOAD_UNIT(3, "v10", "v11"), "v8", "v9", \
                                           "v18", "v22", "v26", "v30")                             \
          FENWO_A64_UNIT(step, "", "v10", "v11", "v19", "v23", "v27", "v31")
#define FENWO_A64_ZERO_ACCUMULATORS                                              \
  "movi v16.4s, #0\n\tmovi v17.4s, #0\n\tmovi v18.4s, #0\n\tmovi v19.4s, #0\n\t" \
  "movi v20.4s, #0\n\tmovi v21.4s, #0\n\tmovi v22.4s, #0\n\tmovi v23.4s, #0\n\t" \
  "movi v24.4s, #0\n\tmovi v25.4s, #0\n\tmovi v26.4s, #0\n\tmovi v27.4s, #0\n\t" \
  "movi v28.4s, #0\n\tmovi v29.4s, #0\n\tmovi v30.4s, #0\n\tmovi v31.4s, #0\n\t"
#define FENWO_A64_STORE_ROW(c0, c1, c2, c3) \
  "addp v0.4s, " c0 ".4s, " c1              \
  ".4s\n\t"                                 \
  "addp v1.4s, " c2 ".4s, " c3              \
  ".4s\n\t"                                 \
  "addp v0.4s, v0.4s, v1.4s\n\t"            \
  "st1 {v0.4s}, [%[out]], %[out_stride]\n\t"

// The end of a tile in a run of them (labels 2, the next tile's start, and
// 3, the run's end): after the last tile on to 3, otherwise the row
// pointers (`advance`) move on to the next tile's rows and the weight
// pointers back to the block's start. row_step is what the rows' pointers
// still lack to reach the next tile's; done is how far the passes took the
// weight pointers.
#define FENWO_A64_ADVANCE_ROW(i) "add %[a" #i "], %[a" #i "], %[row_step]\n\t"
#define FENWO_A64_ADVANCE_ROWS3 \
  FENWO_A64_ADVANCE_ROW(0) FENWO_A64_ADVANCE_ROW(1) FENWO_A64_ADVANCE_ROW(2)
#define FENWO_A64_NEXT_TILE(advance)  \
  "subs %w[tiles], %w[tiles], #1\n\t" \
  "b.eq 3f\n\t" advance               \
  "sub %[w0], %[w0], %[done]\n\t"     \
  "sub %[w1], %[w1], %[done]\n\t"     \
  "sub %[w2], %[w2], %[done]\n\t"     \
  "sub %[w3], %[w3], %[done]\n\t"     \
  "b 2b\n\t"                          \
  "3:\n\t"

// The sums of `tiles` 4 x 4 tiles (depth >= 32) over their first
// depth / 32 * 32 bytes: tile t takes the four rows from a + 4 * t * depth
// and stores its sums from out + 4 * t * out_stride. The passes go two at a
// time, an odd one first.
#define FENWO_A64_DEFINE_TILE_PASSES(name, target, step)                                           \
  target inline __attribute__((always_inline)) void name(                                          \
      const int8_t* a, const int8_t* w, int depth, int32_t* out, int64_t out_stride, int tiles) {  \
    const int8_t* a0 = a;                                                                          \
    const int8_t* a1 = a + depth;                                                                  \
    const int8_t* a2 = a + 2 * depth;                                                              \
    const int8_t* a3 = a + 3 * depth;                                                              \
    const int8_t* w0 = w;                                                                          \
    const int8_t* w1 = w + depth;                                                                  \
    const int8_t* w2 = w + 2 * depth;                                                              \
    const int8_t* w3 = w + 3 * depth;                                                              \
    const int64_t done = depth / 32 * 32;                                                          \
    int passes;                                                                                    \
    __asm__ volatile(                                                                            \
        "2:\n\t" FENWO_A64_ZERO_ACCUMULATORS "mov %w[passes], %w[all_passes]\n\t"                          \
        "tbz %w[passes], #0, 1f\n\t" FENWO_A64_PASS(step) "subs %w[passes], %w[passes], #1\n\t" \
        "b.eq 4f\n\t"                                                                           \
        "1:\n\t" FENWO_A64_PASS(step) FENWO_A64_PASS(step) "subs %w[passes], %w[passes], #2\n\t" \
        "b.ne 1b\n\t"                                                                           \
        "4:\n\t" FENWO_A64_STORE_ROW("v16", "v17", "v18", "v19")                                  \
            FENWO_A64_STORE_ROW("v20", "v21", "v22", "v23")                                         \
                FENWO_A64_STORE_ROW("v24", "v25", "v26", "v27")                                     \
                    FENWO_A64_STORE_ROW("v28", "v29", "v30", "v31")                                 \
        FENWO_A64_NEXT_TILE(FENWO_A64_ADVANCE_ROWS3 FENWO_A64_ADVANCE_ROW(3))                   \
        : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [w0] "+r"(w0),            \
          [w1] "+r"(w1), [w2] "+r"(w2), [w3] "+r"(w3), [tiles] "+r"(tiles), [out] "+r"(out),    \
          [passes] "=&r"(passes)                                                                 \
        : [all_passes] "r"(depth / 32), [out_stride] "r"(out_stride * 4),                        \
          [row_step] "r"(4 * static_cast<int64_t>(depth) - done), [done] "r"(done)               \
        : "cc", "memory", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10",     \
          "v11", "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22",    \
          "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31"); \
  }
FENWO_A64_DEFINE_TILE_PASSES(tile_passes_singles, , FENWO_A64_SINGLES)
FENWO_A64_DEFINE_TILE_PASSES(tile_passes_pairs, , FENWO_A64_SMLAL2)
FENWO_A64_DEFINE_TILE_PASSES(tile_passes_complemented, , FENWO_A64_SMLSL2)

// The same for a 2 x 4 tile (the last two rows of a chunk): rows in v0-v3,
// accumulators v16-v23.
#define FENWO_A64_SDOT2(w, r0, r1, c0, c1) \
  FENWO_A64_SDOT_ROW(c0, r0, w) FENWO_A64_SDOT_ROW(c1, r1, w)
#define FENWO_A64_PAIRS2(w, r0, r1, c0, c1, mla2)                                        \
  "smull v12.8h, " r0 ".8b, " w                                                          \
  ".8b\n\t"                                                                              \
  "smull v13.8h, " r1 ".8b, " w ".8b\n\t" mla2 " v12.8h, " r0 ".16b, " w ".16b\n\t" mla2 \
  " v13.8h, " r1 ".16b, " w                                                              \
  ".16b\n\t"                                                                             \
  "sadalp " c0                                                                           \
  ".4s, v12.8h\n\t"                                                                      \
  "sadalp " c1 ".4s, v13.8h\n\t"
#define FENWO_A64_SMLAL2_2(w, r0, r1, c0, c1) FENWO_A64_PAIRS2(w, r0, r1, c0, c1, "smlal2")
#define FENWO_A64_SMLSL2_2(w, r0, r1, c0, c1) FENWO_A64_PAIRS2(w, r0, r1, c0, c1, "smlsl2")
#define FENWO_A64_SINGLES2(w, r0, r1, c0, c1) FENWO_A64_SINGLES_TWO(w, r0, r1, c0, c1)
#define FENWO_A64_UNIT2(step, next, lo, hi, c0, c1) \
  next step(lo, "v0", "v2", c0, c1) step(hi, "v1", "v3", c0, c1)
#define FENWO_A64_PASS2(step)                                                                   \
  "ld1 {v0.16b, v1.16b}, [%[a0]], #32\n\t"                                                      \
  "ld1 {v2.16b, v3.16b}, [%[a1]], #32\n\t" FENWO_A64_LOAD_UNIT(0, "v8", "v9") FENWO_A64_UNIT2(  \
      step, FENWO_A64_LOAD_UNIT(1, "v10", "v11"), "v8", "v9", "v16", "v20")                     \
      FENWO_A64_UNIT2(step, FENWO_A64_LOAD_UNIT(2, "v8", "v9"), "v10", "v11", "v17", "v21")     \
          FENWO_A64_UNIT2(step, FENWO_A64_LOAD_UNIT(3, "v10", "v11"), "v8", "v9", "v18", "v22") \
              FENWO_A64_UNIT2(step, "", "v10", "v11", "v19", "v23")
#define FENWO_A64_DEFINE_TILE_PASSES2(name, target, step)                                        \
  target inline __attribute__((always_inline)) void name(                                        \
      const int8_t* a, const int8_t* w, int depth, int32_t* out, int64_t out_stride) {           \
    const int8_t* a0 = a;                                                                        \
    const int8_t* a1 = a + depth;                                                                \
    const int8_t* w0 = w;                                                                        \
    const int8_t* w1 = w + depth;                                                                \
    const int8_t* w2 = w + 2 * depth;                                                            \
    const int8_t* w3 = w + 3 * depth;                                                            \
    int passes = depth / 32;                                                                     \
    __asm__ volatile(                                                                          \
        "movi v16.4s, #0\n\tmovi v17.4s, #0\n\tmovi v18.4s, #0\n\tmovi v19.4s, #0\n\t"         \
        "movi v20.4s, #0\n\tmovi v21.4s, #0\n\tmovi v22.4s, #0\n\tmovi v23.4s, #0\n\t"         \
        "1:\n\t" FENWO_A64_PASS2(step) "subs %w[passes], %w[passes], #1\n\t"                   \
        "b.ne 1b\n\t" FENWO_A64_STORE_ROW("v16", "v17", "v18", "v19")                         \
            FENWO_A64_STORE_ROW("v20", "v21", "v22", "v23")                                    \
        : [a0] "+r"(a0), [a1] "+r"(a1), [w0] "+r"(w0), [w1] "+r"(w1), [w2] "+r"(w2),          \
          [w3] "+r"(w3), [passes] "+r"(passes), [out] "+r"(out)                               \
        : [out_stride] "r"(out_stride * 4)                                                     \
        : "cc", "memory", "v0", "v1", "v2", "v3", "v8", "v9", "v10", "v11", "v12", "v13",      \
          "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23"); \
  }
FENWO_A64_DEFINE_TILE_PASSES2(tile_passes2_dot, FENWO_TARGET_DOTPROD, FENWO_A64_SDOT2)
FENWO_A64_DEFINE_TILE_PASSES2(tile_passes2_singles, , FENWO_A64_SINGLES2)
FENWO_A64_DEFINE_TILE_PASSES2(tile_passes2_pairs, , FENWO_A64_SMLAL2_2)
FENWO_A64_DEFINE_TILE_PASSES2(tile_passes2_complemented, , FENWO_A64_SMLSL2_2)

// SDOT's full tiles are 3 x 4 with passes of 64 bytes: one LD1 of four
// registers takes 64 bytes of a row (v0-v3, v4-v7, v8-v11) or of a weight
// row (v12-v15, one unit at a time), 7 loads for 48 SDOT where the 4 x 4
// tile's 32-byte passes take 8 for 32. The accumulators are v20-v31 (row i,
// unit j in v(20 + 4i + j)), the last row sums v16-v18; a depth of 32 more
// than whole passes ends with a half pass.
#define FENWO_A64_DOT3_QUARTER(r0, r1, r2, w, c0, c1, c2) \
  FENWO_A64_SDOT_ROW(c0, r0, w) FENWO_A64_SDOT_ROW(c1, r1, w) FENWO_A64_SDOT_ROW(c2, r2, w)
#define FENWO_A64_DOT3_UNIT(j, c0, c1, c2)                                  \
  "ld1 {v12.16b, v13.16b, v14.16b, v15.16b}, [%[w" #j                       \
  "]], #64\n\t" FENWO_A64_DOT3_QUARTER("v0", "v4", "v8", "v12", c0, c1, c2) \
      FENWO_A64_DOT3_QUARTER("v1", "v5", "v9", "v13", c0, c1, c2)           \
          FENWO_A64_DOT3_QUARTER("v2", "v6", "v10", "v14", c0, c1, c2)      \
              FENWO_A64_DOT3_QUARTER("v3", "v7", "v11", "v15", c0, c1, c2)
#define FENWO_A64_DOT3_HALF_UNIT(j, c0, c1, c2)                             \
  "ld1 {v12.16b, v13.16b}, [%[w" #j                                         \
  "]], #32\n\t" FENWO_A64_DOT3_QUARTER("v0", "v4", "v8", "v12", c0, c1, c2) \
      FENWO_A64_DOT3_QUARTER("v1", "v5", "v9", "v13", c0, c1, c2)
#define FENWO_A64_DOT3_PASS                                                       \
  "ld1 {v0.16b, v1.16b, v2.16b, v3.16b}, [%[a0]], #64\n\t"                        \
  "ld1 {v4.16b, v5.16b, v6.16b, v7.16b}, [%[a1]], #64\n\t"                        \
  "ld1 {v8.16b, v9.16b, v10.16b, v11.16b}, [%[a2]], #64\n\t" FENWO_A64_DOT3_UNIT( \
      0, "v20", "v24", "v28") FENWO_A64_DOT3_UNIT(1, "v21", "v25", "v29")         \
      FENWO_A64_DOT3_UNIT(2, "v22", "v26", "v30") FENWO_A64_DOT3_UNIT(3, "v23", "v27", "v31")
#define FENWO_A64_DOT3_HALF_PASS                                                            \
  "ld1 {v0.16b, v1.16b}, [%[a0]], #32\n\t"                                                  \
  "ld1 {v4.16b, v5.16b}, [%[a1]], #32\n\t"                                                  \
  "ld1 {v8.16b, v9.16b}, [%[a2]], #32\n\t" FENWO_A64_DOT3_HALF_UNIT(0, "v20", "v24", "v28") \
      FENWO_A64_DOT3_HALF_UNIT(1, "v21", "v25", "v29")                                      \
          FENWO_A64_DOT3_HALF_UNIT(2, "v22", "v26", "v30")                                  \
              FENWO_A64_DOT3_HALF_UNIT(3, "v23", "v27", "v31")

// The 3 x 4 tiles of a run keep adding into the same accumulators from tile
// to tile: a tile's sums are the row sums less the last tile's, exact in
// the int32 ring like every sum here, and the accumulators are cleared once
// per run instead of once per tile.
// clang-format off
#define FENWO_A64_STORE_ROW_AFTER(c0, c1, c2, c3, last) \
  "addp v0.4s, " c0 ".4s, " c1 ".4s\n\t"                 \
  "addp v1.4s, " c2 ".4s, " c3 ".4s\n\t"                 \
  "addp v0.4s, v0.4s, v1.4s\n\t"                        \
  "sub v1.4s, v0.4s, " last ".4s\n\t"                   \
  "mov " last ".16b, v0.16b\n\t"                        \
  "st1 {v1.4s}, [%[out]], %[out_stride]\n\t"
// clang-format on

// `tiles` 3 x 4 tiles (depth >= 32), as tile_passes_singles and the others
// do 4 x 4 ones.
FENWO_TARGET_DOTPROD inline __attribute__((always_inline)) void tile_passes3_dot(
    const int8_t* a, const int8_t* w, int depth, int32_t* out, int64_t out_stride, int tiles) {
  const int8_t* a0 = a;
  const int8_t* a1 = a + depth;
  const int8_t* a2 = a + 2 * depth;
  const int8_t* w0 = w;
  const int8_t* w1 = w + depth;
  const int8_t* w2 = w + 2 * depth;
  const int8_t* w3 = w + 3 * depth;
  const int64_t done = depth / 32 * 32;
  int passes;
  __asm__ volatile(
      FENWO_A64_ZERO_ACCUMULATORS
      "movi v16.4s, #0\n\tmovi v17.4s, #0\n\tmovi v18.4s, #0\n\t"
      "2:\n\t"
      "mov %w[passes], %w[all_passes]\n\t"
      "cbz %w[passes], 5f\n\t"
      "1:\n\t" FENWO_A64_DOT3_PASS
      "subs %w[passes], %w[passes], #1\n\t"
      "b.ne 1b\n\t"
      "5:\n\t"
      "cbz %w[half], 4f\n\t" FENWO_A64_DOT3_HALF_PASS
      "4:\n\t" FENWO_A64_STORE_ROW_AFTER("v20", "v21", "v22", "v23", "v16")
          FENWO_A64_STORE_ROW_AFTER("v24", "v25", "v26", "v27", "v17") FENWO_A64_STORE_ROW_AFTER(
              "v28", "v29", "v30", "v31", "v18") FENWO_A64_NEXT_TILE(FENWO_A64_ADVANCE_ROWS3)
      : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [w0] "+r"(w0), [w1] "+r"(w1), [w2] "+r"(w2),
        [w3] "+r"(w3), [tiles] "+r"(tiles), [out] "+r"(out), [passes] "=&r"(passes)
      : [all_passes] "r"(depth / 64), [half] "r"(depth & 32), [out_stride] "r"(out_stride * 4),
        [row_step] "r"(3 * static_cast<int64_t>(depth) - done), [done] "r"(done)
      : "cc", "memory", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11",
        "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24",
        "v25", "v26", "v27", "v28", "v29", "v30", "v31");
}

template <NeonSums kSums>
inline __attribute__((always_inline)) void tile_passes2_neon(const int8_t* a, const int8_t* w,
                                                             int depth, int32_t* out,
                                                             int64_t out_stride) {
  if (kSums == NeonSums::kPairs) {
    tile_passes2_pairs(a, w, depth, out, out_stride);
  } else if (kSums == NeonSums::kComplementedPairs) {
    tile_passes2_complemented(a, w, depth, out, out_stride);
  } else {
    tile_passes2_singles(a, w, depth, out, out_stride);
  }
}

template <NeonSums kSums>
inline __attribute__((always_inline)) void tile_passes_neon(const int8_t* a, const int8_t* w,
                                                            int depth, int32_t* out,
                                                            int64_t out_stride, int tiles) {
  if (kSums == NeonSums::kPairs) {
    tile_passes_pairs(a, w, depth, out, out_stride, tiles);
  } else if (kSums == NeonSums::kComplementedPairs) {
    tile_passes_complemented(a, w, depth, out, out_stride, tiles);
  } else {
    tile_passes_singles(a, w, depth, out, out_stride, tiles);
  }
}

// MR rows (1 to 4, `depth` apart from a) times four units (`depth` apart
// from w), the sums of row i stored at out + i * out_stride; step(acc, a, w)
// adds the products of sixteen bytes to acc; passes<MR>(a, w, depth, out,
// out_stride), where it returns true, has stored the tile's sums over its
// whole 32-byte steps, to which the rest of the depth is then added.
#define FENWO_A64_ROWS_TILE_BODY(step, passes)                                                    \
  int k = 0;                                                                                      \
  if (depth >= 32 && passes<MR>(a, w, depth, out, out_stride)) {                                  \
    k = depth / 32 * 32;                                                                          \
    if (k == depth) return;                                                                       \
  }                                                                                               \
  const bool add_to_out = k > 0;                                                                  \
  int32x4_t acc[MR][4];                                                                           \
  _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i) {                                          \
    _Pragma("GCC unroll 4") for (int j = 0; j < 4; ++j) acc[i][j] = vdupq_n_s32(0);               \
  }                                                                                               \
  for (; k + 32 <= depth; k += 32) {                                                              \
    int8x16_t lo[MR], hi[MR];                                                                     \
    _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i) {                                        \
      lo[i] = vld1q_s8(a + i * depth + k);                                                        \
      hi[i] = vld1q_s8(a + i * depth + k + 16);                                                   \
    }                                                                                             \
    _Pragma("GCC unroll 4") for (int j = 0; j < 4; ++j) {                                         \
      const int8x16_t w0 = vld1q_s8(w + j * depth + k);                                           \
      const int8x16_t w1 = vld1q_s8(w + j * depth + k + 16);                                      \
      _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i) {                                      \
        acc[i][j] = step(step(acc[i][j], lo[i], w0), hi[i], w1);                                  \
      }                                                                                           \
    }                                                                                             \
  }                                                                                               \
  if (k + 16 <= depth) {                                                                          \
    int8x16_t x[MR];                                                                              \
    _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i) x[i] = vld1q_s8(a + i * depth + k);      \
    _Pragma("GCC unroll 4") for (int j = 0; j < 4; ++j) {                                         \
      const int8x16_t y = vld1q_s8(w + j * depth + k);                                            \
      _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i) acc[i][j] = step(acc[i][j], x[i], y);  \
    }                                                                                             \
    k += 16;                                                                                      \
  }                                                                                               \
  int32x4_t row[MR];                                                                              \
  _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i) {                                          \
    row[i] = vpaddq_s32(vpaddq_s32(acc[i][0], acc[i][1]), vpaddq_s32(acc[i][2], acc[i][3]));      \
    if (add_to_out) row[i] = vaddq_s32(row[i], vld1q_s32(out + i * out_stride));                  \
  }                                                                                               \
  if (k == depth) {                                                                               \
    _Pragma("GCC unroll 4") for (int i = 0; i < MR; ++i) vst1q_s32(out + i * out_stride, row[i]); \
    return;                                                                                       \
  }                                                                                               \
  int32_t sums[4][4];                                                                             \
  for (int i = 0; i < MR; ++i) vst1q_s32(sums[i], row[i]);                                        \
  add_tail<MR, 4>(a, depth, w, depth, k, depth, 0, sums);                                         \
  for (int i = 0; i < MR; ++i) {                                                                  \
    for (int j = 0; j < 4; ++j) out[i * out_stride + j] = sums[i][j];                             \
  }

// The passes in assembly for MR rows, where there are such.
template <NeonSums kSums>
struct NeonPasses {
  template <int MR>
  static inline __attribute__((always_inline)) bool passes(const int8_t* a, const int8_t* w,
                                                           int depth, int32_t* out,
                                                           int64_t out_stride) {
    if (MR == 4) tile_passes_neon<kSums>(a, w, depth, out, out_stride, 1);
    if (MR == 2) tile_passes2_neon<kSums>(a, w, depth, out, out_stride);
    return MR == 4 || MR == 2;
  }
};
template <int MR>
FENWO_TARGET_DOTPROD inline __attribute__((always_inline)) bool dot_passes(const int8_t* a,
                                                                           const int8_t* w,
                                                                           int depth, int32_t* out,
                                                                           int64_t out_stride) {
  if (MR == 3) tile_passes3_dot(a, w, depth, out, out_stride, 1);
  if (MR == 2) tile_passes2_dot(a, w, depth, out, out_stride);
  return MR == 3 || MR == 2;
}

template <int MR, NeonSums kSums>
void rows_tile_neon(const int8_t* a, const int8_t* w, int depth, int32_t* out, int64_t out_stride) {
  FENWO_A64_ROWS_TILE_BODY(neon_step<kSums>, NeonPasses<kSums>::template passes)
}

template <int MR>
FENWO_TARGET_DOTPROD void rows_tile_dot(const int8_t* a, const int8_t* w, int depth, int32_t* out,
                                        int64_t out_stride) {
  FENWO_A64_ROWS_TILE_BODY(dot_step, dot_passes)
}

// The driver's tiles of MR rows and NR units: the rows tiles above for all
// four units (into the tile's sums), the generic ones at the last units.
template <int MR, int NR, NeonSums kSums>
void tile_a64_neon(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw, int depth,
                   int32_t sums[4][4]) {
  if (NR == 4) {
    rows_tile_neon<MR, kSums>(a, w, depth, sums[0], 4);
  } else {
    tile_neon<MR, NR, kSums>(a, lda, w, ldw, depth, sums);
  }
}
template <int MR, int NR>
void tile_a64_any(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw, int depth,
                  int32_t sums[4][4]) {
  tile_a64_neon<MR, NR, NeonSums::kSingles>(a, lda, w, ldw, depth, sums);
}
template <int MR, int NR>
void tile_a64_pairs(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw, int depth,
                    int32_t sums[4][4]) {
  tile_a64_neon<MR, NR, NeonSums::kPairs>(a, lda, w, ldw, depth, sums);
}
template <int MR, int NR>
void tile_a64_complemented(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw, int depth,
                           int32_t sums[4][4]) {
  tile_a64_neon<MR, NR, NeonSums::kComplementedPairs>(a, lda, w, ldw, depth, sums);
}

template <int MR, int NR>
FENWO_TARGET_DOTPROD void tile_neon_dot(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw,
                                        int depth, int32_t sums[4][4]) {
  if (NR == 4) {
    rows_tile_dot<MR>(a, w, depth, sums[0], 4);
    return;
  }
  int32x4_t acc[MR][NR];
  for (int i = 0; i < MR; ++i) {
    for (int j = 0; j < NR; ++j) acc[i][j] = vdupq_n_s32(0);
  }
  int k = 0;
  for (; k + 16 <= depth; k += 16) {
    int8x16_t av[MR];
    for (int i = 0; i < MR; ++i) av[i] = vld1q_s8(a + i * lda + k);
    for (int j = 0; j < NR; ++j) {
      const int8x16_t wv = vld1q_s8(w + j * ldw + k);
      for (int i = 0; i < MR; ++i) acc[i][j] = vdotq_s32(acc[i][j], av[i], wv);
    }
  }
  for (int i = 0; i < MR; ++i) {
    for (int j = 0; j < NR; ++j) sums[i][j] = vaddvq_s32(acc[i][j]);
  }
  add_tail<MR, NR>(a, lda, w, ldw, k, depth, 0, sums);
}

// Runs of full tiles: one loop in assembly where the depth is whole passes.
template <NeonSums kSums>
void full_tiles_neon(const int8_t* a, const int8_t* w, int depth, int32_t* out, int64_t out_stride,
                     int count) {
  if (depth >= 32 && depth % 32 == 0) {
    tile_passes_neon<kSums>(a, w, depth, out, out_stride, count);
    return;
  }
  for (int t = 0; t < count; ++t) {
    rows_tile_neon<4, kSums>(a + static_cast<int64_t>(4 * t) * depth, w, depth,
                             out + 4 * t * out_stride, out_stride);
  }
}
FENWO_TARGET_DOTPROD void full_tiles_dot(const int8_t* a, const int8_t* w, int depth, int32_t* out,
                                         int64_t out_stride, int count) {
  if (depth >= 32 && depth % 32 == 0) {
    tile_passes3_dot(a, w, depth, out, out_stride, count);
    return;
  }
  for (int t = 0; t < count; ++t) {
    rows_tile_dot<3>(a + static_cast<int64_t>(3 * t) * depth, w, depth, out + 3 * t * out_stride,
                     out_stride);
  }
}

const TileSet kA64Tiles = {4,
                           4,
                           0,
                           FENWO_TILE_TABLE(tile_a64_any),
                           nullptr,
                           nullptr,
                           &full_tiles_neon<NeonSums::kSingles>};
const TileSet kA64PairTiles = {4,
                               4,
                               0,
                               FENWO_TILE_TABLE(tile_a64_pairs),
                               nullptr,
                               nullptr,
                               &full_tiles_neon<NeonSums::kPairs>};
const TileSet kA64ComplementedTiles = {4,
                                       4,
                                       0,
                                       FENWO_TILE_TABLE(tile_a64_complemented),
                                       nullptr,
                                       nullptr,
                                       &full_tiles_neon<NeonSums::kComplementedPairs>};
const TileSet kNeonDotTiles = {
    3, 4, 0, FENWO_TILE_TABLE(tile_neon_dot), nullptr, nullptr, &full_tiles_dot};

// Deep sums (Cortex-A53 and other cores without the dot product): where a
// block of four units has small enough weights, eight products go into each
// int16 lane before SADALP widens them, 9 instructions per 64 products
// where the pairs above take 12 per 32. Lane l of a 64-byte step holds the
// products of bytes l, l + 8, ..., l + 56 (SMULL, then SMLAL2, SMLAL and
// SMLAL2 over the four registers of the step); with every byte of a row in
// [-128, 127], the partial sums stay within 128 times the sum of the eight
// weights' magnitudes, which int8_gemm_pack_weights checks to be at most
// 255 for every lane of every step of the block's units (|sum| <= 32640):
// the int16 sums are exact and so are the int32 ones, whatever the rows.
// A depth of 32 more than whole steps ends with a step of four products a
// lane. The tiles are 3 x 4: three rows of 64 bytes (v0-v11), a unit's 64
// bytes (v12-v15), the rows' int16 sums (v16-v18) and twelve accumulators
// (row i, unit j in v(20 + 4i + j)).
constexpr int kDeepRows = 3;

// clang-format off
// The four products of one 16-byte register of each row (its low and high
// halves) against weight register w; high is SMLAL2, or SMLSL2 for rows
// whose second halves are complemented (NeonSums::kComplementedPairs).
#define FENWO_A64_DEEP_QUARTER(first, high, r0, r1, r2, w)           \
  first " v16.8h, " r0 ".8b, " w ".8b\n\t"                           \
  first " v17.8h, " r1 ".8b, " w ".8b\n\t"                           \
  first " v18.8h, " r2 ".8b, " w ".8b\n\t"                           \
  high " v16.8h, " r0 ".16b, " w ".16b\n\t"                          \
  high " v17.8h, " r1 ".16b, " w ".16b\n\t"                          \
  high " v18.8h, " r2 ".16b, " w ".16b\n\t"
#define FENWO_A64_DEEP_WIDEN(add, c0, c1, c2)                        \
  add " " c0 ".4s, v16.8h\n\t"                                       \
  add " " c1 ".4s, v17.8h\n\t"                                       \
  add " " c2 ".4s, v18.8h\n\t"
#define FENWO_A64_DEEP_UNIT(add, high, j, c0, c1, c2)                      \
  "ld1 {v12.16b, v13.16b, v14.16b, v15.16b}, [%[w" #j "]], #64\n\t"  \
  FENWO_A64_DEEP_QUARTER("smull", high, "v0", "v4", "v8", "v12")           \
  FENWO_A64_DEEP_QUARTER("smlal", high, "v1", "v5", "v9", "v13")           \
  FENWO_A64_DEEP_QUARTER("smlal", high, "v2", "v6", "v10", "v14")          \
  FENWO_A64_DEEP_QUARTER("smlal", high, "v3", "v7", "v11", "v15")          \
  FENWO_A64_DEEP_WIDEN(add, c0, c1, c2)
#define FENWO_A64_DEEP_HALF_UNIT(add, high, j, c0, c1, c2)                 \
  "ld1 {v12.16b, v13.16b}, [%[w" #j "]], #32\n\t"                    \
  FENWO_A64_DEEP_QUARTER("smull", high, "v0", "v4", "v8", "v12")           \
  FENWO_A64_DEEP_QUARTER("smlal", high, "v1", "v5", "v9", "v13")           \
  FENWO_A64_DEEP_WIDEN(add, c0, c1, c2)
#define FENWO_A64_DEEP_PASS(add, high)                                     \
  "ld1 {v0.16b, v1.16b, v2.16b, v3.16b}, [%[a0]], #64\n\t"           \
  "ld1 {v4.16b, v5.16b, v6.16b, v7.16b}, [%[a1]], #64\n\t"           \
  "ld1 {v8.16b, v9.16b, v10.16b, v11.16b}, [%[a2]], #64\n\t"         \
  FENWO_A64_DEEP_UNIT(add, high, 0, "v20", "v24", "v28")                   \
  FENWO_A64_DEEP_UNIT(add, high, 1, "v21", "v25", "v29")                   \
  FENWO_A64_DEEP_UNIT(add, high, 2, "v22", "v26", "v30")                   \
  FENWO_A64_DEEP_UNIT(add, high, 3, "v23", "v27", "v31")
#define FENWO_A64_DEEP_HALF_PASS(add, high)                                \
  "ld1 {v0.16b, v1.16b}, [%[a0]], #32\n\t"                           \
  "ld1 {v4.16b, v5.16b}, [%[a1]], #32\n\t"                           \
  "ld1 {v8.16b, v9.16b}, [%[a2]], #32\n\t"                           \
  FENWO_A64_DEEP_HALF_UNIT(add, high, 0, "v20", "v24", "v28")              \
  FENWO_A64_DEEP_HALF_UNIT(add, high, 1, "v21", "v25", "v29")              \
  FENWO_A64_DEEP_HALF_UNIT(add, high, 2, "v22", "v26", "v30")              \
  FENWO_A64_DEEP_HALF_UNIT(add, high, 3, "v23", "v27", "v31")
// clang-format on

// The loop of deep_tiles_a64, its high halves' products added or taken
// off by `high`. The first step of a tile sets the accumulators (SADDLP),
// the others add to them (SADALP); with no 64-byte step (label 7),
// steps32 >= 1, the depth being at least 32.
// clang-format off
#define FENWO_A64_DEEP_TILES_ASM(high) \
  __asm__ volatile( \
      "2:\n\t" \
      "mov %w[passes], %w[steps64]\n\t" \
      "cbz %w[passes], 7f\n\t" FENWO_A64_DEEP_PASS("saddlp", high) \
      "subs %w[passes], %w[passes], #1\n\t" \
      "b.eq 5f\n\t" \
      "1:\n\t" FENWO_A64_DEEP_PASS("sadalp", high) \
      "subs %w[passes], %w[passes], #1\n\t" \
      "b.ne 1b\n\t" \
      "5:\n\t" \
      "mov %w[passes], %w[steps32]\n\t" \
      "cbz %w[passes], 4f\n\t" \
      "6:\n\t" FENWO_A64_DEEP_HALF_PASS("sadalp", high) \
      "subs %w[passes], %w[passes], #1\n\t" \
      "b.ne 6b\n\t" \
      "b 4f\n\t" \
      "7:\n\t" \
      "mov %w[passes], %w[steps32]\n\t" FENWO_A64_DEEP_HALF_PASS("saddlp", high) \
      "subs %w[passes], %w[passes], #1\n\t" \
      "b.ne 6b\n\t" \
      "4:\n\t" FENWO_A64_STORE_ROW("v20", "v21", "v22", "v23") \
      FENWO_A64_STORE_ROW("v24", "v25", "v26", "v27") \
      FENWO_A64_STORE_ROW("v28", "v29", "v30", "v31") \
      FENWO_A64_NEXT_TILE(FENWO_A64_ADVANCE_ROWS3) \
      : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [w0] "+r"(w0), [w1] "+r"(w1), \
        [w2] "+r"(w2), [w3] "+r"(w3), [tiles] "+r"(tiles), [out] "+r"(out), \
        [passes] "=&r"(passes) \
      : [steps64] "r"(steps64), [steps32] "r"(steps32), [out_stride] "r"(out_stride * 4), \
        [row_step] "r"(2 * static_cast<int64_t>(depth)), [done] "r"(done) \
      : "cc", "memory", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", \
        "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v20", "v21", "v22", "v23", "v24", "v25", \
        "v26", "v27", "v28", "v29", "v30", "v31")
// clang-format on

// `tiles` 3 x 4 tiles of deep sums (depth a multiple of 32): tile t takes
// the three rows from a + 3 * t * depth and stores its sums from
// out + 3 * t * out_stride. With `eight`, steps of 64 bytes and a last one
// of 32 where the depth leaves it; otherwise every step 32 bytes, four
// products a lane, for weights whose eight would not stay in int16. With
// `complemented`, the rows' second halves are complemented and their
// products taken off, as the complemented pairs do: the same bound holds
// for ~q as for q.
void deep_tiles_a64(const int8_t* a, const int8_t* w, int depth, int32_t* out, int64_t out_stride,
                    int tiles, bool eight, bool complemented) {
  const int steps64 = eight ? depth / 64 : 0;
  const int steps32 = eight ? depth % 64 / 32 : depth / 32;
  const int8_t* a0 = a;
  const int8_t* a1 = a + depth;
  const int8_t* a2 = a + 2 * depth;
  const int8_t* w0 = w;
  const int8_t* w1 = w + depth;
  const int8_t* w2 = w + 2 * depth;
  const int8_t* w3 = w + 3 * depth;
  const int64_t done = depth;
  int passes;
  if (complemented) {
    FENWO_A64_DEEP_TILES_ASM("smlsl2");
  } else {
    FENWO_A64_DEEP_TILES_ASM("smlal2");
  }
}

// Blocks whose weights fail deep sums as a whole may still pass step by
// step: the mixed tiles take each 32-byte step either as deep_tiles_a64's
// four products a lane or as pairs (two products a lane, SMLAL2 or SMLSL2
// on the high halves, as the pair tiles do: exact for rows without -128
// products or with complemented second halves), in the same 3 x 4 tile and
// registers. The block's steps word (a64_deep_steps) has bit 63 - k set
// where step k is deep, and the bit after the last step set; each step
// shifts its bit out into the carry (ADDS of the word to itself), and the
// end bit leaves a zero word behind it.
// clang-format off
#define FENWO_A64_MIXED_PAIRS_HALF(add, high, r0, r1, r2, w, c0, c1, c2) \
  "smull v16.8h, " r0 ".8b, " w ".8b\n\t"                            \
  "smull v17.8h, " r1 ".8b, " w ".8b\n\t"                            \
  "smull v18.8h, " r2 ".8b, " w ".8b\n\t"                            \
  high " v16.8h, " r0 ".16b, " w ".16b\n\t"                          \
  high " v17.8h, " r1 ".16b, " w ".16b\n\t"                          \
  high " v18.8h, " r2 ".16b, " w ".16b\n\t"                          \
  FENWO_A64_DEEP_WIDEN(add, c0, c1, c2)
#define FENWO_A64_MIXED_PAIRS_UNIT(add, high, j, c0, c1, c2)               \
  "ld1 {v12.16b, v13.16b}, [%[w" #j "]], #32\n\t"                    \
  FENWO_A64_MIXED_PAIRS_HALF(add, high, "v0", "v4", "v8", "v12", c0, c1, c2) \
  FENWO_A64_MIXED_PAIRS_HALF("sadalp", high, "v1", "v5", "v9", "v13", c0, c1, c2)
#define FENWO_A64_MIXED_PAIRS_PASS(add, high)                              \
  "ld1 {v0.16b, v1.16b}, [%[a0]], #32\n\t"                           \
  "ld1 {v4.16b, v5.16b}, [%[a1]], #32\n\t"                           \
  "ld1 {v8.16b, v9.16b}, [%[a2]], #32\n\t"                           \
  FENWO_A64_MIXED_PAIRS_UNIT(add, high, 0, "v20", "v24", "v28")            \
  FENWO_A64_MIXED_PAIRS_UNIT(add, high, 1, "v21", "v25", "v29")            \
  FENWO_A64_MIXED_PAIRS_UNIT(add, high, 2, "v22", "v26", "v30")            \
  FENWO_A64_MIXED_PAIRS_UNIT(add, high, 3, "v23", "v27", "v31")
// The first step sets the accumulators (SADDLP); then each step takes the
// next one's bit and goes on to the pairs (10) or deep (11) step, or ends
// the tile at the end bit (carry and zero), 2 or 3 instructions a step.
#define FENWO_A64_MIXED_TILES_ASM(high) \
  __asm__ volatile( \
      "2:\n\t" \
      "adds %[bits], %[word], %[word]\n\t" \
      "b.cs 8f\n\t" FENWO_A64_MIXED_PAIRS_PASS("saddlp", high) \
      "b 9f\n\t" \
      "8:\n\t" FENWO_A64_DEEP_HALF_PASS("saddlp", high) \
      "9:\n\t" \
      "adds %[bits], %[bits], %[bits]\n\t" \
      "b.cc 10f\n\t" \
      "b.eq 4f\n\t" \
      "11:\n\t" FENWO_A64_DEEP_HALF_PASS("sadalp", high) \
      "adds %[bits], %[bits], %[bits]\n\t" \
      "b.cc 10f\n\t" \
      "b.ne 11b\n\t" \
      "b 4f\n\t" \
      "10:\n\t" FENWO_A64_MIXED_PAIRS_PASS("sadalp", high) \
      "adds %[bits], %[bits], %[bits]\n\t" \
      "b.cc 10b\n\t" \
      "b.ne 11b\n\t" \
      "4:\n\t" FENWO_A64_STORE_ROW("v20", "v21", "v22", "v23") \
      FENWO_A64_STORE_ROW("v24", "v25", "v26", "v27") \
      FENWO_A64_STORE_ROW("v28", "v29", "v30", "v31") \
      FENWO_A64_NEXT_TILE(FENWO_A64_ADVANCE_ROWS3) \
      : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [w0] "+r"(w0), [w1] "+r"(w1), \
        [w2] "+r"(w2), [w3] "+r"(w3), [tiles] "+r"(tiles), [out] "+r"(out), \
        [bits] "=&r"(bits) \
      : [word] "r"(word), [out_stride] "r"(out_stride * 4), \
        [row_step] "r"(2 * static_cast<int64_t>(depth)), [done] "r"(done) \
      : "cc", "memory", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", \
        "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v20", "v21", "v22", "v23", "v24", "v25", \
        "v26", "v27", "v28", "v29", "v30", "v31")
// clang-format on

// `tiles` 3 x 4 tiles as deep_tiles_a64's, each 32-byte step deep or pairs
// as `word` (a64_deep_steps') says.
void mixed_tiles_a64(const int8_t* a, const int8_t* w, int depth, int32_t* out, int64_t out_stride,
                     int tiles, uint64_t word, bool complemented) {
  const int8_t* a0 = a;
  const int8_t* a1 = a + depth;
  const int8_t* a2 = a + 2 * depth;
  const int8_t* w0 = w;
  const int8_t* w1 = w + depth;
  const int8_t* w2 = w + 2 * depth;
  const int8_t* w3 = w + 3 * depth;
  const int64_t done = depth;
  uint64_t bits;
  if (complemented) {
    FENWO_A64_MIXED_TILES_ASM("smlsl2");
  } else {
    FENWO_A64_MIXED_TILES_ASM("smlal2");
  }
}

// How deep the sums of one unit's weights (`depth` bytes, a multiple of 32)
// may be: kDeepEight when every lane of deep_tiles_a64's 64-byte steps stays
// within kDeepMaxLaneWeights, kDeepFour when every lane of 32-byte steps
// does, kDeepNone otherwise.
enum DeepLevel : uint8_t { kDeepNone, kDeepFour, kDeepEight };
DeepLevel deep_unit_level(const int8_t* w, int depth) {
  uint16x8_t most = vdupq_n_u16(0);
  uint16x8_t most_half = vdupq_n_u16(0);
  int k = 0;
  const int whole = depth / 64 * 64;
  // A unit that fails even four products a lane in its first 256 bytes
  // (most per-channel weights do) stops there.
  for (int stop : {std::min(whole, 256), whole}) {
    if (k > 0 && vmaxvq_u16(most_half) > kDeepMaxLaneWeights) return kDeepNone;
    for (; k < stop; k += 64) {
      const int8x16x4_t v = vld1q_s8_x4(w + k);
      // |w| as unsigned bytes: ABS leaves -128 as 0x80, which is 128.
      const uint8x16_t m0 = vreinterpretq_u8_s8(vabsq_s8(v.val[0]));
      const uint8x16_t m1 = vreinterpretq_u8_s8(vabsq_s8(v.val[1]));
      const uint8x16_t m2 = vreinterpretq_u8_s8(vabsq_s8(v.val[2]));
      const uint8x16_t m3 = vreinterpretq_u8_s8(vabsq_s8(v.val[3]));
      uint16x8_t s = vaddl_u8(vget_low_u8(m0), vget_high_u8(m0));
      s = vaddw_u8(s, vget_low_u8(m1));
      s = vaddw_high_u8(s, m1);
      uint16x8_t t = vaddl_u8(vget_low_u8(m2), vget_high_u8(m2));
      t = vaddw_u8(t, vget_low_u8(m3));
      t = vaddw_high_u8(t, m3);
      most_half = vmaxq_u16(most_half, vmaxq_u16(s, t));
      most = vmaxq_u16(most, vaddq_u16(s, t));
    }
  }
  if (k < depth) {
    const uint8x16_t m0 = vreinterpretq_u8_s8(vabsq_s8(vld1q_s8(w + k)));
    const uint8x16_t m1 = vreinterpretq_u8_s8(vabsq_s8(vld1q_s8(w + k + 16)));
    uint16x8_t s = vaddl_u8(vget_low_u8(m0), vget_high_u8(m0));
    s = vaddw_u8(s, vget_low_u8(m1));
    s = vaddw_high_u8(s, m1);
    most = vmaxq_u16(most, s);
    most_half = vmaxq_u16(most_half, s);
  }
  if (vmaxvq_u16(most) <= kDeepMaxLaneWeights) return kDeepEight;
  return vmaxvq_u16(most_half) <= kDeepMaxLaneWeights ? kDeepFour : kDeepNone;
}

// Blocks of at most this many 32-byte steps may mix deep and pairs steps:
// their words keep the level in the low byte.
constexpr int kMixedMaxSteps = 55;

// The steps word of mixed_tiles_a64 for the block of four units from w
// (`depth` bytes each, a multiple of 32): bit 63 - k set where every lane
// of step k of every unit stays within kDeepMaxLaneWeights, and bit
// 63 - steps, the end. 0 when no step passes, none of the first eight
// does, or there are more than kMixedMaxSteps steps.
uint64_t a64_deep_steps(const int8_t* w, int depth) {
  const int steps = depth / 32;
  if (steps > kMixedMaxSteps) return 0;
  uint64_t word = 0;
  for (int k = 0; k < steps; ++k) {
    if (deep_step_passes(w, depth, k)) word |= uint64_t{1} << (63 - k);
    // Weights that fail their first eight steps (large ones, as the
    // spectrum's tables) stop there: the rest would seldom pass.
    if (k == 7 && word == 0) return 0;
  }
  return word == 0 ? 0 : word | uint64_t{1} << (63 - steps);
}

// The product where some blocks of four units take deep sums (deep, a
// word per block for units 4b to 4b + 3: a DeepLevel in its low byte, and
// for blocks of level kDeepNone a64_deep_steps' word or 0) and the others
// `set`'s tiles; as gemm_with_tiles, chunk by chunk (a multiple of both
// tiles' rows), copy_rows included. With `complemented`, the rows' second
// halves are complemented (by copy_rows) and set is the complemented
// pairs' tiles. Steps words are followed only where pairs are exact: with
// complemented rows or rows without -128 products.
void gemm_deep_a64(const TileSet& set, const Int8GemmShape& shape, const int8_t* rows,
                   const int8_t* weights, const uint64_t* deep, const Int8GemmEpilogue& e,
                   float* out, int unit_begin, int unit_end, CopyRowsFn copy_rows = nullptr,
                   int8_t* buffer = nullptr, bool complemented = false) {
  const int depth = shape.depth;
  constexpr int kRowGrain = kDeepRows * 4;
  const int chunk_rows = std::max(1, kChunkBytes / depth / kRowGrain) * kRowGrain;
  const FinishFn finish = finish_for(e);
  const bool pairs_exact = complemented || shape.no_min_products;
  for (int p0 = 0; p0 < shape.rows; p0 += chunk_rows) {
    const int p1 = std::min(shape.rows, p0 + chunk_rows);
    const int8_t* chunk = rows + static_cast<int64_t>(p0) * depth;
    if (copy_rows != nullptr) {
      copy_rows(chunk, p1 - p0, depth, buffer);
      chunk = buffer;
    }
    for (int o = unit_begin; o < unit_end; o += kDeepBlockUnits) {
      const int nr = std::min(kDeepBlockUnits, unit_end - o);
      const int8_t* w = weights + static_cast<int64_t>(o) * depth;
      int p = p0;
      auto sums_at = [&](int row) {
        return reinterpret_cast<int32_t*>(out + static_cast<int64_t>(row) * shape.units + o);
      };
      const uint64_t word = nr == kDeepBlockUnits ? deep[o / kDeepBlockUnits] : 0;
      const int level = static_cast<int>(word & 0xff);
      if (level == kDeepNone && word != 0 && pairs_exact) {
        const int count = (p1 - p) / kDeepRows;
        if (count > 0) {
          mixed_tiles_a64(chunk, w, depth, sums_at(p), shape.units, count, word, complemented);
        }
        p += count * kDeepRows;
      } else if (level != kDeepNone) {
        const int count = (p1 - p) / kDeepRows;
        if (count > 0) {
          deep_tiles_a64(chunk, w, depth, sums_at(p), shape.units, count, level == kDeepEight,
                         complemented);
        }
        p += count * kDeepRows;
      } else if (nr == set.units && p + set.rows <= p1) {
        const int count = (p1 - p) / set.rows;
        set.full_run(chunk, w, depth, sums_at(p), shape.units, count);
        p += count * set.rows;
      }
      for (; p < p1; p += set.rows) {
        const int mr = std::min(set.rows, p1 - p);
        int32_t sums[4][4];
        set.tiles[mr - 1][nr - 1](chunk + static_cast<int64_t>(p - p0) * depth, depth, w, depth,
                                  depth, sums);
        for (int i = 0; i < mr; ++i)
          __builtin_memcpy(sums_at(p + i), sums[i], sizeof(int32_t) * nr);
      }
    }
    finish(e, set.row_offset, shape.units, p0, p1, unit_begin, unit_end, out);
  }
}
#endif  // __aarch64__

// The tiles of kNeon for these rows and weights (see NeonSums).
const TileSet& neon_tiles(NeonSums sums) {
#if defined(__aarch64__)
  return sums == NeonSums::kPairs               ? kA64PairTiles
         : sums == NeonSums::kComplementedPairs ? kA64ComplementedTiles
                                                : kA64Tiles;
#else
  return sums == NeonSums::kPairs ? kNeonPairTiles
         : sums == NeonSums::kComplementedPairs ? kNeonComplementedTiles
                                                : kNeonTiles;
#endif
}

// Rows [0, rows) of `depth` bytes from src into dst, the second half of each
// whole 16-byte block complemented (the rest as they are).
void complement_second_halves(const int8_t* src, int rows, int depth, int8_t* dst) {
  const int8x16_t mask = vcombine_s8(vdup_n_s8(0), vdup_n_s8(-1));
  const int whole = depth - depth % 16;
  if (whole == depth) {
    // One run of blocks.
    const int64_t n = static_cast<int64_t>(rows) * depth;
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
      const int8x16_t v0 = vld1q_s8(src + i);
      const int8x16_t v1 = vld1q_s8(src + i + 16);
      const int8x16_t v2 = vld1q_s8(src + i + 32);
      const int8x16_t v3 = vld1q_s8(src + i + 48);
      vst1q_s8(dst + i, veorq_s8(v0, mask));
      vst1q_s8(dst + i + 16, veorq_s8(v1, mask));
      vst1q_s8(dst + i + 32, veorq_s8(v2, mask));
      vst1q_s8(dst + i + 48, veorq_s8(v3, mask));
    }
    for (; i < n; i += 16) vst1q_s8(dst + i, veorq_s8(vld1q_s8(src + i), mask));
    return;
  }
  for (int r = 0; r < rows; ++r) {
    const int8_t* from = src + static_cast<int64_t>(r) * depth;
    int8_t* to = dst + static_cast<int64_t>(r) * depth;
    for (int c = 0; c < whole; c += 16) vst1q_s8(to + c, veorq_s8(vld1q_s8(from + c), mask));
    __builtin_memcpy(to + whole, from + whole, static_cast<size_t>(depth - whole));
  }
}

#if !defined(__aarch64__)
// ARMv7: the 2 x 4 tiles of kPairs and kComplementedPairs with the inner
// loop written out, and the epilogue done on each tile's sums while they are
// in registers. GCC's loop reloads each operand sixteen bytes at a time and
// recomputes six addresses per step; here one VLD1 brings 32 bytes of a row
// or a weight row into fixed registers and advances its pointer: 6 loads,
// 48 products and pair sums and the loop's 2 instructions per 32 bytes of
// depth. q0-q3 hold the two rows, q4-q5 a weight row, q6-q7 the int16 pair
// sums; the eight accumulators are the compiler's (q8-q15, the registers
// left).
#define FENWO_A32_PAIRS(second, c0, c1, lo0, hi0, lo1, hi1, wlo, whi)                       \
  "vmull.s8 q6, " lo0 ", " wlo                                                              \
  "\n\t"                                                                                    \
  "vmull.s8 q7, " lo1 ", " wlo "\n\t" second " q6, " hi0 ", " whi "\n\t" second " q7, " hi1 \
  ", " whi                                                                                  \
  "\n\t"                                                                                    \
  "vpadal.s16 %q[" c0                                                                       \
  "], q6\n\t"                                                                               \
  "vpadal.s16 %q[" c1 "], q7\n\t"
// One weight row's 32 bytes (d8-d11) against both rows' (d0-d3, d4-d7).
#define FENWO_A32_UNIT32(second, ptr, c0, c1)                                   \
  "vld1.8 {d8-d11}, [%[" ptr                                                    \
  "]]!\n\t" FENWO_A32_PAIRS(second, c0, c1, "d0", "d1", "d4", "d5", "d8", "d9") \
      FENWO_A32_PAIRS(second, c0, c1, "d2", "d3", "d6", "d7", "d10", "d11")
#define FENWO_A32_STEP32(second)                                                                \
  "vld1.8 {d0-d3}, [%[a0]]!\n\t"                                                                \
  "vld1.8 {d4-d7}, [%[a1]]!\n\t" FENWO_A32_UNIT32(second, "w0", "c00", "c10")                   \
      FENWO_A32_UNIT32(second, "w1", "c01", "c11") FENWO_A32_UNIT32(second, "w2", "c02", "c12") \
          FENWO_A32_UNIT32(second, "w3", "c03", "c13")
// Sixteen bytes: d0-d1 and d4-d5 against d8-d9.
#define FENWO_A32_UNIT16(second, ptr, c0, c1) \
  "vld1.8 {d8-d9}, [%[" ptr                   \
  "]]!\n\t" FENWO_A32_PAIRS(second, c0, c1, "d0", "d1", "d4", "d5", "d8", "d9")
#define FENWO_A32_STEP16(second)                                                                \
  "vld1.8 {d0-d1}, [%[a0]]!\n\t"                                                                \
  "vld1.8 {d4-d5}, [%[a1]]!\n\t" FENWO_A32_UNIT16(second, "w0", "c00", "c10")                   \
      FENWO_A32_UNIT16(second, "w1", "c01", "c11") FENWO_A32_UNIT16(second, "w2", "c02", "c12") \
          FENWO_A32_UNIT16(second, "w3", "c03", "c13")
#define FENWO_A32_OPERANDS                                                             \
  [c00] "+w"(c00), [c01] "+w"(c01), [c02] "+w"(c02), [c03] "+w"(c03), [c10] "+w"(c10), \
      [c11] "+w"(c11), [c12] "+w"(c12), [c13] "+w"(c13), [a0] "+r"(a0), [a1] "+r"(a1), \
      [w0] "+r"(w0), [w1] "+r"(w1), [w2] "+r"(w2), [w3] "+r"(w3)
#define FENWO_A32_CLOBBERS                                                                       \
  "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13", "d14", \
      "d15", "memory"

// The sums of rows a and a + depth against weight rows w .. w + 3 * depth,
// as two rows of four (units in order).
template <NeonSums kSums>
inline __attribute__((always_inline)) void a32_tile_sums(const int8_t* a, const int8_t* w,
                                                         int depth, int32x4_t* row0,
                                                         int32x4_t* row1) {
  const int8_t* a0 = a;
  const int8_t* a1 = a + depth;
  const int8_t* w0 = w;
  const int8_t* w1 = w + depth;
  const int8_t* w2 = w + 2 * depth;
  const int8_t* w3 = w + 3 * depth;
  int32x4_t c00 = vdupq_n_s32(0), c01 = c00, c02 = c00, c03 = c00;
  int32x4_t c10 = c00, c11 = c00, c12 = c00, c13 = c00;
  int pairs = depth / 64;
  // The passes over the depth: 32 bytes, pairs of 32 in a loop, then 16,
  // each multiply-accumulating with `insn`.
#define FENWO_A32_PASSES(insn)                                                                   \
  if (depth & 32) {                                                                              \
    __asm__ volatile(FENWO_A32_STEP32(insn) : FENWO_A32_OPERANDS : : FENWO_A32_CLOBBERS);        \
  }                                                                                              \
  if (pairs > 0) {                                                                               \
    __asm__ volatile("1:\n\t" FENWO_A32_STEP32(insn) FENWO_A32_STEP32(insn)                    \
                     "subs %[n], %[n], #1\n\t"                                                 \
                     "bne 1b\n\t"                                                              \
                     : FENWO_A32_OPERANDS, [n] "+r"(pairs)                                     \
                     :                                                                         \
                     : FENWO_A32_CLOBBERS, "cc"); \
  }                                                                                              \
  if (depth & 16) {                                                                              \
    __asm__ volatile(FENWO_A32_STEP16(insn) : FENWO_A32_OPERANDS : : FENWO_A32_CLOBBERS);        \
  }
  if (kSums == NeonSums::kPairs) {
    FENWO_A32_PASSES("vmlal.s8")
  } else {
    FENWO_A32_PASSES("vmlsl.s8")
  }
#undef FENWO_A32_PASSES
  auto pair = [](int32x4_t x, int32x4_t y) {
    return vpadd_s32(vpadd_s32(vget_low_s32(x), vget_high_s32(x)),
                     vpadd_s32(vget_low_s32(y), vget_high_s32(y)));
  };
  *row0 = vcombine_s32(pair(c00, c01), pair(c02, c03));
  *row1 = vcombine_s32(pair(c10, c11), pair(c12, c13));
  const int k = depth - depth % 16;
  if (k != depth) {
    int32_t sums[4][4];
    vst1q_s32(sums[0], *row0);
    vst1q_s32(sums[1], *row1);
    add_tail<2, 4>(a, depth, w, depth, k, depth, 0, sums);
    *row0 = vld1q_s32(sums[0]);
    *row1 = vld1q_s32(sums[1]);
  }
}
#undef FENWO_A32_PAIRS
#undef FENWO_A32_UNIT32
#undef FENWO_A32_STEP32
#undef FENWO_A32_UNIT16
#undef FENWO_A32_STEP16
#undef FENWO_A32_OPERANDS
#undef FENWO_A32_CLOBBERS

// A whole column of 2 x 4 tiles in one block of assembly: `pairs` pairs of
// rows from a (rows `depth` apart, depth a multiple of 32) against the four
// weight rows from w, each tile finished and stored as it is summed, with
// every register fixed: q8-q15 the accumulators (row 0's units in q8-q11,
// row 1's in q12-q15), q0-q3 the two rows' 32 bytes, q4-q5 a weight row's,
// q6-q7 the pair sums. The first products of a tile start its sums with
// VPADDL (no clearing). After the sums, VLDM brings A32Finish into q2-q7.
// Its fields make one sequence serve every epilogue: +0 + v or -0 + v (the
// latter changes nothing, as v is never subnormal), v + bias or v + -0, and
// the clamp to [-inf, inf] when there is none; with lo <= hi both clamp
// orders give the same values.
struct alignas(16) A32Finish {
  int32_t offsets[4];  // zero point times weight sums (wrapping)
  float scales[4];     // the units' scales, or their unit scales (per-row)
  float zero[4];       // +0 or -0
  float bias[4];       // the bias or -0
  float lo[4];
  float hi[4];
  // Mixed columns: step k of the tile's sums is deep where bit 31 - k is
  // set, and the bit after the last step is set (at most 31 steps).
  uint32_t steps;
};
// The columns' assembly reads `steps` at this offset.
static_assert(offsetof(A32Finish, steps) == 96, "A32Finish's layout changed");

#define FENWO_A32_PAIRS(second, pad0, pad1, c0, c1, lo0, hi0, lo1, hi1, wlo, whi)           \
  "vmull.s8 q6, " lo0 ", " wlo                                                              \
  "\n\t"                                                                                    \
  "vmull.s8 q7, " lo1 ", " wlo "\n\t" second " q6, " hi0 ", " whi "\n\t" second " q7, " hi1 \
  ", " whi "\n\t" pad0 " " c0 ", q6\n\t" pad1 " " c1 ", q7\n\t"
#define FENWO_A32_UNIT(second, first, ptr, c0, c1)                                               \
  "vld1.8 {d8-d11}, [%[" ptr                                                                     \
  "]]!\n\t" FENWO_A32_PAIRS(second, first, first, c0, c1, "d0", "d1", "d4", "d5", "d8", "d9")    \
      FENWO_A32_PAIRS(second, "vpadal.s16", "vpadal.s16", c0, c1, "d2", "d3", "d6", "d7", "d10", \
                      "d11")
#define FENWO_A32_STEP(second, first)                                             \
  "vld1.8 {d0-d3}, [%[a0]]!\n\t"                                                  \
  "vld1.8 {d4-d7}, [%[a1]]!\n\t" FENWO_A32_UNIT(second, first, "w0", "q8", "q12") \
      FENWO_A32_UNIT(second, first, "w1", "q9", "q13")                            \
          FENWO_A32_UNIT(second, first, "w2", "q10", "q14")                       \
              FENWO_A32_UNIT(second, first, "w3", "q11", "q15")
// Deep sums, for steps whose weights allow four products a lane (see
// a32_deep_steps): one weight row's 32 bytes against both rows', lane l of
// q6 (row 0) and q7 (row 1) taking bytes l, l + 8, l + 16 and l + 24 before
// one widening add: 11 instructions a unit where the pairs take 13.
#define FENWO_A32_DEEP_UNIT(second, first, ptr, c0, c1)                                       \
  "vld1.8 {d8-d11}, [%[" ptr                                                                  \
  "]]!\n\t"                                                                                   \
  "vmull.s8 q6, d0, d8\n\t"                                                                   \
  "vmull.s8 q7, d4, d8\n\t" second " q6, d1, d9\n\t" second                                   \
  " q7, d5, d9\n\t"                                                                           \
  "vmlal.s8 q6, d2, d10\n\t"                                                                  \
  "vmlal.s8 q7, d6, d10\n\t" second " q6, d3, d11\n\t" second " q7, d7, d11\n\t" first " " c0 \
  ", q6\n\t" first " " c1 ", q7\n\t"
#define FENWO_A32_DEEP_STEP(second, first)                                             \
  "vld1.8 {d0-d3}, [%[a0]]!\n\t"                                                       \
  "vld1.8 {d4-d7}, [%[a1]]!\n\t" FENWO_A32_DEEP_UNIT(second, first, "w0", "q8", "q12") \
      FENWO_A32_DEEP_UNIT(second, first, "w1", "q9", "q13")                            \
          FENWO_A32_DEEP_UNIT(second, first, "w2", "q10", "q14")                       \
              FENWO_A32_DEEP_UNIT(second, first, "w3", "q11", "q15")
// Row r's sums (in qR) finished with the scales in qS and stored.
#define FENWO_A32_FINISH(q, d0, d1, scales) \
  "vsub.i32 " q ", " q                      \
  ", q2\n\t"                                \
  "vcvt.f32.s32 " q ", " q                  \
  "\n\t"                                    \
  "vmul.f32 " q ", " q ", " scales          \
  "\n\t"                                    \
  "vadd.f32 " q ", q4, " q                  \
  "\n\t"                                    \
  "vadd.f32 " q ", " q                      \
  ", q5\n\t"                                \
  "vcgt.f32 q9, q6, " q                     \
  "\n\t"                                    \
  "vbsl q9, q6, " q                         \
  "\n\t"                                    \
  "vcgt.f32 " q                             \
  ", q9, q7\n\t"                            \
  "vbsl " q                                 \
  ", q7, q9\n\t"                            \
  "vst1.32 {" d0 "-" d1 "}, [%[out]], %[stride]\n\t"
// A tile's sums, every step of one kind: the first starts the
// accumulators (VPADDL), the others add to them.
#define FENWO_A32_SUMS_UNIFORM(step, second) \
  step(second, "vpaddl.s16")                     \
  "lsr %[n], %[depth], #5\n\t"                   \
  "subs %[n], %[n], #1\n\t"                      \
  "beq 3f\n\t"                                   \
  "2:\n\t" step(second, "vpadal.s16")            \
  "subs %[n], %[n], #1\n\t"                      \
  "bne 2b\n\t"
#define FENWO_A32_SUMS_PAIRS(second) FENWO_A32_SUMS_UNIFORM(FENWO_A32_STEP, second)
#define FENWO_A32_SUMS_DEEP(second) FENWO_A32_SUMS_UNIFORM(FENWO_A32_DEEP_STEP, second)
// Steps of both kinds, as finish->steps says (see A32Finish): each shifts
// its bit out (LSLS, the carry) and branches to its kind; the word is the
// lone end bit, 0x80000000, after the last step.
#define FENWO_A32_SUMS_MIXED(second) \
  "ldr %[n], [%[finish], #96]\n\t"                           \
  "lsls %[n], %[n], #1\n\t"                                  \
  "bcs 5f\n\t" FENWO_A32_STEP(second, "vpaddl.s16")          \
  "b 6f\n\t"                                                 \
  "5:\n\t" FENWO_A32_DEEP_STEP(second, "vpaddl.s16")         \
  "6:\n\t"                                                   \
  "cmp %[n], #0x80000000\n\t"                                \
  "beq 3f\n\t"                                               \
  "2:\n\t"                                                   \
  "lsls %[n], %[n], #1\n\t"                                  \
  "bcs 7f\n\t" FENWO_A32_STEP(second, "vpadal.s16")          \
  "cmp %[n], #0x80000000\n\t"                                \
  "bne 2b\n\t"                                               \
  "b 3f\n\t"                                                 \
  "7:\n\t" FENWO_A32_DEEP_STEP(second, "vpadal.s16")         \
  "cmp %[n], #0x80000000\n\t"                                \
  "bne 2b\n\t"
#define FENWO_A32_TILES(sums, second) \
  "1:\n\t"                                     \
  "add %[a1], %[a0], %[depth]\n\t"             \
  "add %[w1], %[w0], %[depth]\n\t"             \
  "add %[w2], %[w1], %[depth]\n\t"             \
  "add %[w3], %[w2], %[depth]\n\t"             \
  sums(second)                                 \
  "3:\n\t"                                     \
  "mov %[a0], %[a1]\n\t"                       \
  "sub %[w0], %[w0], %[depth]\n\t"             \
  "vpadd.i32 d16, d16, d17\n\t"                \
  "vpadd.i32 d17, d18, d19\n\t"                \
  "vpadd.i32 d18, d20, d21\n\t"                \
  "vpadd.i32 d19, d22, d23\n\t"                \
  "vpadd.i32 d0, d16, d17\n\t"                 \
  "vpadd.i32 d1, d18, d19\n\t"                 \
  "vpadd.i32 d24, d24, d25\n\t"                \
  "vpadd.i32 d25, d26, d27\n\t"                \
  "vpadd.i32 d26, d28, d29\n\t"                \
  "vpadd.i32 d27, d30, d31\n\t"                \
  "vpadd.i32 d2, d24, d25\n\t"                 \
  "vpadd.i32 d3, d26, d27\n\t"                 \
  "vldmia %[finish], {d4-d15}\n\t"
#define FENWO_A32_TILES_END         \
  "subs %[pairs], %[pairs], #1\n\t" \
  "bne 1b\n\t"
#define FENWO_A32_CLOBBERS                                                                       \
  "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13", "d14", \
      "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", \
      "d28", "d29", "d30", "d31", "cc", "memory"

// Which steps of a column take deep sums.
enum class A32Steps { kPairs, kDeep, kMixed };

// Rows with one scale (in finish->scales).
template <NeonSums kSums, A32Steps kSteps>
void a32_column(const int8_t* a0, int pairs, const int8_t* w0, int depth, float* out,
                int stride_bytes, const A32Finish* finish) {
  const int8_t *a1, *w1, *w2, *w3;
  int n;
#define FENWO_A32_COLUMN(sums, second)                                                            \
  __asm__ volatile(FENWO_A32_TILES(sums, second) FENWO_A32_FINISH("q0", "d0", "d1", "q3")         \
                       FENWO_A32_FINISH("q1", "d2", "d3", "q3") FENWO_A32_TILES_END               \
                   : [a0] "+r"(a0), [w0] "+r"(w0), [pairs] "+r"(pairs), [out] "+r"(out),          \
                     [a1] "=&r"(a1), [w1] "=&r"(w1), [w2] "=&r"(w2), [w3] "=&r"(w3), [n] "=&r"(n) \
                   : [depth] "r"(depth), [stride] "r"(stride_bytes), [finish] "r"(finish)         \
                   : FENWO_A32_CLOBBERS)
#define FENWO_A32_COLUMNS(sums)         \
  if (kSums == NeonSums::kPairs) {      \
    FENWO_A32_COLUMN(sums, "vmlal.s8"); \
  } else {                              \
    FENWO_A32_COLUMN(sums, "vmlsl.s8"); \
  }
  if (kSteps == A32Steps::kDeep) {
    FENWO_A32_COLUMNS(FENWO_A32_SUMS_DEEP)
  } else if (kSteps == A32Steps::kMixed) {
    FENWO_A32_COLUMNS(FENWO_A32_SUMS_MIXED)
  } else {
    FENWO_A32_COLUMNS(FENWO_A32_SUMS_PAIRS)
  }
#undef FENWO_A32_COLUMNS
#undef FENWO_A32_COLUMN
}

// Rows with a scale each (row_scales), times the unit scales when
// kUnitScales (in finish->scales).
template <NeonSums kSums, bool kUnitScales, A32Steps kSteps>
void a32_column_per_row(const int8_t* a0, int pairs, const int8_t* w0, int depth, float* out,
                        int stride_bytes, const A32Finish* finish, const float* row_scales) {
  const int8_t *a1, *w1, *w2, *w3;
  int n;
#define FENWO_A32_ROW_SCALE                  \
  "vld1.32 {d16[], d17[]}, [%[scales]]!\n\t" \
  "vmul.f32 q8, q3, q8\n\t"
#define FENWO_A32_COLUMN(sums, second, scale)                                                   \
  __asm__ volatile(FENWO_A32_TILES(sums, second) scale FENWO_A32_FINISH("q0", "d0", "d1", "q8") \
                       scale FENWO_A32_FINISH("q1", "d2", "d3", "q8") FENWO_A32_TILES_END       \
                   : [a0] "+r"(a0), [w0] "+r"(w0), [pairs] "+r"(pairs), [out] "+r"(out),        \
                     [scales] "+r"(row_scales), [a1] "=&r"(a1), [w1] "=&r"(w1), [w2] "=&r"(w2), \
                     [w3] "=&r"(w3), [n] "=&r"(n)                                               \
                   : [depth] "r"(depth), [stride] "r"(stride_bytes), [finish] "r"(finish)       \
                   : FENWO_A32_CLOBBERS)
#define FENWO_A32_ROW_ONLY "vld1.32 {d16[], d17[]}, [%[scales]]!\n\t"
#define FENWO_A32_COLUMNS(sums)                                \
  if (kSums == NeonSums::kPairs) {                             \
    if (kUnitScales) {                                         \
      FENWO_A32_COLUMN(sums, "vmlal.s8", FENWO_A32_ROW_SCALE); \
    } else {                                                   \
      FENWO_A32_COLUMN(sums, "vmlal.s8", FENWO_A32_ROW_ONLY);  \
    }                                                          \
  } else {                                                     \
    if (kUnitScales) {                                         \
      FENWO_A32_COLUMN(sums, "vmlsl.s8", FENWO_A32_ROW_SCALE); \
    } else {                                                   \
      FENWO_A32_COLUMN(sums, "vmlsl.s8", FENWO_A32_ROW_ONLY);  \
    }                                                          \
  }
  if (kSteps == A32Steps::kDeep) {
    FENWO_A32_COLUMNS(FENWO_A32_SUMS_DEEP)
  } else if (kSteps == A32Steps::kMixed) {
    FENWO_A32_COLUMNS(FENWO_A32_SUMS_MIXED)
  } else {
    FENWO_A32_COLUMNS(FENWO_A32_SUMS_PAIRS)
  }
#undef FENWO_A32_COLUMNS
#undef FENWO_A32_ROW_ONLY
#undef FENWO_A32_COLUMN
#undef FENWO_A32_ROW_SCALE
}
#undef FENWO_A32_PAIRS
#undef FENWO_A32_UNIT
#undef FENWO_A32_STEP
#undef FENWO_A32_DEEP_UNIT
#undef FENWO_A32_DEEP_STEP
#undef FENWO_A32_SUMS_UNIFORM
#undef FENWO_A32_SUMS_PAIRS
#undef FENWO_A32_SUMS_DEEP
#undef FENWO_A32_SUMS_MIXED
#undef FENWO_A32_FINISH
#undef FENWO_A32_TILES
#undef FENWO_A32_TILES_END
#undef FENWO_A32_CLOBBERS


// a32_deep_steps' word for a block all of whose steps take deep sums.
constexpr uint32_t kA32AllStepsDeep = 0xffffffffu;

// Which 32-byte steps of the block of four units from w (`depth` bytes
// each, a multiple of 32) may take deep sums: those where every lane of
// every unit stays within kDeepMaxLaneWeights (see deep_unit_level). 0 when
// none may, kA32AllStepsDeep when all may, otherwise A32Finish's steps word
// when there are at most 31 steps, and 0 beyond.
uint32_t a32_deep_steps(const int8_t* w, int depth) {
  const int steps = depth / 32;
  uint32_t word = 0;
  int deep = 0;
  for (int k = 0; k < steps; ++k) {
    if (deep_step_passes(w, depth, k)) {
      ++deep;
      if (k < 31) word |= 1u << (31 - k);
    }
  }
  if (deep == 0) return 0;
  if (deep == steps) return kA32AllStepsDeep;
  return steps <= 31 ? word | 1u << (31 - steps) : 0;
}

// finish_block's steps for four units of one row, with the units' values
// (offsets: zero point times weight sums; scales: unit scale times row
// scale, or the row scale) already at hand.
template <bool kAddZero, bool kBias, ClampOrder kClamp>
inline __attribute__((always_inline)) void a32_finish_row(int32x4_t acc, bool offset,
                                                          int32x4_t offsets, float32x4_t scales,
                                                          float32x4_t bias, float32x4_t lo,
                                                          float32x4_t hi, float* out) {
  using namespace simd;
  if (offset) acc = vsubq_s32(acc, offsets);
  F32x4 v = mul(to_float(acc), scales);
  if (kAddZero) v = add(splat(0.0f), v);
  if (kBias) v = add(v, bias);
  if (kClamp == ClampOrder::kMaxThenMin) v = std_min(std_max(v, lo), hi);
  if (kClamp == ClampOrder::kMinThenMax) v = std_max(std_min(v, hi), lo);
  store(out, v);
}

// gemm_with_tiles for the pair tiles, finishing each full 2 x 4 tile as it
// is summed; the edges (an odd last row of a chunk, the last units when
// fewer than four) go through the tile set's tiles and finish_block. With
// `deep` (a32_deep_steps' word per block of four units from the first, as
// int8_gemm_pack_weights keeps them), the steps of the columns whose
// weights allow it take deep sums.
template <NeonSums kSums, bool kUnitScales, bool kAddZero, bool kBias, ClampOrder kClamp>
void a32_gemm_fused(const TileSet& set, const Int8GemmShape& shape, const int8_t* rows,
                    const int8_t* weights, const Int8GemmEpilogue& e, float* out, int unit_begin,
                    int unit_end, CopyRowsFn copy_rows, int8_t* buffer, const uint8_t* deep) {
  const int depth = shape.depth;
  const int64_t units = shape.units;
  const int chunk_rows = std::max(1, kChunkBytes / std::max(depth, 1) / 2) * 2;
  const int full_end = unit_begin + (unit_end - unit_begin) / 4 * 4;
  const float32x4_t lo = vdupq_n_f32(e.lo);
  const float32x4_t hi = vdupq_n_f32(e.hi);
  const FinishFn finish = finish_for(e);
  // The columns in assembly take whole 32-byte steps, one clamp order (the
  // same values when lo <= hi) and, per row, only rows without zero points.
  bool columns = depth % 32 == 0 && depth > 0 && (kClamp == ClampOrder::kNone || e.lo <= e.hi);
  if (columns && e.per_row) {
    for (int p = 0; p < shape.rows && columns; ++p) columns = e.row_zero_points[p] == 0;
  }
  if (!deep_depth_suits(depth) || unit_begin % kDeepBlockUnits != 0) deep = nullptr;
  for (int p0 = 0; p0 < shape.rows; p0 += chunk_rows) {
    const int p1 = std::min(shape.rows, p0 + chunk_rows);
    const int pair_end = p0 + (p1 - p0) / 2 * 2;
    const int8_t* chunk = rows + static_cast<int64_t>(p0) * depth;
    if (copy_rows != nullptr) {
      copy_rows(chunk, p1 - p0, depth, buffer);
      chunk = buffer;
    }
    for (int o = unit_begin; o < full_end; o += 4) {
      const int8_t* w = weights + static_cast<int64_t>(o) * depth;
      const float32x4_t bias = kBias ? vld1q_f32(e.bias + o) : vdupq_n_f32(0.0f);
      const float32x4_t unit_scales = kUnitScales ? vld1q_f32(e.unit_scales + o) : lo;
      // A row's offsets and scales: one pair for every row unless per_row.
      auto offsets_of = [&](int32_t zero_point) {
        return zero_point != 0 ? vmulq_s32(vdupq_n_s32(zero_point), vld1q_s32(e.weight_sums + o))
                               : vdupq_n_s32(0);
      };
      auto scales_of = [&](float row_scale) {
        return kUnitScales ? vmulq_f32(unit_scales, vdupq_n_f32(row_scale))
                           : vdupq_n_f32(row_scale);
      };
      const int8_t* a = chunk;
      float* dst = out + p0 * units + o;
      if (columns && pair_end > p0) {
        A32Finish f;
        for (int j = 0; j < 4; ++j) {
          f.offsets[j] = 0;
          f.scales[j] = kUnitScales ? e.unit_scales[o + j] : 0.0f;
          f.zero[j] = kAddZero ? 0.0f : -0.0f;
          f.bias[j] = kBias ? e.bias[o + j] : -0.0f;
          f.lo[j] = kClamp == ClampOrder::kNone ? -INFINITY : e.lo;
          f.hi[j] = kClamp == ClampOrder::kNone ? INFINITY : e.hi;
        }
        f.steps = 0;
        if (deep != nullptr) {
          __builtin_memcpy(&f.steps, deep + o / kDeepBlockUnits * sizeof(uint32_t),
                           sizeof(uint32_t));
        }
        const A32Steps kind = f.steps == 0                  ? A32Steps::kPairs
                              : f.steps == kA32AllStepsDeep ? A32Steps::kDeep
                                                            : A32Steps::kMixed;
        const int pairs = (pair_end - p0) / 2;
        const int stride = static_cast<int>(units * 4);
        if (e.per_row) {
          const float* row_scales = e.row_scales + p0;
          if (kind == A32Steps::kDeep) {
            a32_column_per_row<kSums, kUnitScales, A32Steps::kDeep>(a, pairs, w, depth, dst, stride,
                                                                    &f, row_scales);
          } else if (kind == A32Steps::kMixed) {
            a32_column_per_row<kSums, kUnitScales, A32Steps::kMixed>(a, pairs, w, depth, dst,
                                                                     stride, &f, row_scales);
          } else {
            a32_column_per_row<kSums, kUnitScales, A32Steps::kPairs>(a, pairs, w, depth, dst,
                                                                     stride, &f, row_scales);
          }
        } else {
          const int32_t zero_point = e.row_zero_points[0];
          vst1q_s32(f.offsets, offsets_of(zero_point));
          vst1q_f32(f.scales, scales_of(e.row_scales[0]));
          if (kind == A32Steps::kDeep) {
            a32_column<kSums, A32Steps::kDeep>(a, pairs, w, depth, dst, stride, &f);
          } else if (kind == A32Steps::kMixed) {
            a32_column<kSums, A32Steps::kMixed>(a, pairs, w, depth, dst, stride, &f);
          } else {
            a32_column<kSums, A32Steps::kPairs>(a, pairs, w, depth, dst, stride, &f);
          }
        }
        continue;
      }
      if (!e.per_row) {
        const int32_t zero_point = e.row_zero_points[0];
        const int32x4_t offsets = offsets_of(zero_point);
        const float32x4_t scales = scales_of(e.row_scales[0]);
        for (int p = p0; p < pair_end; p += 2) {
          int32x4_t sums0, sums1;
          a32_tile_sums<kSums>(a, w, depth, &sums0, &sums1);
          a32_finish_row<kAddZero, kBias, kClamp>(sums0, zero_point != 0, offsets, scales, bias, lo,
                                                  hi, dst);
          a32_finish_row<kAddZero, kBias, kClamp>(sums1, zero_point != 0, offsets, scales, bias, lo,
                                                  hi, dst + units);
          a += 2 * depth;
          dst += 2 * units;
        }
        continue;
      }
      for (int p = p0; p < pair_end; p += 2) {
        int32x4_t sums0, sums1;
        a32_tile_sums<kSums>(a, w, depth, &sums0, &sums1);
        const int32_t z0 = e.row_zero_points[p];
        const int32_t z1 = e.row_zero_points[p + 1];
        a32_finish_row<kAddZero, kBias, kClamp>(sums0, z0 != 0, offsets_of(z0),
                                                scales_of(e.row_scales[p]), bias, lo, hi, dst);
        a32_finish_row<kAddZero, kBias, kClamp>(sums1, z1 != 0, offsets_of(z1),
                                                scales_of(e.row_scales[p + 1]), bias, lo, hi,
                                                dst + units);
        a += 2 * depth;
        dst += 2 * units;
      }
    }
    // The edges: sums left in the output, then finished.
    if (pair_end < p1 && full_end > unit_begin) {
      for (int o = unit_begin; o < full_end; o += 4) {
        int32_t sums[4][4];
        set.tiles[0][3](chunk + static_cast<int64_t>(pair_end - p0) * depth, depth,
                        weights + static_cast<int64_t>(o) * depth, depth, depth, sums);
        __builtin_memcpy(out + pair_end * units + o, sums[0], sizeof(int32_t) * 4);
      }
      finish(e, set.row_offset, shape.units, pair_end, p1, unit_begin, full_end, out);
    }
    if (full_end < unit_end) {
      const int nr = unit_end - full_end;
      const int8_t* w = weights + static_cast<int64_t>(full_end) * depth;
      for (int p = p0; p < p1; p += 2) {
        const int mr = std::min(2, p1 - p);
        int32_t sums[4][4];
        set.tiles[mr - 1][nr - 1](chunk + static_cast<int64_t>(p - p0) * depth, depth, w, depth,
                                  depth, sums);
        for (int i = 0; i < mr; ++i) {
          __builtin_memcpy(out + (p + i) * units + full_end, sums[i], sizeof(int32_t) * nr);
        }
      }
      finish(e, set.row_offset, shape.units, p0, p1, full_end, unit_end, out);
    }
  }
}

using A32GemmFn = void (*)(const TileSet&, const Int8GemmShape&, const int8_t*, const int8_t*,
                           const Int8GemmEpilogue&, float*, int, int, CopyRowsFn, int8_t*,
                           const uint8_t*);

template <NeonSums kSums, bool kUnitScales, bool kAddZero, bool kBias>
A32GemmFn a32_gemm_for_clamp(ClampOrder clamp) {
  switch (clamp) {
    case ClampOrder::kMaxThenMin:
      return &a32_gemm_fused<kSums, kUnitScales, kAddZero, kBias, ClampOrder::kMaxThenMin>;
    case ClampOrder::kMinThenMax:
      return &a32_gemm_fused<kSums, kUnitScales, kAddZero, kBias, ClampOrder::kMinThenMax>;
    default:
      return &a32_gemm_fused<kSums, kUnitScales, kAddZero, kBias, ClampOrder::kNone>;
  }
}

template <NeonSums kSums, bool kUnitScales, bool kAddZero>
A32GemmFn a32_gemm_for_bias(const Int8GemmEpilogue& e) {
  return e.bias != nullptr ? a32_gemm_for_clamp<kSums, kUnitScales, kAddZero, true>(e.clamp)
                           : a32_gemm_for_clamp<kSums, kUnitScales, kAddZero, false>(e.clamp);
}

// a32_gemm_fused for the options of `e`.
template <NeonSums kSums>
A32GemmFn a32_gemm_for(const Int8GemmEpilogue& e) {
  if (e.unit_scales != nullptr) {
    return e.add_to_positive_zero ? a32_gemm_for_bias<kSums, true, true>(e)
                                  : a32_gemm_for_bias<kSums, true, false>(e);
  }
  return e.add_to_positive_zero ? a32_gemm_for_bias<kSums, false, true>(e)
                                : a32_gemm_for_bias<kSums, false, false>(e);
}
#endif  // !__aarch64__

// Bands of this many units share one array of per-unit offsets.
constexpr int kComplementedBand = 1024;

// Rows that may hold -128 against weights that may too, in pairs of products
// all the same: one zero point for every row, the weights' high sums at
// hand, and a tile's rows in a chunk.
bool complemented_rows_suit(const Int8GemmShape& shape, const Int8GemmEpilogue& e) {
  return !shape.no_min_products && e.weight_high_sums != nullptr && !e.per_row &&
         shape.depth >= 16 &&
         neon_tiles(NeonSums::kComplementedPairs).rows * shape.depth <= kChunkBytes;
}

// The product through the complemented tiles: each chunk of rows is copied
// with its second halves complemented, and the epilogue takes off, instead
// of zero_point * weight_sums[o], high_sums[o] + zero_point * weight_sums[o]
// (as its zero point 1 times those offsets): the same int32 result.
void gemm_complemented_rows(const Int8GemmShape& shape, const int8_t* rows, const int8_t* weights,
                            const Int8GemmEpilogue& e, float* out, int unit_begin, int unit_end,
                            [[maybe_unused]] const uint8_t* deep) {
  alignas(16) int8_t buffer[kChunkBytes];
  int32_t offsets[kComplementedBand];
  const int32_t zero_point = row_zero_point(e, 0);
  const int32_t one = 1;
  for (int b = unit_begin; b < unit_end; b += kComplementedBand) {
    const int n = std::min(kComplementedBand, unit_end - b);
    for (int o = 0; o < n; ++o) {
      // int32 arithmetic wraps as the epilogue's does.
      offsets[o] = static_cast<int32_t>(static_cast<uint32_t>(e.weight_high_sums[b + o]) +
                                        static_cast<uint32_t>(zero_point) *
                                            static_cast<uint32_t>(e.weight_sums[b + o]));
    }
    // The band as a product of its own, its output rows still shape.units
    // apart.
    Int8GemmEpilogue band = e;
    band.weight_sums = offsets;
    band.row_zero_points = &one;
    if (band.unit_scales != nullptr) band.unit_scales += b;
    if (band.bias != nullptr) band.bias += b;
#if defined(__aarch64__)
    if (deep != nullptr) {
      // Blocks of four units whose weights allow it take deep sums (b and
      // the bands are multiples of four).
      gemm_deep_a64(neon_tiles(NeonSums::kComplementedPairs), shape, rows,
                    weights + static_cast<int64_t>(b) * shape.depth,
                    reinterpret_cast<const uint64_t*>(deep) + b / kDeepBlockUnits, band, out + b, 0,
                    n, &complement_second_halves, buffer, true);
      continue;
    }
    gemm_with_tiles(neon_tiles(NeonSums::kComplementedPairs), shape, rows,
                    weights + static_cast<int64_t>(b) * shape.depth, band, out + b, 0, n,
                    &complement_second_halves, buffer);
#else
    a32_gemm_for<NeonSums::kComplementedPairs>(band)(
        kNeonComplementedTiles, shape, rows, weights + static_cast<int64_t>(b) * shape.depth, band,
        out + b, 0, n, &complement_second_halves, buffer,
        deep != nullptr ? deep + b / kDeepBlockUnits * sizeof(uint32_t) : nullptr);
#endif
  }
}

#endif  // __ARM_NEON

const TileSet* tiles_of(Int8GemmKernel kernel, [[maybe_unused]] const Int8GemmShape& shape) {
  switch (kernel) {
#if defined(__x86_64__)
    case Int8GemmKernel::kAvx2:
      return &kAvx2Tiles;
    case Int8GemmKernel::kAvxVnni:
      return &kAvxVnniTiles;
    case Int8GemmKernel::kAvx512Vnni:
      return &kAvx512VnniTiles;
#endif
#if defined(__ARM_NEON)
    case Int8GemmKernel::kNeon:
      return &neon_tiles(shape.no_min_products ? NeonSums::kPairs : NeonSums::kSingles);
#endif
#if defined(__aarch64__)
    case Int8GemmKernel::kNeonDot:
      return &kNeonDotTiles;
#endif
    default:
      return nullptr;
  }
}

}  // namespace
#endif  // FENWO_SIMD_LANES4

namespace {

#if defined(__x86_64__)
// AVX-VNNI is CPUID leaf 7, sub-leaf 1, EAX bit 4; asked directly because
// not every compiler's __builtin_cpu_supports knows its name.
bool cpu_has_avx_vnni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx)) return false;
  return (eax >> 4) & 1u;
}
#endif

#if defined(__aarch64__)
// The kernel tells user programs which optional instructions the processor
// has in the auxiliary vector; elsewhere the kernel is not used.
bool cpu_has_dotprod() {
#if defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
#else
  return false;
#endif
}
#endif

bool ask_kernel_supported(Int8GemmKernel kernel) {
  switch (kernel) {
    case Int8GemmKernel::kPlain:
      return true;
#if defined(__x86_64__)
    case Int8GemmKernel::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Int8GemmKernel::kAvxVnni:
      return __builtin_cpu_supports("avx2") && cpu_has_avx_vnni();
    case Int8GemmKernel::kAvx512Vnni:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
#endif
#if defined(__ARM_NEON)
    case Int8GemmKernel::kNeon:
      return true;
#endif
#if defined(__aarch64__)
    case Int8GemmKernel::kNeonDot:
      return cpu_has_dotprod();
#endif
    default:
      return false;
  }
}

// CPUID leaves the program on a virtual machine (several microseconds a
// question), and the kernels' Prepare ask: the answers are taken once.
bool kernel_supported(Int8GemmKernel kernel) {
  static const auto supported = [] {
    std::array<bool, kInt8GemmKernelCount> all{};
    for (int k = 0; k < kInt8GemmKernelCount; ++k) {
      all[k] = ask_kernel_supported(static_cast<Int8GemmKernel>(k));
    }
    return all;
  }();
  const int k = static_cast<int>(kernel);
  return k >= 0 && k < kInt8GemmKernelCount && supported[k];
}

Int8GemmKernel fastest_kernel() {
  const std::vector<Int8GemmKernel> kernels = int8_gemm_supported_kernels();
  return kernels.back();
}

Int8GemmKernel& selected_kernel() {
  static Int8GemmKernel kernel = fastest_kernel();
  return kernel;
}

}  // namespace

const char* int8_gemm_kernel_name(Int8GemmKernel kernel) {
  switch (kernel) {
    case Int8GemmKernel::kPlain:
      return "plain";
    case Int8GemmKernel::kAvx2:
      return "avx2";
    case Int8GemmKernel::kAvxVnni:
      return "avx-vnni";
    case Int8GemmKernel::kAvx512Vnni:
      return "avx512-vnni";
    case Int8GemmKernel::kNeon:
      return "neon";
    case Int8GemmKernel::kNeonDot:
      return "neon-dotprod";
  }
  return "?";
}

std::vector<Int8GemmKernel> int8_gemm_supported_kernels() {
  // Slowest to fastest.
  std::vector<Int8GemmKernel> kernels;
  for (Int8GemmKernel k :
       {Int8GemmKernel::kPlain, Int8GemmKernel::kAvx2, Int8GemmKernel::kAvxVnni,
        Int8GemmKernel::kAvx512Vnni, Int8GemmKernel::kNeon, Int8GemmKernel::kNeonDot}) {
    if (kernel_supported(k)) kernels.push_back(k);
  }
  return kernels;
}

bool int8_gemm_uses_high_sums() {
#if defined(__ARM_NEON)
  return true;
#else
  return false;
#endif
}

bool int8_gemm_needs_weight_sums() {
#if defined(FENWO_SIMD_LANES4)
  static const bool needs = [] {
    for (Int8GemmKernel kernel : int8_gemm_supported_kernels()) {
      const TileSet* set = tiles_of(kernel, Int8GemmShape());
      if (set != nullptr && set->row_offset != 0) return true;
    }
    return false;
  }();
  return needs;
#else
  return false;
#endif
}

Int8GemmKernel select_int8_gemm_kernel(Int8GemmKernel kernel) {
  const Int8GemmKernel previous = selected_kernel();
  if (kernel_supported(kernel)) selected_kernel() = kernel;
  return previous;
}

void Int8PackedWeightsFree::operator()(int8_t* p) const {
  if (owned) std::free(p);
}

void int8_gemm_pack_weights([[maybe_unused]] const int8_t* weights, int units, int depth,
                            Int8PackedWeights* packed) {
  packed->data_.reset();
  packed->bytes_ = 0;
  packed->units_ = units;
  packed->depth_ = depth;
#if defined(__x86_64__)
  if (!kernel_supported(Int8GemmKernel::kAvx512Vnni) || units <= 0 || depth <= 0) return;
  const int groups = packed_groups(depth);
  const int blocks = (units + kPackedBlockUnits - 1) / kPackedBlockUnits;
  const size_t block_bytes = static_cast<size_t>(groups) * 4 * kPackedBlockUnits;
  const size_t bytes = block_bytes * static_cast<size_t>(blocks);
  // Before an interpreter's second Invoke, from its arena for such data (a
  // few huge pages: on a virtual machine a fault per 4 KiB page costs more
  // than the packing); elsewhere from the heap, owned.
  DerivedWeightArena* arena = CurrentDerivedWeightArena();
  void* data = arena != nullptr ? arena->Allocate(bytes) : std::aligned_alloc(64, bytes);
  if (data == nullptr) return;
  packed->data_ = std::unique_ptr<int8_t, Int8PackedWeightsFree>(
      static_cast<int8_t*>(data), Int8PackedWeightsFree{arena == nullptr});
  packed->bytes_ = bytes;
  pack_weight_blocks(weights, units, depth, static_cast<uint32_t*>(data));
#elif defined(__ARM_NEON) && !defined(__aarch64__)
  // One word per block of four units, which of its steps may take deep
  // sums (a32_deep_steps, for a32_gemm_fused). Only a few bytes, from the
  // heap.
  if (selected_kernel() != Int8GemmKernel::kNeon || units < kDeepBlockUnits ||
      !deep_depth_suits(depth)) {
    return;
  }
  const int blocks = units / kDeepBlockUnits;
  const size_t bytes = sizeof(uint32_t) * static_cast<size_t>(blocks);
  auto* steps = static_cast<uint32_t*>(std::malloc(bytes));
  if (steps == nullptr) return;
  packed->data_ = std::unique_ptr<int8_t, Int8PackedWeightsFree>(reinterpret_cast<int8_t*>(steps),
                                                                 Int8PackedWeightsFree{true});
  packed->bytes_ = bytes;
  for (int b = 0; b < blocks; ++b) {
    steps[b] = a32_deep_steps(weights + static_cast<int64_t>(kDeepBlockUnits * b) * depth, depth);
  }
#elif defined(__aarch64__)
  // Without the dot product (the kNeon kernel selected): one word per block
  // of four units, how deep its sums may be (a DeepLevel in the low byte)
  // and, where the whole block fails, which of its steps pass
  // (a64_deep_steps; for gemm_deep_a64). Only a few bytes, from the heap.
  if (selected_kernel() != Int8GemmKernel::kNeon || units < kDeepBlockUnits ||
      !deep_depth_suits(depth)) {
    return;
  }
  const int blocks = units / kDeepBlockUnits;
  const size_t bytes = sizeof(uint64_t) * static_cast<size_t>(blocks);
  auto* deep = static_cast<uint64_t*>(std::malloc(bytes));
  if (deep == nullptr) return;
  packed->data_ = std::unique_ptr<int8_t, Int8PackedWeightsFree>(reinterpret_cast<int8_t*>(deep),
                                                                 Int8PackedWeightsFree{true});
  packed->bytes_ = bytes;
  for (int b = 0; b < blocks; ++b) {
    const int8_t* block = weights + static_cast<int64_t>(kDeepBlockUnits * b) * depth;
    DeepLevel level = kDeepEight;
    for (int u = 0; u < kDeepBlockUnits && level != kDeepNone; ++u) {
      level = std::min(level, deep_unit_level(block + static_cast<int64_t>(u) * depth, depth));
    }
    deep[b] = level != kDeepNone ? uint64_t{level} : a64_deep_steps(block, depth);
  }
#endif
}

namespace {

#if defined(__ARM_NEON)
// The deep-sum levels of int8_gemm_pack_weights, one per block of four
// units, when `packed` holds them for these weights; otherwise null.
const uint8_t* deep_levels(const Int8GemmShape& shape, const Int8PackedWeights* packed) {
  if (packed == nullptr || packed->empty() || packed->units() != shape.units ||
      packed->depth() != shape.depth) {
    return nullptr;
  }
  return reinterpret_cast<const uint8_t*>(packed->data());
}
#endif

// True when the selected kernel runs on tiles (not the plain kernel).
bool selected_kernel_has_tiles([[maybe_unused]] const Int8GemmShape& shape) {
#if defined(FENWO_SIMD_LANES4)
  return tiles_of(selected_kernel(), shape) != nullptr;
#else
  return false;
#endif
}

// Units [unit_begin, unit_end) of every row, on this thread; only the tile
// kernels take part of the units, the plain kernel takes them all.
void int8_gemm_one_thread(const Int8GemmShape& shape, const int8_t* rows, const int8_t* weights,
                          const Int8GemmEpilogue& epilogue, float* out, int unit_begin,
                          int unit_end, [[maybe_unused]] const Int8PackedWeights* packed) {
#if defined(FENWO_SIMD_LANES4)
#if defined(__x86_64__)
  if (selected_kernel() == Int8GemmKernel::kAvx512Vnni && packed_suits(shape, packed, unit_begin)) {
    gemm_packed_avx512(shape, rows, *packed, epilogue, out, unit_begin, unit_end);
    return;
  }
  if (selected_kernel() == Int8GemmKernel::kAvx512Vnni && lanes_suit(shape)) {
    gemm_rows_in_lanes(shape, rows, weights, epilogue, out, unit_begin, unit_end);
    return;
  }
#endif
#if defined(__ARM_NEON)
  if (selected_kernel() == Int8GemmKernel::kNeon && complemented_rows_suit(shape, epilogue)) {
    const uint8_t* deep = deep_levels(shape, packed);
#if defined(__aarch64__)
    // The deep sums' chunks of rows must fit the copy's buffer.
    if (kDeepRows * 4 * shape.depth > kChunkBytes) deep = nullptr;
#endif
    gemm_complemented_rows(shape, rows, weights, epilogue, out, unit_begin, unit_end, deep);
    return;
  }
#endif
#if defined(__aarch64__)
  if (selected_kernel() == Int8GemmKernel::kNeon && packed != nullptr && !packed->empty() &&
      packed->units() == shape.units && packed->depth() == shape.depth) {
    gemm_deep_a64(*tiles_of(Int8GemmKernel::kNeon, shape), shape, rows, weights,
                  reinterpret_cast<const uint64_t*>(packed->data()), epilogue, out, unit_begin,
                  unit_end);
    return;
  }
#endif
#if defined(__ARM_NEON) && !defined(__aarch64__)
  if (selected_kernel() == Int8GemmKernel::kNeon && shape.no_min_products) {
    a32_gemm_for<NeonSums::kPairs>(epilogue)(kNeonPairTiles, shape, rows, weights, epilogue, out,
                                             unit_begin, unit_end, nullptr, nullptr,
                                             deep_levels(shape, packed));
    return;
  }
#endif
  const TileSet* set = tiles_of(selected_kernel(), shape);
  if (set != nullptr) {
    gemm_with_tiles(*set, shape, rows, weights, epilogue, out, unit_begin, unit_end);
    return;
  }
#endif
  (void)unit_begin;
  (void)unit_end;
  int8_gemm_plain(shape, rows, weights, epilogue, out);
}

}  // namespace

// Below this many multiply-adds a piece is not worth waking a worker for.
constexpr int64_t kMinMultiplyAddsPerPart = 1 << 17;

void int8_gemm(const Int8GemmShape& shape, const int8_t* rows, const int8_t* weights,
               const Int8GemmEpilogue& epilogue, float* out, const Int8PackedWeights* packed) {
  const int64_t per_row = static_cast<int64_t>(shape.depth) * shape.units;
  const int64_t per_unit = static_cast<int64_t>(shape.depth) * shape.rows;
  // Each piece reads all of one operand and its share of the other: with
  // fewer rows than units, the pieces take bands of units and each reads
  // only its part of the weights (the larger operand, read from memory);
  // otherwise bands of rows. Unit bands are whole cache lines of the output,
  // row bands whole tiles.
  if (shape.units > shape.rows && selected_kernel_has_tiles(shape)) {
    SplitOverKernelThreads(shape.units, kMinMultiplyAddsPerPart / std::max<int64_t>(per_unit, 1),
                           16, [&](int64_t begin, int64_t end) {
                             int8_gemm_one_thread(shape, rows, weights, epilogue, out,
                                                  static_cast<int>(begin), static_cast<int>(end),
                                                  packed);
                           });
    return;
  }
  SplitOverKernelThreads(shape.rows, kMinMultiplyAddsPerPart / std::max<int64_t>(per_row, 1), 4,
                         [&](int64_t begin, int64_t end) {
                           // Rows are independent: a band of them, with the per-row
                           // quantization parameters of its band.
                           Int8GemmShape band = shape;
                           band.rows = static_cast<int>(end - begin);
                           Int8GemmEpilogue e = epilogue;
                           if (e.per_row) {
                             e.row_zero_points += begin;
                             e.row_scales += begin;
                           }
                           int8_gemm_one_thread(band, rows + begin * shape.depth, weights, e,
                                                out + begin * shape.units, 0, shape.units, packed);
                         });
}

}  // namespace fenwo
