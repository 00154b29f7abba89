// The parse tree: the nodes of the templates of one parse and their text form.
#pragma once

#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "template/value.h"

namespace tmpl {

namespace detail {

// The name of the top-level template, as error texts show it.
constexpr std::string_view kTemplateName = "template";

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

// The node written back as template text, as error texts quote it.
std::string NodeString(const Node* n);

}  // namespace detail

// Every template of one parse: the shared source text, the nodes and the named roots.
struct TreeSet {
  std::string text;
  std::deque<detail::Node> nodes;
  std::map<std::string, detail::Node*, std::less<>> trees;
};

}  // namespace tmpl
