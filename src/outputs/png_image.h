// SPDX-License-Identifier: Apache-2.0
// Small PNG pictures through libpng: the plot's bands embedded in its SVG
// file, and the clips' spectrograms.
#ifndef FENWO_AC_03_SRC_OUTPUTS_PNG_IMAGE_H_
#define FENWO_AC_03_SRC_OUTPUTS_PNG_IMAGE_H_

#include <cstddef>
#include <string>
#include <vector>

// An 8-bit grayscale PNG of `width` x `height` pixels, row by row from the
// top (0 black, 255 white). Empty when libpng fails or there are no pixels.
std::string encodeGrayPng(const std::vector<unsigned char>& pixels, std::size_t width,
                          std::size_t height);

// The same in colour: three bytes (red, green, blue) a pixel.
std::string encodeRgbPng(const std::vector<unsigned char>& pixels, std::size_t width,
                         std::size_t height);

// The same with a palette: one byte a pixel, an index into `palette`'s
// colours (three bytes each, at most 256). Empty when an index has no colour.
std::string encodePalettePng(const std::vector<unsigned char>& indices,
                             const std::vector<unsigned char>& palette, std::size_t width,
                             std::size_t height);

// RFC 4648 base64, for a data: URL.
std::string encodeBase64(const std::string& bytes);

#endif  // FENWO_AC_03_SRC_OUTPUTS_PNG_IMAGE_H_
