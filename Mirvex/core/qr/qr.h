// The QR picture that the whole desktop application shows: the transaction page, the print
// page, qr.png and the display device all draw a code the same way.
//
// Encoding: one segment (numeric when the text is all digits, else alphanumeric when every
// character is in that set, else bytes), error-correction level Q kept as it is, the
// smallest version of 1 to 40 that holds the text, mask pattern 0. Picture: 8 pixels per
// module, a quiet zone of 4 modules on every side, black on white, PNG with one bit per
// pixel in grey scale. Every function is thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "core/qr/picture.h"
#include "qrcodegen/qrcodegen.hpp"

namespace mirvex {

inline constexpr int kQRScale = 8;   // pixels per module
inline constexpr int kQRBorder = 4;  // quiet zone in modules

// The error for a text that no version holds at level Q.
inline constexpr char kQRTooLong[] = "text too long to encode as QR";

enum class QRMode { kNumeric, kAlphanumeric, kBytes };

// The segment mode chosen for `text`.
QRMode qrModeFor(std::string_view text);

// The symbol for `text`. Error: "text too long to encode as QR".
absl::StatusOr<qrcodegen::QrCode> qrEncode(std::string_view text);

// Side of the picture in pixels: (modules + 8) * 8.
int qrPictureSide(const qrcodegen::QrCode& code);

// The picture as 8-bit grey (0 black modules, 255 white).
GreyImage qrGreyImage(const qrcodegen::QrCode& code);

// The picture as a 1-bit grey PNG.
absl::StatusOr<std::string> qrPNG(const qrcodegen::QrCode& code);

// qrEncode then qrPNG.
absl::StatusOr<std::string> qrTextToPNG(std::string_view text);

// qrTextToPNG as "data:image/png;base64,...".
absl::StatusOr<std::string> qrTextToDataURL(std::string_view text);

}  // namespace mirvex
