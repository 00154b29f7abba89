// Literals as the language writes them: integers, floats and quoted texts and characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl::detail {

// Unsigned integer with the language's prefixes (0x, 0o, 0b, leading 0) and underscores.
bool ParseUint(std::string_view s0, uint64_t* out);
// Signed integer: an optional sign before what ParseUint reads.
bool ParseInt(std::string_view s, int64_t* out);
// Decimal or hexadecimal (with a p exponent) floating-point number, with underscores as
// ParseUint takes them; false on overflow.
bool ParseFloat(std::string_view s, double* out);

// One character of a quoted literal at s[*i]; false on a syntax error.
bool UnquoteChar(std::string_view s, size_t* i, char quote, int32_t* r, bool* multibyte);
// The text of a double-quoted, raw (back-quoted) or single-quoted literal; false on a
// syntax error.
bool Unquote(std::string_view s, std::string* out);

}  // namespace tmpl::detail
