// The lexer: the items (tokens) of a template's text, with their positions and lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tmpl::detail {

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

// The item as parse errors quote it.
std::string ItemString(const Item& i);

// The items of `input` in order, ending with an EOF item or, at the first lexical error,
// with an error item whose text is the reason.
std::vector<Item> Lex(std::string_view input);

}  // namespace tmpl::detail
