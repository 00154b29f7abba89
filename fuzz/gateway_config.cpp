// libFuzzer target: the gateway's config.json. A file that decodes is written back and
// must decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "site/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const corvane::Instance instance(0);
  corvane::tConfig config = corvane::DefaultConfig(instance);
  if (!corvane::DecodeConfig(text, &config).ok()) return 0;
  corvane::tConfig again = corvane::DefaultConfig(instance);
  if (!corvane::DecodeConfig(corvane::EncodeConfig(config), &again).ok() ||
      again.grpcServerAddress != config.grpcServerAddress ||
      again.grpcServerPort != config.grpcServerPort ||
      again.eDoklady.certificateCommonName != config.eDoklady.certificateCommonName ||
      again.eDoklady.virtualServicePrefix != config.eDoklady.virtualServicePrefix) {
    std::abort();  // the written file does not read back as what was written
  }
  return 0;
}
