// The QR picture path (text -> PNG data URL) beside its floor: qrcodegen's own text
// encoder and one libspng encode of the same 1-bit rows, then Base64. Also the display
// picture: composition (QR, scaling, three text lines, PNG) and the one-bit bitmap.
#include <benchmark/benchmark.h>
#include <spng.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "core/epd/epd.h"
#include "core/qr/qr.h"
#include "velmor/files.h"

namespace {

const std::string kText = "https://edoklady.gov.cz/qr/83573b3f-19ad-4fe1-a0aa-e9a00f573a69";

void BM_QRDataURL(benchmark::State& state) {
  // DoNotOptimize counts as a use of the result, so the compiler cannot drop the call being timed.
  for (auto _ : state) benchmark::DoNotOptimize(*mirvex::qrTextToDataURL(kText));
}
BENCHMARK(BM_QRDataURL);

// The floor: bare library calls with the same settings and output.
void BM_BareQrcodegenSpng(benchmark::State& state) {
  using qrcodegen::QrCode;
  for (auto _ : state) {
    // Allows versions 1 to 40 with mask 0 and no raising of the error correction. A fixed mask
    // spares the encoder the trial of all eight.
    const QrCode qr = QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(kText.c_str()),
                                             QrCode::Ecc::QUARTILE, 1, 40, 0, false);
    // Adds a quiet zone of 4 modules on each side: a code of 33 modules becomes 41.
    const int modules = qr.getSize() + 8;
    // At 8 pixels per module and one bit per pixel, a module is one byte wide: 41 modules give 328
    // rows of 41 bytes.
    std::vector<uint8_t> rows(size_t(modules) * modules * 8);
    for (int y = 0; y < modules * 8; ++y) {
      for (int x = 0; x < modules; ++x) {
        // In the quiet zone the coordinates fall outside the code, where getModule returns false,
        // so it comes out white. y / 8 repeats each row of modules eight times.
        rows[size_t(y) * modules + x] = qr.getModule(x - 4, y / 8 - 4) ? 0x00 : 0xFF;
      }
    }
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{
        uint32_t(modules * 8), uint32_t(modules * 8), 1, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t len = 0;
    int err = 0;
    void* png = spng_get_png_buffer(ctx, &len, &err);
    benchmark::DoNotOptimize("data:image/png;base64," +
                             absl::Base64Escape(std::string(static_cast<const char*>(png), len)));
    // spng_get_png_buffer hands the buffer over to the caller, so freeing the context does not
    // free it.
    free(png);
    spng_ctx_free(ctx);
  }
}
BENCHMARK(BM_BareQrcodegenSpng);

// Builds one display on first use and shares it between the benchmarks. The order of the statics
// matters: the folder with the font comes before the Epd that is given it, and the Epd before its
// configuration.
mirvex::Epd& display() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qr_bench_XXXXXX";
    const std::string d = mkdtemp(tmpl);
    (void)velmor::WriteFileAtomic(d + "/epdFont.ttf", *velmor::ReadFile(MIRVEX_EPD_FONT), 0644);
    return d;
  }();
  static mirvex::Epd epd(
      dir, [] { return std::string("display"); }, mirvex::SerialBackend{});
  static const bool configured = [] {
    (void)epd.Set(mirvex::tEpdConfig{"", 1, "Přepážka 3", "Městský úřad"});
    return true;
  }();
  (void)configured;
  return epd;
}

void BM_DisplayCompose(benchmark::State& state) {
  const velmor::Time validTo = *velmor::Time::Parse("2025-03-01T14:05:00+01:00");
  for (auto _ : state) benchmark::DoNotOptimize(*display().epdComposeQR(kText, validTo));
}
BENCHMARK(BM_DisplayCompose);

void BM_DisplayBitmap(benchmark::State& state) {
  // Composed ahead of the loop, so that only the conversion is timed.
  const std::string png =
      *display().epdComposeQR(kText, *velmor::Time::Parse("2025-03-01T14:05:00+01:00"));
  for (auto _ : state) benchmark::DoNotOptimize(*display().epdConvertImageTo1Bit(png));
}
BENCHMARK(BM_DisplayBitmap);

}  // namespace

BENCHMARK_MAIN();
