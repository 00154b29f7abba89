/*
 * Splits template source into a flat vector of items: the text outside the delimiters and the
 * tokens inside them. Lexer::Run drives a state machine whose state functions consume input from
 * pos_ and pick the next state by their return value. An item is the slice from start_ to pos_;
 * Emit stores it, Ignore drops it, and both then move start_ up to pos_. Syntax errors are not
 * thrown: Errorf appends a kError item and the machine stops, so the vector ends with either kEOF
 * or kError. Comments leave no item.
 */
#include "template/lexer.h"

#include <map>
#include <utility>

#include "template/format.h"

namespace tmpl::detail {

// Keywords print as <word>; other items are quoted and cut after ten characters. The cut counts
// decoded characters, not bytes, so a multi-byte character is not split.
std::string ItemString(const Item& i) {
  if (i.typ == It::kEOF) return "EOF";
  if (i.typ == It::kError) return i.val;
  if (i.typ > It::kKeyword) return "<" + i.val + ">";
  size_t w = 0, n = 0, k = 0;
  for (; k < i.val.size() && n < 10; k += w, ++n) DecodeRune(i.val, k, &w);
  if (k < i.val.size()) return Quote(i.val.substr(0, k)) + "...";
  return Quote(i.val);
}

namespace {

std::string RuneU(int32_t r) { return Sprintf("%#U", {Value::Int(r)}); }

bool IsSpace(int32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

bool IsAlphaNumeric(int32_t r) {
  // kEof is negative, so it takes this branch and yields false; that is what ends the scanning
  // loops at the end of the input.
  if (r < 0x80) {
    return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  // Beyond ASCII, letters and digits: every printable character outside the Latin-1
  // punctuation and symbol block and the general punctuation and symbol blocks.
  if (r < 0xC0) return r == 0xAA || r == 0xB5 || r == 0xBA;
  // The multiplication and division signs sit in the middle of the Latin-1 letters.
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
    // Moves the items out, so a Lexer serves for a single Run.
    return std::move(items_);
  }

 private:
  static constexpr int32_t kEof = -1;

  // Newlines are counted as they are consumed. At the end of the input pos_ stays put and at_eof_
  // is set, so that a following Backup does not step over a real character.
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
  // Undoes one Next, including its newline count. Just one width is remembered, so a second Backup
  // in a row is right only if the character before has the same width.
  void Backup() {
    if (!at_eof_ && pos_ > 0) {
      pos_ -= last_width_;
      if (in_[pos_] == '\n') line_--;
    }
  }
  // Does not count newlines: callers that moved pos_ without Next must call CountLines first, or
  // the next item gets too low a line number.
  void Emit(It t) {
    items_.push_back(Item{t, static_cast<int>(start_),
                          std::string(in_.substr(start_, pos_ - start_)), start_line_});
    start_ = pos_;
    start_line_ = line_;
  }
  void Ignore() {
    // Counts the newlines of the skipped range itself, so pos_ must have been moved over them by
    // arithmetic. Newlines already consumed through Next would count twice.
    for (size_t i = start_; i < pos_; ++i) {
      if (in_[i] == '\n') line_++;
    }
    start_ = pos_;
    start_line_ = line_;
  }
  bool Accept(std::string_view valid) {
    int32_t r = Next();
    // The range check comes before the narrowing cast; without it U+0130 would shrink to 0x30 and
    // match '0'.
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
  // The blank after the minus is required: "{{- 3}}" trims, while "{{-3}}" holds the number -3.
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
    // substr throws when the offset lies past the end, so such offsets give an empty view instead.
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
        // For "a \n{{- x}}" the last kept character is at 0, so trim is 3 - 1 = 2 and the text
        // item is "a". Text that is all blanks is trimmed whole and gives no text item.
        trim = before.size() - (keep == std::string_view::npos ? 0 : keep + 1);
      }
      pos_ -= trim;
      if (pos_ > start_) {
        CountLines(start_, pos_);
        Emit(It::kText);
      }
      // Steps back over the trimmed blanks to the delimiter; Ignore then counts their newlines,
      // which CountLines above left out.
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

  // The first result tells whether a right delimiter starts here, the second whether it has a trim
  // marker. With a marker, pos_ is at the blank before the minus, so callers skip two extra bytes.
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
    // Emitted before the trim marker is skipped, so the item text is "{{" with or without a
    // marker.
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
    // Drops the blank and the minus first, so that the item holds just "}}".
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
      // Tested before each token, so a closing delimiter wins over reading " -" as a space and a
      // sign. A "}}" inside a quoted text is not seen here, because LexQuote and LexRawQuote
      // consume the literal whole.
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
      // A dot before a digit starts a number, as in ".5"; before another character it starts a
      // field or stands alone as the dot.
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
      // Remaining printable ASCII, such as a comma, passes through as a one-character item;
      // control characters and other non-ASCII symbols are errors.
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
    // The last blank of the run belongs to a trim marker if "-}}" follows. It is given back: with
    // two blanks before "-}}", one goes into the space item and the other is left for
    // AtRightDelim. Backup works here because the character last peeked was the minus, one byte
    // wide like the blank.
    if (HasRightTrimMarker(Rest(pos_ - 1)) && StartsWith(Rest(pos_ - 1 + 2), "}}")) {
      Backup();
      if (n == 1) return true;
    }
    Emit(It::kSpace);
    return false;
  }

  // Tells whether a word may end here, without consuming anything. The end of the input counts, so
  // the caller's loop reports the unclosed action; a single '}' does not, so "x}" is a bad
  // character.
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
      // Keywords are matched on the whole word, so "iffy" stays an identifier.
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

  // Expects the leading '.' or '$' to be consumed already. A chain is cut at each dot: ".a.b"
  // gives the two fields ".a" and ".b", since a dot is a terminator.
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
        // Consumes the escaped character, so an escaped quote does not end the literal. A line
        // break or the end of the input after the backslash falls through to the error. The item
        // keeps its quotes and its escapes undecoded.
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

  // Line breaks are allowed here and backslashes mean nothing; the item still carries the line on
  // which it started.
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
    // The size of the digit set tells the base: 11 is decimal, 23 is hexadecimal. In hexadecimal
    // 'e' is a digit, so the exponent is marked by 'p' there.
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
      // Takes in the offending character so that the message shows it: "3k" is reported as "3k",
      // not "3".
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
      // A sign directly after a number can only continue a complex constant, so the second part
      // must end in 'i': "1+2i" is one item, "1+2" is an error.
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
  // The pending item is [start_, pos_); last_width_ is the byte width of the character that Next
  // read last.
  size_t pos_ = 0, start_ = 0, last_width_ = 0;
  bool at_eof_ = false;
  // Open parentheses in the current action; reset at each left delimiter and required to be zero
  // at the right one.
  int paren_depth_ = 0;
  // line_ follows pos_, while start_line_ is the line of start_ and is what items record.
  int line_ = 1, start_line_ = 1;
};

}  // namespace

std::vector<Item> Lex(std::string_view input) { return Lexer(input).Run(); }

}  // namespace tmpl::detail
