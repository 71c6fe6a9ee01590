// The int8 matrix product: the plain version, the tile driver and the
// processor-specific tile kernels (AVX2, AVX-VNNI and AVX-512 VNNI chosen at
// run time on x86-64, whose baseline has none of them; NEON chosen at build
// time on ARM, and on AArch64 its dot product instructions at run time).
#include "kernels/gemm_int8.h"

#include <algorithm>

#include "kernel_api.h"
#include "kernels/simd.h"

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

struct TileSet {
  int rows;   // rows per full tile
  int units;  // units per full tile
  int32_t row_offset;
  TileFn tiles[4][4];  // [mr - 1][nr - 1]
  FullTileFn full = nullptr;
};

#define FENWO_TILE_ROW(fn, mr) \
  { &fn<mr, 1>, &fn<mr, 2>, &fn<mr, 3>, &fn<mr, 4> }
#define FENWO_TILE_TABLE(fn) \
  { FENWO_TILE_ROW(fn, 1), FENWO_TILE_ROW(fn, 2), FENWO_TILE_ROW(fn, 3), FENWO_TILE_ROW(fn, 4) }

// The epilogue of finish_one over rows [p0, p1) and units [o0, o1), whose
// raw tile sums the tiles left in `out` as int32; four units at a time, the
// remainder one by one. The options become template arguments so that the
// loops carry no branches.
template <bool kUnitScales, bool kAddZero, bool kBias, ClampOrder kClamp>
void finish_block(const Int8GemmEpilogue& e, int32_t row_offset, int units, int p0, int p1, int o0,
                  int o1, float* out) {
  using namespace simd;
  const F32x4 lo = splat(e.lo);
  const F32x4 hi = splat(e.hi);
  for (int p = p0; p < p1; ++p) {
    float* row = out + static_cast<int64_t>(p) * units;
    int32_t* sums = reinterpret_cast<int32_t*>(row);
    const int32_t zero_point = row_offset + row_zero_point(e, p);
    const float scale = row_scale(e, p);
    const I32x4 zero_point4 = splat_i32(zero_point);
    const F32x4 scale4 = splat(scale);
    int o = o0;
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

using FinishFn = void (*)(const Int8GemmEpilogue&, int32_t, int, int, int, int, int, float*);

template <bool kUnitScales, bool kAddZero, bool kBias>
FinishFn finish_for_clamp(ClampOrder clamp) {
  switch (clamp) {
    case ClampOrder::kMaxThenMin:
      return &finish_block<kUnitScales, kAddZero, kBias, ClampOrder::kMaxThenMin>;
    case ClampOrder::kMinThenMax:
      return &finish_block<kUnitScales, kAddZero, kBias, ClampOrder::kMinThenMax>;
    default:
      return &finish_block<kUnitScales, kAddZero, kBias, ClampOrder::kNone>;
  }
}

template <bool kUnitScales, bool kAddZero>
FinishFn finish_for_bias(const Int8GemmEpilogue& e) {
  return e.bias != nullptr ? finish_for_clamp<kUnitScales, kAddZero, true>(e.clamp)
                           : finish_for_clamp<kUnitScales, kAddZero, false>(e.clamp);
}

FinishFn finish_for(const Int8GemmEpilogue& e) {
  if (e.unit_scales != nullptr) {
    return e.add_to_positive_zero ? finish_for_bias<true, true>(e)
                                  : finish_for_bias<true, false>(e);
  }
  return e.add_to_positive_zero ? finish_for_bias<false, true>(e)
                                : finish_for_bias<false, false>(e);
}

// Rows [0, shape.rows) times units [unit_begin, unit_end). The rows are
// taken in chunks small enough to stay in the first-level cache while every
// unit block passes over them; each weight block is read from memory once
// per chunk. The tiles leave their raw sums in the output, and the chunk's
// epilogue turns them into floats while they are still in cache.
void gemm_with_tiles(const TileSet& set, const Int8GemmShape& shape, const int8_t* rows,
                     const int8_t* weights, const Int8GemmEpilogue& e, float* out, int unit_begin,
                     int unit_end) {
  constexpr int kChunkBytes = 16 * 1024;
  const int depth = shape.depth;
  const int chunk_rows = std::max(1, kChunkBytes / std::max(depth, 1) / set.rows) * set.rows;
  const FinishFn finish = finish_for(e);
  for (int p0 = 0; p0 < shape.rows; p0 += chunk_rows) {
    const int p1 = std::min(shape.rows, p0 + chunk_rows);
    for (int o = unit_begin; o < unit_end; o += set.units) {
      const int nr = std::min(set.units, unit_end - o);
      const int8_t* w = weights + static_cast<int64_t>(o) * depth;
      int p = p0;
      if (set.full != nullptr && nr == set.units) {
        for (; p + set.rows <= p1; p += set.rows) {
          set.full(rows + static_cast<int64_t>(p) * depth, w, depth,
                   reinterpret_cast<int32_t*>(out + static_cast<int64_t>(p) * shape.units + o),
                   shape.units);
        }
      }
      for (; p < p1; p += set.rows) {
        const int mr = std::min(set.rows, p1 - p);
        int32_t sums[4][4];
        set.tiles[mr - 1][nr - 1](rows + static_cast<int64_t>(p) * depth, depth, w, depth, depth,
                                  sums);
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
FENWO_DEFINE_VNNI_TILE(tile_avx512vnni, FENWO_TARGET_AVX512VNNI, _mm256_dpbusd_epi32,
                       store_row_avx512vnni)

const TileSet kAvx2Tiles = {2, 4, 0, FENWO_TILE_TABLE(tile_avx2)};
const TileSet kAvxVnniTiles = {3, 4, 128, FENWO_TILE_TABLE(tile_avxvnni)};
const TileSet kAvx512VnniTiles = {4, 4, 128, FENWO_TILE_TABLE(tile_avx512vnni)};

#endif  // __x86_64__

#if defined(__ARM_NEON)

// NEON (armv7 has no dot product): VMULL.S8 makes eight int16 products, and
// VPADAL adds neighbouring int16 pairs into the four int32 lanes. When no
// product can be 2^14 (kPairs), two products always fit in int16, so VMLAL.S8
// first adds the second half's products to the first's: three instructions
// per sixteen products instead of four.
// AArch64 multiplies the high halves in place (SMULL2, SMLAL2) and adds
// across a vector in one step (ADDV).
template <bool kPairs>
inline __attribute__((always_inline)) int32x4_t neon_step(int32x4_t acc, int8x16_t a, int8x16_t w) {
  if (kPairs) {
    int16x8_t t = vmull_s8(vget_low_s8(a), vget_low_s8(w));
#if defined(__aarch64__)
    t = vmlal_high_s8(t, a, w);
#else
    t = vmlal_s8(t, vget_high_s8(a), vget_high_s8(w));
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
template <int MR, int NR, bool kPairs>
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
      for (int i = 0; i < MR; ++i) acc[i][j] = neon_step<kPairs>(acc[i][j], av[i], wv);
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
template <bool kPairs>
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
    c00 = neon_step<kPairs>(c00, x0, y);
    c10 = neon_step<kPairs>(c10, x1, y);
    y = vld1q_s8(w1 + k);
    c01 = neon_step<kPairs>(c01, x0, y);
    c11 = neon_step<kPairs>(c11, x1, y);
    y = vld1q_s8(w2 + k);
    c02 = neon_step<kPairs>(c02, x0, y);
    c12 = neon_step<kPairs>(c12, x1, y);
    y = vld1q_s8(w3 + k);
    c03 = neon_step<kPairs>(c03, x0, y);
    c13 = neon_step<kPairs>(c13, x1, y);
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
  tile_neon<MR, NR, false>(a, lda, w, ldw, depth, sums);
}
template <int MR, int NR>
void tile_neon_pairs(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw, int depth,
                     int32_t sums[4][4]) {
  tile_neon<MR, NR, true>(a, lda, w, ldw, depth, sums);
}

// Only rows of up to two are used (set.rows); the table is filled to four.
const TileSet kNeonTiles = {2, 4, 0, FENWO_TILE_TABLE(tile_neon_any), &full_tile_neon<false>};
const TileSet kNeonPairTiles = {2, 4, 0, FENWO_TILE_TABLE(tile_neon_pairs), &full_tile_neon<true>};

#if defined(__aarch64__)
// The dot product instructions (Armv8.2-A's DotProd: Cortex-A55, A75, A76
// and later; not A53, A57 or A72), used when the processor has them: SDOT
// adds four products of signed bytes into each int32 lane, exactly. Every
// operand and sum of a 4 x 4 tile stays in a register.
#define FENWO_TARGET_DOTPROD __attribute__((target("arch=armv8.2-a+dotprod")))

template <int MR, int NR>
FENWO_TARGET_DOTPROD void tile_neon_dot(const int8_t* a, int64_t lda, const int8_t* w, int64_t ldw,
                                        int depth, int32_t sums[4][4]) {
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

const TileSet kNeonDotTiles = {4, 4, 0, FENWO_TILE_TABLE(tile_neon_dot)};
#endif  // __aarch64__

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
      return shape.no_min_products ? &kNeonPairTiles : &kNeonTiles;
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

bool kernel_supported(Int8GemmKernel kernel) {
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

bool int8_gemm_needs_weight_sums() {
#if defined(FENWO_SIMD_LANES4)
  for (Int8GemmKernel kernel : int8_gemm_supported_kernels()) {
    const TileSet* set = tiles_of(kernel, Int8GemmShape());
    if (set != nullptr && set->row_offset != 0) return true;
  }
#endif
  return false;
}

Int8GemmKernel select_int8_gemm_kernel(Int8GemmKernel kernel) {
  const Int8GemmKernel previous = selected_kernel();
  if (kernel_supported(kernel)) selected_kernel() = kernel;
  return previous;
}

namespace {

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
                          int unit_end) {
#if defined(FENWO_SIMD_LANES4)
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
               const Int8GemmEpilogue& epilogue, float* out) {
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
                                                  static_cast<int>(begin), static_cast<int>(end));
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
                                                out + begin * shape.units, 0, shape.units);
                         });
}

}  // namespace fenwo
