// SPDX-License-Identifier: Apache-2.0
// DEPTHWISE_CONV_2D: float, and hybrid with one filter scale per output
// channel.
#include "kernels/depthwise_conv.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kernels/kernels.h"
#include "kernels/quantize.h"
#include "kernels/simd.h"
#include "kernels/simd_avx512.h"

namespace fenwo {
namespace {

int64_t image_size(const ConvParams& p) {
  return static_cast<int64_t>(p.in_height) * p.in_width * p.in_depth;
}

int64_t output_index(const ConvParams& p, int b, int y, int x, int o) {
  return ((static_cast<int64_t>(b) * p.out_height + y) * p.out_width + x) * p.out_depth + o;
}

const float* filter_tap_float(const ConvParams& p, const float* filter, int kh, int kw) {
  return filter + (static_cast<int64_t>(kh) * p.filter_width + kw) * p.out_depth;
}

}  // namespace

void depthwise_conv2d_float(const ConvParams& p, const float* input, const float* filter,
                            const float* bias, float* output) {
  const int depth_multiplier = p.out_depth / p.in_depth;
  for (int b = 0; b < p.batches; ++b) {
    const float* image = input + b * image_size(p);
    for (int y = 0; y < p.out_height; ++y) {
      for (int x = 0; x < p.out_width; ++x) {
        for (int o = 0; o < p.out_depth; ++o) {
          const int c = o / depth_multiplier;
          // The bias is the sum's starting value, not its last term.
          float acc = bias != nullptr ? bias[o] : 0.0f;
          for (int kh = 0; kh < p.filter_height; ++kh) {
            const int iy = y * p.stride_h + kh * p.dilation_h - p.pad_top;
            if (iy < 0 || iy >= p.in_height) continue;
            for (int kw = 0; kw < p.filter_width; ++kw) {
              const int ix = x * p.stride_w + kw * p.dilation_w - p.pad_left;
              if (ix < 0 || ix >= p.in_width) continue;
              const float value =
                  image[(static_cast<int64_t>(iy) * p.in_width + ix) * p.in_depth + c];
              acc += filter_tap_float(p, filter, kh, kw)[o] * value;
            }
          }
          // Min with the upper bound first, the bound as first operand: a
          // NaN sum becomes the upper bound (FLT_MAX under RELU), as the
          // reference's float kernel compares.
          const float clamped = std::max(p.activation.lo, std::min(p.activation.hi, acc));
          output[output_index(p, b, y, x, o)] = clamped;
        }
      }
    }
  }
}

void depthwise_conv2d_hybrid(const ConvParams& p, const float* input, const int8_t* filter,
                             const float* filter_scales, const float* bias, int8_t* quantized_image,
                             float* output) {
  const int depth_multiplier = p.out_depth / p.in_depth;
  for (int b = 0; b < p.batches; ++b) {
    const QuantizedScale image_scale =
        quantize_asymmetric(input + b * image_size(p), image_size(p), quantized_image);
    const int32_t zero_point = image_scale.zero_point;
    for (int y = 0; y < p.out_height; ++y) {
      for (int x = 0; x < p.out_width; ++x) {
        for (int o = 0; o < p.out_depth; ++o) {
          const int c = o / depth_multiplier;
          int64_t sum = 0;
          for (int kh = 0; kh < p.filter_height; ++kh) {
            const int iy = y * p.stride_h + kh * p.dilation_h - p.pad_top;
            if (iy < 0 || iy >= p.in_height) continue;
            for (int kw = 0; kw < p.filter_width; ++kw) {
              const int ix = x * p.stride_w + kw * p.dilation_w - p.pad_left;
              if (ix < 0 || ix >= p.in_width) continue;
              const int32_t q =
                  quantized_image[(static_cast<int64_t>(iy) * p.in_width + ix) * p.in_depth + c];
              const int32_t w =
                  filter[(static_cast<int64_t>(kh) * p.filter_width + kw) * p.out_depth + o];
              sum += w * (q - zero_point);
            }
          }
          const int32_t acc = static_cast<int32_t>(sum);
          // Image scale first, then the channel's, then the bias: not the
          // grouping CONV_2D uses.
          float out = static_cast<float>(acc) * image_scale.scale;
          out = out * filter_scales[o];
          if (bias != nullptr) out += bias[o];
          output[output_index(p, b, y, x, o)] = ClampMaxThenMin(out, p.activation);
        }
      }
    }
  }
}

namespace {

// The in-image taps of one output pixel, in the plain kernel's order (kh,
// then kw, ascending): where each tap's filter values and input pixel start.
// Offsets are pointer-sized: an image holds at most kMaxTensorBytes, and on
// 32-bit targets 64-bit offsets would cost two instructions per use.
struct PixelTaps {
  static constexpr int kMaxTaps = 16;
  int count = 0;
  ptrdiff_t filter_offset[kMaxTaps];
  ptrdiff_t input_offset[kMaxTaps];
};

void find_taps(const ConvParams& p, int y, int x, PixelTaps* taps) {
  taps->count = 0;
  for (int kh = 0; kh < p.filter_height; ++kh) {
    const int iy = y * p.stride_h + kh * p.dilation_h - p.pad_top;
    if (iy < 0 || iy >= p.in_height) continue;
    for (int kw = 0; kw < p.filter_width; ++kw) {
      const int ix = x * p.stride_w + kw * p.dilation_w - p.pad_left;
      if (ix < 0 || ix >= p.in_width) continue;
      taps->filter_offset[taps->count] =
          (static_cast<ptrdiff_t>(kh) * p.filter_width + kw) * p.out_depth;
      taps->input_offset[taps->count] = (static_cast<ptrdiff_t>(iy) * p.in_width + ix) * p.in_depth;
      ++taps->count;
    }
  }
}

// Whether every filter column of output column x falls inside the image.
bool column_inside(const ConvParams& p, int x) {
  const int first = x * p.stride_w - p.pad_left;
  return first >= 0 && first + (p.filter_width - 1) * p.dilation_w < p.in_width;
}

// The taps of pixel (y, x) given those of (y, x - 1) in `taps`: when both
// columns lie wholly inside the image the taps are the same, one stride to
// the right.
void next_taps(const ConvParams& p, int y, int x, PixelTaps* taps) {
  if (x > 0 && column_inside(p, x) && column_inside(p, x - 1)) {
    const ptrdiff_t step = static_cast<ptrdiff_t>(p.stride_w) * p.in_depth;
    for (int t = 0; t < taps->count; ++t) taps->input_offset[t] += step;
    return;
  }
  find_taps(p, y, x, taps);
}

bool fast_path_applies(const ConvParams& p) {
  return p.out_depth == p.in_depth && p.filter_height * p.filter_width <= PixelTaps::kMaxTaps;
}

#if defined(__x86_64__)
FENWO_AVX512_CODE_BEGIN
using simd::lanes16;
using simd::std_max16;
using simd::std_min16;
using simd::use_avx512;

// Sixteen channels a vector where the processor has AVX-512 (chosen at run
// time; x86-64's baseline is the four-lane kernels below). Each lane takes
// the four-lane kernels' operations, the last vector of a pixel masked.
FENWO_TARGET_AVX512 void float_pixel_avx512(const PixelTaps& taps, const float* image,
                                            const float* filter, const float* bias, float lo,
                                            float hi, int depth, float* out) {
  const __m512 lo16 = _mm512_set1_ps(lo);
  const __m512 hi16 = _mm512_set1_ps(hi);
  int c = 0;
  for (; c + 32 <= depth; c += 32) {
    __m512 acc0 = bias != nullptr ? _mm512_loadu_ps(bias + c) : _mm512_setzero_ps();
    __m512 acc1 = bias != nullptr ? _mm512_loadu_ps(bias + c + 16) : _mm512_setzero_ps();
    for (int t = 0; t < taps.count; ++t) {
      const float* w = filter + taps.filter_offset[t] + c;
      const float* in = image + taps.input_offset[t] + c;
      acc0 = _mm512_add_ps(acc0, _mm512_mul_ps(_mm512_loadu_ps(w), _mm512_loadu_ps(in)));
      acc1 = _mm512_add_ps(acc1, _mm512_mul_ps(_mm512_loadu_ps(w + 16), _mm512_loadu_ps(in + 16)));
    }
    _mm512_storeu_ps(out + c, std_max16(lo16, std_min16(hi16, acc0)));
    _mm512_storeu_ps(out + c + 16, std_max16(lo16, std_min16(hi16, acc1)));
  }
  for (; c < depth; c += 16) {
    const __mmask16 m = lanes16(depth - c);
    __m512 acc = bias != nullptr ? _mm512_maskz_loadu_ps(m, bias + c) : _mm512_setzero_ps();
    for (int t = 0; t < taps.count; ++t) {
      const float* w = filter + taps.filter_offset[t] + c;
      const float* in = image + taps.input_offset[t] + c;
      acc = _mm512_add_ps(acc,
                          _mm512_mul_ps(_mm512_maskz_loadu_ps(m, w), _mm512_maskz_loadu_ps(m, in)));
    }
    _mm512_mask_storeu_ps(out + c, m, std_max16(lo16, std_min16(hi16, acc)));
  }
}

// float_pixel_avx512 for four pixels of one output row whose every tap lies
// inside the image: `taps` holds each tap's input offset from the first
// pixel's first tap, in the plain order (the filter's taps are depth
// apart), and the pixels are `step` floats apart. Each weight vector is
// loaded once for the four, whose sums are independent chains.
FENWO_TARGET_AVX512 void float_four_inside_avx512(const float* first, const ptrdiff_t* taps,
                                                  int tap_count, ptrdiff_t step,
                                                  const float* filter, const float* bias, float lo,
                                                  float hi, int depth, float* out) {
  const __m512 lo16 = _mm512_set1_ps(lo);
  const __m512 hi16 = _mm512_set1_ps(hi);
  for (int c = 0; c < depth; c += 32) {
    const __mmask16 m0 = lanes16(depth - c);
    const __mmask16 m1 = lanes16(depth - c - 16);
    const __m512 b0 = bias != nullptr ? _mm512_maskz_loadu_ps(m0, bias + c) : _mm512_setzero_ps();
    const __m512 b1 =
        bias != nullptr ? _mm512_maskz_loadu_ps(m1, bias + c + 16) : _mm512_setzero_ps();
    __m512 a0 = b0, a1 = b0, a2 = b0, a3 = b0;
    __m512 e0 = b1, e1 = b1, e2 = b1, e3 = b1;
    const float* w = filter + c;
    const float* in = first + c;
    for (int t = 0; t < tap_count; ++t, w += depth) {
      const float* x = in + taps[t];
      const __m512 w0 = _mm512_maskz_loadu_ps(m0, w);
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(w0, _mm512_maskz_loadu_ps(m0, x)));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(w0, _mm512_maskz_loadu_ps(m0, x + step)));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(w0, _mm512_maskz_loadu_ps(m0, x + 2 * step)));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(w0, _mm512_maskz_loadu_ps(m0, x + 3 * step)));
      if (m1 != 0) {
        const __m512 w1 = _mm512_maskz_loadu_ps(m1, w + 16);
        e0 = _mm512_add_ps(e0, _mm512_mul_ps(w1, _mm512_maskz_loadu_ps(m1, x + 16)));
        e1 = _mm512_add_ps(e1, _mm512_mul_ps(w1, _mm512_maskz_loadu_ps(m1, x + step + 16)));
        e2 = _mm512_add_ps(e2, _mm512_mul_ps(w1, _mm512_maskz_loadu_ps(m1, x + 2 * step + 16)));
        e3 = _mm512_add_ps(e3, _mm512_mul_ps(w1, _mm512_maskz_loadu_ps(m1, x + 3 * step + 16)));
      }
    }
    const __m512 first_half[4] = {a0, a1, a2, a3};
    const __m512 second_half[4] = {e0, e1, e2, e3};
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      float* o = out + static_cast<int64_t>(j) * depth + c;
      _mm512_mask_storeu_ps(o, m0, std_max16(lo16, std_min16(hi16, first_half[j])));
      if (m1 != 0) {
        _mm512_mask_storeu_ps(o + 16, m1, std_max16(lo16, std_min16(hi16, second_half[j])));
      }
    }
  }
}

// The hybrid sums as the four-lane kernel forms them: (q - z) * w in int16
// (|q - z| <= 255, |w| <= 128), added in int32.
FENWO_TARGET_AVX512 inline __m512i add_tap16(__m512i acc, const int8_t* in, const int8_t* w,
                                             __m256i z, __mmask16 m) {
  const __m256i q = _mm256_sub_epi16(_mm256_cvtepi8_epi16(_mm_maskz_loadu_epi8(m, in)), z);
  const __m256i product = _mm256_mullo_epi16(q, _mm256_cvtepi8_epi16(_mm_maskz_loadu_epi8(m, w)));
  return _mm512_add_epi32(acc, _mm512_cvtepi16_epi32(product));
}

FENWO_TARGET_AVX512 void hybrid_pixel_avx512(const PixelTaps& taps, const int8_t* image,
                                             const int8_t* filter, const float* filter_scales,
                                             const float* bias, int32_t zero_point,
                                             float image_scale, float lo, float hi, int depth,
                                             float* out) {
  const __m512 lo16 = _mm512_set1_ps(lo);
  const __m512 hi16 = _mm512_set1_ps(hi);
  const __m512 scale16 = _mm512_set1_ps(image_scale);
  const __m256i z = _mm256_set1_epi16(static_cast<int16_t>(zero_point));
  for (int c = 0; c < depth; c += 32) {
    const __mmask16 m0 = lanes16(depth - c);
    const __mmask16 m1 = lanes16(depth - c - 16);
    __m512i acc0 = _mm512_setzero_si512();
    __m512i acc1 = _mm512_setzero_si512();
    for (int t = 0; t < taps.count; ++t) {
      const int8_t* in = image + taps.input_offset[t] + c;
      const int8_t* w = filter + taps.filter_offset[t] + c;
      acc0 = add_tap16(acc0, in, w, z, m0);
      if (m1 != 0) acc1 = add_tap16(acc1, in + 16, w + 16, z, m1);
    }
    const __m512i accs[2] = {acc0, acc1};
    const __mmask16 masks[2] = {m0, m1};
    for (int h = 0; h < 2 && masks[h] != 0; ++h) {
      const int ch = c + 16 * h;
      __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(accs[h]), scale16);
      v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(masks[h], filter_scales + ch));
      if (bias != nullptr) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(masks[h], bias + ch));
      _mm512_mask_storeu_ps(out + ch, masks[h], std_min16(std_max16(v, lo16), hi16));
    }
  }
}
FENWO_AVX512_CODE_END
#endif  // __x86_64__

#if defined(__aarch64__)
// AArch64 kernels: each tap's filter and input rows become two pointers
// once per pixel (no offsets to scale and add per load), and the 32 vector
// registers hold the sums of 32 channels a pass, which then share each
// tap's pointers and the loop's count.
struct TapPointers {
  int count;
  struct Tap {
    const void* filter;
    const void* input;
  } taps[PixelTaps::kMaxTaps];
};

template <typename T>
TapPointers tap_pointers(const PixelTaps& taps, const T* image, const T* filter) {
  TapPointers ptrs;
  ptrs.count = taps.count;
  for (int t = 0; t < taps.count; ++t) {
    ptrs.taps[t] = {filter + taps.filter_offset[t], image + taps.input_offset[t]};
  }
  return ptrs;
}

// kVectors groups of four channels from c on, as the four-lane kernel
// below forms them: the bias, then each tap's product added in tap order.
template <int kVectors>
inline __attribute__((always_inline)) void float_channels_a64(const TapPointers& ptrs,
                                                              const float* bias, int c,
                                                              float32x4_t lo, float32x4_t hi,
                                                              float* out) {
  float32x4_t acc[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    acc[v] = bias != nullptr ? vld1q_f32(bias + c + 4 * v) : vdupq_n_f32(0.0f);
  }
  for (int t = 0; t < ptrs.count; ++t) {
    const float* w = static_cast<const float*>(ptrs.taps[t].filter) + c;
    const float* in = static_cast<const float*>(ptrs.taps[t].input) + c;
    if (kVectors % 4 == 0) {
      // Sixteen floats per load (LD1 of four registers).
      for (int v = 0; v < kVectors; v += 4) {
        const float32x4x4_t wv = vld1q_f32_x4(w + 4 * v);
        const float32x4x4_t iv = vld1q_f32_x4(in + 4 * v);
        acc[v] = vaddq_f32(acc[v], vmulq_f32(wv.val[0], iv.val[0]));
        acc[v + 1] = vaddq_f32(acc[v + 1], vmulq_f32(wv.val[1], iv.val[1]));
        acc[v + 2] = vaddq_f32(acc[v + 2], vmulq_f32(wv.val[2], iv.val[2]));
        acc[v + 3] = vaddq_f32(acc[v + 3], vmulq_f32(wv.val[3], iv.val[3]));
      }
    } else {
      for (int v = 0; v < kVectors; ++v) {
        acc[v] = vaddq_f32(acc[v], vmulq_f32(vld1q_f32(w + 4 * v), vld1q_f32(in + 4 * v)));
      }
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    vst1q_f32(out + c + 4 * v, simd::std_max(lo, simd::std_min(hi, acc[v])));
  }
}

void float_pixel_a64(const PixelTaps& taps, const float* image, const float* filter,
                     const float* bias, const ActivationRange& activation, int depth, float* out) {
  const TapPointers ptrs = tap_pointers(taps, image, filter);
  const float32x4_t lo = vdupq_n_f32(activation.lo);
  const float32x4_t hi = vdupq_n_f32(activation.hi);
  int c = 0;
  for (; c + 32 <= depth; c += 32) float_channels_a64<8>(ptrs, bias, c, lo, hi, out);
  if (c + 16 <= depth) {
    float_channels_a64<4>(ptrs, bias, c, lo, hi, out);
    c += 16;
  }
  for (; c + 4 <= depth; c += 4) float_channels_a64<1>(ptrs, bias, c, lo, hi, out);
  for (; c < depth; ++c) {
    float acc = bias != nullptr ? bias[c] : 0.0f;
    for (int t = 0; t < taps.count; ++t) {
      acc += filter[taps.filter_offset[t] + c] * image[taps.input_offset[t] + c];
    }
    out[c] = std::max(activation.lo, std::min(activation.hi, acc));
  }
}

// The hybrid sums of kVectors groups of four channels from c on: q - z
// widened to int16 by SSUBL (z is an int8 zero point, |q - z| <= 255), the
// weights by SXTL, and their products added in int32 (SMLAL), as the
// four-lane kernel forms them; then its float steps.
template <int kVectors>
inline __attribute__((always_inline)) void hybrid_channels_a64(
    const TapPointers& ptrs, int8x8_t z, const float* filter_scales, const float* bias, int c,
    float32x4_t image_scale, float32x4_t lo, float32x4_t hi, float* out) {
  static_assert(kVectors % 2 == 0, "eight channels a step");
  int32x4_t acc[kVectors];
  for (int v = 0; v < kVectors; ++v) acc[v] = vdupq_n_s32(0);
  for (int t = 0; t < ptrs.count; ++t) {
    const int8_t* w = static_cast<const int8_t*>(ptrs.taps[t].filter) + c;
    const int8_t* in = static_cast<const int8_t*>(ptrs.taps[t].input) + c;
    if (kVectors % 4 == 0) {
      for (int v = 0; v < kVectors; v += 4) {
        const int8x16_t q = vld1q_s8(in + 4 * v);
        const int8x16_t wq = vld1q_s8(w + 4 * v);
        const int16x8_t q0 = vsubl_s8(vget_low_s8(q), z);
        const int16x8_t q1 = vsubl_high_s8(q, vcombine_s8(z, z));
        const int16x8_t w0 = vmovl_s8(vget_low_s8(wq));
        const int16x8_t w1 = vmovl_high_s8(wq);
        acc[v] = vmlal_s16(acc[v], vget_low_s16(q0), vget_low_s16(w0));
        acc[v + 1] = vmlal_high_s16(acc[v + 1], q0, w0);
        acc[v + 2] = vmlal_s16(acc[v + 2], vget_low_s16(q1), vget_low_s16(w1));
        acc[v + 3] = vmlal_high_s16(acc[v + 3], q1, w1);
      }
    } else {
      for (int v = 0; v < kVectors; v += 2) {
        const int16x8_t q0 = vsubl_s8(vld1_s8(in + 4 * v), z);
        const int16x8_t w0 = vmovl_s8(vld1_s8(w + 4 * v));
        acc[v] = vmlal_s16(acc[v], vget_low_s16(q0), vget_low_s16(w0));
        acc[v + 1] = vmlal_high_s16(acc[v + 1], q0, w0);
      }
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    const int ch = c + 4 * v;
    float32x4_t r = vmulq_f32(vcvtq_f32_s32(acc[v]), image_scale);
    r = vmulq_f32(r, vld1q_f32(filter_scales + ch));
    if (bias != nullptr) r = vaddq_f32(r, vld1q_f32(bias + ch));
    vst1q_f32(out + ch, simd::std_min(simd::std_max(r, lo), hi));
  }
}

void hybrid_pixel_a64(const PixelTaps& taps, const int8_t* image, const int8_t* filter,
                      const float* filter_scales, const float* bias, int32_t zero_point,
                      float image_scale, const ActivationRange& activation, int depth, float* out) {
  const TapPointers ptrs = tap_pointers(taps, image, filter);
  const int8x8_t z = vdup_n_s8(static_cast<int8_t>(zero_point));
  const float32x4_t scale = vdupq_n_f32(image_scale);
  const float32x4_t lo = vdupq_n_f32(activation.lo);
  const float32x4_t hi = vdupq_n_f32(activation.hi);
  int c = 0;
  for (; c + 32 <= depth; c += 32) {
    hybrid_channels_a64<8>(ptrs, z, filter_scales, bias, c, scale, lo, hi, out);
  }
  if (c + 16 <= depth) {
    hybrid_channels_a64<4>(ptrs, z, filter_scales, bias, c, scale, lo, hi, out);
    c += 16;
  }
  if (c + 8 <= depth) {
    hybrid_channels_a64<2>(ptrs, z, filter_scales, bias, c, scale, lo, hi, out);
    c += 8;
  }
  for (; c < depth; ++c) {
    int32_t acc = 0;
    for (int t = 0; t < taps.count; ++t) {
      acc += filter[taps.filter_offset[t] + c] * (image[taps.input_offset[t] + c] - zero_point);
    }
    float v = static_cast<float>(acc) * image_scale;
    v = v * filter_scales[c];
    if (bias != nullptr) v += bias[c];
    out[c] = ClampMaxThenMin(v, activation);
  }
}
#endif  // __aarch64__

#if defined(__ARM_NEON) && !defined(__aarch64__)
// ARMv7: thirty-two channels of one float pixel in one block of assembly.
// GCC loads each tap's operands sixteen bytes at a time and recomputes their
// addresses for every vector (28 instructions a tap for sixteen channels);
// VLDM brings sixteen floats of the filter and of the input at once. The
// accumulators are q0-q7 (from the bias, or +0), each tap's operands q8-q15;
// every lane takes the four-lane kernel's operations in its order: acc +
// w * in per tap, then max(lo, min(hi, acc)) by comparison and select.
void a32_float_block32(const PixelTaps& taps, const float* filter, const float* image,
                       const float* bias, const float* bounds, float* out) {
  const ptrdiff_t* filter_offsets = taps.filter_offset;
  const ptrdiff_t* input_offsets = taps.input_offset;
  int count = taps.count;
  const float* w;
  const float* in;
  __asm__ volatile(
      "cmp %[bias], #0\n\t"
      "beq 1f\n\t"
      "vldmia %[bias], {d0-d15}\n\t"
      "b 2f\n\t"
      "1:\n\t"
      "vmov.i32 q0, #0\n\t"
      "vmov.i32 q1, #0\n\t"
      "vmov.i32 q2, #0\n\t"
      "vmov.i32 q3, #0\n\t"
      "vmov.i32 q4, #0\n\t"
      "vmov.i32 q5, #0\n\t"
      "vmov.i32 q6, #0\n\t"
      "vmov.i32 q7, #0\n\t"
      "2:\n\t"
      "cmp %[count], #0\n\t"
      "beq 4f\n\t"
      "3:\n\t"
      "ldr %[w], [%[fo]], #4\n\t"
      "ldr %[in], [%[io]], #4\n\t"
      "add %[w], %[filter], %[w], lsl #2\n\t"
      "add %[in], %[image], %[in], lsl #2\n\t"
      "vldmia %[w]!, {d16-d23}\n\t"
      "vldmia %[in]!, {d24-d31}\n\t"
      "vmul.f32 q8, q8, q12\n\t"
      "vmul.f32 q9, q9, q13\n\t"
      "vmul.f32 q10, q10, q14\n\t"
      "vmul.f32 q11, q11, q15\n\t"
      "vadd.f32 q0, q0, q8\n\t"
      "vadd.f32 q1, q1, q9\n\t"
      "vadd.f32 q2, q2, q10\n\t"
      "vadd.f32 q3, q3, q11\n\t"
      "vldmia %[w], {d16-d23}\n\t"
      "vldmia %[in], {d24-d31}\n\t"
      "vmul.f32 q8, q8, q12\n\t"
      "vmul.f32 q9, q9, q13\n\t"
      "vmul.f32 q10, q10, q14\n\t"
      "vmul.f32 q11, q11, q15\n\t"
      "vadd.f32 q4, q4, q8\n\t"
      "vadd.f32 q5, q5, q9\n\t"
      "vadd.f32 q6, q6, q10\n\t"
      "vadd.f32 q7, q7, q11\n\t"
      "subs %[count], %[count], #1\n\t"
      "bne 3b\n\t"
      "4:\n\t"
      "vld1.32 {d16[], d17[]}, [%[bounds]]!\n\t"
      "vld1.32 {d18[], d19[]}, [%[bounds]]\n\t"
#define FENWO_A32_CLAMP(q) \
  "vcgt.f32 q10, q9, " q   \
  "\n\t"                   \
  "vbsl q10, " q           \
  ", q9\n\t"               \
  "vcgt.f32 " q            \
  ", q10, q8\n\t"          \
  "vbsl " q ", q10, q8\n\t"
      FENWO_A32_CLAMP("q0") FENWO_A32_CLAMP("q1") FENWO_A32_CLAMP("q2") FENWO_A32_CLAMP("q3")
          FENWO_A32_CLAMP("q4") FENWO_A32_CLAMP("q5") FENWO_A32_CLAMP("q6") FENWO_A32_CLAMP("q7")
#undef FENWO_A32_CLAMP
              "vstmia %[out], {d0-d15}\n\t"
      : [fo] "+r"(filter_offsets), [io] "+r"(input_offsets), [count] "+r"(count),
        [bounds] "+r"(bounds), [w] "=&r"(w), [in] "=&r"(in)
      : [filter] "r"(filter), [image] "r"(image), [bias] "r"(bias), [out] "r"(out)
      : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
        "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26",
        "d27", "d28", "d29", "d30", "d31", "cc", "memory");
}
#endif

// Below this many multiply-adds a piece is not worth waking a worker for.
constexpr int64_t kMinMultiplyAddsPerPart = 32 * 1024;

#if defined(__ARM_NEON) && !defined(__aarch64__)
// ARMv7 hybrid pixels. The sum over taps of w * (q - z) is formed as the
// sum of w * q less z times the sum of w: two taps' products w * q and w' *
// q' added in int16 by VMULL.S8 and VMLAL.S8 (exact while no weight is
// -128: |w * q| <= 127 * 128), then widened into int32. Every pixel takes
// all filter_height * filter_width taps, those outside the image reading a
// row of z (whose products the z * sum of w takes back off), so that z * sum
// of w is one array for the image; the int32 sums are the plain kernel's.
constexpr int kA32MaxHybridDepth = 2048;

// What the blocks of an image share.
struct A32HybridImage {
  const int32_t* offsets;  // z * the sum of each channel's weights
  const float* scales;     // the filter's channel scales
  const float* bias;       // or null
  float image_scale;
  float lo;
  float hi;
};

// z * the sum of each channel's weights into offsets; false when a weight
// is -128 (two products could then reach 2^15).
bool a32_hybrid_offsets(const int8_t* filter, int taps, int depth, int32_t zero_point,
                        int32_t* offsets) {
  const int8x16_t min_allowed = vdupq_n_s8(-127);
  uint8x16_t below = vdupq_n_u8(0);
  int c = 0;
  // Sixteen channels a step; nine taps sum to at most 9 * 128 in int16.
  for (; c + 16 <= depth; c += 16) {
    int16x8_t lo = vdupq_n_s16(0), hi = lo;
    for (int t = 0; t < taps; ++t) {
      const int8x16_t w = vld1q_s8(filter + static_cast<ptrdiff_t>(t) * depth + c);
      below = vorrq_u8(below, vcltq_s8(w, min_allowed));
      lo = vaddw_s8(lo, vget_low_s8(w));
      hi = vaddw_s8(hi, vget_high_s8(w));
    }
    const int16x4_t z = vdup_n_s16(static_cast<int16_t>(zero_point));
    vst1q_s32(offsets + c, vmull_s16(vget_low_s16(lo), z));
    vst1q_s32(offsets + c + 4, vmull_s16(vget_high_s16(lo), z));
    vst1q_s32(offsets + c + 8, vmull_s16(vget_low_s16(hi), z));
    vst1q_s32(offsets + c + 12, vmull_s16(vget_high_s16(hi), z));
  }
  const uint32x2_t folded = vreinterpret_u32_u8(vorr_u8(vget_low_u8(below), vget_high_u8(below)));
  bool any = (vget_lane_u32(folded, 0) | vget_lane_u32(folded, 1)) != 0;
  for (; c < depth; ++c) {
    int32_t sum = 0;
    for (int t = 0; t < taps; ++t) {
      const int8_t w = filter[static_cast<ptrdiff_t>(t) * depth + c];
      any = any || w == -128;
      sum += w;
    }
    offsets[c] = zero_point * sum;
  }
  return !any;
}

// One tap's 32 bytes of input (from the pointer at [inputs], plus c) and of
// weights (from w, which advances a row of the filter) into d16-d19 and
// d20-d23.
#define FENWO_A32_HYBRID_LOAD      \
  "ldr %[in], [%[inputs]], #4\n\t" \
  "add %[in], %[in], %[c]\n\t"     \
  "vld1.8 {d16-d19}, [%[in]]\n\t"  \
  "vld1.8 {d20-d23}, [%[w]], %[depth]\n\t"
#define FENWO_A32_HYBRID_MULL  \
  "vmull.s8 q12, d16, d20\n\t" \
  "vmull.s8 q13, d17, d21\n\t" \
  "vmull.s8 q14, d18, d22\n\t" \
  "vmull.s8 q15, d19, d23\n\t"
#define FENWO_A32_HYBRID_MLAL  \
  "vmlal.s8 q12, d16, d20\n\t" \
  "vmlal.s8 q13, d17, d21\n\t" \
  "vmlal.s8 q14, d18, d22\n\t" \
  "vmlal.s8 q15, d19, d23\n\t"
// The int16 products in q12-q15 start the int32 sums in q0-q7, or join
// them.
#define FENWO_A32_HYBRID_START                                                           \
  "vmovl.s16 q0, d24\n\tvmovl.s16 q1, d25\n\tvmovl.s16 q2, d26\n\tvmovl.s16 q3, d27\n\t" \
  "vmovl.s16 q4, d28\n\tvmovl.s16 q5, d29\n\tvmovl.s16 q6, d30\n\tvmovl.s16 q7, d31\n\t"
#define FENWO_A32_HYBRID_ADD                                                    \
  "vaddw.s16 q0, q0, d24\n\tvaddw.s16 q1, q1, d25\n\tvaddw.s16 q2, q2, d26\n\t" \
  "vaddw.s16 q3, q3, d27\n\tvaddw.s16 q4, q4, d28\n\tvaddw.s16 q5, q5, d29\n\t" \
  "vaddw.s16 q6, q6, d30\n\tvaddw.s16 q7, q7, d31\n\t"
// v = max(v, lo), then min(v, hi), by comparison and insertion (lo in q14,
// hi in q15), as ClampMaxThenMin compares.
#define FENWO_A32_HYBRID_CLAMP(q) \
  "vcgt.f32 q13, q14, " q         \
  "\n\t"                          \
  "vbit " q                       \
  ", q14, q13\n\t"                \
  "vcgt.f32 q13, " q              \
  ", q15\n\t"                     \
  "vbit " q ", q15, q13\n\t"

// Channels [c, c + 32) of one pixel: `taps` input pointers at `inputs`
// (each plus c), the weights of the first tap at w (the next a row of
// `depth` later), finished as depthwise_conv2d_hybrid finishes each channel.
void a32_hybrid_block32(const int8_t* const* inputs, int taps, int c, const int8_t* w, int depth,
                        const A32HybridImage* image, float* out) {
  const int8_t* in;
  const void* field;
  __asm__ volatile(
      "tst %[taps], #1\n\t"
      "beq 1f\n\t"
      // An odd tap alone first.
      FENWO_A32_HYBRID_LOAD FENWO_A32_HYBRID_MULL FENWO_A32_HYBRID_START
      "subs %[taps], %[taps], #1\n\t"
      "beq 3f\n\t"
      "b 2f\n\t"
      "1:\n\t"
      // Or the first pair.
      FENWO_A32_HYBRID_LOAD FENWO_A32_HYBRID_MULL FENWO_A32_HYBRID_LOAD FENWO_A32_HYBRID_MLAL
          FENWO_A32_HYBRID_START
      "subs %[taps], %[taps], #2\n\t"
      "beq 3f\n\t"
      "2:\n\t" FENWO_A32_HYBRID_LOAD FENWO_A32_HYBRID_MULL FENWO_A32_HYBRID_LOAD
          FENWO_A32_HYBRID_MLAL FENWO_A32_HYBRID_ADD
      "subs %[taps], %[taps], #2\n\t"
      "bne 2b\n\t"
      "3:\n\t"
      // Less z times the weights' sums.
      "ldr %[field], [%[image]]\n\t"
      "add %[field], %[field], %[c], lsl #2\n\t"
      "vldmia %[field], {d16-d31}\n\t"
      "vsub.i32 q0, q0, q8\n\t"
      "vsub.i32 q1, q1, q9\n\t"
      "vsub.i32 q2, q2, q10\n\t"
      "vsub.i32 q3, q3, q11\n\t"
      "vsub.i32 q4, q4, q12\n\t"
      "vsub.i32 q5, q5, q13\n\t"
      "vsub.i32 q6, q6, q14\n\t"
      "vsub.i32 q7, q7, q15\n\t"
      "vcvt.f32.s32 q0, q0\n\t"
      "vcvt.f32.s32 q1, q1\n\t"
      "vcvt.f32.s32 q2, q2\n\t"
      "vcvt.f32.s32 q3, q3\n\t"
      "vcvt.f32.s32 q4, q4\n\t"
      "vcvt.f32.s32 q5, q5\n\t"
      "vcvt.f32.s32 q6, q6\n\t"
      "vcvt.f32.s32 q7, q7\n\t"
      // Times the image's scale, then the channels' scales.
      "add %[field], %[image], #12\n\t"
      "vld1.32 {d30[], d31[]}, [%[field]]\n\t"
      "vmul.f32 q0, q0, q15\n\t"
      "vmul.f32 q1, q1, q15\n\t"
      "vmul.f32 q2, q2, q15\n\t"
      "vmul.f32 q3, q3, q15\n\t"
      "vmul.f32 q4, q4, q15\n\t"
      "vmul.f32 q5, q5, q15\n\t"
      "vmul.f32 q6, q6, q15\n\t"
      "vmul.f32 q7, q7, q15\n\t"
      "ldr %[field], [%[image], #4]\n\t"
      "add %[field], %[field], %[c], lsl #2\n\t"
      "vldmia %[field], {d16-d31}\n\t"
      "vmul.f32 q0, q0, q8\n\t"
      "vmul.f32 q1, q1, q9\n\t"
      "vmul.f32 q2, q2, q10\n\t"
      "vmul.f32 q3, q3, q11\n\t"
      "vmul.f32 q4, q4, q12\n\t"
      "vmul.f32 q5, q5, q13\n\t"
      "vmul.f32 q6, q6, q14\n\t"
      "vmul.f32 q7, q7, q15\n\t"
      // Plus the bias, when there is one.
      "ldr %[field], [%[image], #8]\n\t"
      "cmp %[field], #0\n\t"
      "beq 4f\n\t"
      "add %[field], %[field], %[c], lsl #2\n\t"
      "vldmia %[field], {d16-d31}\n\t"
      "vadd.f32 q0, q0, q8\n\t"
      "vadd.f32 q1, q1, q9\n\t"
      "vadd.f32 q2, q2, q10\n\t"
      "vadd.f32 q3, q3, q11\n\t"
      "vadd.f32 q4, q4, q12\n\t"
      "vadd.f32 q5, q5, q13\n\t"
      "vadd.f32 q6, q6, q14\n\t"
      "vadd.f32 q7, q7, q15\n\t"
      "4:\n\t"
      "add %[field], %[image], #16\n\t"
      "vld1.32 {d28[], d29[]}, [%[field]]!\n\t"
      "vld1.32 {d30[], d31[]}, [%[field]]\n\t" FENWO_A32_HYBRID_CLAMP("q0")
          FENWO_A32_HYBRID_CLAMP("q1") FENWO_A32_HYBRID_CLAMP("q2") FENWO_A32_HYBRID_CLAMP("q3")
              FENWO_A32_HYBRID_CLAMP("q4") FENWO_A32_HYBRID_CLAMP("q5") FENWO_A32_HYBRID_CLAMP("q6")
                  FENWO_A32_HYBRID_CLAMP("q7") "vstmia %[out], {d0-d15}\n\t"
      : [inputs] "+r"(inputs), [taps] "+r"(taps), [w] "+r"(w), [in] "=&r"(in), [field] "=&r"(field)
      : [c] "r"(c), [depth] "r"(depth), [image] "r"(image), [out] "r"(out)
      : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
        "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26",
        "d27", "d28", "d29", "d30", "d31", "cc", "memory");
}
#undef FENWO_A32_HYBRID_LOAD
#undef FENWO_A32_HYBRID_MULL
#undef FENWO_A32_HYBRID_MLAL
#undef FENWO_A32_HYBRID_START
#undef FENWO_A32_HYBRID_ADD
#undef FENWO_A32_HYBRID_CLAMP

// Channels [c, depth) of one pixel with the same sums, eight and then one
// at a time.
void a32_hybrid_tail(const int8_t* const* inputs, int taps, int c, const int8_t* filter, int depth,
                     const A32HybridImage& image, float* out) {
  using namespace simd;
  const F32x4 lo = splat(image.lo);
  const F32x4 hi = splat(image.hi);
  const F32x4 scale = splat(image.image_scale);
  auto finish = [&](I32x4 acc, int ch) {
    F32x4 v = mul(to_float(sub_i32(acc, load_i32(image.offsets + ch))), scale);
    v = mul(v, load(image.scales + ch));
    if (image.bias != nullptr) v = add(v, load(image.bias + ch));
    store(out + ch, std_min(std_max(v, lo), hi));
  };
  for (; c + 8 <= depth; c += 8) {
    I32x4 acc0 = splat_i32(0), acc1 = acc0;
    for (int t = 0; t < taps; ++t) {
      const int16x8_t product =
          vmull_s8(vld1_s8(inputs[t] + c), vld1_s8(filter + static_cast<ptrdiff_t>(t) * depth + c));
      acc0 = vaddw_s16(acc0, vget_low_s16(product));
      acc1 = vaddw_s16(acc1, vget_high_s16(product));
    }
    finish(acc0, c);
    finish(acc1, c + 4);
  }
  for (; c < depth; ++c) {
    int32_t acc = 0;
    for (int t = 0; t < taps; ++t)
      acc += inputs[t][c] * filter[static_cast<ptrdiff_t>(t) * depth + c];
    float v = static_cast<float>(acc - image.offsets[c]) * image.image_scale;
    v = v * image.scales[c];
    if (image.bias != nullptr) v += image.bias[c];
    out[c] = std::min(std::max(v, image.lo), image.hi);
  }
}

// depthwise_conv2d_hybrid_fast's image b (quantized into `quantized`, with
// its zero point and scale) by the blocks above; false, with nothing
// written, where they do not apply.
bool a32_hybrid_image(const ConvParams& p, const int8_t* quantized, QuantizedScale image_scale,
                      const int8_t* filter, const float* filter_scales, const float* bias,
                      float* output) {
  const int depth = p.out_depth;
  const int taps = p.filter_height * p.filter_width;
  if (depth > kA32MaxHybridDepth) return false;
  alignas(16) int32_t offsets[kA32MaxHybridDepth];
  alignas(16) int8_t zero_row[kA32MaxHybridDepth];
  if (!a32_hybrid_offsets(filter, taps, depth, image_scale.zero_point, offsets)) return false;
  std::fill(zero_row, zero_row + depth, static_cast<int8_t>(image_scale.zero_point));
  const A32HybridImage image = {offsets,           filter_scales,   bias,
                                image_scale.scale, p.activation.lo, p.activation.hi};
  const int64_t pixels = static_cast<int64_t>(p.out_height) * p.out_width;
  const int64_t per_pixel = static_cast<int64_t>(taps) * depth;
  const int64_t grain = depth % 16 == 0 ? 1 : 16;
  SplitOverKernelThreads(
      pixels, kMinMultiplyAddsPerPart / per_pixel, grain, [&](int64_t begin, int64_t end) {
        const int8_t* inputs[PixelTaps::kMaxTaps];
        // Pixel i is (y, x), counted on rather than divided out (64-bit
        // division is a library call on 32-bit ARM).
        int y = static_cast<int>(begin / p.out_width);
        int x = static_cast<int>(begin % p.out_width);
        for (int64_t i = begin; i < end; ++i) {
          int t = 0;
          for (int kh = 0; kh < p.filter_height; ++kh) {
            const int iy = y * p.stride_h + kh * p.dilation_h - p.pad_top;
            const bool row_inside = iy >= 0 && iy < p.in_height;
            for (int kw = 0; kw < p.filter_width; ++kw, ++t) {
              const int ix = x * p.stride_w + kw * p.dilation_w - p.pad_left;
              inputs[t] = row_inside && ix >= 0 && ix < p.in_width
                              ? quantized + (static_cast<ptrdiff_t>(iy) * p.in_width + ix) * depth
                              : zero_row;
            }
          }
          float* out = output + i * depth;
          int c = 0;
          for (; c + 32 <= depth; c += 32) {
            a32_hybrid_block32(inputs, taps, c, filter + c, depth, &image, out + c);
          }
          if (c < depth) a32_hybrid_tail(inputs, taps, c, filter, depth, image, out);
          if (++x == p.out_width) {
            x = 0;
            ++y;
          }
        }
      });
  return true;
}
#endif

// fn(y, x, taps) for every output pixel of one image, split over the kernel
// threads in bands of pixels (y * out_width + x); pixels are independent.
template <typename PixelFn>
void for_each_pixel(const ConvParams& p, const PixelFn& fn) {
  const int64_t pixels = static_cast<int64_t>(p.out_height) * p.out_width;
  const int64_t per_pixel = static_cast<int64_t>(p.filter_height) * p.filter_width * p.out_depth;
  // Bands of whole cache lines of the output.
  const int64_t grain = p.out_depth % 16 == 0 ? 1 : 16;
  SplitOverKernelThreads(pixels, kMinMultiplyAddsPerPart / per_pixel, grain,
                         [&](int64_t begin, int64_t end) {
                           PixelTaps taps;
                           int y = static_cast<int>(begin / p.out_width);
                           int x = static_cast<int>(begin % p.out_width);
                           find_taps(p, y, x, &taps);
                           for (int64_t i = begin; i < end; ++i) {
                             fn(y, x, taps);
                             if (++x == p.out_width) {
                               x = 0;
                               ++y;
                             }
                             if (i + 1 < end) next_taps(p, y, x, &taps);
                           }
                         });
}

#if defined(__x86_64__)
// Whether every tap of output pixel (y, x) lies inside the image.
bool taps_inside(const ConvParams& p, int y, int x) {
  const int iy = y * p.stride_h - p.pad_top;
  const int ix = x * p.stride_w - p.pad_left;
  return iy >= 0 && iy + (p.filter_height - 1) * p.dilation_h < p.in_height && ix >= 0 &&
         ix + (p.filter_width - 1) * p.dilation_w < p.in_width;
}

// depthwise_conv2d_float_fast on sixteen lanes: runs of four pixels of a
// row whose taps all lie inside the image together, the others one by one.
void depthwise_float_avx512(const ConvParams& p, const float* image, const float* filter,
                            const float* bias, float* output_image) {
  const int depth = p.out_depth;
  ptrdiff_t taps[PixelTaps::kMaxTaps];
  const int tap_count = p.filter_height * p.filter_width;
  for (int kh = 0, t = 0; kh < p.filter_height; ++kh) {
    for (int kw = 0; kw < p.filter_width; ++kw, ++t) {
      taps[t] =
          (static_cast<ptrdiff_t>(kh) * p.dilation_h * p.in_width + kw * p.dilation_w) * p.in_depth;
    }
  }
  const ptrdiff_t step = static_cast<ptrdiff_t>(p.stride_w) * p.in_depth;
  const int64_t pixels = static_cast<int64_t>(p.out_height) * p.out_width;
  const int64_t per_pixel = static_cast<int64_t>(tap_count) * depth;
  const int64_t grain = depth % 16 == 0 ? 1 : 16;
  SplitOverKernelThreads(
      pixels, kMinMultiplyAddsPerPart / per_pixel, grain, [&](int64_t begin, int64_t end) {
        int y = static_cast<int>(begin / p.out_width);
        int x = static_cast<int>(begin % p.out_width);
        PixelTaps one;
        for (int64_t i = begin; i < end;) {
          float* out = output_image + (static_cast<int64_t>(y) * p.out_width + x) * depth;
          int run = 1;
          if (end - i >= 4 && x + 4 <= p.out_width && taps_inside(p, y, x) &&
              taps_inside(p, y, x + 3)) {
            const float* first =
                image + (static_cast<int64_t>(y * p.stride_h - p.pad_top) * p.in_width +
                         (x * p.stride_w - p.pad_left)) *
                            p.in_depth;
            float_four_inside_avx512(first, taps, tap_count, step, filter, bias, p.activation.lo,
                                     p.activation.hi, depth, out);
            run = 4;
          } else {
            find_taps(p, y, x, &one);
            float_pixel_avx512(one, image, filter, bias, p.activation.lo, p.activation.hi, depth,
                               out);
          }
          i += run;
          x += run;
          if (x == p.out_width) {
            x = 0;
            ++y;
          }
        }
      });
}
#endif  // __x86_64__

}  // namespace

void depthwise_conv2d_float_fast(const ConvParams& p, const float* input, const float* filter,
                                 const float* bias, float* output) {
#if defined(FENWO_SIMD_LANES4)
  if (fast_path_applies(p)) {
    using namespace simd;
#if defined(__x86_64__)
    const bool wide = use_avx512();
#endif
    const int depth = p.out_depth;
    const F32x4 lo = splat(p.activation.lo);
    const F32x4 hi = splat(p.activation.hi);
    for (int b = 0; b < p.batches; ++b) {
      const float* image = input + b * image_size(p);
#if defined(__x86_64__)
      if (wide) {
        depthwise_float_avx512(p, image, filter, bias, output + output_index(p, b, 0, 0, 0));
        continue;
      }
#endif
      for_each_pixel(p, [&](int y, int x, const PixelTaps& taps) {
        float* out = output + output_index(p, b, y, x, 0);
#if defined(__aarch64__)
        float_pixel_a64(taps, image, filter, bias, p.activation, depth, out);
        return;
#endif
        // What the loops read, as locals of this function rather than the
        // enclosing one's variables seen through the closure, so that they
        // can stay in registers.
        const F32x4 lo4 = lo;
        const F32x4 hi4 = hi;
        const float* const weights = filter;
        const float* const biases = bias;
        const float* const pixels = image;
        const int count = taps.count;
        int c = 0;
#if defined(__ARM_NEON) && !defined(__aarch64__)
        const float bounds[2] = {p.activation.lo, p.activation.hi};
        for (; c + 32 <= depth; c += 32) {
          a32_float_block32(taps, weights + c, pixels + c, biases != nullptr ? biases + c : nullptr,
                            bounds, out + c);
        }
#endif
        // Sixteen channels share each tap's offsets.
        for (; c + 16 <= depth; c += 16) {
          // Named accumulators: the compiler keeps them in registers.
          F32x4 acc0 = splat(0.0f), acc1 = acc0, acc2 = acc0, acc3 = acc0;
          if (biases != nullptr) {
            acc0 = load(biases + c);
            acc1 = load(biases + c + 4);
            acc2 = load(biases + c + 8);
            acc3 = load(biases + c + 12);
          }
          for (int t = 0; t < count; ++t) {
            const float* w = weights + taps.filter_offset[t] + c;
            const float* in = pixels + taps.input_offset[t] + c;
            acc0 = add(acc0, mul(load(w), load(in)));
            acc1 = add(acc1, mul(load(w + 4), load(in + 4)));
            acc2 = add(acc2, mul(load(w + 8), load(in + 8)));
            acc3 = add(acc3, mul(load(w + 12), load(in + 12)));
          }
          store(out + c, std_max(lo4, std_min(hi4, acc0)));
          store(out + c + 4, std_max(lo4, std_min(hi4, acc1)));
          store(out + c + 8, std_max(lo4, std_min(hi4, acc2)));
          store(out + c + 12, std_max(lo4, std_min(hi4, acc3)));
        }
        for (; c + 8 <= depth; c += 8) {
          F32x4 acc0 = bias != nullptr ? load(bias + c) : splat(0.0f);
          F32x4 acc1 = bias != nullptr ? load(bias + c + 4) : splat(0.0f);
          for (int t = 0; t < taps.count; ++t) {
            const float* w = filter + taps.filter_offset[t] + c;
            const float* in = image + taps.input_offset[t] + c;
            acc0 = add(acc0, mul(load(w), load(in)));
            acc1 = add(acc1, mul(load(w + 4), load(in + 4)));
          }
          store(out + c, std_max(lo, std_min(hi, acc0)));
          store(out + c + 4, std_max(lo, std_min(hi, acc1)));
        }
        for (; c < depth; ++c) {
          float acc = bias != nullptr ? bias[c] : 0.0f;
          for (int t = 0; t < taps.count; ++t) {
            acc += filter[taps.filter_offset[t] + c] * image[taps.input_offset[t] + c];
          }
          out[c] = std::max(p.activation.lo, std::min(p.activation.hi, acc));
        }
      });
    }
    return;
  }
#endif
  depthwise_conv2d_float(p, input, filter, bias, output);
}

void depthwise_conv2d_hybrid_fast(const ConvParams& p, const float* input, const int8_t* filter,
                                  const float* filter_scales, const float* bias,
                                  int8_t* quantized_image, float* output) {
#if defined(FENWO_SIMD_LANES4)
  if (fast_path_applies(p)) {
    using namespace simd;
#if defined(__x86_64__)
    const bool wide = use_avx512();
#endif
    const int depth = p.out_depth;
    const F32x4 lo = splat(p.activation.lo);
    const F32x4 hi = splat(p.activation.hi);
    for (int b = 0; b < p.batches; ++b) {
      const QuantizedScale image_scale =
          quantize_asymmetric_fast(input + b * image_size(p), image_size(p), quantized_image);
#if defined(__ARM_NEON) && !defined(__aarch64__)
      if (a32_hybrid_image(p, quantized_image, image_scale, filter, filter_scales, bias,
                           output + output_index(p, b, 0, 0, 0))) {
        continue;
      }
#endif
      const int32_t zero_point = image_scale.zero_point;
      // q - z lies in [-255, 255] and the weight in [-128, 127]: every
      // product fits int16 exactly.
      const I16x8 z = splat_i16(static_cast<int16_t>(zero_point));
      const F32x4 image_scale4 = splat(image_scale.scale);
      for_each_pixel(p, [&](int y, int x, const PixelTaps& taps) {
        float* out = output + output_index(p, b, y, x, 0);
#if defined(__x86_64__)
        if (wide) {
          hybrid_pixel_avx512(taps, quantized_image, filter, filter_scales, bias, zero_point,
                              image_scale.scale, p.activation.lo, p.activation.hi, depth, out);
          return;
        }
#endif
#if defined(__aarch64__)
        hybrid_pixel_a64(taps, quantized_image, filter, filter_scales, bias, zero_point,
                         image_scale.scale, p.activation, depth, out);
        return;
#endif
        // What the loops read, as locals of this function rather than the
        // enclosing one's variables seen through the closure, so that they
        // can stay in registers.
        const I16x8 zl = z;
        const F32x4 scale4 = image_scale4;
        const F32x4 lo4 = lo;
        const F32x4 hi4 = hi;
        const int8_t* const image_q = quantized_image;
        const int8_t* const weights = filter;
        const float* const scales = filter_scales;
        const float* const biases = bias;
        const int count = taps.count;
        // The float steps of four channels from ch on.
        auto finish = [&](I32x4 acc, int ch) {
          F32x4 v = mul(to_float(acc), scale4);
          v = mul(v, load(scales + ch));
          if (biases != nullptr) v = add(v, load(biases + ch));
          store(out + ch, std_min(std_max(v, lo4), hi4));
        };
        int c = 0;
        // Sixteen channels share each tap's offsets.
        for (; c + 16 <= depth; c += 16) {
          I32x4 acc0 = splat_i32(0), acc1 = acc0, acc2 = acc0, acc3 = acc0;
          for (int t = 0; t < count; ++t) {
            const int8_t* in = image_q + taps.input_offset[t] + c;
            const int8_t* w = weights + taps.filter_offset[t] + c;
            add_products_i16(acc0, acc1, sub_i16(load_i8_as_i16(in), zl), load_i8_as_i16(w));
            add_products_i16(acc2, acc3, sub_i16(load_i8_as_i16(in + 8), zl),
                             load_i8_as_i16(w + 8));
          }
          finish(acc0, c);
          finish(acc1, c + 4);
          finish(acc2, c + 8);
          finish(acc3, c + 12);
        }
        for (; c + 8 <= depth; c += 8) {
          I32x4 acc0 = splat_i32(0);
          I32x4 acc1 = splat_i32(0);
          for (int t = 0; t < taps.count; ++t) {
            const I16x8 q = sub_i16(load_i8_as_i16(quantized_image + taps.input_offset[t] + c), z);
            add_products_i16(acc0, acc1, q, load_i8_as_i16(filter + taps.filter_offset[t] + c));
          }
          finish(acc0, c);
          finish(acc1, c + 4);
        }
        for (; c < depth; ++c) {
          int32_t acc = 0;
          for (int t = 0; t < taps.count; ++t) {
            acc += filter[taps.filter_offset[t] + c] *
                   (quantized_image[taps.input_offset[t] + c] - zero_point);
          }
          float v = static_cast<float>(acc) * image_scale.scale;
          v = v * filter_scales[c];
          if (bias != nullptr) v += bias[c];
          out[c] = ClampMaxThenMin(v, p.activation);
        }
      });
    }
    return;
  }
#endif
  depthwise_conv2d_hybrid(p, input, filter, filter_scales, bias, quantized_image, output);
}

namespace {

class DepthwiseConv2DKernel : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (check_conv_operands(ctx) != kTfLiteOk) return kTfLiteError;
    const TfLiteTensor* input = ctx.input(0);
    const TfLiteTensor* filter = ctx.input(1);
    const TfLiteTensor* bias = ctx.input(2);
    if (Dim(filter, 0) != 1) {
      return ctx.Fail("input 1 has first dimension %d, expected 1", Dim(filter, 0));
    }
    params_.batches = Dim(input, 0);
    params_.in_height = Dim(input, 1);
    params_.in_width = Dim(input, 2);
    params_.in_depth = Dim(input, 3);
    params_.filter_height = Dim(filter, 1);
    params_.filter_width = Dim(filter, 2);
    params_.out_depth = Dim(filter, 3);
    if (params_.in_depth <= 0 || params_.out_depth <= 0 ||
        params_.out_depth % params_.in_depth != 0) {
      return ctx.Fail(
          "input 1 has %d channels, expected a positive multiple "
          "of the input's %d",
          params_.out_depth, params_.in_depth);
    }
    const int depth_multiplier = params_.out_depth / params_.in_depth;
    if (bias != nullptr) {
      if (bias->type != kTfLiteFloat32) {
        return ctx.Fail("input 2 is %s, expected FLOAT32", TfLiteTypeGetName(bias->type));
      }
      if (NumElements(bias) != params_.out_depth) {
        return ctx.Fail("input 2 has %lld values, expected %d",
                        static_cast<long long>(NumElements(bias)), params_.out_depth);
      }
    }

    const fb::DepthwiseConv2DOptions* options =
        ctx.op().builtin_options_as_DepthwiseConv2DOptions();
    // The option's multiplier must agree with the filter's shape when given.
    const int declared_multiplier = options ? options->depth_multiplier() : 0;
    if (declared_multiplier != 0 && declared_multiplier != depth_multiplier) {
      return ctx.Fail(
          "depth multiplier %d, but input 1 has %d channels for "
          "%d input channels",
          declared_multiplier, params_.out_depth, params_.in_depth);
    }
    const int8_t activation = options ? options->fused_activation_function() : int8_t{kActNone};
    if (!GetActivationRange(activation, &params_.activation)) {
      return ctx.Fail("fused activation %d is not supported", activation);
    }
    TfLiteStatus status = set_conv_output_geometry(
        ctx, options ? options->padding() : int8_t{kPaddingSame}, options ? options->stride_h() : 0,
        options ? options->stride_w() : 0, options ? options->dilation_h_factor() : 1,
        options ? options->dilation_w_factor() : 1, &params_);
    if (status != kTfLiteOk) return status;
    status = CheckWorkload(ctx, {params_.batches, params_.out_height, params_.out_width,
                                 params_.out_depth, params_.filter_height, params_.filter_width});
    if (status != kTfLiteOk) return status;

    if (filter->type == kTfLiteFloat32) {
      hybrid_ = false;
    } else if (filter->type == kTfLiteInt8) {
      hybrid_ = true;
      status = PrepareHybrid(ctx);
      if (status != kTfLiteOk) return status;
    } else {
      return ctx.Fail("input 1 is %s, expected FLOAT32 or INT8", TfLiteTypeGetName(filter->type));
    }
    return ctx.ResizeOutput(
        0, {params_.batches, params_.out_height, params_.out_width, params_.out_depth});
  }

  TfLiteStatus Eval(NodeContext& ctx) override {
    const float* input = Data<float>(ctx.input(0));
    const TfLiteTensor* bias_tensor = ctx.input(2);
    const float* bias = bias_tensor != nullptr ? Data<float>(bias_tensor) : nullptr;
    float* output = Data<float>(ctx.output(0));
    if (hybrid_) {
      depthwise_conv2d_hybrid_fast(params_, input, Data<int8_t>(ctx.input(1)), filter_scales_, bias,
                                   static_cast<int8_t*>(ctx.scratch(scratch_)), output);
    } else {
      depthwise_conv2d_float_fast(params_, input, Data<float>(ctx.input(1)), bias, output);
    }
    return kTfLiteOk;
  }

 private:
  TfLiteStatus PrepareHybrid(NodeContext& ctx) {
    if (check_hybrid_filter(ctx, params_.out_depth, 3, &broadcast_scales_, &filter_scales_) !=
        kTfLiteOk) {
      return kTfLiteError;
    }
    scratch_ = ctx.RequestScratch(static_cast<size_t>(image_size(params_)));
    return kTfLiteOk;
  }

  ConvParams params_;
  bool hybrid_ = false;
  const float* filter_scales_ = nullptr;  // [out_depth]
  std::vector<float> broadcast_scales_;   // the one scale, when the model gives one
  int scratch_ = -1;                      // the quantized image
};

}  // namespace

std::unique_ptr<Kernel> CreateDepthwiseConv2D() {
  return std::make_unique<DepthwiseConv2DKernel>();
}

}  // namespace fenwo
