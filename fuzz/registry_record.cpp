// libFuzzer target: a stored registry record. A record that decodes is encoded again and
// must decode to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(bytes), size);
  absl::StatusOr<corvane::tDatabaseClient> c = corvane::DecodeClient(json);
  if (!c.ok()) return 0;
  absl::StatusOr<corvane::tDatabaseClient> again = corvane::DecodeClient(corvane::EncodeClient(*c));
  if (!again.ok() || again->ClientID != c->ClientID || !(again->Timestamp == c->Timestamp) ||
      again->Hostname != c->Hostname || again->AppName != c->AppName ||
      again->AppVersion != c->AppVersion || again->VirtualServiceID != c->VirtualServiceID ||
      again->QRCode != c->QRCode || !(again->QRCodeValidTo == c->QRCodeValidTo) ||
      again->CurrentTransaction != c->CurrentTransaction) {
    std::abort();  // a stored record does not read back as what was stored
  }
  return 0;
}
