// libFuzzer target: the printed QR code's files. printQR.json as the program loads it at
// start; and the code and validity as the gateway sends them, written to qr.yaml, which
// other programs read: whatever the text, qr.yaml must read back as exactly that text.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/app.h"
#include "core/gateway/calls.h"
#include "core/printqr/printqr.h"
#include "velmor/files.h"
#include "yaml-cpp/yaml.h"

namespace {

// A desktop application without gateway, its data folder in a temporary folder.
mirvex::App& App() {
  static mirvex::App* app = [] {
    std::string root = "/tmp/fuzz-printqr-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) abort();
    setenv("ProgramData", root.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    auto* made = new mirvex::App(mirvex::App::Options{});
    if (!made->initDataDir().ok()) abort();
    return made;
  }();
  return *app;
}

// Text that YAML can carry: well-formed UTF-8 (what a gRPC string field holds: no overlong
// forms, no surrogates, nothing past U+10FFFF) without the characters YAML cannot represent.
bool YamlText(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n') return false;
    if (c == 0x7f) return false;
    const size_t n = c < 0x80 ? 1 : c < 0xc2 ? 0 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf5 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    const unsigned char second = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
    if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second > 0x9f) ||
        (c == 0xf0 && second < 0x90) || (c == 0xf4 && second > 0x8f)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string data(reinterpret_cast<const char*>(bytes), size);
  mirvex::App& app = App();
  const mirvex::ConnectionGatewayCalls unconnected(&app.gateway());
  mirvex::PrintQR print(&app, &unconnected);
  if (!velmor::WriteFileAtomic(app.dataDir() + "/printQR.json", data, 0644).ok()) abort();
  print.Get().IgnoreError();

  // The first line is the code, the rest the validity.
  const size_t cut = data.find('\n');
  const std::string code = data.substr(0, cut);
  const std::string valid_to = cut == std::string::npos ? "" : data.substr(cut + 1);
  print.eDokladySaveQRtoFile(code, valid_to).IgnoreError();
  if (!YamlText(code) || !YamlText(valid_to)) return 0;
  const YAML::Node yaml = YAML::LoadFile(app.dataDir() + "/qr.yaml");
  if (yaml["qr_code"].as<std::string>() != code || yaml["valid_to"].as<std::string>() != valid_to) {
    abort();  // qr.yaml does not say what was written into it
  }
  return 0;
}
