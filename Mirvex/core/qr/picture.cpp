/*
 * Wraps libspng for PNG encoding and decoding, and does the pixel arithmetic for scaling and grey
 * conversion. Both scaling overloads share one routine that takes the channel count; it works out
 * the sample positions of each axis once, which leaves integer arithmetic for the pixel loop.
 * Encoding and decoding each make a context of their own and turn a non-zero libspng code into a
 * status.
 */
#include "core/qr/picture.h"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

namespace mirvex {
namespace {

// Lets unique_ptr free the context, so the early error returns need no cleanup of their own.
struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

absl::Status spngError(const char* what, int code) {
  return absl::InternalError(absl::StrCat(what, ": ", spng_strerror(code)));
}

// Source positions of one axis: the lower neighbour and the weight (0..256) of the upper.
struct Tap {
  int lo;
  int hi;
  int w;
};

// Pixel centres lie at half positions, so output i maps to (i + 0.5) * ratio - 0.5 in the source.
// For 2 to 4 pixels the ratio is 0.5, and i = 1 gives s = 0.25: lo 0, hi 1, w 64. src must be at
// least 1.
std::vector<Tap> taps(int src, int dst) {
  std::vector<Tap> out(dst);
  const double ratio = double(src) / dst;
  for (int i = 0; i < dst; ++i) {
    double s = (i + 0.5) * ratio - 0.5;
    // Outer centres can fall outside the source: for 2 to 4 pixels, i = 0 gives -0.25 and i = 3
    // gives 1.25, which become 0 and 1.
    s = std::clamp(s, 0.0, double(src - 1));
    const int lo = int(s);
    // At the last source pixel hi stays equal to lo, which keeps the reads in bounds. Rounding can
    // make w 256, and then hi alone counts.
    out[i] = {lo, std::min(lo + 1, src - 1), int(std::lround((s - lo) * 256))};
  }
  return out;
}

// Bilinear scaling of `channels` interleaved 8-bit channels.
std::vector<uint8_t> scale(const std::vector<uint8_t>& src, int sw, int sh, int channels, int dw,
                           int dh) {
  std::vector<uint8_t> out(size_t(dw) * dh * channels);
  // An empty source gives zero-filled output; going on would hand clamp an upper bound below its
  // lower one.
  if (sw <= 0 || sh <= 0) return out;
  const std::vector<Tap> xs = taps(sw, dw);
  const std::vector<Tap> ys = taps(sh, dh);
  for (int y = 0; y < dh; ++y) {
    const uint8_t* r0 = &src[size_t(ys[y].lo) * sw * channels];
    const uint8_t* r1 = &src[size_t(ys[y].hi) * sw * channels];
    const int wy = ys[y].w;
    uint8_t* o = &out[size_t(y) * dw * channels];
    for (int x = 0; x < dw; ++x) {
      const Tap& t = xs[x];
      for (int c = 0; c < channels; ++c) {
        // a and b are the two rows' values with 8 fraction bits, at most 255 * 256 = 65280.
        const int a = r0[t.lo * channels + c] * (256 - t.w) + r0[t.hi * channels + c] * t.w;
        const int b = r1[t.lo * channels + c] * (256 - t.w) + r1[t.hi * channels + c] * t.w;
        // The vertical weight adds 8 more bits, and 1 << 15 is one half for rounding. Full white
        // gives 16711680 + 32768, which fits an int and shifts back to 255.
        o[x * channels + c] = uint8_t((a * (256 - wy) + b * wy + (1 << 15)) >> 16);
      }
    }
  }
  return out;
}

}  // namespace

absl::StatusOr<std::string> pngEncodeGrey(int width, int height, int bitDepth, const uint8_t* rows,
                                          size_t size) {
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (ctx == nullptr) return absl::InternalError("png encode: out of memory");
  // Must be set before encoding starts; the context then collects the file in memory.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = uint32_t(width);
  ihdr.height = uint32_t(height);
  ihdr.bit_depth = uint8_t(bitDepth);
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  if (int r = spng_set_ihdr(ctx.get(), &ihdr); r != 0) return spngError("png encode", r);
  // SPNG_FMT_PNG says the rows already have the header's layout, so size must match it. The
  // finalize flag writes the closing chunk.
  if (int r = spng_encode_image(ctx.get(), rows, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
      r != 0) {
    return spngError("png encode", r);
  }
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (buf == nullptr) return spngError("png encode", err);
  // The fetched buffer now belongs to the caller and not to the context, hence the copy and the
  // free.
  std::string out(static_cast<const char*>(buf), len);
  free(buf);
  return out;
}

absl::StatusOr<std::string> pngEncode(const GreyImage& image) {
  return pngEncodeGrey(image.width, image.height, 8, image.pixels.data(), image.pixels.size());
}

absl::StatusOr<RgbaImage> pngDecode(std::string_view png) {
  Ctx ctx(spng_ctx_new(0));
  if (ctx == nullptr) return absl::InternalError("png decode: out of memory");
  if (int r = spng_set_png_buffer(ctx.get(), png.data(), png.size()); r != 0) {
    return spngError("png decode", r);
  }
  spng_ihdr ihdr{};
  if (int r = spng_get_ihdr(ctx.get(), &ihdr); r != 0) return spngError("png decode", r);
  size_t size = 0;
  if (int r = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); r != 0) {
    return spngError("png decode", r);
  }
  RgbaImage out;
  out.width = int(ihdr.width);
  out.height = int(ihdr.height);
  out.pixels.resize(size);
  // SPNG_DECODE_TRNS turns a tRNS chunk into alpha; without it those pixels would come out opaque.
  if (int r =
          spng_decode_image(ctx.get(), out.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
      r != 0) {
    return spngError("png decode", r);
  }
  return out;
}

GreyImage scaleBilinear(const GreyImage& src, int width, int height) {
  GreyImage out;
  out.width = width;
  out.height = height;
  out.pixels = scale(src.pixels, src.width, src.height, 1, width, height);
  return out;
}

RgbaImage scaleBilinear(const RgbaImage& src, int width, int height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels = scale(src.pixels, src.width, src.height, 4, width, height);
  return out;
}

GreyImage toGrey(const RgbaImage& image) {
  GreyImage out(image.width, image.height, 255);
  for (size_t i = 0; i < out.pixels.size(); ++i) {
    const uint8_t* p = &image.pixels[i * 4];
    // Black at alpha 128 becomes (255 * 127 + 127) / 255 = 127. The added 127 rounds to the
    // nearest value.
    const int a = p[3];
    // Lay each channel over white, then weigh (16-bit fixed point).
    auto over = [a](int c) { return (c * a + 255 * (255 - a) + 127) / 255; };
    // The weights add up to 65536, so white stays exactly 255.
    out.pixels[i] =
        uint8_t((19595 * over(p[0]) + 38470 * over(p[1]) + 7471 * over(p[2]) + (1 << 15)) >> 16);
  }
  return out;
}

std::string pngDataURL(std::string_view png) {
  return absl::StrCat("data:image/png;base64,", absl::Base64Escape(std::string(png)));
}

}  // namespace mirvex
