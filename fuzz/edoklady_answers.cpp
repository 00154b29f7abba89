// libFuzzer target: every answer body of the eDoklady API through its decoder. Any outcome
// is fine except a crash, a sanitizer report or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "edoklady/edoklady.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string body(reinterpret_cast<const char*>(bytes), size);
  edoklady::DecodeCounter(body).IgnoreError();
  edoklady::DecodeCounterList(body).IgnoreError();
  edoklady::TVirtualService counter;
  edoklady::DecodeQRCode(body, &counter).IgnoreError();
  edoklady::DecodePresentation(body).IgnoreError();
  edoklady::TServerTransaction tx;
  edoklady::DecodeTransaction(body, &tx).IgnoreError();
  edoklady::DecodeResult(body, &tx).IgnoreError();
  return 0;
}
