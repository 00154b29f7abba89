#include "template.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "format.h"

namespace tmpl {

namespace {

constexpr std::string_view kTemplateName = "template";
constexpr int kMaxExecDepth = 100000;
constexpr int kMaxParseDepth = 10000;

// ---------------------------------------------------------------------------------------
// Stack room: deep nesting stops with the language's depth error before the thread's stack
// runs out.

// The lowest address of the calling thread's stack, looked up once per thread (for the main
// thread the lookup reads the process's memory map).
uintptr_t StackLow() {
  thread_local uintptr_t low = [] {
    uintptr_t l = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) l = reinterpret_cast<uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
    return l;
  }();
  return low;
}

class StackRoom {
 public:
  // Allows half of the stack left below the caller (512 KiB when the stack is unknown).
  StackRoom() {
    uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t low = StackLow();
    uintptr_t room = low != 0 && top > low ? (top - low) / 2 : 512 * 1024;
    limit_ = top > room ? top - room : 0;
  }
  // Whether less than `reserve` bytes are left before the limit.
  bool Low(uintptr_t reserve = 0) const {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit_ + reserve;
  }

 private:
  uintptr_t limit_ = 0;
};

// ---------------------------------------------------------------------------------------
// Lexer

enum class It {
  kError,
  kBool,
  kChar,
  kCharConstant,
  kComment,
  kComplex,
  kAssign,
  kDeclare,
  kEOF,
  kField,
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,
  kKeyword,
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Item {
  It typ = It::kEOF;
  int pos = 0;
  std::string val;
  int line = 0;
};

std::string ItemString(const Item& i) {
  if (i.typ == It::kEOF) return "EOF";
  if (i.typ == It::kError) return i.val;
  if (i.typ > It::kKeyword) return "<" + i.val + ">";
  size_t w = 0, n = 0, k = 0;
  for (; k < i.val.size() && n < 10; k += w, ++n) DecodeRune(i.val, k, &w);
  if (k < i.val.size()) return Quote(i.val.substr(0, k)) + "...";
  return Quote(i.val);
}

std::string RuneU(int32_t r) { return Sprintf("%#U", {Value::Int(r)}); }

bool IsSpace(int32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

bool IsAlphaNumeric(int32_t r) {
  if (r < 0x80) {
    return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  // Beyond ASCII, letters and digits: every printable character outside the Latin-1
  // punctuation and symbol block and the general punctuation and symbol blocks.
  if (r < 0xC0) return r == 0xAA || r == 0xB5 || r == 0xBA;
  if (r == 0xD7 || r == 0xF7) return false;
  if (r >= 0x2000 && r <= 0x2BFF) return false;
  if (r >= 0x3000 && r <= 0x303F) return false;
  return IsPrintRune(r);
}

class Lexer {
 public:
  explicit Lexer(std::string_view input) : in_(input) {}

  std::vector<Item> Run() {
    enum class St { kText, kLeftDelim, kComment, kRightDelim, kInside, kDone };
    St st = St::kText;
    while (st != St::kDone) {
      switch (st) {
        case St::kText:
          st = LexText() ? St::kLeftDelim : St::kDone;
          break;
        case St::kLeftDelim:
          st = LexLeftDelim() ? St::kComment : St::kInside;
          break;
        case St::kComment:
          st = LexComment() ? St::kText : St::kDone;
          break;
        case St::kRightDelim:
          LexRightDelim();
          st = St::kText;
          break;
        case St::kInside: {
          int r = LexInsideAction();
          st = r == 0 ? St::kInside : r == 1 ? St::kRightDelim : St::kDone;
          break;
        }
        case St::kDone:
          break;
      }
    }
    return std::move(items_);
  }

 private:
  static constexpr int32_t kEof = -1;

  int32_t Next() {
    if (pos_ >= in_.size()) {
      at_eof_ = true;
      return kEof;
    }
    size_t w = 0;
    int32_t r = DecodeRune(in_, pos_, &w);
    pos_ += w;
    last_width_ = w;
    if (r == '\n') line_++;
    return r;
  }
  int32_t Peek() {
    int32_t r = Next();
    Backup();
    return r;
  }
  void Backup() {
    if (!at_eof_ && pos_ > 0) {
      pos_ -= last_width_;
      if (in_[pos_] == '\n') line_--;
    }
  }
  void Emit(It t) {
    items_.push_back(Item{t, static_cast<int>(start_),
                          std::string(in_.substr(start_, pos_ - start_)), start_line_});
    start_ = pos_;
    start_line_ = line_;
  }
  void Ignore() {
    for (size_t i = start_; i < pos_; ++i) {
      if (in_[i] == '\n') line_++;
    }
    start_ = pos_;
    start_line_ = line_;
  }
  bool Accept(std::string_view valid) {
    int32_t r = Next();
    if (r != kEof && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) {
      return true;
    }
    Backup();
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }
  void Errorf(std::string msg) {
    items_.push_back(Item{It::kError, static_cast<int>(start_), std::move(msg), start_line_});
  }
  void CountLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (in_[i] == '\n') line_++;
    }
  }
  static bool HasLeftTrimMarker(std::string_view s) {
    return s.size() >= 2 && s[0] == '-' && IsSpace(static_cast<unsigned char>(s[1]));
  }
  static bool HasRightTrimMarker(std::string_view s) {
    return s.size() >= 2 && IsSpace(static_cast<unsigned char>(s[0])) && s[1] == '-';
  }
  static bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
  }
  std::string_view Rest(size_t at) const {
    return at <= in_.size() ? in_.substr(at) : std::string_view();
  }

  // Returns true when a left delimiter follows.
  bool LexText() {
    size_t x = in_.find("{{", pos_);
    if (x != std::string_view::npos) {
      pos_ = x;
      size_t trim = 0;
      if (HasLeftTrimMarker(Rest(pos_ + 2))) {
        std::string_view before = in_.substr(start_, pos_ - start_);
        size_t keep = before.find_last_not_of(" \t\r\n");
        trim = before.size() - (keep == std::string_view::npos ? 0 : keep + 1);
      }
      pos_ -= trim;
      if (pos_ > start_) {
        CountLines(start_, pos_);
        Emit(It::kText);
      }
      pos_ += trim;
      Ignore();
      return true;
    }
    pos_ = in_.size();
    if (pos_ > start_) {
      CountLines(start_, pos_);
      Emit(It::kText);
    }
    Emit(It::kEOF);
    return false;
  }

  std::pair<bool, bool> AtRightDelim() {
    if (HasRightTrimMarker(Rest(pos_)) && StartsWith(Rest(pos_ + 2), "}}")) return {true, true};
    if (StartsWith(Rest(pos_), "}}")) return {true, false};
    return {false, false};
  }

  static size_t LeftTrimLength(std::string_view s) {
    size_t k = s.find_first_not_of(" \t\r\n");
    return k == std::string_view::npos ? s.size() : k;
  }

  // Returns true when a comment starts.
  bool LexLeftDelim() {
    pos_ += 2;
    bool trim = HasLeftTrimMarker(Rest(pos_));
    size_t after = trim ? 2 : 0;
    if (StartsWith(Rest(pos_ + after), "/*")) {
      pos_ += after;
      Ignore();
      return true;
    }
    Emit(It::kLeftDelim);
    pos_ += after;
    Ignore();
    paren_depth_ = 0;
    return false;
  }

  bool LexComment() {
    pos_ += 2;
    size_t i = in_.find("*/", pos_);
    if (i == std::string_view::npos) {
      Errorf("unclosed comment");
      return false;
    }
    pos_ = i + 2;
    auto [delim, trim] = AtRightDelim();
    if (!delim) {
      Errorf("comment ends before closing delimiter");
      return false;
    }
    if (trim) pos_ += 2;
    pos_ += 2;
    if (trim) pos_ += LeftTrimLength(Rest(pos_));
    Ignore();
    return true;
  }

  void LexRightDelim() {
    bool trim = HasRightTrimMarker(Rest(pos_));
    if (trim) {
      pos_ += 2;
      Ignore();
    }
    pos_ += 2;
    Emit(It::kRightDelim);
    if (trim) {
      pos_ += LeftTrimLength(Rest(pos_));
      Ignore();
    }
  }

  // 0: go on inside the action, 1: right delimiter next, 2: stop (error).
  int LexInsideAction() {
    for (;;) {
      auto [delim, trim] = AtRightDelim();
      if (delim) {
        if (paren_depth_ == 0) return 1;
        Errorf("unclosed left paren");
        return 2;
      }
      int32_t r = Next();
      if (r == kEof) {
        Errorf("unclosed action");
        return 2;
      }
      if (IsSpace(r)) {
        Backup();
        if (LexSpace()) return 1;
        continue;
      }
      switch (r) {
        case '=':
          Emit(It::kAssign);
          continue;
        case ':':
          if (Next() != '=') {
            Errorf("expected :=");
            return 2;
          }
          Emit(It::kDeclare);
          continue;
        case '|':
          Emit(It::kPipe);
          continue;
        case '"':
          if (!LexQuote('"', "unterminated quoted string", It::kString)) return 2;
          continue;
        case '`':
          if (!LexRawQuote()) return 2;
          continue;
        case '$':
          if (!LexVariable()) return 2;
          continue;
        case '\'':
          if (!LexQuote('\'', "unterminated character constant", It::kCharConstant)) return 2;
          continue;
        case '(':
          Emit(It::kLeftParen);
          paren_depth_++;
          continue;
        case ')':
          Emit(It::kRightParen);
          paren_depth_--;
          if (paren_depth_ < 0) {
            Errorf("unexpected right paren " + RuneU(r));
            return 2;
          }
          continue;
        default:
          break;
      }
      if (r == '.') {
        if (pos_ < in_.size() && (in_[pos_] < '0' || in_[pos_] > '9')) {
          if (!LexFieldOrVariable(It::kField)) return 2;
          continue;
        }
      }
      if (r == '.' || r == '+' || r == '-' || (r >= '0' && r <= '9')) {
        Backup();
        if (!LexNumber()) return 2;
        continue;
      }
      if (IsAlphaNumeric(r)) {
        Backup();
        if (!LexIdentifier()) return 2;
        continue;
      }
      if (r < 0x80 && r >= 0x20 && r < 0x7F) {
        Emit(It::kChar);
        continue;
      }
      Errorf("unrecognized character in action: " + RuneU(r));
      return 2;
    }
  }

  // Returns true when the space ends at a trimming right delimiter.
  bool LexSpace() {
    int n = 0;
    while (IsSpace(Peek())) {
      Next();
      n++;
    }
    if (HasRightTrimMarker(Rest(pos_ - 1)) && StartsWith(Rest(pos_ - 1 + 2), "}}")) {
      Backup();
      if (n == 1) return true;
    }
    Emit(It::kSpace);
    return false;
  }

  bool AtTerminator() {
    int32_t r = Peek();
    if (IsSpace(r)) return true;
    switch (r) {
      case kEof:
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
    }
    return StartsWith(Rest(pos_), "}}");
  }

  bool LexIdentifier() {
    static const std::map<std::string_view, It> kKeys = {{".", It::kDot},
                                                         {"block", It::kBlock},
                                                         {"break", It::kBreak},
                                                         {"continue", It::kContinue},
                                                         {"define", It::kDefine},
                                                         {"else", It::kElse},
                                                         {"end", It::kEnd},
                                                         {"if", It::kIf},
                                                         {"range", It::kRange},
                                                         {"nil", It::kNil},
                                                         {"template", It::kTemplate},
                                                         {"with", It::kWith}};
    for (;;) {
      int32_t r = Next();
      if (IsAlphaNumeric(r)) continue;
      Backup();
      std::string_view word = in_.substr(start_, pos_ - start_);
      if (!AtTerminator()) {
        Errorf("bad character " + RuneU(r));
        return false;
      }
      auto k = kKeys.find(word);
      if (k != kKeys.end() && k->second > It::kKeyword) {
        Emit(k->second);
      } else if (word[0] == '.') {
        Emit(It::kField);
      } else if (word == "true" || word == "false") {
        Emit(It::kBool);
      } else {
        Emit(It::kIdentifier);
      }
      return true;
    }
  }

  bool LexVariable() {
    if (AtTerminator()) {
      Emit(It::kVariable);
      return true;
    }
    return LexFieldOrVariable(It::kVariable);
  }

  bool LexFieldOrVariable(It typ) {
    if (AtTerminator()) {
      Emit(typ == It::kVariable ? It::kVariable : It::kDot);
      return true;
    }
    int32_t r;
    for (;;) {
      r = Next();
      if (!IsAlphaNumeric(r)) {
        Backup();
        break;
      }
    }
    if (!AtTerminator()) {
      Errorf("bad character " + RuneU(r));
      return false;
    }
    Emit(typ);
    return true;
  }

  bool LexQuote(int32_t quote, const char* unterminated, It typ) {
    for (;;) {
      int32_t r = Next();
      if (r == '\\') {
        r = Next();
        if (r != kEof && r != '\n') continue;
      }
      if (r == kEof || r == '\n') {
        Errorf(unterminated);
        return false;
      }
      if (r == quote) break;
    }
    Emit(typ);
    return true;
  }

  bool LexRawQuote() {
    for (;;) {
      int32_t r = Next();
      if (r == kEof) {
        Errorf("unterminated raw quoted string");
        return false;
      }
      if (r == '`') break;
    }
    Emit(It::kRawString);
    return true;
  }

  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    if (IsAlphaNumeric(Peek())) {
      Next();
      return false;
    }
    return true;
  }

  bool LexNumber() {
    if (!ScanNumber()) {
      Errorf("bad number syntax: " + Quote(in_.substr(start_, pos_ - start_)));
      return false;
    }
    int32_t sign = Peek();
    if (sign == '+' || sign == '-') {
      if (!ScanNumber() || in_[pos_ - 1] != 'i') {
        Errorf("bad number syntax: " + Quote(in_.substr(start_, pos_ - start_)));
        return false;
      }
      Emit(It::kComplex);
    } else {
      Emit(It::kNumber);
    }
    return true;
  }

  std::string_view in_;
  std::vector<Item> items_;
  size_t pos_ = 0, start_ = 0, last_width_ = 0;
  bool at_eof_ = false;
  int paren_depth_ = 0;
  int line_ = 1, start_line_ = 1;
};

// ---------------------------------------------------------------------------------------
// Literals

bool Lower(char c, char want) { return (c | 0x20) == want; }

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

// Unsigned integer with the language's prefixes (0x, 0o, 0b, leading 0) and underscores.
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
  if (errno == ERANGE && std::abs(v) > 1) return false;
  *out = v;
  return true;
}

// One character of a quoted literal at s[*i]; false on a syntax error.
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
  return q != '\'' || !out->empty();
}

// ---------------------------------------------------------------------------------------
// Parse tree

enum class NT {
  kText,
  kAction,
  kBool,
  kChain,
  kCommand,
  kDot,
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kTemplate,
  kVariable,
  kWith,
  kComment,
  kBreak,
  kContinue,
  kEnd,
  kElse,
};

struct Node {
  NT type;
  int pos = 0;
  std::string text;                // text, identifier, number text, quoted string, template name
  std::vector<std::string> ident;  // field, variable, chain fields
  std::vector<Node*> nodes;        // list items, command args, pipe commands
  std::vector<Node*> decl;         // pipe declarations
  bool is_assign = false;
  bool truth = false;
  Node* pipe = nullptr;  // action, branches, template; chain operand
  Node* list = nullptr;
  Node* else_list = nullptr;
  // Literals: the value (string, bool) or the number's readings.
  Value value;
  bool is_int = false, is_uint = false, is_float = false, is_complex = false;
  int64_t int64 = 0;
  double float64 = 0;
  std::complex<double> complex128;
};

void WriteNode(const Node* n, std::string* sb);

void WritePipe(const Node* p, std::string* sb) {
  if (!p->decl.empty()) {
    for (size_t i = 0; i < p->decl.size(); ++i) {
      if (i > 0) *sb += ", ";
      WriteNode(p->decl[i], sb);
    }
    *sb += " := ";
  }
  for (size_t i = 0; i < p->nodes.size(); ++i) {
    if (i > 0) *sb += " | ";
    WriteNode(p->nodes[i], sb);
  }
}

void WriteNode(const Node* n, std::string* sb) {
  switch (n->type) {
    case NT::kText:
    case NT::kIdentifier:
    case NT::kNumber:
    case NT::kString:
      *sb += n->text;
      return;
    case NT::kComment:
      *sb += "{{" + n->text + "}}";
      return;
    case NT::kAction:
      *sb += "{{";
      WritePipe(n->pipe, sb);
      *sb += "}}";
      return;
    case NT::kBool:
      *sb += n->truth ? "true" : "false";
      return;
    case NT::kChain:
      if (n->pipe->type == NT::kPipe) {
        sb->push_back('(');
        WriteNode(n->pipe, sb);
        sb->push_back(')');
      } else {
        WriteNode(n->pipe, sb);
      }
      for (const auto& f : n->ident) *sb += "." + f;
      return;
    case NT::kCommand:
      for (size_t i = 0; i < n->nodes.size(); ++i) {
        if (i > 0) sb->push_back(' ');
        if (n->nodes[i]->type == NT::kPipe) {
          sb->push_back('(');
          WritePipe(n->nodes[i], sb);
          sb->push_back(')');
          continue;
        }
        WriteNode(n->nodes[i], sb);
      }
      return;
    case NT::kDot:
      *sb += ".";
      return;
    case NT::kField:
      for (const auto& f : n->ident) *sb += "." + f;
      return;
    case NT::kVariable:
      for (size_t i = 0; i < n->ident.size(); ++i) {
        if (i > 0) sb->push_back('.');
        *sb += n->ident[i];
      }
      return;
    case NT::kIf:
    case NT::kRange:
    case NT::kWith:
      *sb += n->type == NT::kIf ? "{{if " : n->type == NT::kRange ? "{{range " : "{{with ";
      WritePipe(n->pipe, sb);
      *sb += "}}";
      WriteNode(n->list, sb);
      if (n->else_list != nullptr) {
        *sb += "{{else}}";
        WriteNode(n->else_list, sb);
      }
      *sb += "{{end}}";
      return;
    case NT::kList:
      for (const Node* c : n->nodes) WriteNode(c, sb);
      return;
    case NT::kNil:
      *sb += "nil";
      return;
    case NT::kPipe:
      WritePipe(n, sb);
      return;
    case NT::kTemplate:
      *sb += "{{template " + Quote(n->text);
      if (n->pipe != nullptr) {
        sb->push_back(' ');
        WritePipe(n->pipe, sb);
      }
      *sb += "}}";
      return;
    case NT::kBreak:
      *sb += "{{break}}";
      return;
    case NT::kContinue:
      *sb += "{{continue}}";
      return;
    case NT::kEnd:
      *sb += "{{end}}";
      return;
    case NT::kElse:
      *sb += "{{else}}";
      return;
  }
}

std::string NodeString(const Node* n) {
  std::string s;
  WriteNode(n, &s);
  return s;
}

}  // namespace

// Every template of one parse: the shared source text, the nodes and the named roots.
struct TreeSet {
  std::string text;
  std::deque<Node> nodes;
  std::map<std::string, Node*, std::less<>> trees;
};

namespace {

struct ParseError {
  std::string msg;
};

bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NT::kComment:
      return true;
    case NT::kList:
      for (const Node* c : n->nodes) {
        if (!IsEmptyTree(c)) return false;
      }
      return true;
    case NT::kText:
      return n->text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
    default:
      return false;
  }
}

bool IsBuiltin(std::string_view name) {
  static const char* const kNames[] = {
      "and",    "call",    "html",     "index", "slice", "js", "len", "not", "or", "print",
      "printf", "println", "urlquery", "eq",    "ge",    "gt", "le",  "lt",  "ne"};
  for (const char* k : kNames) {
    if (name == k) return true;
  }
  return false;
}

// The parser shares the token stream among the trees of one source, as definitions nest in
// the text of the top-level template.
struct TokenStream {
  std::vector<Item> items;
  size_t next = 0;
  Item Take() {
    if (next < items.size()) return items[next++];
    return items.back();
  }
};

class Parser {
 public:
  Parser(TreeSet* set, TokenStream* lex, std::string name, const StackRoom* room)
      : set_(set), lex_(lex), name_(std::move(name)), room_(room) {
    vars_.push_back("$");
  }

  void ParseTop() {
    root_ = NewList(Peek().pos);
    while (Peek().typ != It::kEOF) {
      if (Peek().typ == It::kLeftDelim) {
        Item delim = Next();
        if (NextNonSpace().typ == It::kDefine) {
          Parser def(set_, lex_, "definition", room_);
          def.ParseDefinition();
          continue;
        }
        Backup2(delim);
      }
      Node* n = TextOrAction();
      if (n->type == NT::kEnd || n->type == NT::kElse) Errorf("unexpected " + NodeString(n));
      root_->nodes.push_back(n);
    }
    Add();
  }

 private:
  [[noreturn]] void Errorf(const std::string& msg) {
    throw ParseError{"template: " + std::string(kTemplateName) + ":" +
                     std::to_string(token_[0].line) + ": " + msg};
  }

  Item Next() {
    if (peek_count_ > 0) {
      peek_count_--;
    } else {
      token_[0] = lex_->Take();
    }
    return token_[peek_count_];
  }
  void Backup() { peek_count_++; }
  void Backup2(const Item& t1) {
    token_[1] = t1;
    peek_count_ = 2;
  }
  void Backup3(const Item& t2, const Item& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peek_count_ = 3;
  }
  Item Peek() {
    if (peek_count_ > 0) return token_[peek_count_ - 1];
    peek_count_ = 1;
    token_[0] = lex_->Take();
    return token_[0];
  }
  Item NextNonSpace() {
    Item t;
    do {
      t = Next();
    } while (t.typ == It::kSpace);
    return t;
  }
  Item PeekNonSpace() {
    Item t = NextNonSpace();
    Backup();
    return t;
  }
  Item Expect(It expected, const std::string& context) {
    Item t = NextNonSpace();
    if (t.typ != expected) Unexpected(t, context);
    return t;
  }
  [[noreturn]] void Unexpected(const Item& token, const std::string& context) {
    if (token.typ == It::kError) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != token.line) {
        extra = " in action started at " + std::string(kTemplateName) + ":" +
                std::to_string(action_line_);
        if (token.val.size() >= 7 && token.val.compare(token.val.size() - 7, 7, " action") == 0) {
          extra = extra.substr(std::string_view(" in action").size());
        }
      }
      Errorf(ItemString(token) + extra);
    }
    Errorf("unexpected " + ItemString(token) + " in " + context);
  }

  Node* New(NT type, int pos) {
    Node& n = set_->nodes.emplace_back();
    n.type = type;
    n.pos = pos;
    return &n;
  }
  Node* NewList(int pos) { return New(NT::kList, pos); }

  void Add() {
    auto it = set_->trees.find(name_);
    if (it == set_->trees.end() || IsEmptyTree(it->second)) {
      set_->trees[name_] = root_;
      return;
    }
    if (!IsEmptyTree(root_)) {
      Errorf("template: multiple definition of template " + Quote(name_));
    }
  }

  void ParseDefinition() {
    const std::string context = "define clause";
    Item name = NextNonSpace();
    if (name.typ != It::kString && name.typ != It::kRawString) Unexpected(name, context);
    if (!Unquote(name.val, &name_)) Errorf("invalid syntax");
    Expect(It::kRightDelim, context);
    Node* end;
    root_ = ItemList(&end);
    if (end->type != NT::kEnd) Errorf("unexpected " + NodeString(end) + " in " + context);
    Add();
  }

  Node* ItemList(Node** next) {
    Node* list = NewList(PeekNonSpace().pos);
    while (PeekNonSpace().typ != It::kEOF) {
      Node* n = TextOrAction();
      if (n->type == NT::kEnd || n->type == NT::kElse) {
        *next = n;
        return list;
      }
      list->nodes.push_back(n);
    }
    Errorf("unexpected EOF");
  }

  Node* TextOrAction() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case It::kText: {
        Node* n = New(NT::kText, token.pos);
        n->text = token.val;
        return n;
      }
      case It::kLeftDelim: {
        action_line_ = token.line;
        Node* n = Action();
        action_line_ = 0;
        return n;
      }
      default:
        Unexpected(token, "input");
    }
  }

  Node* Action() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case It::kBlock:
        return BlockControl();
      case It::kBreak:
      case It::kContinue: {
        bool is_break = token.typ == It::kBreak;
        std::string what = is_break ? "{{break}}" : "{{continue}}";
        Item t = NextNonSpace();
        if (t.typ != It::kRightDelim) Unexpected(t, what);
        if (range_depth_ == 0) Errorf(what + " outside {{range}}");
        return New(is_break ? NT::kBreak : NT::kContinue, token.pos);
      }
      case It::kElse: {
        Item peek = PeekNonSpace();
        if (peek.typ == It::kIf) return New(NT::kElse, peek.pos);
        Item t = Expect(It::kRightDelim, "else");
        return New(NT::kElse, t.pos);
      }
      case It::kEnd:
        return New(NT::kEnd, Expect(It::kRightDelim, "end").pos);
      case It::kIf:
        return Control(NT::kIf, true, "if");
      case It::kRange:
        return Control(NT::kRange, false, "range");
      case It::kTemplate:
        return TemplateControl();
      case It::kWith:
        return Control(NT::kWith, false, "with");
      default:
        break;
    }
    Backup();
    Item t = Peek();
    Node* a = New(NT::kAction, t.pos);
    a->pipe = Pipeline("command", It::kRightDelim);
    return a;
  }

  Node* Pipeline(const std::string& context, It end) {
    Item token = PeekNonSpace();
    Node* pipe = New(NT::kPipe, token.pos);
  decls:
    if (Item v = PeekNonSpace(); v.typ == It::kVariable) {
      Next();
      Item after = Peek();
      Item next = PeekNonSpace();
      if (next.typ == It::kAssign || next.typ == It::kDeclare) {
        pipe->is_assign = next.typ == It::kAssign;
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v.pos, v.val));
        vars_.push_back(v.val);
      } else if (next.typ == It::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v.pos, v.val));
        vars_.push_back(v.val);
        if (context == "range" && pipe->decl.size() < 2) {
          It t = PeekNonSpace().typ;
          if (t == It::kVariable || t == It::kRightDelim || t == It::kRightParen) goto decls;
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + context);
      } else if (after.typ == It::kSpace) {
        Backup3(v, after);
      } else {
        Backup2(v);
      }
    }
    for (;;) {
      Item t = NextNonSpace();
      if (t.typ == end) {
        if (pipe->nodes.empty()) Errorf("missing value for " + context);
        for (size_t i = 1; i < pipe->nodes.size(); ++i) {
          NT first = pipe->nodes[i]->nodes[0]->type;
          if (first == NT::kBool || first == NT::kDot || first == NT::kNil ||
              first == NT::kNumber || first == NT::kString) {
            Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
          }
        }
        return pipe;
      }
      switch (t.typ) {
        case It::kBool:
        case It::kCharConstant:
        case It::kComplex:
        case It::kDot:
        case It::kField:
        case It::kIdentifier:
        case It::kNumber:
        case It::kNil:
        case It::kRawString:
        case It::kString:
        case It::kVariable:
        case It::kLeftParen:
          Backup();
          pipe->nodes.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  Node* Control(NT type, bool allow_else_if, const std::string& context) {
    size_t vars = vars_.size();
    Node* n = New(type, 0);
    n->pipe = Pipeline(context, It::kRightDelim);
    n->pos = n->pipe->pos;
    if (type == NT::kRange) range_depth_++;
    Node* next;
    n->list = ItemList(&next);
    if (type == NT::kRange) range_depth_--;
    if (next->type == NT::kElse) {
      if (allow_else_if && Peek().typ == It::kIf) {
        Next();
        n->else_list = NewList(next->pos);
        n->else_list->nodes.push_back(Control(NT::kIf, true, "if"));
      } else {
        n->else_list = ItemList(&next);
        if (next->type != NT::kEnd) Errorf("expected end; found " + NodeString(next));
      }
    }
    vars_.resize(vars);
    return n;
  }

  std::string TemplateName(const Item& token, const std::string& context) {
    if (token.typ != It::kString && token.typ != It::kRawString) Unexpected(token, context);
    std::string name;
    if (!Unquote(token.val, &name)) Errorf("invalid syntax");
    return name;
  }

  Node* BlockControl() {
    const std::string context = "block clause";
    Item token = NextNonSpace();
    std::string name = TemplateName(token, context);
    Node* pipe = Pipeline(context, It::kRightDelim);
    Parser block(set_, lex_, name, room_);
    Node* end;
    block.root_ = block.ItemList(&end);
    if (end->type != NT::kEnd) Errorf("unexpected " + NodeString(end) + " in " + context);
    block.Add();
    Node* t = New(NT::kTemplate, token.pos);
    t->text = name;
    t->pipe = pipe;
    return t;
  }

  Node* TemplateControl() {
    const std::string context = "template clause";
    Item token = NextNonSpace();
    std::string name = TemplateName(token, context);
    Node* pipe = nullptr;
    if (NextNonSpace().typ != It::kRightDelim) {
      Backup();
      pipe = Pipeline(context, It::kRightDelim);
    }
    Node* t = New(NT::kTemplate, token.pos);
    t->text = name;
    t->pipe = pipe;
    return t;
  }

  Node* Command() {
    Node* cmd = New(NT::kCommand, PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      if (Node* operand = Operand()) cmd->nodes.push_back(operand);
      Item t = Next();
      if (t.typ == It::kSpace) continue;
      if (t.typ == It::kRightDelim || t.typ == It::kRightParen) {
        Backup();
      } else if (t.typ != It::kPipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->nodes.empty()) Errorf("empty command");
    return cmd;
  }

  Node* Operand() {
    Node* node = Term();
    if (node == nullptr) return nullptr;
    if (Peek().typ == It::kField) {
      Node* chain = New(NT::kChain, Peek().pos);
      chain->pipe = node;
      while (Peek().typ == It::kField) {
        std::string f = Next().val;
        chain->ident.push_back(f.substr(1));
      }
      switch (node->type) {
        case NT::kField:
        case NT::kVariable: {
          Node* n = New(node->type, chain->pos);
          n->ident = node->ident;
          n->ident.insert(n->ident.end(), chain->ident.begin(), chain->ident.end());
          return n;
        }
        case NT::kBool:
        case NT::kString:
        case NT::kNumber:
        case NT::kNil:
        case NT::kDot:
          Errorf("unexpected . after term " + Quote(NodeString(node)));
        default:
          return chain;
      }
    }
    return node;
  }

  Node* NewVariable(int pos, const std::string& name) {
    Node* v = New(NT::kVariable, pos);
    size_t start = 0;
    for (;;) {
      size_t dot = name.find('.', start);
      v->ident.push_back(name.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return v;
  }

  Node* Term() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case It::kIdentifier: {
        if (!IsBuiltin(token.val)) Errorf("function " + Quote(token.val) + " not defined");
        Node* n = New(NT::kIdentifier, token.pos);
        n->text = token.val;
        return n;
      }
      case It::kDot:
        return New(NT::kDot, token.pos);
      case It::kNil:
        return New(NT::kNil, token.pos);
      case It::kVariable: {
        Node* v = NewVariable(token.pos, token.val);
        for (const auto& name : vars_) {
          if (name == v->ident[0]) return v;
        }
        Errorf("undefined variable " + Quote(v->ident[0]));
      }
      case It::kField: {
        Node* f = New(NT::kField, token.pos);
        std::string_view s = token.val;
        s.remove_prefix(1);
        size_t start = 0;
        for (;;) {
          size_t dot = s.find('.', start);
          f->ident.emplace_back(s.substr(start, dot - start));
          if (dot == std::string_view::npos) break;
          start = dot + 1;
        }
        return f;
      }
      case It::kBool: {
        Node* b = New(NT::kBool, token.pos);
        b->truth = token.val == "true";
        b->value = Value::Bool(b->truth);
        return b;
      }
      case It::kCharConstant:
      case It::kComplex:
      case It::kNumber:
        return NewNumber(token);
      case It::kLeftParen: {
        if (++depth_ > kMaxParseDepth || room_->Low()) Errorf("max expression depth exceeded");
        Node* p = Pipeline("parenthesized pipeline", It::kRightParen);
        --depth_;
        return p;
      }
      case It::kString:
      case It::kRawString: {
        Node* s = New(NT::kString, token.pos);
        s->text = token.val;
        std::string u;
        if (!Unquote(token.val, &u)) Errorf("invalid syntax");
        s->value = Value::String(std::move(u));
        return s;
      }
      default:
        Backup();
        return nullptr;
    }
  }

  void SimplifyComplex(Node* n) {
    n->is_float = n->complex128.imag() == 0;
    if (n->is_float) {
      double f = n->complex128.real();
      n->float64 = f;
      n->is_int = f >= -9.223372036854775808e18 && f < 9.223372036854775808e18 &&
                  static_cast<double>(static_cast<int64_t>(f)) == f;
      if (n->is_int) n->int64 = static_cast<int64_t>(f);
      n->is_uint = f >= 0 && f < 1.8446744073709551616e19 &&
                   static_cast<double>(static_cast<uint64_t>(f)) == f;
    }
  }

  Node* NewNumber(const Item& token) {
    Node* n = New(NT::kNumber, token.pos);
    const std::string& text = token.val;
    n->text = text;
    if (token.typ == It::kCharConstant) {
      size_t i = 1;
      int32_t r;
      bool mb;
      if (text.size() < 2 || !UnquoteChar(text, &i, '\'', &r, &mb)) Errorf("invalid syntax");
      if (text.substr(i) != "'") Errorf("malformed character constant: " + text);
      n->int64 = r;
      n->is_int = n->is_uint = n->is_float = true;
      n->float64 = r;
      return n;
    }
    if (token.typ == It::kComplex) {
      size_t split = std::string::npos;
      for (size_t k = 1; k < text.size(); ++k) {
        char c = text[k];
        char prev = text[k - 1] | 0x20;
        bool hex = text.size() > 2 && (text[1] | 0x20) == 'x';
        if ((c == '+' || c == '-') && !(prev == 'p' || (prev == 'e' && !hex))) split = k;
      }
      double re, im;
      if (split == std::string::npos || !ParseFloat(text.substr(0, split), &re) ||
          !ParseFloat(text.substr(split, text.size() - split - 1), &im)) {
        Errorf("expected integer");
      }
      n->is_complex = true;
      n->complex128 = {re, im};
      SimplifyComplex(n);
      return n;
    }
    if (!text.empty() && text.back() == 'i') {
      double f;
      if (ParseFloat(std::string_view(text).substr(0, text.size() - 1), &f)) {
        n->is_complex = true;
        n->complex128 = {0, f};
        SimplifyComplex(n);
        return n;
      }
    }
    uint64_t u = 0;
    if (ParseUint(text, &u)) n->is_uint = true;
    int64_t i;
    if (ParseInt(text, &i)) {
      n->is_int = true;
      n->int64 = i;
      if (i == 0) n->is_uint = true;
    }
    if (n->is_int) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->int64);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float64 = static_cast<double>(u);
    } else {
      double f;
      if (ParseFloat(text, &f)) {
        if (text.find_first_of(".eEpP") == std::string::npos) {
          Errorf("integer overflow: " + Quote(text));
        }
        n->is_float = true;
        n->float64 = f;
        if (f >= -9.223372036854775808e18 && f < 9.223372036854775808e18 &&
            static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->is_int = true;
          n->int64 = static_cast<int64_t>(f);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) {
      Errorf("illegal number syntax: " + Quote(text));
    }
    return n;
  }

  TreeSet* set_;
  TokenStream* lex_;
  std::string name_;
  const StackRoom* room_;
  Node* root_ = nullptr;
  Item token_[3];
  int peek_count_ = 0;
  std::vector<std::string> vars_;
  int action_line_ = 0;
  int range_depth_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------------------
// Execution

// A value as the executor holds it: missing (no value at all), held in an interface (an
// element of a list or map; may hold nil) or a value of its own type.
struct RV {
  enum State : uint8_t { kInvalid, kBoxed, kConcrete };
  State st = kInvalid;
  Value v;

  static RV Concrete(Value v) {
    if (v.IsNil()) return Boxed(std::move(v));
    return RV{kConcrete, std::move(v)};
  }
  static RV Boxed(Value v) { return RV{kBoxed, std::move(v)}; }
  bool valid() const { return st != kInvalid; }
  std::string TypeName() const { return st == kBoxed ? "interface {}" : v.TypeName(); }
};

// The value inside an interface; a nil interface yields no value.
RV IndirectInterface(const RV& r) {
  if (r.st != RV::kBoxed) return r;
  if (r.v.IsNil()) return RV{};
  return RV{RV::kConcrete, r.v};
}

struct ExecError {
  std::string msg;
};

struct CallError {
  std::string msg;
};

enum class Flow { kNormal, kBreak, kContinue };

// How a built-in takes one argument.
enum class Param { kValue, kAny, kString, kNone };

enum class Fn {
  kAnd,
  kOr,
  kNot,
  kCall,
  kHtml,
  kIndex,
  kSlice,
  kJs,
  kLen,
  kPrint,
  kPrintf,
  kPrintln,
  kUrlquery,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe
};

struct Builtin {
  const char* name;
  Fn fn;
  int fixed;  // number of fixed parameters
  Param fixed_type[2];
  bool variadic;
  Param var_type;
};

const Builtin kBuiltins[] = {
    {"and", Fn::kAnd, 1, {Param::kValue}, true, Param::kValue},
    {"or", Fn::kOr, 1, {Param::kValue}, true, Param::kValue},
    {"not", Fn::kNot, 1, {Param::kValue}, false, Param::kValue},
    {"call", Fn::kCall, 1, {Param::kValue}, true, Param::kValue},
    {"html", Fn::kHtml, 0, {}, true, Param::kAny},
    {"index", Fn::kIndex, 1, {Param::kValue}, true, Param::kValue},
    {"slice", Fn::kSlice, 1, {Param::kValue}, true, Param::kValue},
    {"js", Fn::kJs, 0, {}, true, Param::kAny},
    {"len", Fn::kLen, 1, {Param::kValue}, false, Param::kValue},
    {"print", Fn::kPrint, 0, {}, true, Param::kAny},
    {"printf", Fn::kPrintf, 1, {Param::kString}, true, Param::kAny},
    {"println", Fn::kPrintln, 0, {}, true, Param::kAny},
    {"urlquery", Fn::kUrlquery, 0, {}, true, Param::kAny},
    {"eq", Fn::kEq, 1, {Param::kValue}, true, Param::kValue},
    {"ne", Fn::kNe, 2, {Param::kValue, Param::kValue}, false, Param::kValue},
    {"lt", Fn::kLt, 2, {Param::kValue, Param::kValue}, false, Param::kValue},
    {"le", Fn::kLe, 2, {Param::kValue, Param::kValue}, false, Param::kValue},
    {"gt", Fn::kGt, 2, {Param::kValue, Param::kValue}, false, Param::kValue},
    {"ge", Fn::kGe, 2, {Param::kValue, Param::kValue}, false, Param::kValue},
};

const Builtin* FindBuiltin(std::string_view name) {
  for (const Builtin& b : kBuiltins) {
    if (name == b.name) return &b;
  }
  return nullptr;
}

const char* ParamTypeName(Param p) {
  switch (p) {
    case Param::kValue:
      return "reflect.Value";
    case Param::kAny:
      return "interface {}";
    case Param::kString:
      return "string";
    case Param::kNone:
      return "<nil>";
  }
  return "";
}

bool Truth(const RV& arg) {
  RV v = IndirectInterface(arg);
  if (!v.valid()) return false;
  switch (v.v.kind()) {
    case Value::Kind::kNil:
      return false;
    case Value::Kind::kBool:
      return v.v.AsBool();
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
    case Value::Kind::kUint8:
      return v.v.AsInt() != 0;
    case Value::Kind::kFloat64:
      return v.v.AsFloat() != 0;
    case Value::Kind::kComplex128:
      return v.v.AsComplex() != std::complex<double>(0, 0);
    case Value::Kind::kString:
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return v.v.Len() > 0;
    case Value::Kind::kRecord:
      return true;
  }
  return false;
}

// Built-in helpers -----------------------------------------------------------------------

enum class BasicKind { kInvalid, kBool, kComplex, kInt, kFloat, kString, kUint };

BasicKind KindOf(const RV& r) {
  if (!r.valid() || r.st == RV::kBoxed) return BasicKind::kInvalid;
  switch (r.v.kind()) {
    case Value::Kind::kBool:
      return BasicKind::kBool;
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      return BasicKind::kInt;
    case Value::Kind::kUint8:
      return BasicKind::kUint;
    case Value::Kind::kFloat64:
      return BasicKind::kFloat;
    case Value::Kind::kComplex128:
      return BasicKind::kComplex;
    case Value::Kind::kString:
      return BasicKind::kString;
    default:
      return BasicKind::kInvalid;
  }
}

bool Comparable(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return false;
    case Value::Kind::kRecord:
      for (const Value& f : v.RecordValues()) {
        if (f.kind() == Value::Kind::kList || f.kind() == Value::Kind::kMap) return false;
        if (f.kind() == Value::Kind::kRecord && !Comparable(f)) return false;
      }
      return true;
    default:
      return true;
  }
}

bool DeepEqualComparable(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNil:
      return true;
    case Value::Kind::kFloat64:
      return a.AsFloat() == b.AsFloat();
    case Value::Kind::kComplex128:
      return a.AsComplex() == b.AsComplex();
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kRecord: {
      if (&a.RecordTypeOf() != &b.RecordTypeOf() &&
          a.RecordTypeOf().name != b.RecordTypeOf().name) {
        return false;
      }
      const auto& x = a.RecordValues();
      const auto& y = b.RecordValues();
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqualComparable(x[i], y[i])) return false;
      }
      return true;
    }
    default:
      return a.AsInt() == b.AsInt();
  }
}

std::string Fmt(std::string_view f, std::vector<Value> args) { return Sprintf(f, args); }

bool IsNilRV(const RV& r) { return !r.valid() || (r.st == RV::kBoxed && r.v.IsNil()); }

bool Eq(const RV& a1, const std::vector<RV>& rest) {
  RV arg1 = IndirectInterface(a1);
  if (rest.empty()) throw CallError{"missing argument for comparison"};
  BasicKind k1 = KindOf(arg1);
  for (const RV& a : rest) {
    RV arg = IndirectInterface(a);
    BasicKind k2 = KindOf(arg);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        truth = arg1.v.AsInt() >= 0 && arg1.v.AsInt() == arg.v.AsInt();
      } else if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        truth = arg.v.AsInt() >= 0 && arg1.v.AsInt() == arg.v.AsInt();
      } else if (arg1.valid() && arg.valid()) {
        throw CallError{"incompatible types for comparison"};
      }
    } else {
      switch (k1) {
        case BasicKind::kBool:
        case BasicKind::kInt:
        case BasicKind::kUint:
          truth = arg1.v.AsInt() == arg.v.AsInt();
          break;
        case BasicKind::kComplex:
          truth = arg1.v.AsComplex() == arg.v.AsComplex();
          break;
        case BasicKind::kFloat:
          truth = arg1.v.AsFloat() == arg.v.AsFloat();
          break;
        case BasicKind::kString:
          truth = arg1.v.AsString() == arg.v.AsString();
          break;
        case BasicKind::kInvalid: {
          bool same_kind = (!arg1.valid() || !arg.valid()) || arg1.v.kind() == arg.v.kind();
          if (!same_kind) {
            throw CallError{Fmt(
                "non-comparable types %s: %v, %s: %v",
                {arg1.v, Value::String(arg1.TypeName()), Value::String(arg.TypeName()), arg.v})};
          }
          if (IsNilRV(arg1) || IsNilRV(arg)) {
            truth = IsNilRV(arg) == IsNilRV(arg1);
          } else {
            if (!Comparable(arg.v)) {
              throw CallError{
                  Fmt("non-comparable type %s: %v", {arg.v, Value::String(arg.TypeName())})};
            }
            truth = DeepEqualComparable(arg1.v, arg.v);
          }
          break;
        }
      }
    }
    if (truth) return true;
  }
  return false;
}

bool Lt(const RV& a1, const RV& a2) {
  RV arg1 = IndirectInterface(a1);
  BasicKind k1 = KindOf(arg1);
  if (k1 == BasicKind::kInvalid) throw CallError{"invalid type for comparison"};
  RV arg2 = IndirectInterface(a2);
  BasicKind k2 = KindOf(arg2);
  if (k2 == BasicKind::kInvalid) throw CallError{"invalid type for comparison"};
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      return arg1.v.AsInt() < 0 || arg1.v.AsInt() < arg2.v.AsInt();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      return arg2.v.AsInt() >= 0 && arg1.v.AsInt() < arg2.v.AsInt();
    }
    throw CallError{"incompatible types for comparison"};
  }
  switch (k1) {
    case BasicKind::kBool:
    case BasicKind::kComplex:
      throw CallError{"invalid type for comparison"};
    case BasicKind::kFloat:
      return arg1.v.AsFloat() < arg2.v.AsFloat();
    case BasicKind::kString:
      return arg1.v.AsString() < arg2.v.AsString();
    default:
      return arg1.v.AsInt() < arg2.v.AsInt();
  }
}

int IndexArg(const RV& index, size_t cap) {
  int64_t x;
  if (!index.valid()) throw CallError{"cannot index slice/array with nil"};
  if (index.st == RV::kConcrete && index.v.IsInteger()) {
    x = index.v.AsInt();
  } else {
    throw CallError{"cannot index slice/array with type " + index.TypeName()};
  }
  if (x < 0 || static_cast<uint64_t>(x) > cap) {
    throw CallError{"index out of range: " + std::to_string(x)};
  }
  return static_cast<int>(x);
}

RV Index(const RV& item0, const std::vector<RV>& indexes) {
  RV item = IndirectInterface(item0);
  if (!item.valid()) throw CallError{"index of untyped nil"};
  for (const RV& idx0 : indexes) {
    RV index = IndirectInterface(idx0);
    if (item.st == RV::kBoxed) {
      if (item.v.IsNil()) throw CallError{"index of nil pointer"};
      item.st = RV::kConcrete;
    }
    switch (item.v.kind()) {
      case Value::Kind::kList: {
        int x = IndexArg(index, item.v.ListLen());
        if (static_cast<size_t>(x) >= item.v.ListLen()) {
          throw CallError{"reflect: slice index out of range"};
        }
        item = RV::Boxed(item.v.ListAt(x));
        break;
      }
      case Value::Kind::kString: {
        int x = IndexArg(index, item.v.Len());
        if (static_cast<size_t>(x) >= item.v.Len()) {
          throw CallError{"reflect: string index out of range"};
        }
        item = RV::Concrete(Value::Uint8(static_cast<uint8_t>(item.v.AsString()[x])));
        break;
      }
      case Value::Kind::kMap: {
        if (!index.valid()) throw CallError{"value is nil; should be of type string"};
        if (index.v.kind() != Value::Kind::kString) {
          throw CallError{"value has type " + index.TypeName() + "; should be string"};
        }
        const ValueMap& m = item.v.AsMap();
        auto it = m.find(index.v.AsString());
        item = RV::Boxed(it == m.end() ? Value() : it->second);
        break;
      }
      default:
        throw CallError{"can't index item of type " + item.TypeName()};
    }
  }
  return item;
}

RV Slice(const RV& item0, const std::vector<RV>& indexes) {
  RV item = IndirectInterface(item0);
  if (!item.valid()) throw CallError{"slice of untyped nil"};
  if (indexes.size() > 3) {
    throw CallError{"too many slice indexes: " + std::to_string(indexes.size())};
  }
  size_t cap;
  bool is_string = item.v.kind() == Value::Kind::kString;
  if (is_string) {
    if (indexes.size() == 3) throw CallError{"cannot 3-index slice a string"};
    cap = item.v.Len();
  } else if (item.v.kind() == Value::Kind::kList) {
    cap = item.v.ListCap();
  } else {
    throw CallError{"can't slice item of type " + item.TypeName()};
  }
  size_t idx[3] = {0, item.v.Len(), 0};
  for (size_t i = 0; i < indexes.size(); ++i) idx[i] = IndexArg(indexes[i], cap);
  if (idx[0] > idx[1]) {
    throw CallError{"invalid slice index: " + std::to_string(idx[0]) + " > " +
                    std::to_string(idx[1])};
  }
  if (is_string)
    return RV::Concrete(Value::String(item.v.AsString().substr(idx[0], idx[1] - idx[0])));
  if (indexes.size() < 3) return RV::Concrete(item.v.ListSlice(idx[0], idx[1], cap));
  if (idx[1] > idx[2]) {
    throw CallError{"invalid slice index: " + std::to_string(idx[1]) + " > " +
                    std::to_string(idx[2])};
  }
  return RV::Concrete(item.v.ListSlice(idx[0], idx[1], idx[2]));
}

int64_t Len(const RV& item) {
  if (item.st == RV::kBoxed && item.v.IsNil()) throw CallError{"len of nil pointer"};
  if (!item.valid()) throw CallError{"reflect: call of reflect.Value.Type on zero Value"};
  switch (item.v.kind()) {
    case Value::Kind::kList:
    case Value::Kind::kMap:
    case Value::Kind::kString:
      return static_cast<int64_t>(item.v.Len());
    default:
      throw CallError{"len of type " + item.v.TypeName()};
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string JsEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t w = 0;
      int32_t r = DecodeRune(s, i, &w);
      if (IsPrintRune(r)) {
        out.append(s.substr(i, w));
      } else {
        out += Sprintf("\\u%04X", {Value::Int(r)});
      }
      i += w - 1;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        if (c < ' ') {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The text that html, js and urlquery escape: a lone text operand as it is, else the
// operands printed, with "<no value>" for a nil operand.
std::string EvalArgs(const std::vector<Value>& args) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::kString) return args[0].AsString();
  std::vector<Value> printable = args;
  for (Value& a : printable) {
    if (a.IsNil()) a = Value::String("<no value>");
  }
  return Sprint(printable);
}

class Exec {
 public:
  Exec(const TreeSet& set, std::string* out) : set_(set), out_(out) {}

  void Run(const Value& data) {
    RV dot = data.IsNil() ? RV{} : RV::Concrete(data);
    vars_.push_back({"$", dot});
    tmpl_name_ = kTemplateName;
    auto it = set_.trees.find(kTemplateName);
    Walk(dot, it->second);
  }

 private:
  void At(const Node* n) { node_ = n; }

  [[noreturn]] void Errorf(const std::string& msg) {
    int pos = node_->pos;
    std::string_view text = std::string_view(set_.text).substr(0, pos);
    size_t nl = text.rfind('\n');
    int col = nl == std::string_view::npos ? pos : static_cast<int>(pos - (nl + 1));
    int line = 1;
    for (char c : text) line += c == '\n';
    throw ExecError{"template: " + std::string(kTemplateName) + ":" + std::to_string(line) + ":" +
                    std::to_string(col) + ": executing " + Quote(tmpl_name_) + " at <" +
                    NodeString(node_) + ">: " + msg};
  }

  void CheckRoom() {
    if (room_.Low())
      Errorf(Fmt("exceeded maximum template depth (%v)", {Value::Int(kMaxExecDepth)}));
  }

  Flow Walk(const RV& dot, const Node* node) {
    At(node);
    switch (node->type) {
      case NT::kAction: {
        RV val = EvalPipeline(dot, node->pipe);
        if (node->pipe->decl.empty()) PrintValue(node, val);
        return Flow::kNormal;
      }
      case NT::kBreak:
        return Flow::kBreak;
      case NT::kContinue:
        return Flow::kContinue;
      case NT::kComment:
        return Flow::kNormal;
      case NT::kIf:
      case NT::kWith:
        return WalkIfOrWith(node, dot);
      case NT::kList:
        for (const Node* n : node->nodes) {
          Flow f = Walk(dot, n);
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NT::kRange:
        WalkRange(dot, node);
        return Flow::kNormal;
      case NT::kTemplate:
        WalkTemplate(dot, node);
        return Flow::kNormal;
      case NT::kText:
        *out_ += node->text;
        return Flow::kNormal;
      default:
        Errorf("unknown node: " + NodeString(node));
    }
  }

  Flow WalkIfOrWith(const Node* node, const RV& dot) {
    size_t mark = vars_.size();
    RV val = EvalPipeline(dot, node->pipe);
    Flow f = Flow::kNormal;
    if (Truth(val)) {
      f = Walk(node->type == NT::kWith ? val : dot, node->list);
    } else if (node->else_list != nullptr) {
      f = Walk(dot, node->else_list);
    }
    vars_.resize(mark);
    return f;
  }

  void WalkRange(const RV& dot, const Node* r) {
    At(r);
    size_t outer = vars_.size();
    RV val = EvalPipeline(dot, r->pipe);
    if (val.st == RV::kBoxed) val = IndirectInterface(val);
    size_t mark = vars_.size();
    auto one = [&](const RV& index, const RV& elem) {
      if (!r->pipe->decl.empty()) vars_[vars_.size() - 1].second = elem;
      if (r->pipe->decl.size() > 1) vars_[vars_.size() - 2].second = index;
      Flow f = Walk(elem, r->list);
      vars_.resize(mark);
      return f;
    };
    bool ran = false;
    if (val.valid()) {
      switch (val.v.kind()) {
        case Value::Kind::kList: {
          Value list = val.v;
          for (size_t i = 0; i < list.ListLen(); ++i) {
            ran = true;
            if (one(RV::Concrete(Value::Int(static_cast<int64_t>(i))), RV::Boxed(list.ListAt(i))) ==
                Flow::kBreak) {
              break;
            }
          }
          break;
        }
        case Value::Kind::kMap: {
          Value map = val.v;
          for (const auto& [key, value] : map.AsMap()) {
            ran = true;
            if (one(RV::Concrete(Value::String(key)), RV::Boxed(value)) == Flow::kBreak) break;
          }
          break;
        }
        default:
          Errorf("range can't iterate over " + Fmt("%v", {val.v}));
      }
    }
    if (!ran && r->else_list != nullptr) Walk(dot, r->else_list);
    vars_.resize(outer);
  }

  void WalkTemplate(const RV& dot, const Node* t) {
    At(t);
    auto it = set_.trees.find(t->text);
    if (it == set_.trees.end()) Errorf("template " + Quote(t->text) + " not defined");
    // Template recursion stops here, before the expression check of EvalPipeline would.
    if (depth_ == kMaxExecDepth || room_.Low(64 * 1024)) {
      Errorf(Fmt("exceeded maximum template depth (%v)", {Value::Int(kMaxExecDepth)}));
    }
    RV new_dot = EvalPipeline(dot, t->pipe);
    std::vector<std::pair<std::string_view, RV>> saved_vars;
    saved_vars.swap(vars_);
    vars_.push_back({"$", new_dot});
    std::string_view saved_name = tmpl_name_;
    tmpl_name_ = it->first;
    depth_++;
    Walk(new_dot, it->second);
    depth_--;
    tmpl_name_ = saved_name;
    vars_.swap(saved_vars);
  }

  RV EvalPipeline(const RV& dot, const Node* pipe) {
    if (pipe == nullptr) return RV{};
    At(pipe);
    CheckRoom();
    std::optional<RV> value;
    for (const Node* cmd : pipe->nodes) {
      RV v = EvalCommand(dot, cmd, value ? &*value : nullptr);
      if (v.st == RV::kBoxed) v = IndirectInterface(v);
      value = std::move(v);
    }
    for (const Node* variable : pipe->decl) {
      if (pipe->is_assign) {
        SetVar(variable->ident[0], *value);
      } else {
        vars_.push_back({variable->ident[0], *value});
      }
    }
    return *value;
  }

  void NotAFunction(const std::vector<Node*>& args, const RV* final) {
    if (args.size() > 1 || final != nullptr) {
      Errorf("can't give argument to non-function " + NodeString(args[0]));
    }
  }

  RV EvalCommand(const RV& dot, const Node* cmd, const RV* final) {
    const Node* first = cmd->nodes[0];
    switch (first->type) {
      case NT::kField:
        return EvalFieldNode(dot, first, cmd->nodes, final);
      case NT::kChain:
        return EvalChainNode(dot, first, cmd->nodes, final);
      case NT::kIdentifier:
        return EvalFunction(dot, first, cmd, cmd->nodes, final);
      case NT::kPipe:
        NotAFunction(cmd->nodes, final);
        return EvalPipeline(dot, first);
      case NT::kVariable:
        return EvalVariableNode(dot, first, cmd->nodes, final);
      default:
        break;
    }
    At(first);
    NotAFunction(cmd->nodes, final);
    switch (first->type) {
      case NT::kBool:
      case NT::kString:
        return RV::Concrete(first->value);
      case NT::kDot:
        return dot;
      case NT::kNil:
        Errorf("nil is not a command");
      case NT::kNumber:
        return IdealConstant(first);
      default:
        Errorf("can't evaluate command " + Quote(NodeString(first)));
    }
  }

  RV IdealConstant(const Node* c) {
    At(c);
    if (c->is_complex) return RV::Concrete(Value::Complex128(c->complex128));
    const std::string& t = c->text;
    bool hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                   t.find_first_of("pP") == std::string::npos;
    bool rune_int = !t.empty() && t[0] == '\'';
    if (c->is_float && !hex_int && !rune_int && t.find_first_of(".eEpP") != std::string::npos) {
      return RV::Concrete(Value::Float64(c->float64));
    }
    if (c->is_int) return RV::Concrete(Value::Int(c->int64));
    if (c->is_uint) Errorf(t + " overflows int");
    return RV{};
  }

  RV EvalFieldNode(const RV& dot, const Node* field, const std::vector<Node*>& args,
                   const RV* final) {
    At(field);
    return EvalFieldChain(dot, dot, field, field->ident, 0, args, final);
  }

  RV EvalChainNode(const RV& dot, const Node* chain, const std::vector<Node*>& args,
                   const RV* final) {
    At(chain);
    if (chain->pipe->type == NT::kNil) {
      Errorf("indirection through explicit nil in " + NodeString(chain));
    }
    RV pipe = EvalArg(dot, Param::kNone, chain->pipe);
    return EvalFieldChain(dot, pipe, chain, chain->ident, 0, args, final);
  }

  RV EvalVariableNode(const RV& dot, const Node* variable, const std::vector<Node*>& args,
                      const RV* final) {
    At(variable);
    RV value = VarValue(variable->ident[0]);
    if (variable->ident.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    return EvalFieldChain(dot, value, variable, variable->ident, 1, args, final);
  }

  RV EvalFieldChain(const RV& dot, RV receiver, const Node* node,
                    const std::vector<std::string>& ident, size_t from,
                    const std::vector<Node*>& args, const RV* final) {
    static const std::vector<Node*> kNoArgs;
    size_t n = ident.size();
    for (size_t i = from; i + 1 < n; ++i) {
      receiver = EvalField(ident[i], kNoArgs, nullptr, receiver);
    }
    return EvalField(ident[n - 1], args, final, receiver);
  }

  RV EvalField(const std::string& name, const std::vector<Node*>& args, const RV* final,
               const RV& receiver) {
    if (!receiver.valid()) return RV{};
    if (receiver.st == RV::kBoxed && receiver.v.IsNil()) {
      Errorf("nil pointer evaluating interface {}." + name);
    }
    bool has_args = args.size() > 1 || final != nullptr;
    const Value& r = receiver.v;
    if (r.kind() == Value::Kind::kRecord) {
      if (const Value* f = r.RecordField(name)) {
        if (has_args) Errorf(name + " has arguments but cannot be invoked as function");
        return RV::Concrete(*f);
      }
    } else if (r.kind() == Value::Kind::kMap) {
      if (has_args) Errorf(name + " is not a method but has arguments");
      const ValueMap& m = r.AsMap();
      auto it = m.find(name);
      if (it == m.end()) return RV{};
      return RV::Boxed(it->second);
    }
    Errorf("can't evaluate field " + name + " in type " + receiver.TypeName());
  }

  RV EvalFunction(const RV& dot, const Node* node, const Node* cmd, const std::vector<Node*>& args,
                  const RV* final) {
    At(node);
    const Builtin* b = FindBuiltin(node->text);
    if (b == nullptr) Errorf(Quote(node->text) + " is not a defined function");
    return EvalCall(dot, *b, cmd, args, final);
  }

  RV ValidateType(const RV& value, Param typ) {
    if (!value.valid()) {
      switch (typ) {
        case Param::kNone:
        case Param::kValue:
          return RV{};
        case Param::kAny:
          return RV::Boxed(Value());
        case Param::kString:
          Errorf("invalid value; expected string");
      }
    }
    if (typ == Param::kString) {
      if (value.v.kind() == Value::Kind::kString) return RV::Concrete(value.v);
      if (value.st == RV::kBoxed && value.v.IsNil()) {
        Errorf("wrong type for value; expected string; got interface {}");
      }
      Errorf("wrong type for value; expected string; got " + value.v.TypeName());
    }
    return value;
  }

  RV EvalArg(const RV& dot, Param typ, const Node* n) {
    At(n);
    switch (n->type) {
      case NT::kDot:
        return ValidateType(dot, typ);
      case NT::kNil:
        if (typ == Param::kAny) return RV::Boxed(Value());
        if (typ == Param::kValue) return RV{};
        Errorf(std::string("cannot assign nil to ") + ParamTypeName(typ));
      case NT::kField:
        return ValidateType(EvalFieldNode(dot, n, {}, nullptr), typ);
      case NT::kVariable:
        return ValidateType(EvalVariableNode(dot, n, {}, nullptr), typ);
      case NT::kPipe:
        return ValidateType(EvalPipeline(dot, n), typ);
      case NT::kIdentifier:
        return ValidateType(EvalFunction(dot, n, n, {}, nullptr), typ);
      case NT::kChain:
        return ValidateType(EvalChainNode(dot, n, {}, nullptr), typ);
      default:
        break;
    }
    if (typ == Param::kString) {
      At(n);
      if (n->type == NT::kString) return RV::Concrete(n->value);
      Errorf("expected string; found " + NodeString(n));
    }
    // An empty interface or a reflect.Value parameter takes any literal.
    At(n);
    switch (n->type) {
      case NT::kBool:
      case NT::kString:
        return RV::Concrete(n->value);
      case NT::kNumber:
        return IdealConstant(n);
      default:
        Errorf("can't handle assignment of " + NodeString(n) + " to empty interface argument");
    }
  }

  RV EvalCall(const RV& dot, const Builtin& b, const Node* node, const std::vector<Node*>& all,
              const RV* final) {
    std::vector<const Node*> args;
    for (size_t i = 1; i < all.size(); ++i) args.push_back(all[i]);
    size_t num_in = args.size() + (final != nullptr ? 1 : 0);
    int num_params = b.fixed + (b.variadic ? 1 : 0);
    if (b.variadic) {
      if (num_in < static_cast<size_t>(b.fixed)) {
        Errorf(Fmt("wrong number of args for %s: want at least %d got %d",
                   {Value::String(b.name), Value::Int(b.fixed),
                    Value::Int(static_cast<int64_t>(args.size()))}));
      }
    } else if (num_in != static_cast<size_t>(num_params)) {
      Errorf(Fmt("wrong number of args for %s: want %d got %d",
                 {Value::String(b.name), Value::Int(num_params),
                  Value::Int(static_cast<int64_t>(num_in))}));
    }
    if (b.fn == Fn::kAnd || b.fn == Fn::kOr) {
      RV v;
      for (const Node* arg : args) {
        v = EvalArg(dot, Param::kValue, arg);
        if (Truth(v) == (b.fn == Fn::kOr)) return v;
      }
      if (final != nullptr) v = ValidateType(*final, Param::kValue);
      return v;
    }
    std::vector<RV> argv;
    argv.reserve(num_in);
    size_t i = 0;
    for (; i < static_cast<size_t>(b.fixed) && i < args.size(); ++i) {
      argv.push_back(EvalArg(dot, b.fixed_type[i], args[i]));
    }
    if (b.variadic) {
      for (; i < args.size(); ++i) argv.push_back(EvalArg(dot, b.var_type, args[i]));
    }
    if (final != nullptr) {
      Param t = b.var_type;
      if (!b.variadic || num_in - 1 < static_cast<size_t>(b.fixed)) {
        t = b.fixed_type[num_in - 1];
      }
      argv.push_back(ValidateType(*final, t));
    }
    try {
      return Call(b.fn, argv);
    } catch (const CallError& e) {
      At(node);
      Errorf("error calling " + std::string(b.name) + ": " + e.msg);
    }
  }

  static std::vector<Value> AnyArgs(const std::vector<RV>& argv, size_t from) {
    std::vector<Value> out;
    out.reserve(argv.size() - from);
    for (size_t i = from; i < argv.size(); ++i) out.push_back(argv[i].v);
    return out;
  }

  RV Call(Fn fn, const std::vector<RV>& argv) {
    switch (fn) {
      case Fn::kNot:
        return RV::Concrete(Value::Bool(!Truth(argv[0])));
      case Fn::kCall: {
        RV f = IndirectInterface(argv[0]);
        if (!f.valid()) throw CallError{"call of nil"};
        throw CallError{"non-function of type " + f.TypeName()};
      }
      case Fn::kHtml:
        return RV::Concrete(Value::String(HtmlEscape(EvalArgs(AnyArgs(argv, 0)))));
      case Fn::kJs:
        return RV::Concrete(Value::String(JsEscape(EvalArgs(AnyArgs(argv, 0)))));
      case Fn::kUrlquery:
        return RV::Concrete(Value::String(QueryEscape(EvalArgs(AnyArgs(argv, 0)))));
      case Fn::kIndex:
        return Index(argv[0], std::vector<RV>(argv.begin() + 1, argv.end()));
      case Fn::kSlice:
        return Slice(argv[0], std::vector<RV>(argv.begin() + 1, argv.end()));
      case Fn::kLen:
        return RV::Concrete(Value::Int(Len(argv[0])));
      case Fn::kPrint:
        return RV::Concrete(Value::String(Sprint(AnyArgs(argv, 0))));
      case Fn::kPrintln:
        return RV::Concrete(Value::String(Sprintln(AnyArgs(argv, 0))));
      case Fn::kPrintf:
        return RV::Concrete(Value::String(Sprintf(argv[0].v.AsString(), AnyArgs(argv, 1))));
      case Fn::kEq:
        return RV::Concrete(
            Value::Bool(Eq(argv[0], std::vector<RV>(argv.begin() + 1, argv.end()))));
      case Fn::kNe:
        return RV::Concrete(Value::Bool(!Eq(argv[0], {argv[1]})));
      case Fn::kLt:
        return RV::Concrete(Value::Bool(Lt(argv[0], argv[1])));
      case Fn::kLe:
        return RV::Concrete(Value::Bool(Lt(argv[0], argv[1]) || Eq(argv[0], {argv[1]})));
      case Fn::kGt:
        return RV::Concrete(Value::Bool(!(Lt(argv[0], argv[1]) || Eq(argv[0], {argv[1]}))));
      case Fn::kGe:
        return RV::Concrete(Value::Bool(!Lt(argv[0], argv[1])));
      case Fn::kAnd:
      case Fn::kOr:
        break;
    }
    return RV{};
  }

  void SetVar(const std::string& name, const RV& value) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = value;
        return;
      }
    }
    Errorf("undefined variable: " + name);
  }

  RV VarValue(const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    Errorf("undefined variable: " + name);
  }

  void PrintValue(const Node* n, const RV& v) {
    At(n);
    if (!v.valid()) {
      *out_ += "<no value>";
      return;
    }
    AppendDefault(out_, v.v);
  }

  const TreeSet& set_;
  std::string* out_;
  const Node* node_ = nullptr;
  std::string_view tmpl_name_;
  std::vector<std::pair<std::string_view, RV>> vars_;
  int depth_ = 0;
  StackRoom room_;
};

}  // namespace

absl::StatusOr<Template> Template::Parse(std::string_view text) {
  auto set = std::make_shared<TreeSet>();
  set->text = std::string(text);
  TokenStream tokens;
  tokens.items = Lexer(set->text).Run();
  StackRoom room;
  try {
    Parser top(set.get(), &tokens, std::string(kTemplateName), &room);
    top.ParseTop();
  } catch (const ParseError& e) {
    return absl::InvalidArgumentError(e.msg);
  }
  return Template(std::move(set));
}

absl::Status Template::Execute(const Value& data, std::string* out) const {
  try {
    Exec(*set_, out).Run(data);
  } catch (const ExecError& e) {
    return absl::InvalidArgumentError(e.msg);
  }
  return absl::OkStatus();
}

}  // namespace tmpl
