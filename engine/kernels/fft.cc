// RFFT2D and COMPLEX_ABS.
//
// RFFT2D transforms the innermost two dimensions of a real tensor with the
// lengths of its second input, giving complex64 with fft_length[1] / 2 + 1
// bins in the last dimension. The transform runs in double precision (Eigen's
// FFT module) and each value is rounded to float once, which agrees with the
// reference's double-precision transform to the last float bit except where
// a bin is ~1e-8 of the frame's peak. Bins use the e^{-i...} convention (the
// imaginary part is minus the sine sum); an exactly zero imaginary part comes
// out as -0.0 and an exactly zero real part as +0.0, as the reference writes
// them.
#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <unsupported/Eigen/FFT>

#include "kernels/kernel_util.h"
#include "kernels/kernels.h"

namespace fenwo {
namespace {

constexpr int kMaxFftLength = 1 << 16;

bool IsPowerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

float RoundReal(double v) {
  const float f = static_cast<float>(v);
  return f == 0.0f ? 0.0f : f;
}
float RoundImag(double v) {
  const float f = static_cast<float>(v);
  return f == 0.0f ? -0.0f : f;
}

class Rfft2D : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 2 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr) {
      return ctx.Fail("expected 2 inputs and 1 output");
    }
    const TfLiteTensor* in = ctx.input(0);
    if (in->type != kTfLiteFloat32) {
      return ctx.Fail("input is %s, expected FLOAT32", TfLiteTypeGetName(in->type));
    }
    if (ctx.output(0)->type != kTfLiteComplex64) {
      return ctx.Fail("output is %s, expected COMPLEX64", TfLiteTypeGetName(ctx.output(0)->type));
    }
    const int rank = Rank(in);
    if (rank < 2) return ctx.Fail("input has rank %d, expected at least 2", rank);
    std::vector<int64_t> lengths;
    if (!ctx.input_is_constant(1) || ctx.input(1)->type != kTfLiteInt32 ||
        !ReadIndexTensor(ctx.input(1), &lengths) || lengths.size() != 2) {
      return ctx.Fail("fft_length must be a constant int32 tensor of 2 values");
    }
    for (int64_t n : lengths) {
      if (!IsPowerOfTwo(n) || n > kMaxFftLength) {
        return ctx.Fail("fft_length %lld is not a power of two up to %d", static_cast<long long>(n),
                        kMaxFftLength);
      }
    }
    rows_ = static_cast<int>(lengths[0]);
    cols_ = static_cast<int>(lengths[1]);
    bins_ = cols_ / 2 + 1;
    in_rows_ = Dim(in, rank - 2);
    in_cols_ = Dim(in, rank - 1);
    slices_ = 1;
    std::vector<int> dims;
    for (int i = 0; i < rank - 2; ++i) {
      slices_ *= Dim(in, i);
      dims.push_back(Dim(in, i));
    }
    dims.push_back(rows_);
    dims.push_back(bins_);
    // A second workspace lets two threads transform slices side by side
    // (the transform object keeps scratch buffers of its own).
    const int workspaces = slices_ > 1 ? kWorkspaces : 1;
    workspaces_.clear();
    for (int w = 0; w < workspaces; ++w) {
      auto space = std::make_unique<Workspace>();
      space->row_in.assign(cols_, 0.0);
      if (rows_ > 1) {
        space->spectrum.assign(static_cast<size_t>(rows_) * bins_, {});
        space->column.assign(rows_, {});
        space->column_out.assign(rows_, {});
      }
      space->fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
      // The transform builds its twiddle tables on first use; do it here so
      // that Eval allocates nothing.
      space->fft.fwd(space->row_out, space->row_in);
      if (rows_ > 1) space->fft.fwd(space->column_out, space->column);
      workspaces_.push_back(std::move(space));
    }
    return ctx.ResizeOutput(0, dims);
  }

  TfLiteStatus Eval(NodeContext& ctx) override {
    const float* in = Data<float>(ctx.input(0));
    auto* out = Data<TfLiteComplex64>(ctx.output(0));
    // Slices are independent; each piece has a workspace of its own.
    const int pieces = static_cast<int>(std::min<int64_t>(
        {KernelThreadCount(), slices_, static_cast<int64_t>(workspaces_.size())}));
    RunOnKernelThreads(pieces, [&](int piece) {
      Workspace& space = *workspaces_[piece];
      for (int64_t s = slices_ * piece / pieces; s < slices_ * (piece + 1) / pieces; ++s) {
        TransformSlice(space, in + s * static_cast<int64_t>(in_rows_) * in_cols_,
                       out + s * static_cast<int64_t>(rows_) * bins_);
      }
    });
    return kTfLiteOk;
  }

 private:
  static constexpr int kWorkspaces = 2;
  struct Workspace {
    Eigen::FFT<double> fft;
    std::vector<double> row_in;
    std::vector<std::complex<double>> row_out;
    std::vector<std::complex<double>> spectrum;
    std::vector<std::complex<double>> column, column_out;
  };

  void TransformSlice(Workspace& space, const float* slice, TfLiteComplex64* o) const {
    const int copy_rows = std::min(in_rows_, rows_);
    const int copy_cols = std::min(in_cols_, cols_);
    for (int r = 0; r < rows_; ++r) {
      // Past the input the row is zero: only what the copy leaves is
      // cleared.
      const int copied = r < copy_rows ? copy_cols : 0;
      for (int c = 0; c < copied; ++c) space.row_in[c] = slice[r * in_cols_ + c];
      std::fill(space.row_in.begin() + copied, space.row_in.end(), 0.0);
      space.fft.fwd(space.row_out, space.row_in);
      if (rows_ == 1) {
        // A one-row transform is finished: round it out directly.
        for (int b = 0; b < bins_; ++b) {
          o[b].re = RoundReal(space.row_out[b].real());
          o[b].im = RoundImag(space.row_out[b].imag());
        }
        return;
      }
      std::copy(space.row_out.begin(), space.row_out.begin() + bins_,
                space.spectrum.begin() + r * bins_);
    }
    for (int b = 0; b < bins_; ++b) {
      for (int r = 0; r < rows_; ++r) space.column[r] = space.spectrum[r * bins_ + b];
      space.fft.fwd(space.column_out, space.column);
      for (int r = 0; r < rows_; ++r) space.spectrum[r * bins_ + b] = space.column_out[r];
    }
    for (size_t k = 0; k < space.spectrum.size(); ++k) {
      o[k].re = RoundReal(space.spectrum[k].real());
      o[k].im = RoundImag(space.spectrum[k].imag());
    }
  }

  int rows_ = 0, cols_ = 0, bins_ = 0, in_rows_ = 0, in_cols_ = 0;
  int64_t slices_ = 0;
  std::vector<std::unique_ptr<Workspace>> workspaces_;
};

// |z| as the C library's cabsf computes it: a hypot of the two parts.
class ComplexAbs : public Kernel {
 public:
  TfLiteStatus Prepare(NodeContext& ctx) override {
    if (ctx.num_inputs() != 1 || ctx.num_outputs() != 1 || ctx.input(0) == nullptr) {
      return ctx.Fail("expected 1 input and 1 output");
    }
    if (ctx.input(0)->type != kTfLiteComplex64 || ctx.output(0)->type != kTfLiteFloat32) {
      return ctx.Fail("expected COMPLEX64 input and FLOAT32 output, found %s and %s",
                      TfLiteTypeGetName(ctx.input(0)->type),
                      TfLiteTypeGetName(ctx.output(0)->type));
    }
    return ctx.ResizeOutput(0, Shape(ctx.input(0)));
  }
  TfLiteStatus Eval(NodeContext& ctx) override {
    const auto* in = Data<TfLiteComplex64>(ctx.input(0));
    float* out = Data<float>(ctx.output(0));
    const int64_t n = NumElements(ctx.input(0));
    // Bands of values; a hypot takes a few nanoseconds.
    SplitOverKernelThreads(n, 2048, 16, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) out[i] = std::hypot(in[i].re, in[i].im);
    });
    return kTfLiteOk;
  }
};

}  // namespace

std::unique_ptr<Kernel> CreateRfft2D() { return std::make_unique<Rfft2D>(); }
std::unique_ptr<Kernel> CreateComplexAbs() { return std::make_unique<ComplexAbs>(); }

}  // namespace fenwo
