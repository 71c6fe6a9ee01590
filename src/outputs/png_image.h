// SPDX-License-Identifier: Apache-2.0
// A small grayscale PNG, for pictures embedded in an SVG file.
#ifndef FENWO_AC_03_SRC_OUTPUTS_PNG_IMAGE_H_
#define FENWO_AC_03_SRC_OUTPUTS_PNG_IMAGE_H_

#include <cstddef>
#include <string>
#include <vector>

// An 8-bit grayscale PNG of `width` x `height` pixels, row by row from the
// top (0 black, 255 white). The pixels are stored, not compressed: the
// pictures are small and the format needs no library.
std::string encodeGrayPng(const std::vector<unsigned char>& pixels, std::size_t width,
                          std::size_t height);

// RFC 4648 base64, for a data: URL.
std::string encodeBase64(const std::string& bytes);

#endif  // FENWO_AC_03_SRC_OUTPUTS_PNG_IMAGE_H_
