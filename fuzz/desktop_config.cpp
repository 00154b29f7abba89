// libFuzzer target: the desktop application's config.json as the program reads it (first
// JSON value, the record's keys, sanitising) and writes it again. Any outcome is fine
// except a crash, a sanitizer report or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"
#include "velmor/gojson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  absl::StatusOr<velmor::OrderedJson> json = velmor::JsonReadFirst(text);
  if (!json.ok()) return 0;
  mirvex::tConfig config = mirvex::configDefaults("/data");
  mirvex::configFromJson(*json, &config).IgnoreError();
  mirvex::configSanitize(&config);
  mirvex::configFileText(config);
  mirvex::configValid(config);
  return 0;
}
