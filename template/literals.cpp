/*
 * Turns the spelling of numbers and quoted texts into values and returns false when the spelling
 * is wrong or the value does not fit. ParseInt strips the sign and leaves the rest to ParseUint;
 * ParseFloat checks the spelling and lets strtod convert. ParseUint and ParseFloat both pass the
 * text as written to UnderscoreOK. Unquote walks a literal with UnquoteChar, which advances the
 * shared index.
 */
#include "template/literals.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "template/format.h"

namespace tmpl::detail {

namespace {

// Setting bit 0x20 folds an ASCII capital onto its small letter, so want must be lower case.
bool Lower(char c, char want) { return (c | 0x20) == want; }

// Keeps the kind of the last character in saw: '^' start, '0' digit or base prefix, '_'
// underscore, '!' anything else. An underscore must follow a digit or prefix and precede a digit,
// so 1_000 and 0x_1f pass while 1__0, 1_ and 1_.5 fail.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1], 'b') || Lower(s[1], 'o') || Lower(s[1], 'x'))) {
    i = 2;
    saw = '0';
    hex = Lower(s[1], 'x');
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

bool ParseUint(std::string_view s0, uint64_t* out) {
  std::string_view s = s0;
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1], 'b')) {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1], 'o')) {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1], 'x')) {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading 0 means octal: 017 gives 15 and 08 fails the digit test below. For "0"
      // alone nothing is left to read and n stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tested before multiplying, as n * base + d could wrap. In base 10 with n at
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and 6 is refused.
    if (n > (UINT64_MAX - d) / base) return false;
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return false;
  *out = n;
  return true;
}

bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!ParseUint(s, &u)) return false;
  if (!neg && u > static_cast<uint64_t>(INT64_MAX)) return false;
  // The negative range reaches one further: -9223372036854775808 has u equal to 2^63.
  if (neg && u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

bool ParseFloat(std::string_view s, double* out) {
  if (s.empty()) return false;
  std::string t;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
    } else {
      t.push_back(c);
    }
  }
  if (underscores && !UnderscoreOK(s)) return false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1], 'x');
  if (hex) {
    if (body.find_first_of("pP") == std::string_view::npos) return false;
    if (body.size() > 2 && body[2] == '.' && body.size() > 3 &&
        (body[3] == 'p' || body[3] == 'P')) {
      return false;
    }
  } else {
    for (char c : body) {
      // Without this filter strtod would also accept words such as inf and nan.
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
        return false;
      }
    }
    if (body.find_first_of("0123456789") == std::string_view::npos) return false;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  // strtod may also set ERANGE for results too close to zero; the size test accepts those and
  // refuses only overflow.
  if (errno == ERANGE && std::abs(v) > 1) return false;
  *out = v;
  return true;
}

bool UnquoteChar(std::string_view s, size_t* i, char quote, int32_t* r, bool* multibyte) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  *multibyte = false;
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    size_t w = 0;
    *r = DecodeRune(s, *i, &w);
    *i += w;
    *multibyte = true;
    return true;
  }
  if (c != '\\') {
    *r = c;
    ++*i;
    return true;
  }
  if (*i + 1 >= s.size()) return false;
  char e = s[*i + 1];
  *i += 2;
  auto hexval = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') return (h | 0x20) - 'a' + 10;
    return -1;
  };
  switch (e) {
    case 'a':
      *r = '\a';
      return true;
    case 'b':
      *r = '\b';
      return true;
    case 'f':
      *r = '\f';
      return true;
    case 'n':
      *r = '\n';
      return true;
    case 'r':
      *r = '\r';
      return true;
    case 't':
      *r = '\t';
      return true;
    case 'v':
      *r = '\v';
      return true;
    case 'x':
    case 'u':
    case 'U': {
      int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (*i + n > s.size()) return false;
      int64_t v = 0;
      for (int k = 0; k < n; ++k) {
        int h = hexval(s[*i + k]);
        if (h < 0) return false;
        v = v * 16 + h;
      }
      *i += n;
      if (e == 'x') {
        *r = static_cast<int32_t>(v);
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      *r = static_cast<int32_t>(v);
      *multibyte = true;
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      int v = e - '0';
      if (*i + 2 > s.size()) return false;
      for (int k = 0; k < 2; ++k) {
        char o = s[*i + k];
        if (o < '0' || o > '7') return false;
        v = v * 8 + (o - '0');
      }
      // Three octal digits can exceed a byte: \101 is 65, but \400 is 256 and fails.
      if (v > 255) return false;
      *i += 2;
      *r = v;
      return true;
    }
    case '\\':
      *r = '\\';
      return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      *r = e;
      return true;
    default:
      return false;
  }
}

bool Unquote(std::string_view s, std::string* out) {
  out->clear();
  if (s.size() < 2) return false;
  char q = s[0];
  if (q != s.back()) return false;
  s = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (s.find('`') != std::string_view::npos) return false;
    for (char c : s) {
      if (c != '\r') out->push_back(c);
    }
    return true;
  }
  if (q != '"' && q != '\'') return false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\n') return false;
    int32_t r;
    bool mb;
    if (!UnquoteChar(s, &i, q, &r, &mb)) return false;
    if (r < 0x80 || !mb) {
      out->push_back(static_cast<char>(r));
    } else {
      AppendRune(out, r);
    }
    if (q == '\'' && i != s.size()) return false;
  }
  // A single-quoted literal holds exactly one character, so '' fails while "" is a valid empty
  // text.
  return q != '\'' || !out->empty();
}

}  // namespace tmpl::detail
