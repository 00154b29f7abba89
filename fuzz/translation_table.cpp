// libFuzzer target: a translation table (translateNationality.json, translateSex.json) as
// the gateway reads it for every shared document.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/translate.h"
#include "velmor/files.h"

namespace {

// Drops whatever translateValue logs, so the fuzzer's own output stays readable.
class QuietLogger : public corvane::Logger {
 public:
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
  void Error(std::string_view) override {}
};

const std::string& Folder() {
  // Runs once per process, so all inputs share one folder; mkdtemp fills in the X's in place and
  // needs a writable string.
  static const std::string dir = [] {
    std::string templ = "/tmp/fuzz-translate-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string table(reinterpret_cast<const char*>(bytes), size);
  // Each input replaces the previous table.json; carrying on after a failed write could test an
  // older table.
  if (!velmor::WriteFileAtomic(Folder() + "/table.json", table, 0600).ok()) std::abort();
  QuietLogger log;
  // The empty text is tried as a value too.
  for (const char* value : {"CZE", "", "M"}) {
    corvane::translateValue(Folder(), "table.json", value, log);
  }
  return 0;
}
