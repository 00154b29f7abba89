/*
 * Turns a text into a QR symbol and the symbol into a picture, either as a grey pixel grid or as a
 * PNG. The text helpers chain the steps: choose the mode, encode, pack the rows, compress, and
 * optionally wrap as a data URL, handing the first error back unchanged. The two drawing routines
 * work separately from the same scale and border constants, so a change to the look must reach
 * both.
 */
#include "core/qr/qr.h"

#include <vector>

#include "absl/status/status.h"

namespace mirvex {
namespace {

constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

}  // namespace

// Tries the narrowest set first, since digits also belong to the alphanumeric set. An empty text
// has no character outside the digits and so counts as numeric.
QRMode qrModeFor(std::string_view text) {
  if (text.find_first_not_of("0123456789") == std::string_view::npos) return QRMode::kNumeric;
  if (text.find_first_not_of(kAlphanumeric) == std::string_view::npos) {
    return QRMode::kAlphanumeric;
  }
  return QRMode::kBytes;
}

absl::StatusOr<qrcodegen::QrCode> qrEncode(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  const std::string owned(text);  // the segment makers read C strings
  std::vector<QrSegment> segs;
  // A text with an embedded NUL is in neither narrow set, so it lands in the bytes case, which
  // copies by length; the C-string cases therefore cannot cut a text short.
  switch (qrModeFor(text)) {
    case QRMode::kNumeric:
      segs.push_back(QrSegment::makeNumeric(owned.c_str()));
      break;
    case QRMode::kAlphanumeric:
      segs.push_back(QrSegment::makeAlphanumeric(owned.c_str()));
      break;
    case QRMode::kBytes:
      segs.push_back(QrSegment::makeBytes(std::vector<uint8_t>(owned.begin(), owned.end())));
      break;
  }
  try {
    // With boosting, the library would raise the level whenever the same version still had room.
    // The fixed mask replaces its automatic choice.
    return QrCode::encodeSegments(segs, QrCode::Ecc::QUARTILE, QrCode::MIN_VERSION,
                                  QrCode::MAX_VERSION, /*mask=*/0, /*boostEcl=*/false);
  } catch (const qrcodegen::data_too_long&) {
    return absl::InvalidArgumentError(kQRTooLong);
  } catch (const std::length_error&) {  // a segment longer than any version can count
    return absl::InvalidArgumentError(kQRTooLong);
  }
}

// Version 1 has 21 modules, so its side is (21 + 8) * 8 = 232 pixels.
int qrPictureSide(const qrcodegen::QrCode& code) {
  return (code.getSize() + 2 * kQRBorder) * kQRScale;
}

GreyImage qrGreyImage(const qrcodegen::QrCode& code) {
  const int side = qrPictureSide(code);
  GreyImage out(side, side, 255);
  for (int my = 0; my < code.getSize(); ++my) {
    for (int mx = 0; mx < code.getSize(); ++mx) {
      if (!code.getModule(mx, my)) continue;
      for (int dy = 0; dy < kQRScale; ++dy) {
        // Points at the left pixel of line dy in the module's block; the light modules and the
        // border keep the initial 255.
        uint8_t* row = &out.at((mx + kQRBorder) * kQRScale, (my + kQRBorder) * kQRScale + dy);
        std::fill(row, row + kQRScale, 0);
      }
    }
  }
  return out;
}

absl::StatusOr<std::string> qrPNG(const qrcodegen::QrCode& code) {
  // One bit per pixel, 1 white: a module is exactly one byte of a row (8 pixels), so each
  // row is written module by module.
  const int modules = code.getSize() + 2 * kQRBorder;
  // Holds only while kQRScale is 8. Version 1 has 29 modules with its border: 29 bytes per row, 29
  // * 29 * 8 = 6728 bytes in all.
  const size_t stride = size_t(modules);  // bytes per row
  std::vector<uint8_t> rows(stride * modules * kQRScale);
  for (int my = 0; my < modules; ++my) {
    uint8_t* first = &rows[size_t(my) * kQRScale * stride];
    for (int mx = 0; mx < modules; ++mx) {
      const int x = mx - kQRBorder;
      const int y = my - kQRBorder;
      const bool dark =
          x >= 0 && y >= 0 && x < code.getSize() && y < code.getSize() && code.getModule(x, y);
      first[mx] = dark ? 0x00 : 0xFF;
    }
    // The first pixel row of the module line must be complete before it is copied to the other
    // seven.
    for (int dy = 1; dy < kQRScale; ++dy) std::copy(first, first + stride, first + dy * stride);
  }
  const int side = modules * kQRScale;
  return pngEncodeGrey(side, side, 1, rows.data(), rows.size());
}

absl::StatusOr<std::string> qrTextToPNG(std::string_view text) {
  absl::StatusOr<qrcodegen::QrCode> code = qrEncode(text);
  if (!code.ok()) return code.status();
  return qrPNG(*code);
}

absl::StatusOr<std::string> qrTextToDataURL(std::string_view text) {
  absl::StatusOr<std::string> png = qrTextToPNG(text);
  if (!png.ok()) return png.status();
  return pngDataURL(*png);
}

}  // namespace mirvex
