/*
 * Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "velmor/percent.h"

#include "absl/strings/ascii.h"

namespace velmor {

std::string PercentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, because a negative char would index before kHex. A space, 0x20, becomes %20.
    const auto c = static_cast<unsigned char>(ch);
    if (absl::ascii_isalnum(c) || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace velmor
