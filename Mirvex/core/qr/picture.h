// Pictures as the desktop application handles them: grey pixel grids, PNG encoding and
// decoding (libspng) and bilinear scaling. Used by the QR pictures, the print page and the
// display device. Every function is thread-safe and keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace mirvex {

// An 8-bit grey picture, rows top to bottom, 0 black, 255 white.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height

  GreyImage() = default;
  GreyImage(int w, int h, uint8_t fill) : width(w), height(h), pixels(size_t(w) * h, fill) {}
  uint8_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
  uint8_t& at(int x, int y) { return pixels[size_t(y) * width + x]; }
};

// An 8-bit RGBA picture (not premultiplied), rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

// Encodes grey rows already packed at `bitDepth` (1 or 8) bits per pixel, most significant
// bit first, each row a whole number of bytes. Errors: "png encode: <reason>".
absl::StatusOr<std::string> pngEncodeGrey(int width, int height, int bitDepth, const uint8_t* rows,
                                          size_t size);

// An 8-bit grey picture as PNG.
absl::StatusOr<std::string> pngEncode(const GreyImage& image);

// Decodes any PNG to RGBA. Errors: "png decode: <reason>".
absl::StatusOr<RgbaImage> pngDecode(std::string_view png);

// Scales to `width` x `height` with bilinear interpolation between pixel centres (the
// aspect ratio is not kept); equal sizes give the same picture.
GreyImage scaleBilinear(const GreyImage& src, int width, int height);
RgbaImage scaleBilinear(const RgbaImage& src, int width, int height);

// Grey by the luminance weights 0.299, 0.587, 0.114, each pixel laid over white by its
// alpha first (a transparent area is white, not black).
GreyImage toGrey(const RgbaImage& image);

// "data:image/png;base64," followed by the standard Base64 of `png`.
std::string pngDataURL(std::string_view png);

}  // namespace mirvex
