// Draws epdDefault.png, the picture the display shows between verifications: a rounded
// frame, a phone with a QR symbol on its screen and a check mark, black on white, in the
// display's portrait size. Usage: make_epd_default OUTPUT.png
#include <cmath>
#include <cstdio>

#include "core/qr/qr.h"
#include "velmor/files.h"

namespace {

using mirvex::GreyImage;

void fillRect(GreyImage* img, int x0, int y0, int x1, int y1, uint8_t v) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) img->at(x, y) = v;
  }
}

// A rectangle outline of `t` pixels with corners rounded at radius `r`.
void roundedFrame(GreyImage* img, int x0, int y0, int x1, int y1, int r, int t) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const int cx = x < x0 + r ? x0 + r : x >= x1 - r ? x1 - r - 1 : x;
      const int cy = y < y0 + r ? y0 + r : y >= y1 - r ? y1 - r - 1 : y;
      const double d = std::hypot(x - cx, y - cy);
      const bool inCorner = cx != x && cy != y;
      const double edge = inCorner ? r - d : std::min({x - x0, x1 - 1 - x, y - y0, y1 - 1 - y});
      if (edge >= 0 && edge < t) img->at(x, y) = 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_epd_default OUTPUT.png\n");
    return 2;
  }
  GreyImage img(300, 400, 255);
  roundedFrame(&img, 6, 6, 294, 394, 24, 4);
  roundedFrame(&img, 90, 60, 210, 290, 18, 6);  // the phone
  fillRect(&img, 130, 72, 170, 78, 0);          // its speaker
  const qrcodegen::QrCode code = *mirvex::qrEncode("VELMOR");
  const GreyImage qr = mirvex::qrGreyImage(code);
  const GreyImage small = mirvex::scaleBilinear(qr, 96, 96);
  for (int y = 0; y < 96; ++y) {
    for (int x = 0; x < 96; ++x) img.at(102 + x, 110 + y) = small.at(x, y) <= 128 ? 0 : 255;
  }
  for (int i = 0; i < 14; ++i) {  // the check mark under the phone
    fillRect(&img, 122 + i * 2, 318 + i * 2, 132 + i * 2, 326 + i * 2, 0);
    fillRect(&img, 150 + i * 3, 346 - i * 3, 160 + i * 3, 354 - i * 3, 0);
  }
  absl::StatusOr<std::string> png = mirvex::pngEncode(img);
  if (!png.ok()) return 1;
  if (!velmor::WriteFileAtomic(argv[1], *png, 0644).ok()) return 1;
  return 0;
}
