// Percent-encoding of bytes for URLs.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

// `text` with every byte except the ASCII letters and digits and the bytes of `keep`
// written as '%' and two upper-case hexadecimal digits.
std::string PercentEncode(std::string_view text, std::string_view keep);

}  // namespace velmor
