/*
 * Builds the syntax trees of a template and of the templates defined inside it. ParseTrees lexes
 * the whole text first, then a Parser descends recursively from text and actions through pipelines
 * and commands to single terms. Each define or block body gets a Parser of its own, which reads on
 * from the same TokenStream and stores its tree in the same TreeSet. A parser must have no token
 * put back when it hands the stream over, or the other would miss that token. Errors are thrown as
 * ParseError from any depth and become a status in ParseTrees.
 */
#include "template/parser.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template/builtins.h"
#include "template/format.h"
#include "template/lexer.h"
#include "template/literals.h"
#include "template/stack_room.h"

namespace tmpl::detail {

namespace {

// Limits how deeply parentheses may nest within one Parser, since every level recurses through
// Pipeline, Command, Operand and Term.
constexpr int kMaxParseDepth = 10000;

struct ParseError {
  std::string msg;
};

// A tree is empty if it is null or holds only comments and white space, at any depth of lists. Any
// action counts as content, even one that would print nothing. Add uses this to decide which of
// two definitions stays.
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

// The names of a dotted chain: "$x.a.b" gives $x, a and b.
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // At the last name dot is npos; the count is then huge and substr cuts it to the rest of the
    // text.
    names.emplace_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return names;
}

// The parser shares the token stream among the trees of one source, as definitions nest in
// the text of the top-level template.
struct TokenStream {
  // Must not be empty, because Take falls back on the last item. Lex meets this by ending with an
  // EOF or error item.
  std::vector<Item> items;
  size_t next = 0;
  // Past the end the last item is returned again and again, so lookahead beyond EOF sees EOF.
  Item Take() {
    if (next < items.size()) return items[next++];
    return items.back();
  }
};

// Parses one tree. Tokens read ahead wait in token_, which is used backwards: with peek_count_ at
// 2, token_[1] comes next and then token_[0]. The latest token taken from the stream stays in
// token_[0], and the Backup methods rely on that.
class Parser {
 public:
  Parser(TreeSet* set, TokenStream* lex, std::string name, const StackRoom* room)
      : set_(set), lex_(lex), name_(std::move(name)), room_(room) {
    // "$" is defined in every template. A define or block body starts with this name alone and
    // sees no variables of the surrounding text.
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
        // Not a definition: the delimiter goes back in front of the token just read, so that
        // TextOrAction sees the action from its start.
        Backup2(delim);
      }
      Node* n = TextOrAction();
      if (n->type == NT::kEnd || n->type == NT::kElse) Errorf("unexpected " + NodeString(n));
      root_->nodes.push_back(n);
    }
    Add();
  }

 private:
  // The line reported is that of the latest token this parser took from the stream, which may lie
  // beyond the one at fault.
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
  // Makes the token last returned by Next the next one again; its slot has not been overwritten.
  // Spaces skipped by NextNonSpace do not come back.
  void Backup() { peek_count_++; }
  void Backup2(const Item& t1) {
    token_[1] = t1;
    peek_count_ = 2;
  }
  // The tokens come back as t2, t1 and then token_[0], which already holds the third.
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
  // Drops the spaces it passes, so a later Peek can no longer tell that they were there.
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
        // Avoids saying "action" twice: a reason ending in " action" is followed by " started at"
        // instead of " in action started at".
        if (token.val.size() >= 7 && token.val.compare(token.val.size() - 7, 7, " action") == 0) {
          extra = extra.substr(std::string_view(" in action").size());
        }
      }
      Errorf(ItemString(token) + extra);
    }
    Errorf("unexpected " + ItemString(token) + " in " + context);
  }

  // The set owns the node. Callers keep the pointer while more nodes are added, so set_->nodes
  // must be a container whose elements do not move when it grows.
  Node* New(NT type, int pos) {
    Node& n = set_->nodes.emplace_back();
    n.type = type;
    n.pos = pos;
    return &n;
  }
  Node* NewList(int pos) { return New(NT::kList, pos); }

  // An empty tree gives way to a later one of the same name, and a later empty tree is dropped
  // without an error. Only two trees with content clash. The top-level tree is added last, after
  // the definitions in its text.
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

  // Runs after the define keyword was consumed. The name read here replaces the placeholder given
  // to the constructor before Add uses it.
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

  // Collects nodes up to an end or else, which goes to *next and not into the list; the caller
  // decides whether it fits. Reaching EOF first is an error.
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
        // The count belongs to this parser, so a break in a block body is refused even if the
        // block stands inside a range.
        if (range_depth_ == 0) Errorf(what + " outside {{range}}");
        return New(is_break ? NT::kBreak : NT::kContinue, token.pos);
      }
      case It::kElse: {
        Item peek = PeekNonSpace();
        // The if stays unread, so that Control can find it and parse the rest as a nested if.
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
    // No keyword, so the token starts a pipeline. Variables declared there stay visible until the
    // enclosing control structure ends.
    Backup();
    Item t = Peek();
    Node* a = New(NT::kAction, t.pos);
    a->pipe = Pipeline("command", It::kRightDelim);
    return a;
  }

  // Parses optional declarations, then commands until end, which it consumes. A variable at the
  // start is ambiguous: "$x := 1" declares, while "$x 1" is a command, so up to three tokens are
  // read before deciding.
  Node* Pipeline(const std::string& context, It end) {
    Item token = PeekNonSpace();
    Node* pipe = New(NT::kPipe, token.pos);
  decls:
    if (Item v = PeekNonSpace(); v.typ == It::kVariable) {
      Next();
      // Taken before PeekNonSpace drops the space, because Command needs that space to separate
      // operands if this is no declaration.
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
        // Only range may declare two variables, as in "$i, $v := .List": the first comma finds one
        // declaration and loops back, a second comma would find two and fail.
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
        // A constant may only open the first stage: {{"a" | print}} parses, {{print | "a"}} fails
        // at stage 2. Command never returns without a node, so nodes[0] exists.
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
    // Remembered before the pipeline, so variables declared in the header are visible in both
    // branches and vanish at the end.
    size_t vars = vars_.size();
    Node* n = New(type, 0);
    n->pipe = Pipeline(context, It::kRightDelim);
    n->pos = n->pipe->pos;
    if (type == NT::kRange) range_depth_++;
    Node* next;
    n->list = ItemList(&next);
    // Lowered before the else branch, where a break or continue needs another range around it.
    if (type == NT::kRange) range_depth_--;
    if (next->type == NT::kElse) {
      if (allow_else_if && Peek().typ == It::kIf) {
        Next();
        n->else_list = NewList(next->pos);
        // "{{if a}}x{{else if b}}y{{end}}" becomes an if whose else list holds a second if. The
        // inner call consumes the single end, so none is expected here.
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

  // Defines a template and calls it in the same place: the body is stored under the name and a
  // template node is returned. The pipeline is parsed here, with the variables of the surrounding
  // text, the body by a fresh Parser without them.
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
    // Stays null when the clause gives only a name.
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
      // Null means no operand starts here, for example after the trailing space in "{{.X }}"; the
      // token was put back and is judged below.
      if (Node* operand = Operand()) cmd->nodes.push_back(operand);
      Item t = Next();
      if (t.typ == It::kSpace) continue;
      // The closing token goes back for Pipeline to match against its end, while a pipe is simply
      // consumed.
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
    // Peek, not PeekNonSpace: a field belongs to the term only if it follows directly. "(f).A" is
    // one operand, "(f) .A" is two.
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
          // A field or variable absorbs the names: $x followed by .a and .b becomes one variable
          // node with $x, a and b. Other terms, such as a parenthesized pipeline, keep the chain
          // around them.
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
    v->ident = SplitDots(name);
    return v;
  }

  Node* Term() {
    Item token = NextNonSpace();
    switch (token.typ) {
      case It::kIdentifier: {
        if (FindBuiltin(token.val) == nullptr) {
          Errorf("function " + Quote(token.val) + " not defined");
        }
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
          // Only the first name is looked up; names after a dot are fields.
          if (name == v->ident[0]) return v;
        }
        Errorf("undefined variable " + Quote(v->ident[0]));
      }
      case It::kField: {
        Node* f = New(NT::kField, token.pos);
        // Without its leading dot, ".A.B" splits into A and B instead of starting with an empty
        // name.
        f->ident = SplitDots(std::string_view(token.val).substr(1));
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
      // The range is tested before the cast, as converting a double that does not fit is
      // undefined. The upper bound is excluded because 2^63 itself is no int64. So 5+0i also
      // counts as an integer, 5+1i only as complex.
      n->is_int = f >= -9.223372036854775808e18 && f < 9.223372036854775808e18 &&
                  static_cast<double>(static_cast<int64_t>(f)) == f;
      if (n->is_int) n->int64 = static_cast<int64_t>(f);
      n->is_uint = f >= 0 && f < 1.8446744073709551616e19 &&
                   static_cast<double>(static_cast<uint64_t>(f)) == f;
    }
  }

  // Marks every kind the literal can stand for, not just one: 7 is an int, a uint and a float at
  // once.
  Node* NewNumber(const Item& token) {
    Node* n = New(NT::kNumber, token.pos);
    const std::string& text = token.val;
    n->text = text;
    if (token.typ == It::kCharConstant) {
      size_t i = 1;
      int32_t r;
      bool mb;
      if (text.size() < 2 || !UnquoteChar(text, &i, '\'', &r, &mb)) Errorf("invalid syntax");
      // Only the closing quote may remain: 'a' gives 97, while 'ab' leaves "b'" and fails.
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
        // Splits at the last sign that does not belong to an exponent: 1e+2-3i gives 1e+2 and -3.
        // In hexadecimal e is a digit, so only p introduces an exponent there.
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
      // ParseUint takes no sign, so -0 and +0 become unsigned here.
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
        // ParseFloat also reads plain digits, so a text without point or exponent arriving here is
        // reported as an integer that did not fit, such as 18446744073709551616.
        if (text.find_first_of(".eEpP") == std::string::npos) {
          Errorf("integer overflow: " + Quote(text));
        }
        n->is_float = true;
        n->float64 = f;
        // A float with a whole value is an int as well: 1e3 gives 1000, 1.5 stays a float.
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
  // Names in scope, innermost last; Control cuts the list back to its earlier length.
  std::vector<std::string> vars_;
  // Line where the current action began, or 0 outside one; Unexpected adds it to lexical errors on
  // other lines.
  int action_line_ = 0;
  int range_depth_ = 0;
  int depth_ = 0;
};

}  // namespace

// The token stream and the room live here, since the parsers hold only pointers to them. After a
// failure the set keeps the nodes and trees added so far.
absl::Status ParseTrees(TreeSet* set) {
  TokenStream tokens;
  tokens.items = Lex(set->text);
  StackRoom room;
  try {
    Parser top(set, &tokens, std::string(kTemplateName), &room);
    top.ParseTop();
  } catch (const ParseError& e) {
    return absl::InvalidArgumentError(e.msg);
  }
  return absl::OkStatus();
}

}  // namespace tmpl::detail
