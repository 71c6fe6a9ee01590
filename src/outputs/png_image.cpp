// SPDX-License-Identifier: Apache-2.0
#include "outputs/png_image.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>

namespace {

// Called by libpng for each piece of output; the io pointer is the string that encodeRows
// registered with png_set_write_fn, so the PNG builds up in memory.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// A string has nothing to flush. Passing null instead would make libpng fall back to its own
// flush, which treats the io pointer as a FILE.
void flushNothing(png_structp) {}

// libpng reports a failure by longjmp: nothing with a destructor lives in
// this frame, and the caller's string only grows.
bool encodeRows(std::string& out, const unsigned char* pixels, std::size_t width,
                std::size_t height, int colorType, std::size_t bytesPerPixel,
                const png_color* palette, int paletteSize) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // A later libpng error returns here a second time. Both pointers are set before setjmp and not
  // changed after it, so they still hold their values for the clean-up.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, appendBytes, flushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Must come before png_write_info, which writes the palette chunk ahead of the pixel rows.
  if (palette != nullptr) png_set_PLTE(png, info, palette, paletteSize);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (std::size_t row = 0; row < height; ++row) {
    png_write_row(png, pixels + row * width * bytesPerPixel);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string encode(const std::vector<unsigned char>& pixels, std::size_t width, std::size_t height,
                   int colorType, std::size_t bytesPerPixel, const png_color* palette = nullptr,
                   int paletteSize = 0) {
  std::string out;
  // A buffer longer than needed is accepted and its tail ignored; 4 x 2 RGB needs 24 bytes. On
  // failure, whatever was already appended to `out` is dropped, so callers get a whole PNG or an
  // empty string.
  if (width == 0 || height == 0 || pixels.size() < width * height * bytesPerPixel ||
      !encodeRows(out, pixels.data(), width, height, colorType, bytesPerPixel, palette,
                  paletteSize)) {
    return std::string();
  }
  return out;
}

}  // namespace

std::string encodeGrayPng(const std::vector<unsigned char>& pixels, std::size_t width,
                          std::size_t height) {
  return encode(pixels, width, height, PNG_COLOR_TYPE_GRAY, 1);
}

std::string encodeRgbPng(const std::vector<unsigned char>& pixels, std::size_t width,
                         std::size_t height) {
  return encode(pixels, width, height, PNG_COLOR_TYPE_RGB, 3);
}

std::string encodePalettePng(const std::vector<unsigned char>& indices,
                             const std::vector<unsigned char>& palette, std::size_t width,
                             std::size_t height) {
  const std::size_t colours = palette.size() / 3;
  // An index is one byte, so it can't reach past 256 colours.
  if (colours == 0 || colours > 256) return std::string();
  // One index outside the palette refuses the whole picture: with 2 colours, only 0 and 1 pass.
  for (unsigned char index : indices) {
    if (index >= colours) return std::string();
  }
  std::vector<png_color> entries(colours);
  for (std::size_t i = 0; i < colours; ++i) {
    entries[i] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
  }
  return encode(indices, width, height, PNG_COLOR_TYPE_PALETTE, 1, entries.data(),
                static_cast<int>(colours));
}

std::string encodeBase64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact output length: four digits for each started group of three, so 4 bytes give 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Without the cast, a byte from 0x80 up could sign-extend and overwrite the earlier bytes of
      // the group.
      group = (group << 8) | (k < left ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // `left` bytes fill left + 1 digits and the rest is padding: "M" gives 19, 16, then two
      // pads, "TQ==".
      out += k <= left ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}
