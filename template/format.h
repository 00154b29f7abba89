// Text forms of values as the template language prints them: the default form, the
// print/println spacing rules, printf with its verbs, flags, width, precision and argument
// indexes, and quoting of texts and characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "template/value.h"

namespace tmpl {

// The default form (%v) of `v`, appended to `out`.
void AppendDefault(std::string* out, const Value& v);

// Operands in their default form, spaced as `print` spaces them (a blank between two
// operands when neither is a text) or as `println` does (always, then a line break).
std::string Sprint(const std::vector<Value>& args);
std::string Sprintln(const std::vector<Value>& args);
std::string Sprintf(std::string_view format, const std::vector<Value>& args);

// A double-quoted literal with escapes; `ascii` escapes every non-ASCII character too.
std::string Quote(std::string_view s, bool ascii = false);
// A single-quoted character literal.
std::string QuoteRune(int64_t r, bool ascii = false);

// The number formats of the language's float conversion: 'e', 'E', 'f', 'g', 'G', 'b',
// 'x', 'X'; `prec` -1 means the fewest digits that read back exactly.
std::string FormatFloat(double v, char fmt, int prec);

// UTF-8: decodes the character at `s[i]`; invalid bytes decode as U+FFFD of width 1.
int32_t DecodeRune(std::string_view s, size_t i, size_t* width);
void AppendRune(std::string* out, int32_t r);
// Whether the character counts as printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool IsPrintRune(int32_t r);

}  // namespace tmpl
