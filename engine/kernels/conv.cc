// SPDX-License-Identifier: Apache-2.0
// CONV_2D: float, hybrid with one filter scale, hybrid with one scale per
// output channel.
#include "kernels/conv.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kernels/gemm_int8.h"
#include "kernels/kernels.h"
#include "kernels/quantize.h"
#include "kernels/simd.h"
#include "kernels/simd_avx512.h"

namespace fenwo {
namespace {

int64_t image_size(const ConvParams& p) {
  return static_cast<int64_t>(p.in_height) * p.in_width * p.in_depth;
}

// Sum over the in-image taps of filter o at output pixel (y, x) of
// w * (q - zero_point), as the int32 the reference computes (exact, wrapping
// only where the reference's int32 would). Taps in the padding are left out,
// which is the same as reading q = zero_point there.
int32_t int8_tap_sum(const ConvParams& p, const int8_t* image, const int8_t* filter, int y, int x,
                     int o, int32_t zero_point) {
  int64_t sum = 0;
  for (int kh = 0; kh < p.filter_height; ++kh) {
    const int iy = y * p.stride_h + kh * p.dilation_h - p.pad_top;
    if (iy < 0 || iy >= p.in_height) continue;
    for (int kw = 0; kw < p.filter_width; ++kw) {
      const int ix = x * p.stride_w + kw * p.dilation_w - p.pad_left;
      if (ix < 0 || ix >= p.in_width) continue;
      const int8_t* q = image + (static_cast<int64_t>(iy) * p.in_width + ix) * p.in_depth;
      const int8_t* w =
          filter +
          ((static_cast<int64_t>(o) * p.filter_height + kh) * p.filter_width + kw) * p.in_depth;
      for (int c = 0; c < p.in_depth; ++c) {
        sum += static_cast<int32_t>(w[c]) * (q[c] - zero_point);
      }
    }
  }
  return static_cast<int32_t>(sum);
}

int64_t output_index(const ConvParams& p, int b, int y, int x, int o) {
  return ((static_cast<int64_t>(b) * p.out_height + y) * p.out_width + x) * p.out_depth + o;
}

}  // namespace

void conv2d_float(const ConvParams& p, const float* input, const float* filter, const float* bias,
                  float* output) {
  for (int b = 0; b < p.batches; ++b) {
    const float* image = input + b * image_size(p);
    for (int y = 0; y < p.out_height; ++y) {
      for (int x = 0; x < p.out_width; ++x) {
        for (int o = 0; o < p.out_depth; ++o) {
          float sum = 0.0f;
          for (int kh = 0; kh < p.filter_height; ++kh) {
            const int iy = y * p.stride_h + kh * p.dilation_h - p.pad_top;
            const bool row_inside = iy >= 0 && iy < p.in_height;
            for (int kw = 0; kw < p.filter_width; ++kw) {
              const int ix = x * p.stride_w + kw * p.dilation_w - p.pad_left;
              const bool inside = row_inside && ix >= 0 && ix < p.in_width;
              const float* in =
                  inside ? image + (static_cast<int64_t>(iy) * p.in_width + ix) * p.in_depth
                         : nullptr;
              const float* w =
                  filter +
                  ((static_cast<int64_t>(o) * p.filter_height + kh) * p.filter_width + kw) *
                      p.in_depth;
              // Padding taps are real products with +0, as in the
              // reference's patch matrix (an infinite weight makes NaN).
              for (int c = 0; c < p.in_depth; ++c) {
                const float value = inside ? in[c] : 0.0f;
                sum += w[c] * value;
              }
            }
          }
          // The bias comes after the whole sum, not as its starting value.
          if (bias != nullptr) sum += bias[o];
          output[output_index(p, b, y, x, o)] = ClampMaxThenMin(sum, p.activation);
        }
      }
    }
  }
}

void conv2d_hybrid_per_tensor(const ConvParams& p, const float* input, const int8_t* filter,
                              float filter_scale, const float* bias, int8_t* quantized_image,
                              float* output) {
  for (int b = 0; b < p.batches; ++b) {
    const QuantizedScale image_scale =
        quantize_symmetric(input + b * image_size(p), image_size(p), quantized_image);
    const float scale = image_scale.scale * filter_scale;
    for (int y = 0; y < p.out_height; ++y) {
      for (int x = 0; x < p.out_width; ++x) {
        for (int o = 0; o < p.out_depth; ++o) {
          const int32_t acc = int8_tap_sum(p, quantized_image, filter, y, x, o, 0);
          // The reference accumulates into a zero-filled output: +0 + v,
          // which turns a -0 product into +0.
          float out = 0.0f;
          out += static_cast<float>(acc) * scale;
          if (bias != nullptr) out += bias[o];
          output[output_index(p, b, y, x, o)] = ClampMaxThenMin(out, p.activation);
        }
      }
    }
  }
}

void conv2d_hybrid_per_channel(const ConvParams& p, const float* input, const int8_t* filter,
                               const float* filter_scales, const float* bias,
                               int8_t* quantized_image, float* output) {
  for (int b = 0; b < p.batches; ++b) {
    const QuantizedScale image_scale =
        quantize_asymmetric(input + b * image_size(p), image_size(p), quantized_image);
    for (int y = 0; y < p.out_height; ++y) {
      for (int x = 0; x < p.out_width; ++x) {
        for (int o = 0; o < p.out_depth; ++o) {
          const int32_t acc =
              int8_tap_sum(p, quantized_image, filter, y, x, o, image_scale.zero_point);
          // Channel scale times image scale first, then the integer sum.
          const float scale = filter_scales[o] * image_scale.scale;
          float out = static_cast<float>(acc) * scale;
          if (bias != nullptr) out += bias[o];
          // min before max, each with the value first: NaN passes.
          out = std::max(std::min(out, p.activation.hi), p.activation.lo);
          output[output_index(p, b, y, x, o)] = out;
        }
      }
    }
  }
}

bool conv2d_is_pointwise(const ConvParams& p) {
  return p.filter_height == 1 && p.filter_width == 1 && p.stride_h == 1 && p.stride_w == 1 &&
         p.pad_top == 0 && p.pad_left == 0 && p.out_height == p.in_height &&
         p.out_width == p.in_width;
}

void conv2d_hybrid_per_tensor_pointwise(const ConvParams& p, const float* input,
                                        const int8_t* filter, const int32_t* filter_sums,
                                        float filter_scale, const float* bias,
                                        int8_t* quantized_image, float* output,
                                        const Int8PackedWeights* packed) {
  // A symmetric image lies in [-127, 127].
  const Int8GemmShape shape = {p.in_height * p.in_width, p.in_depth, p.out_depth, true};
  for (int b = 0; b < p.batches; ++b) {
    const QuantizedScale image_scale =
        quantize_symmetric_fast(input + b * image_size(p), image_size(p), quantized_image);
    const float scale = image_scale.scale * filter_scale;
    const int32_t zero_point = 0;
    Int8GemmEpilogue e;
    e.weight_sums = filter_sums;
    e.row_zero_points = &zero_point;
    e.row_scales = &scale;
    e.add_to_positive_zero = true;
    e.bias = bias;
    e.clamp = ClampOrder::kMaxThenMin;
    e.lo = p.activation.lo;
    e.hi = p.activation.hi;
    int8_gemm(shape, quantized_image, filter, e, output + output_index(p, b, 0, 0, 0), packed);
  }
}

void conv2d_hybrid_per_channel_pointwise(const ConvParams& p, const float* input,
                                         const int8_t* filter, const int32_t* filter_sums,
                                         const float* filter_scales, const float* bias,
                                         int8_t* quantized_image, float* output,
                                         const int32_t* filter_high_sums,
                                         const Int8PackedWeights* packed) {
  // The image's zero point makes -128 a possible value of it.
  const Int8GemmShape shape = {p.in_height * p.in_width, p.in_depth, p.out_depth, false};
  for (int b = 0; b < p.batches; ++b) {
    const QuantizedScale image_scale =
        quantize_asymmetric_fast(input + b * image_size(p), image_size(p), quantized_image);
    Int8GemmEpilogue e;
    e.weight_sums = filter_sums;
    e.weight_high_sums = filter_high_sums;
    e.row_zero_points = &image_scale.zero_point;
    e.row_scales = &image_scale.scale;
    e.unit_scales = filter_scales;
    e.bias = bias;
    e.clamp = ClampOrder::kMinThenMax;
    e.lo = p.activation.lo;
    e.hi = p.activation.hi;
    int8_gemm(shape, quantized_image, filter, e, output + output_index(p, b, 0, 0, 0), packed);
  }
}

std::vector<float> conv2d_float_arrange_filter(const ConvParams& p, const float* filter) {
  const int padded_depth = (p.out_depth + 3) / 4 * 4;
  const int64_t taps = static_cast<int64_t>(p.filter_height) * p.filter_width * p.in_depth;
  std::vector<float> arranged(static_cast<size_t>(taps * padded_depth), 0.0f);
  for (int o = 0; o < p.out_depth; ++o) {
    for (int64_t t = 0; t < taps; ++t) {
      arranged[t * padded_depth + o] = filter[o * taps + t];
    }
  }
  return arranged;
}

#if defined(FENWO_SIMD_LANES4)
namespace {

// Below this many multiply-adds a piece is not worth waking a worker for.
constexpr int64_t kMinMultiplyAddsPerPart = 32 * 1024;

// kVectors groups of four output channels of one output pixel, from
// channel o on; `count` of those channels are stored (the rest are the
// arranged filter's zero padding).
template <int kVectors>
void conv2d_float_pixel(const ConvParams& p, const float* image, const float* arranged,
                        int padded_depth, const float* bias, int y, int x, int o, int count,
                        float* out) {
  using namespace simd;
  F32x4 sum[kVectors];
  for (int v = 0; v < kVectors; ++v) sum[v] = splat(0.0f);
  const float* w = arranged + o;
  for (int kh = 0; kh < p.filter_height; ++kh) {
    const int iy = y * p.stride_h + kh * p.dilation_h - p.pad_top;
    const bool row_inside = iy >= 0 && iy < p.in_height;
    for (int kw = 0; kw < p.filter_width; ++kw) {
      const int ix = x * p.stride_w + kw * p.dilation_w - p.pad_left;
      const bool inside = row_inside && ix >= 0 && ix < p.in_width;
      const float* in =
          inside ? image + (static_cast<int64_t>(iy) * p.in_width + ix) * p.in_depth : nullptr;
      for (int c = 0; c < p.in_depth; ++c, w += padded_depth) {
        // Padding taps are products with +0 here too.
        const F32x4 value = splat(inside ? in[c] : 0.0f);
        for (int v = 0; v < kVectors; ++v) {
          sum[v] = add(sum[v], mul(load(w + 4 * v), value));
        }
      }
    }
  }
  const F32x4 lo = splat(p.activation.lo);
  const F32x4 hi = splat(p.activation.hi);
  if (count == 4 * kVectors) {
    for (int v = 0; v < kVectors; ++v) {
      F32x4 s = sum[v];
      if (bias != nullptr) s = add(s, load(bias + o + 4 * v));
      store(out + 4 * v, std_min(std_max(s, lo), hi));
    }
    return;
  }
  float lanes[4 * kVectors];
  for (int v = 0; v < kVectors; ++v) {
    F32x4 s = sum[v];
    if (bias != nullptr) {
      if (4 * v + 4 <= count) {
        s = add(s, load(bias + o + 4 * v));
      } else {
        float b[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int j = 0; 4 * v + j < count; ++j) b[j] = bias[o + 4 * v + j];
        s = add(s, load(b));
      }
    }
    store(lanes + 4 * v, std_min(std_max(s, lo), hi));
  }
  for (int j = 0; j < count; ++j) out[j] = lanes[j];
}

#if defined(__aarch64__)
// conv2d_float_pixel of 32 channels, inlined here with the parameters a
// copy of its own: no store to the output can change them then, so their
// loads and the bounds computed from them leave the loops over the taps.
__attribute__((flatten)) void conv2d_float_pixel32_a64(ConvParams p, const float* image,
                                                       const float* arranged, int padded_depth,
                                                       const float* bias, int y, int x, int o,
                                                       float* out) {
  conv2d_float_pixel<8>(p, image, arranged, padded_depth, bias, y, x, o, 32, out);
}
#endif

#if defined(__ARM_NEON) && !defined(__aarch64__)
// ARMv7: thirty-two output channels of one pixel in one block of assembly,
// from the pixel's input values gathered in the plain kernel's order (kh,
// kw, then input channel; +0 for padding taps) and the arranged filter's
// rows for them (`stride` bytes apart). Each lane takes conv2d_float_pixel's
// operations: sum + w * value from +0, then + bias, then the clamp, max
// before min, by comparison and select. q8-q15 are the sums; q0-q3 hold
// sixteen weights at a time and d8 the value (VMUL by scalar).
constexpr int kA32MaxGathered = 64;

// What gather_values reads, copied out of ConvParams.
struct A32Gather {
  int filter_height, filter_width, in_depth, in_height, in_width;
  int stride_h, stride_w, dilation_h, dilation_w, pad_top, pad_left;
};

// The input values of output pixel (y, x) in the plain kernel's order, +0
// for padding taps.
inline void gather_values(const A32Gather& g, const float* image, int y, int x, float* values) {
  const int depth = g.in_depth;
  const int ix0 = x * g.stride_w - g.pad_left;
  int iy = y * g.stride_h - g.pad_top;
  for (int kh = 0; kh < g.filter_height; ++kh, iy += g.dilation_h) {
    const bool row_inside = iy >= 0 && iy < g.in_height;
    const float* row =
        row_inside ? image + static_cast<ptrdiff_t>(iy) * g.in_width * depth : nullptr;
    int ix = ix0;
    if (depth == 1) {
      // One channel (a spectrogram): a value per tap.
      for (int kw = 0; kw < g.filter_width; ++kw, ix += g.dilation_w) {
        *values++ = row_inside && ix >= 0 && ix < g.in_width ? row[ix] : 0.0f;
      }
      continue;
    }
    for (int kw = 0; kw < g.filter_width; ++kw, ix += g.dilation_w) {
      if (row_inside && ix >= 0 && ix < g.in_width) {
        const float* in = row + static_cast<ptrdiff_t>(ix) * depth;
        for (int c = 0; c < depth; ++c) values[c] = in[c];
      } else {
        for (int c = 0; c < depth; ++c) values[c] = 0.0f;
      }
      values += depth;
    }
  }
}

void a32_float_block32(const float* values, int count, const float* w, int stride,
                       const float* bias, const float* bounds, float* out) {
  __asm__ volatile(
      "vmov.i32 q8, #0\n\t"
      "vmov.i32 q9, #0\n\t"
      "vmov.i32 q10, #0\n\t"
      "vmov.i32 q11, #0\n\t"
      "vmov.i32 q12, #0\n\t"
      "vmov.i32 q13, #0\n\t"
      "vmov.i32 q14, #0\n\t"
      "vmov.i32 q15, #0\n\t"
      "sub %[stride], %[stride], #64\n\t"
      "1:\n\t"
      "vld1.32 {d8[0]}, [%[values]]!\n\t"
      "vldmia %[w]!, {d0-d7}\n\t"
      "vmul.f32 q0, q0, d8[0]\n\t"
      "vmul.f32 q1, q1, d8[0]\n\t"
      "vmul.f32 q2, q2, d8[0]\n\t"
      "vmul.f32 q3, q3, d8[0]\n\t"
      "vadd.f32 q8, q8, q0\n\t"
      "vadd.f32 q9, q9, q1\n\t"
      "vadd.f32 q10, q10, q2\n\t"
      "vadd.f32 q11, q11, q3\n\t"
      "vldmia %[w], {d0-d7}\n\t"
      "add %[w], %[w], %[stride]\n\t"
      "vmul.f32 q0, q0, d8[0]\n\t"
      "vmul.f32 q1, q1, d8[0]\n\t"
      "vmul.f32 q2, q2, d8[0]\n\t"
      "vmul.f32 q3, q3, d8[0]\n\t"
      "vadd.f32 q12, q12, q0\n\t"
      "vadd.f32 q13, q13, q1\n\t"
      "vadd.f32 q14, q14, q2\n\t"
      "vadd.f32 q15, q15, q3\n\t"
      "subs %[count], %[count], #1\n\t"
      "bne 1b\n\t"
      "cmp %[bias], #0\n\t"
      "beq 2f\n\t"
      "vldmia %[bias], {d0-d15}\n\t"
      "vadd.f32 q8, q8, q0\n\t"
      "vadd.f32 q9, q9, q1\n\t"
      "vadd.f32 q10, q10, q2\n\t"
      "vadd.f32 q11, q11, q3\n\t"
      "vadd.f32 q12, q12, q4\n\t"
      "vadd.f32 q13, q13, q5\n\t"
      "vadd.f32 q14, q14, q6\n\t"
      "vadd.f32 q15, q15, q7\n\t"
      "2:\n\t"
      "vld1.32 {d0[], d1[]}, [%[bounds]]!\n\t"
      "vld1.32 {d2[], d3[]}, [%[bounds]]\n\t"
#define FENWO_A32_CLAMP(q) \
  "vcgt.f32 q2, q0, " q    \
  "\n\t"                   \
  "vbsl q2, q0, " q        \
  "\n\t"                   \
  "vcgt.f32 " q            \
  ", q2, q1\n\t"           \
  "vbsl " q ", q1, q2\n\t"
      FENWO_A32_CLAMP("q8") FENWO_A32_CLAMP("q9") FENWO_A32_CLAMP("q10") FENWO_A32_CLAMP("q11")
          FENWO_A32_CLAMP("q12") FENWO_A32_CLAMP("q13") FENWO_A32_CLAMP("q14")
              FENWO_A32_CLAMP("q15")
#undef FENWO_A32_CLAMP
                  "vstmia %[out], {d16-d31}\n\t"
      : [values] "+r"(values), [count] "+r"(count), [w] "+r"(w), [stride] "+r"(stride),
        [bounds] "+r"(bounds)
      : [bias] "r"(bias), [out] "r"(out)
      : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
        "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26",
        "d27", "d28", "d29", "d30", "d31", "cc", "memory");
}
#endif

}  // namespace
#endif

#if defined(__x86_64__)
FENWO_AVX512_CODE_BEGIN

// conv2d_float_pixel for up to 32 channels from o on, sixteen to a vector,
// where the processor has AVX-512, for kPixels neighbouring pixels of one
// output row from (y, x) on (their outputs out_depth apart): each weight
// vector is loaded once for all of them, and their sums are independent
// chains of additions. Every lane takes the plain kernel's operations.
template <int kPixels>
FENWO_TARGET_AVX512 void conv2d_float_pixels_avx512(const ConvParams& p, const float* image,
                                                    const float* arranged, int padded_depth,
                                                    const float* bias, int y, int x, int o,
                                                    int count, float* out) {
  using simd::lanes16;
  const __mmask16 m0 = lanes16(count);
  const __mmask16 m1 = lanes16(count - 16);
  __m512 sum0[kPixels];
  __m512 sum1[kPixels];
#pragma GCC unroll 4
  for (int j = 0; j < kPixels; ++j) {
    sum0[j] = _mm512_setzero_ps();
    sum1[j] = _mm512_setzero_ps();
  }
  const float* w = arranged + o;
  for (int kh = 0; kh < p.filter_height; ++kh) {
    const int iy = y * p.stride_h + kh * p.dilation_h - p.pad_top;
    const bool row_inside = iy >= 0 && iy < p.in_height;
    for (int kw = 0; kw < p.filter_width; ++kw) {
      const float* in[kPixels];
      bool inside[kPixels];
#pragma GCC unroll 4
      for (int j = 0; j < kPixels; ++j) {
        const int ix = (x + j) * p.stride_w + kw * p.dilation_w - p.pad_left;
        inside[j] = row_inside && ix >= 0 && ix < p.in_width;
        in[j] =
            inside[j] ? image + (static_cast<int64_t>(iy) * p.in_width + ix) * p.in_depth : image;
      }
      for (int c = 0; c < p.in_depth; ++c, w += padded_depth) {
        const __m512 w0 = _mm512_maskz_loadu_ps(m0, w);
        const __m512 w1 = _mm512_maskz_loadu_ps(m1, w + 16);
#pragma GCC unroll 4
        for (int j = 0; j < kPixels; ++j) {
          // Padding taps are products with +0 here too.
          const __m512 value = _mm512_set1_ps(inside[j] ? in[j][c] : 0.0f);
          sum0[j] = _mm512_add_ps(sum0[j], _mm512_mul_ps(w0, value));
          if (m1 != 0) sum1[j] = _mm512_add_ps(sum1[j], _mm512_mul_ps(w1, value));
        }
      }
    }
  }
  const __m512 lo = _mm512_set1_ps(p.activation.lo);
  const __m512 hi = _mm512_set1_ps(p.activation.hi);
  const __m512 b0 = bias != nullptr ? _mm512_maskz_loadu_ps(m0, bias + o) : _mm512_setzero_ps();
  const __m512 b1 =
      bias != nullptr && m1 != 0 ? _mm512_maskz_loadu_ps(m1, bias + o + 16) : _mm512_setzero_ps();
#pragma GCC unroll 4
  for (int j = 0; j < kPixels; ++j) {
    float* pixel_out = out + static_cast<int64_t>(j) * p.out_depth;
    __m512 v = sum0[j];
    if (bias != nullptr) v = _mm512_add_ps(v, b0);
    _mm512_mask_storeu_ps(pixel_out, m0, simd::std_min16(simd::std_max16(v, lo), hi));
    if (m1 != 0) {
      v = sum1[j];
      if (bias != nullptr) v = _mm512_add_ps(v, b1);
      _mm512_mask_storeu_ps(pixel_out + 16, m1, simd::std_min16(simd::std_max16(v, lo), hi));
    }
  }
}

// The same for four pixels whose every tap lies inside the image: `taps`
// holds each tap's offset in the image from the first pixel's first tap,
// (kh, kw) in the plain order, and the pixels are `step` floats apart.
FENWO_TARGET_AVX512 void conv2d_float_inside_avx512(const ConvParams& p, const float* first,
                                                    const ptrdiff_t* taps, int tap_count,
                                                    ptrdiff_t step, const float* arranged,
                                                    int padded_depth, const float* bias, int o,
                                                    int count, float* out) {
  using simd::lanes16;
  const __mmask16 m0 = lanes16(count);
  const __mmask16 m1 = lanes16(count - 16);
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  __m512 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  const float* w = arranged + o;
  const int depth = p.in_depth;
  for (int t = 0; t < tap_count; ++t) {
    const float* in = first + taps[t];
    for (int c = 0; c < depth; ++c, w += padded_depth) {
      const __m512 w0 = _mm512_maskz_loadu_ps(m0, w);
      const __m512 v0 = _mm512_set1_ps(in[c]);
      const __m512 v1 = _mm512_set1_ps(in[step + c]);
      const __m512 v2 = _mm512_set1_ps(in[2 * step + c]);
      const __m512 v3 = _mm512_set1_ps(in[3 * step + c]);
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(w0, v0));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(w0, v1));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(w0, v2));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(w0, v3));
      if (m1 != 0) {
        const __m512 w1 = _mm512_maskz_loadu_ps(m1, w + 16);
        b0 = _mm512_add_ps(b0, _mm512_mul_ps(w1, v0));
        b1 = _mm512_add_ps(b1, _mm512_mul_ps(w1, v1));
        b2 = _mm512_add_ps(b2, _mm512_mul_ps(w1, v2));
        b3 = _mm512_add_ps(b3, _mm512_mul_ps(w1, v3));
      }
    }
  }
  const __m512 lo = _mm512_set1_ps(p.activation.lo);
  const __m512 hi = _mm512_set1_ps(p.activation.hi);
  const __m512 bias0 = bias != nullptr ? _mm512_maskz_loadu_ps(m0, bias + o) : _mm512_setzero_ps();
  const __m512 bias1 =
      bias != nullptr && m1 != 0 ? _mm512_maskz_loadu_ps(m1, bias + o + 16) : _mm512_setzero_ps();
  const __m512 first_half[4] = {a0, a1, a2, a3};
  const __m512 second_half[4] = {b0, b1, b2, b3};
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    float* pixel_out = out + static_cast<int64_t>(j) * p.out_depth;
    __m512 v = first_half[j];
    if (bias != nullptr) v = _mm512_add_ps(v, bias0);
    _mm512_mask_storeu_ps(pixel_out, m0, simd::std_min16(simd::std_max16(v, lo), hi));
    if (m1 != 0) {
      v = second_half[j];
      if (bias != nullptr) v = _mm512_add_ps(v, bias1);
      _mm512_mask_storeu_ps(pixel_out + 16, m1, simd::std_min16(simd::std_max16(v, lo), hi));
    }
  }
}

// Whether every tap of output pixel (y, x) lies inside the image.
bool taps_inside(const ConvParams& p, int y, int x) {
  const int iy = y * p.stride_h - p.pad_top;
  const int ix = x * p.stride_w - p.pad_left;
  return iy >= 0 && iy + (p.filter_height - 1) * p.dilation_h < p.in_height && ix >= 0 &&
         ix + (p.filter_width - 1) * p.dilation_w < p.in_width;
}

// The offsets of a pixel's taps from its first, in the plain order; false
// when there are more than kMaxTaps.
constexpr int kMaxInsideTaps = 64;
bool inside_tap_offsets(const ConvParams& p, ptrdiff_t* taps) {
  if (p.filter_height * p.filter_width > kMaxInsideTaps) return false;
  int t = 0;
  for (int kh = 0; kh < p.filter_height; ++kh) {
    for (int kw = 0; kw < p.filter_width; ++kw) {
      taps[t++] =
          (static_cast<ptrdiff_t>(kh) * p.dilation_h * p.in_width + kw * p.dilation_w) * p.in_depth;
    }
  }
  return true;
}

// Up to four pixels of one row, from (y, x) on; `taps` as
// inside_tap_offsets gives them, or null.
void conv2d_float_run_avx512(const ConvParams& p, const float* image, const float* arranged,
                             int padded_depth, const float* bias, int y, int x, int pixels,
                             const ptrdiff_t* taps, float* out) {
  if (pixels == 4 && taps != nullptr && taps_inside(p, y, x) && taps_inside(p, y, x + 3)) {
    const float* first = image + (static_cast<int64_t>(y * p.stride_h - p.pad_top) * p.in_width +
                                  (x * p.stride_w - p.pad_left)) *
                                     p.in_depth;
    const ptrdiff_t step = static_cast<ptrdiff_t>(p.stride_w) * p.in_depth;
    for (int o = 0; o < p.out_depth; o += 32) {
      conv2d_float_inside_avx512(p, first, taps, p.filter_height * p.filter_width, step, arranged,
                                 padded_depth, bias, o, std::min(32, p.out_depth - o), out + o);
    }
    return;
  }
  for (int o = 0; o < p.out_depth; o += 32) {
    const int count = std::min(32, p.out_depth - o);
    switch (pixels) {
      case 4:
        conv2d_float_pixels_avx512<4>(p, image, arranged, padded_depth, bias, y, x, o, count,
                                      out + o);
        break;
      case 3:
        conv2d_float_pixels_avx512<3>(p, image, arranged, padded_depth, bias, y, x, o, count,
                                      out + o);
        break;
      case 2:
        conv2d_float_pixels_avx512<2>(p, image, arranged, padded_depth, bias, y, x, o, count,
                                      out + o);
        break;
      default:
        conv2d_float_pixels_avx512<1>(p, image, arranged, padded_depth, bias, y, x, o, count,
                                      out + o);
        break;
    }
  }
}

FENWO_AVX512_CODE_END
#endif  // __x86_64__

void conv2d_float_fast(const ConvParams& p, const float* input, const float* arranged_filter,
                       const float* bias, float* output) {
#if defined(FENWO_SIMD_LANES4)
  constexpr int kWide = 4;  // vectors per pass: 16 channels
  const int padded_depth = (p.out_depth + 3) / 4 * 4;
  // Output pixels are independent: the threads take bands of them.
  const int64_t pixels = static_cast<int64_t>(p.out_height) * p.out_width;
  const int64_t per_pixel =
      static_cast<int64_t>(p.filter_height) * p.filter_width * p.in_depth * padded_depth;
  const int64_t grain = p.out_depth % 16 == 0 ? 1 : 16;  // whole cache lines
#if defined(__x86_64__)
  const bool wide = simd::use_avx512();
  ptrdiff_t taps[kMaxInsideTaps];
  const bool have_taps = inside_tap_offsets(p, taps);
#endif
#if defined(__ARM_NEON) && !defined(__aarch64__)
  // The pixel's input values, gathered when they are few.
  const int64_t taps = static_cast<int64_t>(p.filter_height) * p.filter_width * p.in_depth;
  const int gathered = taps <= kA32MaxGathered ? static_cast<int>(taps) : 0;
  const float bounds[2] = {p.activation.lo, p.activation.hi};
  const A32Gather g = {p.filter_height, p.filter_width, p.in_depth, p.in_height,
                       p.in_width,      p.stride_h,     p.stride_w, p.dilation_h,
                       p.dilation_w,    p.pad_top,      p.pad_left};
#endif
  for (int b = 0; b < p.batches; ++b) {
    const float* image = input + b * image_size(p);
    SplitOverKernelThreads(
        pixels, kMinMultiplyAddsPerPart / per_pixel, grain, [&](int64_t begin, int64_t end) {
          int y = static_cast<int>(begin / p.out_width);
          int x = static_cast<int>(begin % p.out_width);
#if defined(__x86_64__)
          if (wide) {
            // Runs of up to four pixels of one row.
            for (int64_t i = begin; i < end;) {
              const int run =
                  static_cast<int>(std::min<int64_t>({4, end - i, int64_t{p.out_width} - x}));
              conv2d_float_run_avx512(p, image, arranged_filter, padded_depth, bias, y, x, run,
                                      have_taps ? taps : nullptr,
                                      output + output_index(p, b, y, x, 0));
              i += run;
              x += run;
              if (x == p.out_width) {
                x = 0;
                ++y;
              }
            }
            return;
          }
#endif
          for (int64_t i = begin; i < end; ++i) {
            float* out = output + output_index(p, b, y, x, 0);
            int o = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
            if (gathered > 0 && p.out_depth >= 32) {
              float values[kA32MaxGathered];
              gather_values(g, image, y, x, values);
              for (; o + 32 <= p.out_depth; o += 32) {
                a32_float_block32(values, gathered, arranged_filter + o, padded_depth * 4,
                                  bias != nullptr ? bias + o : nullptr, bounds, out + o);
              }
            }
#endif
#if defined(__aarch64__)
            // Its 32 vector registers hold the sums of 32 channels, which
            // then share each tap's bounds and addresses.
            for (; o + 32 <= p.out_depth; o += 32) {
              conv2d_float_pixel32_a64(p, image, arranged_filter, padded_depth, bias, y, x, o,
                                       out + o);
            }
#endif
            for (; o + 4 * kWide <= p.out_depth; o += 4 * kWide) {
              conv2d_float_pixel<kWide>(p, image, arranged_filter, padded_depth, bias, y, x, o,
                                        4 * kWide, out + o);
            }
            for (; o < p.out_depth; o += 4) {
              conv2d_float_pixel<1>(p, image, arranged_filter, padded_depth, bias, y, x, o,
                                    std::min(4, p.out_depth - o), out + o);
            }
            if (++x == p.out_width) {
              x = 0;
              ++y;
            }
          }
        });
  }
#else
  // Without vectors: the plain kernel's loops on the arranged filter.
  const int padded_depth = (p.out_depth + 3) / 4 * 4;
  for (int b = 0; b < p.batches; ++b) {
    const float* image = input + b * image_size(p);
    for (int y = 0; y < p.out_height; ++y) {
      for (int x = 0; x < p.out_width; ++x) {
        for (int o = 0; o < p.out_depth; ++o) {
          float sum = 0.0f;
          const float* w = arranged_filter + o;
          for (int kh = 0; kh < p.filter_height; ++kh) {
            const int iy = y * p.stride_h + kh * p.dilation_h - p.pad_top;
            for (int kw = 0; kw < p.filter_width; ++kw) {
              const int ix = x * p.stride_w + kw * p.dilation_w - p.pad_left;
              const bool inside = iy >= 0 && iy < p.in_height && ix >= 0 && ix < p.in_width;
              for (int c = 0; c < p.in_depth; ++c, w += padded_depth) {
                const float value =
                    inside ? image[(static_cast<int64_t>(iy) * p.in_width + ix) * p.in_depth + c]
                           : 0.0f;
                sum += *w * value;
              }
            }
          }
          if (bias != nullptr) sum += bias[o];
          output[output_index(p, b, y, x, o)] = ClampMaxThenMin(sum, p.activation);
        }
      }
    }
  }
#endif
}

TfLiteStatus check_conv_operands(NodeContext& ctx) {
  if (ctx.num_inputs() < 2 || ctx.num_inputs() > 3 || ctx.num_outputs() != 1) {
    return ctx.Fail("has %d inputs and %d outputs, expected 2 or 3 and 1", ctx.num_inputs(),
                    ctx.num_outputs());
  }
  const TfLiteTensor* input = ctx.input(0);
  const TfLiteTensor* filter = ctx.input(1);
  if (input == nullptr || filter == nullptr) {
    return ctx.Fail("input %d is missing", input == nullptr ? 0 : 1);
  }
  if (ExpectType(ctx, input, "input 0", kTfLiteFloat32) != kTfLiteOk ||
      ExpectType(ctx, ctx.output(0), "output 0", kTfLiteFloat32) != kTfLiteOk) {
    return kTfLiteError;
  }
  if (Rank(input) != 4 || Rank(filter) != 4) {
    return ctx.Fail("input 0 has rank %d and input 1 rank %d, expected 4 and 4", Rank(input),
                    Rank(filter));
  }
  return kTfLiteOk;
}

TfLiteStatus check_hybrid_filter(NodeContext& ctx, int out_depth, int channel_dimension,
                                 std::vector<float>* storage, const float** scales) {
  if (!ctx.input_is_constant(1)) {
    return ctx.Fail("input 1 is int8 but not a constant; int8 filters must be part of the model");
  }
  if (ctx.input(2) != nullptr && !ctx.input_is_constant(2)) {
    return ctx.Fail("input 2 (bias) is not a constant, expected one with an int8 filter");
  }
  const QuantParams& quant = ctx.input_quant(1);
  const int num_scales = static_cast<int>(quant.scales.size());
  if (num_scales != 1 && num_scales != out_depth) {
    return ctx.Fail("input 1 is int8 with %d scales, expected 1 or %d", num_scales, out_depth);
  }
  if (num_scales > 1 && quant.quantized_dimension != channel_dimension) {
    return ctx.Fail("input 1 is quantized on dimension %d, expected %d", quant.quantized_dimension,
                    channel_dimension);
  }
  // One pass without an early exit (a vector loop), then the culprit.
  uint64_t any = 0;
  for (int64_t z : quant.zero_points) any |= static_cast<uint64_t>(z);
  if (any != 0) {
    for (int64_t z : quant.zero_points) {
      if (z != 0) {
        return ctx.Fail("input 1 has zero point %lld, expected 0", static_cast<long long>(z));
      }
    }
  }
  if (num_scales == 1 && storage != nullptr) {
    storage->assign(out_depth, quant.scales[0]);
    *scales = storage->data();
  } else {
    *scales = quant.scales.data();
  }
  return kTfLiteOk;
}

TfLiteStatus set_conv_output_geometry(NodeContext& ctx, int8_t padding, int stride_h, int stride_w,
                                      int dilation_h, int dilation_w, ConvParams* params) {
  if (padding != kPaddingSame && padding != kPaddingValid) {
    return ctx.Fail(
        "padding %d is not supported, expected 0 (SAME) or 1 "
        "(VALID)",
        padding);
  }
  if (stride_h <= 0 || stride_w <= 0 || dilation_h <= 0 || dilation_w <= 0) {
    return ctx.Fail(
        "strides %dx%d and dilations %dx%d, expected positive "
        "values",
        stride_h, stride_w, dilation_h, dilation_w);
  }
  params->stride_h = stride_h;
  params->stride_w = stride_w;
  params->dilation_h = dilation_h;
  params->dilation_w = dilation_w;
  if (!ComputePadding(padding, params->in_height, params->filter_height, stride_h, dilation_h,
                      &params->out_height, &params->pad_top) ||
      !ComputePadding(padding, params->in_width, params->filter_width, stride_w, dilation_w,
                      &params->out_width, &params->pad_left)) {
    return ctx.Fail(
        "a %dx%d filter (stride %dx%d, dilation %dx%d) over a "
        "%dx%d input gives no output",
        params->filter_height, params->filter_width, stride_h, stride_w, dilation_h, dilation_w,
        params->in_height, params->in_width);
  }
  return kTfLiteOk;
}

namespace {

enum class ConvPath {
  kFloat,
  kFloatArranged,
  kHybridPerTensor,
  kHybridPerChannel,
  kPointwisePerTensor,
  kPointwisePerChannel,
};

class Conv2DKernel : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (check_conv_operands(ctx) != kTfLiteOk) return kTfLiteError;
    const TfLiteTensor* input = ctx.input(0);
    const TfLiteTensor* filter = ctx.input(1);
    const TfLiteTensor* bias = ctx.input(2);
    params_.batches = Dim(input, 0);
    params_.in_height = Dim(input, 1);
    params_.in_width = Dim(input, 2);
    params_.in_depth = Dim(input, 3);
    params_.out_depth = Dim(filter, 0);
    params_.filter_height = Dim(filter, 1);
    params_.filter_width = Dim(filter, 2);
    if (Dim(filter, 3) != params_.in_depth) {
      return ctx.Fail(
          "input 1 has %d input channels, expected %d (grouped "
          "convolution is not supported)",
          Dim(filter, 3), params_.in_depth);
    }
    if (params_.out_depth <= 0 || params_.in_depth <= 0) {
      return ctx.Fail(
          "input 1 has shape [%d, %d, %d, %d], expected no empty "
          "dimension",
          params_.out_depth, params_.filter_height, params_.filter_width, params_.in_depth);
    }
    if (bias != nullptr) {
      if (bias->type != kTfLiteFloat32) {
        return ctx.Fail("input 2 is %s, expected FLOAT32", TfLiteTypeGetName(bias->type));
      }
      if (NumElements(bias) != params_.out_depth) {
        return ctx.Fail("input 2 has %lld values, expected %d",
                        static_cast<long long>(NumElements(bias)), params_.out_depth);
      }
    }

    const fb::Conv2DOptions* options = ctx.op().builtin_options_as_Conv2DOptions();
    // A missing table means the format's defaults (which have stride 0, and
    // so are refused below).
    const int8_t padding = options ? options->padding() : int8_t{kPaddingSame};
    const int8_t activation = options ? options->fused_activation_function() : int8_t{kActNone};
    if (!GetActivationRange(activation, &params_.activation)) {
      return ctx.Fail("fused activation %d is not supported", activation);
    }
    TfLiteStatus status = set_conv_output_geometry(
        ctx, padding, options ? options->stride_h() : 0, options ? options->stride_w() : 0,
        options ? options->dilation_h_factor() : 1, options ? options->dilation_w_factor() : 1,
        &params_);
    if (status != kTfLiteOk) return status;
    status = CheckWorkload(
        ctx, {params_.batches, params_.out_height, params_.out_width, params_.out_depth,
              params_.filter_height, params_.filter_width, params_.in_depth});
    if (status != kTfLiteOk) return status;

    if (filter->type == kTfLiteFloat32) {
      path_ = ConvPath::kFloat;
      // A constant filter is rearranged once for the vector kernel.
      if (ctx.input_is_constant(1)) {
        arranged_filter_ = conv2d_float_arrange_filter(params_, Data<float>(filter));
        path_ = ConvPath::kFloatArranged;
      }
    } else if (filter->type == kTfLiteInt8) {
      status = PrepareHybrid(ctx);
      if (status != kTfLiteOk) return status;
    } else {
      return ctx.Fail("input 1 is %s, expected FLOAT32 or INT8", TfLiteTypeGetName(filter->type));
    }
    return ctx.ResizeOutput(
        0, {params_.batches, params_.out_height, params_.out_width, params_.out_depth});
  }

  void PrepareRepeatedRuns(NodeContext& ctx) override {
    // Packed weights need the sums where a kernel that packs them offsets
    // its rows. Rows that take the pairs with complemented halves (where
    // there are high sums, on ARM) read only AArch64's deep-sum levels.
    const bool pointwise =
        path_ == ConvPath::kPointwisePerTensor || path_ == ConvPath::kPointwisePerChannel;
    const bool sums_at_hand = filter_sums_ != nullptr || !int8_gemm_needs_weight_sums();
    if (pointwise && sums_at_hand && packed_filter_.empty()) {
      int8_gemm_pack_weights(Data<int8_t>(ctx.input(1)), params_.out_depth, params_.in_depth,
                             &packed_filter_);
    }
  }

  // The pointwise filters' sums, in the arena's pages.
  void FillPersistent(NodeContext& ctx) override {
    if (sums_ < 0) return;
    filter_sums_ = static_cast<int32_t*>(ctx.scratch(sums_));
    filter_high_sums_ = with_high_sums_ ? filter_sums_ + params_.out_depth : nullptr;
    int8_row_sums(Data<int8_t>(ctx.input(1)), params_.out_depth, params_.in_depth, filter_sums_,
                  filter_high_sums_);
  }

  TfLiteStatus Eval(NodeContext& ctx) override {
    const float* input = Data<float>(ctx.input(0));
    const TfLiteTensor* bias_tensor = ctx.input(2);
    const float* bias = bias_tensor != nullptr ? Data<float>(bias_tensor) : nullptr;
    float* output = Data<float>(ctx.output(0));
    switch (path_) {
      case ConvPath::kFloat:
        conv2d_float(params_, input, Data<float>(ctx.input(1)), bias, output);
        break;
      case ConvPath::kFloatArranged:
        conv2d_float_fast(params_, input, arranged_filter_.data(), bias, output);
        break;
      case ConvPath::kPointwisePerTensor:
        conv2d_hybrid_per_tensor_pointwise(
            params_, input, Data<int8_t>(ctx.input(1)), filter_sums_, filter_scales_[0], bias,
            static_cast<int8_t*>(ctx.scratch(scratch_)), output, &packed_filter_);
        break;
      case ConvPath::kPointwisePerChannel:
        conv2d_hybrid_per_channel_pointwise(params_, input, Data<int8_t>(ctx.input(1)),
                                            filter_sums_, filter_scales_, bias,
                                            static_cast<int8_t*>(ctx.scratch(scratch_)), output,
                                            filter_high_sums_, &packed_filter_);
        break;
      case ConvPath::kHybridPerTensor:
        conv2d_hybrid_per_tensor(params_, input, Data<int8_t>(ctx.input(1)), filter_scales_[0],
                                 bias, static_cast<int8_t*>(ctx.scratch(scratch_)), output);
        break;
      case ConvPath::kHybridPerChannel:
        conv2d_hybrid_per_channel(params_, input, Data<int8_t>(ctx.input(1)), filter_scales_, bias,
                                  static_cast<int8_t*>(ctx.scratch(scratch_)), output);
        break;
    }
    return kTfLiteOk;
  }

 private:
  TfLiteStatus PrepareHybrid(NodeContext& ctx) {
    // A single scale in the model stays single: the per-tensor paths read
    // only the first.
    if (check_hybrid_filter(ctx, params_.out_depth, 0, nullptr, &filter_scales_) != kTfLiteOk) {
      return kTfLiteError;
    }
    // Equal scales on every channel are one scale: the per-tensor path,
    // with its symmetric input quantization.
    const bool all_equal = ctx.input_quant(1).scales.size() == 1 ||
                           std::all_of(filter_scales_, filter_scales_ + params_.out_depth,
                                       [&](float s) { return s == filter_scales_[0]; });
    path_ = all_equal ? ConvPath::kHybridPerTensor : ConvPath::kHybridPerChannel;
    if (conv2d_is_pointwise(params_)) {
      path_ = all_equal ? ConvPath::kPointwisePerTensor : ConvPath::kPointwisePerChannel;
      // A symmetric image needs no weight sums unless a kernel offsets it;
      // an asymmetric one needs them, and some kernels their high sums too.
      // Found once the arena is placed (FillPersistent), in its pages.
      if (!all_equal || int8_gemm_needs_weight_sums()) {
        with_high_sums_ = !all_equal && int8_gemm_uses_high_sums();
        const size_t rows = static_cast<size_t>(params_.out_depth) * (with_high_sums_ ? 2 : 1);
        sums_ = ctx.RequestPersistent(rows * sizeof(int32_t));
        if (sums_ < 0) return ctx.Fail("too many persistent blocks");
      }
    }
    scratch_ = ctx.RequestScratch(static_cast<size_t>(image_size(params_)));
    return kTfLiteOk;
  }

  ConvParams params_;
  ConvPath path_ = ConvPath::kFloat;
  const float* filter_scales_ = nullptr;  // [out_depth], or the model's one scale
  int scratch_ = -1;                      // the quantized image
  int sums_ = -1;                         // the persistent block of the sums, or -1
  bool with_high_sums_ = false;           // the block holds the high sums after the sums
  int32_t* filter_sums_ = nullptr;        // [out_depth] in the arena; null when not needed
  int32_t* filter_high_sums_ = nullptr;   // [out_depth] after them; null when not needed
  std::vector<float> arranged_filter_;
  Int8PackedWeights packed_filter_;  // empty when no kernel takes it
};

}  // namespace

std::unique_ptr<Kernel> CreateConv2D() { return std::make_unique<Conv2DKernel>(); }

}  // namespace fenwo
