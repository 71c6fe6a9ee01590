// SPDX-License-Identifier: Apache-2.0
// LOGISTIC (float). The reference evaluates whole groups of four elements
// with a polynomial exponential and the remaining n mod 4 elements with the
// C library's expf; both are reproduced step by step, every step one rounded
// float operation, so the results match bit for bit on any platform.
#include <cmath>
#include <cstring>

#include "kernels/kernel_util.h"
#include "kernels/kernels.h"

namespace fenwo {
namespace {

constexpr float kLogisticInputCap = 16.6355324f;  // logistic(x) rounds to 1 above

float ExpTwoPow(int m) {
  // 2^m built in the exponent field; the callers keep m within -126..127.
  const uint32_t bits = static_cast<uint32_t>(m + 127) << 23;
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

float LogisticPacketFormula(float x) {
  // Below -104 the result is +0; deciding that first also keeps the exponent
  // m below within -75..12.
  if (x < -104.0f) return 0.0f;
  if (std::isnan(x)) return x;
  const float x1 = std::min(x, kLogisticInputCap);
  const float h = x1 * 0.5f;
  // exp(h) = 2^m * exp(r), with r reduced by a two-part ln 2.
  const float m = std::floor(h * 1.44269504088896341f + 0.5f);
  float r = m * -0.693359375f + h;
  r = m * 2.12194440e-4f + r;
  const float r2 = r * r;
  const float pe = r2 * 4.1898667812347412109375e-2f + 0.49999141693115234375f;
  const float po = r2 * 8.33471305668354034423828125e-3f + 0.16666877269744873046875f;
  const float pl = r + 1.0f;
  float p = r * po + pe;
  p = r2 * p + pl;
  float e = p * ExpTwoPow(static_cast<int>(m));
  e = e * e;  // exp(x1) = exp(h)^2
  return e / (1.0f + e);
}

float LogisticScalarFormula(float x) {
  const float e = std::exp(std::min(x, kLogisticInputCap));
  return e / (1.0f + e);
}

}  // namespace

// The arithmetic itself, for tests.
void LogisticFloat(const float* in, float* out, int64_t n) {
  const int64_t packets = n / 4 * 4;
  for (int64_t i = 0; i < packets; ++i) out[i] = LogisticPacketFormula(in[i]);
  for (int64_t i = packets; i < n; ++i) out[i] = LogisticScalarFormula(in[i]);
}

namespace {

class Logistic : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 1 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr) {
      return ctx.Fail("expected 1 input and 1 output");
    }
    if (ctx.input(0)->type != kTfLiteFloat32 || ctx.output(0)->type != kTfLiteFloat32) {
      return ctx.Fail("only FLOAT32 input and output are supported");
    }
    return ctx.ResizeOutput(0, Shape(ctx.input(0)));
  }
  TfLiteStatus Eval(NodeContext& ctx) override {
    LogisticFloat(Data<float>(ctx.input(0)), Data<float>(ctx.output(0)), NumElements(ctx.input(0)));
    return kTfLiteOk;
  }
};

}  // namespace

std::unique_ptr<Kernel> CreateLogistic() { return std::make_unique<Logistic>(); }

}  // namespace fenwo
