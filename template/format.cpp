/*
 * Turns values into text for printf-like formats and for plain printing, with verbs, flags and
 * error notes in the style of Go's fmt. Sprintf parses a directive into the flags of a Printer,
 * whose PrintArg then picks the formatter by verb and kind; lists, maps and records recurse with
 * the same flags. Decimal floats first become Digits, which FmtE or FmtF lay out. Mistakes in a
 * format are written into the output as %! notes rather than thrown. Text is read as UTF-8, an
 * ill-formed byte counting as one character.
 */
#include "template/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tmpl {

namespace {

// Entry 16 is the letter of the 0x prefix, which the hex formatters read as digits[16].
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";
constexpr int32_t kMaxRune = 0x10FFFF;
// DecodeRune gives this with width 1 for an ill-formed byte; a real U+FFFD in the text has width
// 3, which is how callers tell them apart.
constexpr int32_t kRuneError = 0xFFFD;

// Takes 64 bits so that large integers can be tested before they are narrowed. Surrogates are
// refused, as UTF-8 cannot carry them.
bool ValidRune(int64_t r) { return r >= 0 && r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    DecodeRune(s, i, &w);
    ++n;
  }
  return n;
}

void AppendEscapedRune(std::string* out, int32_t r, char quote, bool ascii) {
  if (r == quote || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (ascii ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      *out += "\\a";
      return;
    case '\b':
      *out += "\\b";
      return;
    case '\f':
      *out += "\\f";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\v':
      *out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7f) {
    *out += "\\x";
    out->push_back(kLowerHex[(r >> 4) & 0xF]);
    out->push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  int top = r < 0x10000 ? 12 : 28;
  *out += r < 0x10000 ? "\\u" : "\\U";
  for (int s = top; s >= 0; s -= 4) out->push_back(kLowerHex[(r >> s) & 0xF]);
}

// A raw string has no escapes, so whatever could not stand in it as is rules it out, line breaks
// included. An ill-formed byte is recognised by its width of 1.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    int32_t r = DecodeRune(s, i, &w);
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// Decimal digits of a finite, non-negative number: digits without trailing zeros and the
// position of the decimal point relative to them.
struct Digits {
  // The value is 0.d times ten to the power dp: 1234.5 is "12345" with dp 4, and 0.05 is "5" with
  // dp -1. Zero has no digits.
  std::string d;
  int dp = 0;
};

// Without a precision, to_chars writes the fewest digits that read back as the same double. For
// 1234.5 it writes 1.2345e+03; dropping the point leaves 12345, and the exponent 3 plus 1 is dp.
Digits ShortestDigits(double v) {
  Digits out;
  if (v == 0) return out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d.push_back(s[i]);
  }
  out.dp = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  return out;
}

// `n` significant digits, correctly rounded (n >= 1).
Digits RoundedDigits(double v, int n) {
  Digits out;
  if (v == 0) return out;
  std::vector<char> buf(n + 32);
  // One digit stands before the point, so n - 1 decimals make n significant digits.
  std::snprintf(buf.data(), buf.size(), "%.*e", n - 1, v);
  std::string_view s(buf.data());
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d.push_back(s[i]);
  }
  out.dp = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  return out;
}

// Cuts or pads the digits to prec decimals but does not round, so digs has to be rounded already.
// Digits "12" with prec 3 give 1.200. The exponent has at least two digits.
void FmtE(std::string* out, const Digits& digs, int prec, char fmt) {
  out->push_back(digs.d.empty() ? '0' : digs.d[0]);
  if (prec > 0) {
    out->push_back('.');
    int i = 1;
    int m = std::min(static_cast<int>(digs.d.size()), prec + 1);
    for (; i < m; ++i) out->push_back(digs.d[i]);
    for (; i <= prec; ++i) out->push_back('0');
  }
  out->push_back(fmt);
  // Zero has dp 0, which would otherwise show as exponent -1.
  int exp = digs.d.empty() ? 0 : digs.dp - 1;
  out->push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out->push_back('0');
  *out += std::to_string(exp);
}

void FmtF(std::string* out, const Digits& digs, int prec) {
  int nd = static_cast<int>(digs.d.size());
  if (digs.dp > 0) {
    int m = std::min(nd, digs.dp);
    out->append(digs.d, 0, m);
    for (; m < digs.dp; ++m) out->push_back('0');
  } else {
    out->push_back('0');
  }
  if (prec > 0) {
    out->push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit at decimal place i; places outside the digits are zeros. For 0.05, dp
      // is -1: place 1 maps to -1 and gives 0, place 2 maps to 0 and gives 5.
      int j = digs.dp + i - 1;
      out->push_back(j >= 0 && j < nd ? digs.d[j] : '0');
    }
  }
}

// Works on the bits of the double, which must be finite; FormatFloat sorts out infinity and NaN
// before.
void FmtBits(std::string* out, double v, char fmt, int prec) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bool neg = bits >> 63;
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  // A zero exponent field marks zero or a subnormal: it scales like field 1 but lacks the implicit
  // leading bit that other numbers get here.
  if (exp == 0) {
    exp++;
  } else {
    mant |= uint64_t{1} << 52;
  }
  exp += -1023;
  // The mantissa as a whole number times a power of two: 1.0 is 4503599627370496p-52.
  if (fmt == 'b') {
    if (neg) out->push_back('-');
    *out += std::to_string(mant);
    out->push_back('p');
    exp -= 52;
    if (exp >= 0) out->push_back('+');
    *out += std::to_string(exp);
    return;
  }
  if (mant == 0) exp = 0;
  // Puts the leading 1 at bit 60, leaving fifteen hex digits below it. The loop shifts only
  // subnormals, whose leading bit lies lower.
  mant <<= 60 - 52;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even: extra is the dropped part, and or-ing in the lowest kept bit tips an
    // exact tie upwards only when that bit is 1. For 1.5 with prec 0, extra is exactly half and
    // mant is 1, so mant becomes 2; the carry into bit 61 is then shifted back, giving 0x1p+01.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (neg) out->push_back('-');
  out->push_back('0');
  out->push_back(fmt);
  out->push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Pushes the leading digit off the top, so the next hex digit sits in the upper four bits.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out->push_back('.');
    while (mant != 0) {
      out->push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out->push_back('.');
    for (int i = 0; i < prec; ++i) {
      out->push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out->push_back(fmt == 'X' ? 'P' : 'p');
  out->push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out->push_back('0');
  *out += std::to_string(exp);
}

// The formatter of one printf directive or one default-form operand.
class Printer {
 public:
  explicit Printer(std::string* out) : out_(out) {}

  struct Flags {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    // Sprintf moves + and # here for %v. That way %+v can ask for field names without also putting
    // a sign on the numbers inside.
    bool plus_v = false, sharp_v = false;
    bool wid_present = false, prec_present = false;
    int wid = 0, prec = 0;
  };
  Flags f;

  // Nil has no formatter of its own, so it is settled here: %v and %T print it, other verbs report
  // it. %p is refused for every value.
  void PrintArg(const Value& arg, int32_t verb) {
    if (arg.IsNil()) {
      if (verb == 'T' || verb == 'v') {
        PadString("<nil>");
      } else {
        BadVerb(verb, arg);
      }
      return;
    }
    if (verb == 'T') {
      FmtS(arg.TypeName());
      return;
    }
    if (verb == 'p') {
      BadVerb(verb, arg);
      return;
    }
    PrintValue(arg, verb, 0);
  }

  // Width and precision apply to each element, not to the whole: %3d on a list of 1 and 2 gives [
  // 1   2].
  void PrintValue(const Value& v, int32_t verb, int depth) {
    switch (v.kind()) {
      case Value::Kind::kNil:
        if (f.sharp_v) {
          *out_ += "interface {}(nil)";
        } else {
          *out_ += "<nil>";
        }
        return;
      case Value::Kind::kBool:
        if (verb == 't' || verb == 'v') {
          PadString(v.AsBool() ? "true" : "false");
        } else {
          BadVerb(verb, v);
        }
        return;
      case Value::Kind::kInt:
      case Value::Kind::kInt64:
        FmtInteger(static_cast<uint64_t>(v.AsInt()), true, verb, v);
        return;
      case Value::Kind::kUint8:
        FmtInteger(static_cast<uint64_t>(v.AsInt()), false, verb, v);
        return;
      case Value::Kind::kFloat64:
        FmtFloatVerb(v.AsFloat(), verb, v);
        return;
      case Value::Kind::kComplex128:
        FmtComplex(v, verb);
        return;
      case Value::Kind::kString:
        FmtString(v.AsString(), verb, v);
        return;
      case Value::Kind::kList:
        if (f.sharp_v) {
          *out_ += "[]interface {}{";
          for (size_t i = 0; i < v.ListLen(); ++i) {
            if (i > 0) *out_ += ", ";
            PrintValue(v.ListAt(i), verb, depth + 1);
          }
          out_->push_back('}');
        } else {
          out_->push_back('[');
          for (size_t i = 0; i < v.ListLen(); ++i) {
            if (i > 0) out_->push_back(' ');
            PrintValue(v.ListAt(i), verb, depth + 1);
          }
          out_->push_back(']');
        }
        return;
      case Value::Kind::kMap: {
        *out_ += f.sharp_v ? "map[string]interface {}{" : "map[";
        bool first = true;
        for (const auto& [key, value] : v.AsMap()) {
          if (!first) *out_ += f.sharp_v ? ", " : " ";
          first = false;
          FmtString(key, verb, Value::String(key));
          out_->push_back(':');
          PrintValue(value, verb, depth + 1);
        }
        out_->push_back(f.sharp_v ? '}' : ']');
        return;
      }
      case Value::Kind::kRecord: {
        if (f.sharp_v) *out_ += v.RecordTypeOf().name;
        out_->push_back('{');
        const auto& names = v.RecordTypeOf().fields;
        const auto& values = v.RecordValues();
        for (size_t i = 0; i < values.size(); ++i) {
          if (i > 0) *out_ += f.sharp_v ? ", " : " ";
          if (f.plus_v || f.sharp_v) {
            *out_ += names[i];
            out_->push_back(':');
          }
          PrintValue(values[i], verb, depth + 1);
        }
        out_->push_back('}');
        return;
      }
    }
  }

  // The value is printed with v, which each kind accepts, so this does not recurse without end.
  void BadVerb(int32_t verb, const Value& arg) {
    *out_ += "%!";
    AppendRune(out_, verb);
    out_->push_back('(');
    if (arg.IsNil()) {
      *out_ += "<nil>";
    } else {
      *out_ += arg.TypeName();
      out_->push_back('=');
      PrintArg(arg, 'v');
    }
    out_->push_back(')');
  }

  void WritePadding(int n) {
    if (n <= 0) return;
    out_->append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }

  void Pad(std::string_view b) {
    if (!f.wid_present || f.wid == 0) {
      *out_ += b;
      return;
    }
    // Counts characters, not bytes, so é takes one column.
    int width = f.wid - static_cast<int>(RuneCount(b));
    if (!f.minus) {
      WritePadding(width);
      *out_ += b;
    } else {
      *out_ += b;
      WritePadding(width);
    }
  }
  void PadString(std::string_view s) { Pad(s); }

  // Precision counts characters, and the cut falls between them: "héllo" with precision 2 keeps
  // the three bytes of "hé".
  std::string_view Truncate(std::string_view s) {
    if (f.prec_present) {
      size_t i = 0, w = 0;
      for (int n = 0; i < s.size(); i += w, ++n) {
        if (n == f.prec) return s.substr(0, i);
        DecodeRune(s, i, &w);
      }
    }
    return s;
  }

  void FmtS(std::string_view s) { PadString(Truncate(s)); }

  // Truncates before quoting, so the precision applies to the text and the closing quote is not
  // cut off.
  void FmtQ(std::string_view s) {
    s = Truncate(s);
    if (f.sharp && CanBackquote(s)) {
      PadString("`" + std::string(s) + "`");
      return;
    }
    Pad(Quote(s, f.plus));
  }

  // Precision counts bytes here, not characters. The width is worked out up front because the
  // output goes straight to out_: "hi" takes 4 columns as 6869, 5 as 68 69, 6 as 0x6869 and 9 as
  // 0x68 0x69.
  void FmtSx(std::string_view s, const char* digits) {
    int length = static_cast<int>(s.size());
    if (f.prec_present && f.prec < length) length = f.prec;
    int width = 2 * length;
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += length - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      if (f.wid_present) WritePadding(f.wid);
      return;
    }
    if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
    if (f.sharp) {
      out_->push_back('0');
      out_->push_back(digits[16]);
    }
    for (int i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        out_->push_back(' ');
        if (f.sharp) {
          out_->push_back('0');
          out_->push_back(digits[16]);
        }
      }
      // Without the cast a byte of 0x80 or more could be negative and index before the table.
      unsigned char c = static_cast<unsigned char>(s[i]);
      out_->push_back(digits[c >> 4]);
      out_->push_back(digits[c & 0xF]);
    }
    if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
  }

  void FmtString(std::string_view s, int32_t verb, const Value& arg) {
    switch (verb) {
      case 'v':
        if (f.sharp_v) {
          FmtQ(s);
        } else {
          FmtS(s);
        }
        return;
      case 's':
        FmtS(s);
        return;
      case 'x':
        FmtSx(s, kLowerHex);
        return;
      case 'X':
        FmtSx(s, kUpperHex);
        return;
      case 'q':
        FmtQ(s);
        return;
      default:
        BadVerb(verb, arg);
    }
  }

  // Builds the text backwards, lowest digit first, then prefix and sign, and reverses it at the
  // end; the prefixes are therefore spelled b0 and o0.
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, int32_t verb, const char* digits) {
    bool negative = is_signed && static_cast<int64_t>(u) < 0;
    // Unsigned negation gives the right magnitude even for the smallest int64, which has no
    // positive counterpart.
    if (negative) u = -u;
    int prec = 0;
    if (f.prec_present) {
      prec = f.prec;
      // With an explicit precision of 0 the number 0 has no digits, leaving only blanks for the
      // width.
      if (prec == 0 && u == 0) {
        bool old_zero = f.zero;
        f.zero = false;
        WritePadding(f.wid);
        f.zero = old_zero;
        return;
      }
    } else if (f.zero && f.wid_present) {
      // Zero padding is done as extra digits, so the zeros come after the sign: %05d of -42 sets
      // prec to 4 and gives -0042.
      prec = f.wid;
      if (negative || f.plus || f.space) prec--;
    }
    std::string buf;
    while (u >= static_cast<uint64_t>(base)) {
      buf.push_back(digits[u % base]);
      u /= base;
    }
    buf.push_back(digits[u]);
    while (static_cast<int>(buf.size()) < prec) buf.push_back('0');
    if (f.sharp) {
      switch (base) {
        case 2:
          buf += "b0";
          break;
        case 8:
          if (buf.back() != '0') buf.push_back('0');
          break;
        case 16:
          buf.push_back(digits[16]);
          buf.push_back('0');
          break;
      }
    }
    if (verb == 'O') buf += "o0";
    if (negative) {
      buf.push_back('-');
    } else if (f.plus) {
      buf.push_back('+');
    } else if (f.space) {
      buf.push_back(' ');
    }
    std::string rev(buf.rbegin(), buf.rend());
    bool old_zero = f.zero;
    // The zeros are in by now, so the padding left is blank.
    f.zero = false;
    Pad(rev);
    f.zero = old_zero;
  }

  void FmtInteger(uint64_t v, bool is_signed, int32_t verb, const Value& arg) {
    switch (verb) {
      case 'v':
        // Only uint8 arrives unsigned, and %#v shows it in hex, 10 as 0xa. Sprintf moved # to
        // sharp_v, so it is raised again for the prefix.
        if (f.sharp_v && !is_signed) {
          bool old = f.sharp;
          f.sharp = true;
          FmtIntegerBase(v, 16, false, 'v', kLowerHex);
          f.sharp = old;
        } else {
          FmtIntegerBase(v, 10, is_signed, verb, kLowerHex);
        }
        return;
      case 'd':
        FmtIntegerBase(v, 10, is_signed, verb, kLowerHex);
        return;
      case 'b':
        FmtIntegerBase(v, 2, is_signed, verb, kLowerHex);
        return;
      case 'o':
      case 'O':
        FmtIntegerBase(v, 8, is_signed, verb, kLowerHex);
        return;
      case 'x':
        FmtIntegerBase(v, 16, is_signed, verb, kLowerHex);
        return;
      case 'X':
        FmtIntegerBase(v, 16, is_signed, verb, kUpperHex);
        return;
      case 'c': {
        std::string s;
        // The comparison is unsigned, so a negative number looks huge and becomes the replacement
        // character too.
        AppendRune(&s, v > static_cast<uint64_t>(kMaxRune) ? kRuneError : static_cast<int32_t>(v));
        Pad(s);
        return;
      }
      case 'q':
        Pad(QuoteRune(v > static_cast<uint64_t>(kMaxRune) ? kRuneError : static_cast<int64_t>(v),
                      f.plus));
        return;
      case 'U':
        FmtUnicode(v);
        return;
      default:
        BadVerb(verb, arg);
    }
  }

  // Writes at least four digits: 0x41 yields two, which brings prec down to 2, and two zeros make
  // it U+0041. With # the character follows, as in U+0041 'A'; it is built first because the digit
  // loop uses up u.
  void FmtUnicode(uint64_t u) {
    int prec = 4;
    if (f.prec_present && f.prec > 4) prec = f.prec;
    std::string tail;
    if (f.sharp && u <= static_cast<uint64_t>(kMaxRune) && IsPrintRune(static_cast<int32_t>(u))) {
      tail = " '";
      AppendRune(&tail, static_cast<int32_t>(u));
      tail.push_back('\'');
    }
    std::string hex;
    while (u >= 16) {
      hex.push_back(kUpperHex[u & 0xF]);
      prec--;
      u >>= 4;
    }
    hex.push_back(kUpperHex[u]);
    prec--;
    for (; prec > 0; prec--) hex.push_back('0');
    std::string s = "U+" + std::string(hex.rbegin(), hex.rend()) + tail;
    bool old_zero = f.zero;
    f.zero = false;
    Pad(s);
    f.zero = old_zero;
  }

  void FmtFloatVerb(double v, int32_t verb, const Value& arg) {
    switch (verb) {
      case 'v':
        FmtFloat(v, 'g', -1);
        return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        FmtFloat(v, static_cast<char>(verb), -1);
        return;
      case 'f':
      case 'e':
      case 'E':
        FmtFloat(v, static_cast<char>(verb), 6);
        return;
      case 'F':
        FmtFloat(v, 'f', 6);
        return;
      default:
        BadVerb(verb, arg);
    }
  }

  void FmtComplex(const Value& v, int32_t verb) {
    switch (verb) {
      case 'v':
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
      case 'f':
      case 'F':
      case 'e':
      case 'E': {
        bool old_plus = f.plus;
        out_->push_back('(');
        FmtFloatVerb(v.AsComplex().real(), verb, v);
        // The imaginary part always shows its sign, which joins the two: (1+2i).
        f.plus = true;
        FmtFloatVerb(v.AsComplex().imag(), verb, v);
        *out_ += "i)";
        f.plus = old_plus;
        return;
      }
      default:
        BadVerb(verb, v);
    }
  }

  void FmtFloat(double v, char verb, int prec) {
    if (f.prec_present) prec = f.prec;
    // Ensures that num[0] is a sign and num[1] the first character after it; the code below relies
    // on this.
    std::string num = "+" + FormatFloat(v, verb, prec);
    if (num[1] == '-' || num[1] == '+') {
      num.erase(0, 1);
    } else {
      num[0] = '+';
    }
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    // Infinity and NaN are not padded with zeros. NaN loses its sign unless one was asked for,
    // while a plain +Inf keeps it.
    if (num[1] == 'I' || num[1] == 'N') {
      bool old_zero = f.zero;
      f.zero = false;
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      Pad(num);
      f.zero = old_zero;
      return;
    }
    // With # a point is added if there is none, and g keeps trailing zeros up to its precision, 6
    // if none is given. For 1 the loop leaves digits at 5, so the result is 1.00000. An exponent
    // moves to tail and returns after the zeros.
    if (f.sharp && verb != 'b') {
      int digits = 0;
      switch (verb) {
        case 'v':
        case 'g':
        case 'G':
        case 'x':
          digits = prec;
          if (digits == -1) digits = 6;
          break;
      }
      std::string tail;
      bool has_point = false, saw_nonzero = false;
      for (size_t i = 1; i < num.size(); ++i) {
        char c = num[i];
        if (c == '.') {
          has_point = true;
          continue;
        }
        if (c == 'p' || c == 'P') {
          tail = num.substr(i);
          num.resize(i);
          break;
        }
        if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') {
          tail = num.substr(i);
          num.resize(i);
          break;
        }
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) digits--;
      }
      if (!has_point) {
        if (num.size() == 2 && num[1] == '0') digits--;
        num.push_back('.');
      }
      for (; digits > 0; digits--) num.push_back('0');
      num += tail;
    }
    if (f.plus || num[0] != '+') {
      // Writes the sign first so that the zeros follow it: -3.5 as %07.2f gives -003.50.
      if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
        out_->push_back(num[0]);
        WritePadding(f.wid - static_cast<int>(num.size()));
        out_->append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

 private:
  std::string* out_;
};

bool IsSpecialFloat(double v, std::string* out) {
  if (std::isnan(v)) {
    *out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    *out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

// Reads a decimal number at format[i...]; values beyond a million are refused.
bool ParseNum(std::string_view s, size_t* i, int* num) {
  *num = 0;
  bool isnum = false;
  for (; *i < s.size() && s[*i] >= '0' && s[*i] <= '9'; ++*i) {
    // Tested before another digit is added, so num cannot overflow. For a width or precision that
    // is too long, jumping to the end of s makes Sprintf find no verb and write NOVERB.
    if (*num > 1000000) {
      *i = s.size();
      *num = 0;
      return false;
    }
    *num = *num * 10 + (s[*i] - '0');
    isnum = true;
  }
  return isnum;
}

// Reads the value for a * and uses up the argument even when it is no fitting integer.
bool IntFromArg(const std::vector<Value>& a, size_t* arg_num, int* num) {
  *num = 0;
  bool is_int = false;
  if (*arg_num < a.size()) {
    const Value& v = a[*arg_num];
    if (v.IsInteger()) {
      *num = static_cast<int>(v.AsInt());
      is_int = static_cast<int64_t>(*num) == v.AsInt();
    }
    ++*arg_num;
    if (*num > 1000000 || *num < -1000000) {
      *num = 0;
      is_int = false;
    }
  }
  return is_int;
}

}  // namespace

// i must lie inside s. The width is at least 1, so loops that step by it move on even over
// ill-formed bytes. As an example, é is C3 A9: 3 * 64 + 0x29 is 0xE9.
int32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *width = 1;
  if (c < 0x80) return c;
  size_t n = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF && n >= 2 && (b(i + 1) & 0xC0) == 0x80) {
    *width = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && n >= 3) {
    unsigned char c1 = b(i + 1), c2 = b(i + 2);
    // The second byte's range does the finer checks: after E0 a lower one would be an overlong
    // form, after ED a higher one a surrogate.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 >= lo && c1 <= hi && (c2 & 0xC0) == 0x80) {
      *width = 3;
      return ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && n >= 4) {
    unsigned char c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
    // Likewise, F0 followed by less than 0x90 is overlong, and F4 followed by more than 0x8F lies
    // beyond U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 >= lo && c1 <= hi && (c2 & 0xC0) == 0x80 && (c3 & 0xC0) == 0x80) {
      *width = 4;
      return ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((c2 & 0x3F) << 6) | (c3 & 0x3F);
    }
  }
  return kRuneError;
}

void AppendRune(std::string* out, int32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decides what quoting shows as is. Only the ranges listed are refused, so a code point without an
// assigned character can pass.
bool IsPrintRune(int32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0) return false;  // DEL, C1 controls, no-break space
  if (r == 0xAD) return false;  // soft hyphen
  if (!ValidRune(r)) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) {
    return false;  // spaces other than ASCII's, format characters
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFFF0 && r <= 0xFFFB)) return false;
  return true;
}

std::string Quote(std::string_view s, bool ascii) {
  std::string out = "\"";
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    int32_t r = DecodeRune(s, i, &w);
    if (w == 1 && r == kRuneError) {
      out += "\\x";
      out.push_back(kLowerHex[static_cast<unsigned char>(s[i]) >> 4]);
      out.push_back(kLowerHex[static_cast<unsigned char>(s[i]) & 0xF]);
      continue;
    }
    AppendEscapedRune(&out, r, '"', ascii);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(int64_t r, bool ascii) {
  std::string out = "'";
  AppendEscapedRune(&out, ValidRune(r) ? static_cast<int32_t>(r) : kRuneError, '\'', ascii);
  out.push_back('\'');
  return out;
}

// A negative prec asks for the shortest form. For the decimal formats the sign is written first
// and the rest works on the absolute value; signbit also catches negative zero, which gives -0.
std::string FormatFloat(double v, char fmt, int prec) {
  std::string out;
  if (IsSpecialFloat(v, &out)) return out;
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') {
    FmtBits(&out, v, fmt, prec);
    return out;
  }
  if (std::signbit(v)) out.push_back('-');
  double a = std::fabs(v);
  bool shortest = prec < 0;
  Digits digs;
  switch (fmt) {
    case 'e':
    case 'E':
      digs = shortest ? ShortestDigits(a) : RoundedDigits(a, prec + 1);
      if (shortest) prec = std::max(static_cast<int>(digs.d.size()) - 1, 0);
      FmtE(&out, digs, prec, fmt);
      return out;
    case 'f':
      if (shortest) {
        digs = ShortestDigits(a);
        // Decimals needed to show all digits: 1234.5 has 5 digits with dp 4, hence 1.
        prec = std::max(static_cast<int>(digs.d.size()) - digs.dp, 0);
        FmtF(&out, digs, prec);
      } else {
        // A double has up to 309 digits before the point, so 400 spare bytes are enough.
        std::vector<char> buf(static_cast<size_t>(prec) + 400);
        std::snprintf(buf.data(), buf.size(), "%.*f", prec, a);
        out += buf.data();
      }
      return out;
    default: {  // 'g', 'G'
      if (shortest) {
        digs = ShortestDigits(a);
      } else {
        if (prec == 0) prec = 1;
        digs = RoundedDigits(a, prec);
      }
      int nd = static_cast<int>(digs.d.size());
      if (nd == 0) digs.dp = 1;  // zero reads as "0" with its point after the digit
      int eprec = prec;
      if (eprec > nd && nd >= digs.dp) eprec = nd;
      // The shortest form switches to an exponent from a million up: 100000 has exp 5 and stays
      // plain, 1000000 has exp 6 and becomes 1e+06.
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      if (shortest) prec = nd;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(&out, digs, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Drops trailing zeros: 2.5 with precision 3 has nd 2 and dp 1, so one decimal is written,
      // not two.
      if (prec > digs.dp) prec = nd;
      FmtF(&out, digs, std::max(prec - digs.dp, 0));
      return out;
    }
  }
}

void AppendDefault(std::string* out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      *out += v.AsString();
      return;
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
    case Value::Kind::kUint8: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out->append(buf, res.ptr);
      return;
    }
    default: {
      Printer p(out);
      p.PrintArg(v, 'v');
    }
  }
}

std::string Sprint(const std::vector<Value>& args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == Value::Kind::kString;
    // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 gives 1
    // 2a3.
    if (i > 0 && !is_string && !prev_string) out.push_back(' ');
    AppendDefault(&out, args[i]);
    prev_string = is_string;
  }
  return out;
}

std::string Sprintln(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendDefault(&out, args[i]);
  }
  out.push_back('\n');
  return out;
}

namespace {

// Reads an argument index "[n]" at format[*i]; returns whether one was there.
bool ArgNumber(std::string_view format, size_t* i, size_t num_args, size_t* arg_num,
               bool* reordered, bool* good_arg_num) {
  if (*i >= format.size() || format[*i] != '[') return false;
  *reordered = true;
  std::string_view rest = format.substr(*i);
  int index = 0;
  size_t wid = 1;
  bool ok = false;
  if (rest.size() >= 3) {
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == ']') {
        size_t j = 1;
        int n = 0;
        bool isnum = ParseNum(rest.substr(0, k), &j, &n);
        // Skips the whole bracket even if its content is bad; without a closing one, only the [ is
        // skipped.
        wid = k + 1;
        if (isnum && j == k) {
          index = n - 1;
          ok = true;
        }
        break;
      }
    }
  }
  *i += wid;
  if (ok && index >= 0 && static_cast<size_t>(index) < num_args) {
    *arg_num = static_cast<size_t>(index);
    return true;
  }
  *good_arg_num = false;
  // True for a well-formed index that is out of range; in both cases good_arg_num makes Sprintf
  // write BADINDEX instead of a value.
  return ok;
}

}  // namespace

// Arguments are taken in order unless [n] moves arg_num. %[2]*[1]d with 12 and 6 takes its width 6
// from the second argument, then goes back to the first and prints 12 after four blanks.
std::string Sprintf(std::string_view format, const std::vector<Value>& a) {
  std::string out;
  Printer p(&out);
  size_t end = format.size();
  size_t arg_num = 0;
  // Set while an index has been read that no * or verb has used yet.
  bool after_index = false;
  bool reordered = false;
  for (size_t i = 0; i < end;) {
    bool good_arg_num = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;
    p.f = Printer::Flags{};
    bool simple_done = false;
    for (; i < end; ++i) {
      char c = format[i];
      bool flag = true;
      switch (c) {
        case '#':
          p.f.sharp = true;
          break;
        case '0':
          // Zeros on the right would change a number, so - wins in either order.
          p.f.zero = !p.f.minus;
          break;
        case '+':
          p.f.plus = true;
          break;
        case '-':
          p.f.minus = true;
          p.f.zero = false;
          break;
        case ' ':
          p.f.space = true;
          break;
        default:
          flag = false;
      }
      if (flag) continue;
      // Shortcut for a verb directly after the flags. With no argument left it is not taken, so
      // that the code below reports the missing one.
      if (c >= 'a' && c <= 'z' && arg_num < a.size()) {
        if (c == 'v') {
          p.f.sharp_v = p.f.sharp;
          p.f.sharp = false;
          p.f.plus_v = p.f.plus;
          p.f.plus = false;
        }
        p.PrintArg(a[arg_num], c);
        ++arg_num;
        ++i;
        simple_done = true;
      }
      break;
    }
    if (simple_done) continue;

    after_index = ArgNumber(format, &i, a.size(), &arg_num, &reordered, &good_arg_num);

    if (i < end && format[i] == '*') {
      ++i;
      p.f.wid_present = IntFromArg(a, &arg_num, &p.f.wid);
      if (!p.f.wid_present) out += "%!(BADWIDTH)";
      // A negative width from an argument means left-justified, as if - were written.
      if (p.f.wid < 0) {
        p.f.wid = -p.f.wid;
        p.f.minus = true;
        p.f.zero = false;
      }
      after_index = false;
    } else {
      p.f.wid_present = ParseNum(format, &i, &p.f.wid);
      // In %[1]5d the index has no * to belong to, which is an error.
      if (after_index && p.f.wid_present) good_arg_num = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;
      after_index = ArgNumber(format, &i, a.size(), &arg_num, &reordered, &good_arg_num);
      if (i < end && format[i] == '*') {
        ++i;
        p.f.prec_present = IntFromArg(a, &arg_num, &p.f.prec);
        if (p.f.prec < 0) {
          p.f.prec = 0;
          p.f.prec_present = false;
        }
        if (!p.f.prec_present) out += "%!(BADPREC)";
        after_index = false;
      } else {
        p.f.prec_present = ParseNum(format, &i, &p.f.prec);
        if (!p.f.prec_present) {
          p.f.prec = 0;
          p.f.prec_present = true;
        }
      }
    }

    if (!after_index) {
      after_index = ArgNumber(format, &i, a.size(), &arg_num, &reordered, &good_arg_num);
    }

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }

    size_t size = 1;
    int32_t verb = static_cast<unsigned char>(format[i]);
    if (verb >= 0x80) verb = DecodeRune(format, i, &size);
    i += size;

    // Tested first, as %% uses no argument and needs none.
    if (verb == '%') {
      out.push_back('%');
    } else if (!good_arg_num) {
      out += "%!";
      AppendRune(&out, verb);
      out += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      out += "%!";
      AppendRune(&out, verb);
      out += "(MISSING)";
    } else {
      if (verb == 'v') {
        p.f.sharp_v = p.f.sharp;
        p.f.sharp = false;
        p.f.plus_v = p.f.plus;
        p.f.plus = false;
      }
      p.PrintArg(a[arg_num], verb);
      ++arg_num;
    }
  }
  // Lists the arguments left over with type and value. This is off once an index was used, since
  // arg_num then no longer shows which ones were taken.
  if (!reordered && arg_num < a.size()) {
    p.f = Printer::Flags{};
    out += "%!(EXTRA ";
    for (size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) out += ", ";
      if (a[k].IsNil()) {
        out += "<nil>";
      } else {
        out += a[k].TypeName();
        out.push_back('=');
        p.PrintArg(a[k], 'v');
      }
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace tmpl
