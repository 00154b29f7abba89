// libFuzzer target: the settings password file data.dbx. A text that decodes is encoded
// again and must give the same bytes' text back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/password/password.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::string value;
  if (!mirvex::binaryDecodeText(data, &value).ok()) return 0;
  std::string again;
  if (!mirvex::binaryDecodeText(mirvex::binaryEncodeText(value), &again).ok() || again != value) {
    std::abort();  // a written password hash would not read back
  }
  return 0;
}
