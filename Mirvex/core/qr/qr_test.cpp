// The QR picture: segment mode and version, the exact PNG form, and the symbol read back by
// an independent decoder (zbarimg).
#include "core/qr/qr.h"

#include <spng.h>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace mirvex {
namespace {

using velmor::testing::Run;
using velmor::testing::TempRoot;

// The header is kept beside the pixels because decoding to 8 bits hides the stored bit depth.
struct PngInfo {
  spng_ihdr ihdr{};
  std::vector<uint8_t> grey;  // 8-bit grey after decoding
};

// Reads the PNG through libspng directly, not through pngDecode, so the checks do not lean on the
// code under test. It uses EXPECT because ASSERT cannot be used in a function that returns a
// value.
PngInfo inspect(const std::string& png) {
  PngInfo out;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  EXPECT_EQ(spng_get_ihdr(ctx, &out.ihdr), 0);
  size_t size = 0;
  // Asking for G8 widens one-bit samples to 0 and 255, which makes them comparable with
  // qrGreyImage.
  spng_decoded_image_size(ctx, SPNG_FMT_G8, &size);
  out.grey.resize(size);
  EXPECT_EQ(spng_decode_image(ctx, out.grey.data(), size, SPNG_FMT_G8, 0), 0);
  spng_ctx_free(ctx);
  return out;
}

// Returns the text that zbarimg reads from the picture. Needs the program at this fixed path.
std::string zbar(const TempRoot& root, const std::string& png) {
  root.WriteFile("qr.png", png);
  velmor::testing::RunResult r = Run({"/usr/bin/zbarimg", "--raw", "-q", root.Path("qr.png")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // zbarimg ends its output with a newline that is not part of the symbol; just one is removed.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The pairs straddle a limit. Version 1 at level Q has 104 data bits: 27 digits need 4 + 10 + 90 =
// 104, while 28 need 108 and move to version 2.
TEST(QR, ModeAndSmallestVersionAtLevelQ) {
  // Version 1 at level Q holds 27 digits, 16 alphanumeric characters or 11 bytes: the
  // version shows which single segment was chosen.
  struct Case {
    std::string text;
    QRMode mode;
    int version;
  } cases[] = {
      {std::string(27, '7'), QRMode::kNumeric, 1},
      {std::string(28, '7'), QRMode::kNumeric, 2},
      {"AZ09 $%*+-./:ABC", QRMode::kAlphanumeric, 1},
      {"AZ09 $%*+-./:ABCD", QRMode::kAlphanumeric, 2},
      {"12345678901234A", QRMode::kAlphanumeric, 1},
      {"abcdefghijk", QRMode::kBytes, 1},
      {"abcdefghijkl", QRMode::kBytes, 2},
      {"ABCDEFGHIJa", QRMode::kBytes, 1},  // one lower-case letter: bytes
      {"1234 5678#", QRMode::kBytes, 1},
  };
  // The 15-character digit text ending in A would need version 2 as bytes, so version 1 there
  // confirms the alphanumeric segment.
  for (const Case& tc : cases) {
    EXPECT_EQ(qrModeFor(tc.text), tc.mode) << tc.text;
    absl::StatusOr<qrcodegen::QrCode> code = qrEncode(tc.text);
    ASSERT_TRUE(code.ok()) << tc.text;
    EXPECT_EQ(code->getVersion(), tc.version) << tc.text;
    EXPECT_EQ(code->getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::QUARTILE)
        << "never boosted: " << tc.text;
    EXPECT_EQ(code->getMask(), 0) << tc.text;
  }
}

// Version 40 at level Q has 13328 data bits. 3993 digits need 4 + 14 + 13310, exactly that many;
// 1663 bytes need 4 + 16 + 13304 = 13324, and one more byte overflows.
TEST(QR, LongestTextsOfVersion40AndOneMore) {
  // Level Q, version 40: 3993 digits, 2420 alphanumeric characters, 1663 bytes.
  struct Case {
    char fill;
    size_t fits;
  } cases[] = {{'5', 3993}, {'K', 2420}, {'k', 1663}};
  for (const Case& tc : cases) {
    absl::StatusOr<qrcodegen::QrCode> code = qrEncode(std::string(tc.fits, tc.fill));
    // Stops here on failure, because the next line dereferences the result.
    ASSERT_TRUE(code.ok()) << tc.fill;
    EXPECT_EQ(code->getVersion(), 40);
    // The message is spelled out instead of using kQRTooLong, so a change to the constant shows up
    // here. The data URL check proves that it passes through the outer calls unchanged.
    EXPECT_EQ(qrEncode(std::string(tc.fits + 1, tc.fill)).status().message(),
              "text too long to encode as QR");
    EXPECT_EQ(qrTextToDataURL(std::string(tc.fits + 1, tc.fill)).status().message(),
              "text too long to encode as QR");
  }
}

TEST(QR, PictureIsOneBitGreyWithItsQuietZoneAndReadsBack) {
  TempRoot root;
  const std::string texts[] = {
      "https://edoklady.example/qr?c=4f1b0a9e-77d2-4e0c-b1a7-2b0c2c1d9f10",
      "0123456789012345678901234567890",
      "VELMOR-COUNTER-07",
      "Velmor - SPECIMEN",
  };
  // The texts cover all three modes: lower-case letters make the first and last bytes, the second
  // is numeric and the third alphanumeric.
  for (const std::string& text : texts) {
    absl::StatusOr<qrcodegen::QrCode> code = qrEncode(text);
    ASSERT_TRUE(code.ok());
    absl::StatusOr<std::string> png = qrPNG(*code);
    ASSERT_TRUE(png.ok()) << png.status();
    const PngInfo info = inspect(*png);
    // Written with plain numbers, so that changing the scale or border constant fails the test.
    const int side = (code->getSize() + 8) * 8;
    EXPECT_EQ(int(info.ihdr.width), side);
    EXPECT_EQ(int(info.ihdr.height), side);
    EXPECT_EQ(info.ihdr.bit_depth, 1);
    EXPECT_EQ(info.ihdr.color_type, SPNG_COLOR_TYPE_GRAYSCALE);
    EXPECT_EQ(info.ihdr.interlace_method, 0);

    // Every pixel: the quiet zone white, each module an 8 x 8 block of its colour.
    int wrong = 0;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        // Pixel 31 gives 31 / 8 - 4 = -1, still quiet zone; pixel 32 gives 0, the first module.
        const int mx = x / 8 - 4, my = y / 8 - 4;
        const bool inside = mx >= 0 && my >= 0 && mx < code->getSize() && my < code->getSize();
        const uint8_t want = inside && code->getModule(mx, my) ? 0 : 255;
        // Mismatches are counted, so a bad picture gives one failure per text and not one per
        // pixel.
        wrong += info.grey[size_t(y) * side + x] != want;
      }
    }
    EXPECT_EQ(wrong, 0) << text;
    EXPECT_EQ(qrGreyImage(*code).pixels, info.grey) << "grey picture and PNG agree";
    EXPECT_EQ(zbar(root, *png), text);

    absl::StatusOr<std::string> url = qrTextToDataURL(text);
    ASSERT_TRUE(url.ok());
    // Compares with the PNG made earlier, so this also requires that encoding the same text twice
    // gives the same bytes.
    EXPECT_EQ(*url, "data:image/png;base64," + absl::Base64Escape(*png));
  }
}

// Small inputs whose results can be worked out by hand, then a round trip through PNG.
TEST(Picture, BilinearScalingAndGreyConversion) {
  GreyImage ramp(2, 1, 0);
  ramp.at(1, 0) = 200;
  EXPECT_EQ(scaleBilinear(ramp, 2, 1).pixels, ramp.pixels) << "equal sizes: unchanged";
  // The source positions are 0, 0.25, 0.75 and 1 after clamping, hence 0, 50, 150 and 200.
  EXPECT_EQ(scaleBilinear(ramp, 4, 1).pixels, (std::vector<uint8_t>{0, 50, 150, 200}));
  // One column samples at 0.5 * 2 - 0.5 = 0.5, the mean of 0 and 200. The single source row serves
  // all three output rows.
  EXPECT_EQ(scaleBilinear(ramp, 1, 3).pixels, (std::vector<uint8_t>{100, 100, 100}));

  // Pure blue gives (7471 * 255 + 32768) >> 16 = 29. The last pixel is black with alpha 0 and must
  // turn white.
  RgbaImage rgba{4, 1, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0}};
  // 0.299, 0.587, 0.114 of 255; a transparent pixel lies over white.
  EXPECT_EQ(toGrey(rgba).pixels, (std::vector<uint8_t>{76, 150, 29, 255}));

  absl::StatusOr<std::string> png = pngEncode(ramp);
  ASSERT_TRUE(png.ok());
  absl::StatusOr<RgbaImage> back = pngDecode(*png);
  ASSERT_TRUE(back.ok());
  // Each grey value comes back as three equal channels with alpha 255.
  EXPECT_EQ(back->pixels, (std::vector<uint8_t>{0, 0, 0, 255, 200, 200, 200, 255}));
  // Input without a PNG signature must end in an error status.
  EXPECT_FALSE(pngDecode("not a picture").ok());
}

}  // namespace
}  // namespace mirvex
