#include "template/exec.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "template/builtins.h"
#include "template/format.h"
#include "template/stack_room.h"

namespace tmpl::detail {

namespace {

// Limit on nested template calls. Both depth errors quote this number, even when room_ ran low
// long before depth_ got there.
constexpr int kMaxExecDepth = 100000;

struct ExecError {
  std::string msg;
  absl::StatusCode code = absl::StatusCode::kInvalidArgument;
};

using Clock = std::chrono::steady_clock;

// The walks between two looks at the clock: often enough to stop within a few milliseconds
// of the time limit, rare enough to cost nothing.
constexpr unsigned kStepsPerClockCheck = 256;

bool PrintFamily(Fn fn) {
  return fn == Fn::kPrint || fn == Fn::kPrintf || fn == Fn::kPrintln || fn == Fn::kHtml ||
         fn == Fn::kJs || fn == Fn::kUrlquery;
}

// Bytes that printing `v` could make at most: its texts plus room for the rest (numbers,
// brackets, separators, map keys and record field names, quotes and escapes of %q).
size_t PrintedSizeBound(const Value& v) {
  constexpr size_t kScalar = 64;
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.AsString().size();
    case Value::Kind::kList: {
      size_t total = kScalar;
      for (size_t i = 0; i < v.ListLen(); ++i) total += PrintedSizeBound(v.ListAt(i)) + kScalar;
      return total;
    }
    case Value::Kind::kMap: {
      size_t total = kScalar;
      for (const auto& [key, value] : v.AsMap()) {
        total += key.size() + PrintedSizeBound(value) + kScalar;
      }
      return total;
    }
    case Value::Kind::kRecord: {
      size_t total = kScalar;
      for (const Value& field : v.RecordValues()) total += PrintedSizeBound(field) + kScalar;
      return total;
    }
    default:
      return kScalar;
  }
}

// The padding that the widths and precisions of a printf format ask for: each explicit
// number as written (the formatter takes none above a million), each '*' as a million.
size_t FormatPadding(std::string_view format) {
  constexpr size_t kMaxNumber = 1000000;
  size_t total = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    for (++i;
         i < format.size() && std::string_view("+-# 0").find(format[i]) != std::string_view::npos;)
      ++i;
    for (int part = 0; part < 2 && i < format.size(); ++part) {
      if (format[i] == '*') {
        total += kMaxNumber;
        ++i;
      } else {
        size_t n = 0;
        for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
          n = std::min(kMaxNumber, n * 10 + static_cast<size_t>(format[i] - '0'));
        }
        total += n;
      }
      if (part == 0 && i < format.size() && format[i] == '.') {
        ++i;
      } else {
        break;
      }
    }
  }
  return total;
}

// What a statement tells the list around it. Anything but kNormal stops the enclosing lists, up to
// the nearest range, which uses it up.
enum class Flow { kNormal, kBreak, kContinue };

class Exec {
 public:
  Exec(const TreeSet& set, std::string* out, const Limits& limits)
      : set_(set), out_(out), start_(out->size()), limits_(limits) {
    if (limits.maxTime.count() > 0) deadline_ = Clock::now() + limits.maxTime;
  }

  // Nil data starts as a missing value rather than a boxed nil, so .x on it gives no value instead
  // of EvalField's nil error. The set must hold a tree named kTemplateName.
  void Run(const Value& data) {
    RV dot = data.IsNil() ? RV{} : RV::Concrete(data);
    vars_.push_back({"$", dot});
    tmpl_name_ = kTemplateName;
    auto it = set_.trees.find(kTemplateName);
    Walk(dot, it->second);
  }

 private:
  void At(const Node* n) { node_ = n; }

  [[noreturn]] void Errorf(const std::string& msg,
                           absl::StatusCode code = absl::StatusCode::kInvalidArgument) {
    int pos = node_->pos;
    std::string_view text = std::string_view(set_.text).substr(0, pos);
    size_t nl = text.rfind('\n');
    int col = nl == std::string_view::npos ? pos : static_cast<int>(pos - (nl + 1));
    int line = 1;
    for (char c : text) line += c == '\n';
    throw ExecError{"template: " + std::string(kTemplateName) + ":" + std::to_string(line) + ":" +
                        std::to_string(col) + ": executing " + Quote(tmpl_name_) + " at <" +
                        NodeString(node_) + ">: " + msg,
                    code};
  }

  // Guards nested parentheses, which recurse through EvalPipeline without touching depth_.
  void CheckRoom() {
    if (room_.Low())
      Errorf(Sprintf("exceeded maximum template depth (%v)", {Value::Int(kMaxExecDepth)}));
  }

  // Stops the execution once it has run past its time limit.
  void Tick() {
    if (!deadline_ || ++steps_ % kStepsPerClockCheck != 0 || Clock::now() < *deadline_) return;
    Errorf(Sprintf("execution exceeds the time limit of %d ms",
                   {Value::Int(static_cast<int64_t>(limits_.maxTime.count()))}),
           absl::StatusCode::kDeadlineExceeded);
  }

  // Stops the execution before a text of `size` bytes, or output grown by it, would exceed
  // the output limit.
  void CheckSize(size_t size, bool output) {
    if (limits_.maxOutput == 0) return;
    if (size <= limits_.maxOutput && (!output || out_->size() - start_ <= limits_.maxOutput - size))
      return;
    Errorf(Sprintf("output exceeds the limit of %d bytes",
                   {Value::Int(static_cast<int64_t>(limits_.maxOutput))}),
           absl::StatusCode::kResourceExhausted);
  }

  void Append(std::string_view text) {
    CheckSize(text.size(), true);
    out_->append(text);
  }

  // Before a built-in that makes text: the text its arguments could make at most must fit.
  void CheckCallRoom(Fn fn, const std::vector<RV>& argv) {
    if (limits_.maxOutput == 0 || !PrintFamily(fn)) return;
    size_t total = 0;
    for (const RV& arg : argv) {
      if (arg.valid()) total += PrintedSizeBound(arg.v);
    }
    if (fn == Fn::kPrintf && !argv.empty() && argv[0].valid() &&
        argv[0].v.kind() == Value::Kind::kString) {
      total += FormatPadding(argv[0].v.AsString());
    }
    CheckSize(total, false);
  }

  Flow Walk(const RV& dot, const Node* node) {
    At(node);
    Tick();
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
        Append(node->text);
        return Flow::kNormal;
      default:
        Errorf("unknown node: " + NodeString(node));
    }
  }

  // The mark is taken before the pipeline runs, so a variable declared in the condition is visible
  // in both branches and gone afterwards. Returning the flow lets a break inside an if reach its
  // range.
  Flow WalkIfOrWith(const Node* node, const RV& dot) {
    size_t mark = vars_.size();
    RV val = EvalPipeline(dot, node->pipe);
    Flow f = Flow::kNormal;
    if (Truth(val)) {
      // Only "with" changes dot, and only for its main branch.
      f = Walk(node->type == NT::kWith ? val : dot, node->list);
    } else if (node->else_list != nullptr) {
      f = Walk(dot, node->else_list);
    }
    vars_.resize(mark);
    return f;
  }

  // Uses two marks: outer lies below the variables the range declares, mark above them. Each pass
  // cuts back to mark, dropping what the body declared but keeping the loop variables; the end
  // cuts back to outer.
  void WalkRange(const RV& dot, const Node* r) {
    At(r);
    size_t outer = vars_.size();
    RV val = EvalPipeline(dot, r->pipe);
    if (val.st == RV::kBoxed) val = IndirectInterface(val);
    size_t mark = vars_.size();
    auto one = [&](const RV& index, const RV& elem) {
      // With $i, $e := the pipeline pushed both variables in that order, each holding the whole
      // collection. The element's slot is therefore the top one and the index's the one below.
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
            // Boxing keeps a nil element as a nil interface, so asking for a field of it is an
            // error rather than no value.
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
          Errorf("range can't iterate over " + Sprintf("%v", {val.v}));
      }
    }
    if (!ran && r->else_list != nullptr) Walk(dot, r->else_list);
    vars_.resize(outer);
  }

  // Gives the called template a fresh variable stack: "$" is its own argument, and the caller's
  // variables are out of sight. A thrown error skips the restoring, but Execute then drops the
  // whole Exec.
  void WalkTemplate(const RV& dot, const Node* t) {
    At(t);
    auto it = set_.trees.find(t->text);
    if (it == set_.trees.end()) Errorf("template " + Quote(t->text) + " not defined");
    // Template recursion stops here, before the expression check of EvalPipeline would.
    if (depth_ == kMaxExecDepth || room_.Low(64 * 1024)) {
      Errorf(Sprintf("exceeded maximum template depth (%v)", {Value::Int(kMaxExecDepth)}));
    }
    // Evaluated before the stacks are swapped, as the argument may use the caller's variables.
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
    Tick();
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

  // args[0] is the operand itself, so only a second entry or a piped value counts as an argument.
  // EvalArg passes an empty list, and then args[0] is not read.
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

  // Picks the type of a literal from its spelling. 1e3 has an exponent and becomes a float64
  // although it is whole; 0x1e and 'e' contain the same letter but are kept off that path by
  // hex_int and rune_int.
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

  // Only the last name receives the arguments: in .A.B 1 the field A is looked up without any.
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

  // A missing map key yields no value, but an unknown record field is an error. So for .a.b on a
  // map, an absent a gives no value, while an a holding nil comes back boxed and makes the lookup
  // of b fail.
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

  // cmd is the node blamed if the call fails: the whole command, or just the name when the
  // function is itself an argument.
  RV EvalFunction(const RV& dot, const Node* node, const Node* cmd, const std::vector<Node*>& args,
                  const RV* final) {
    At(node);
    const Builtin* b = FindBuiltin(node->text);
    if (b == nullptr) Errorf(Quote(node->text) + " is not a defined function");
    return EvalCall(dot, *b, cmd, args, final);
  }

  // Fits a value to a parameter. A missing value becomes a nil interface for kAny, stays missing
  // for kValue and kNone, and is an error for kString; a boxed string is unwrapped.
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
        Errorf(Sprintf("wrong number of args for %s: want at least %d got %d",
                       {Value::String(b.name), Value::Int(b.fixed),
                        Value::Int(static_cast<int64_t>(args.size()))}));
      }
    } else if (num_in != static_cast<size_t>(num_params)) {
      Errorf(Sprintf("wrong number of args for %s: want %d got %d",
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
    CheckCallRoom(b.fn, argv);
    RV result;
    try {
      result = CallBuiltin(b.fn, argv);
    } catch (const CallError& e) {
      At(node);
      Errorf("error calling " + std::string(b.name) + ": " + e.msg);
    }
    if (result.valid() && result.v.kind() == Value::Kind::kString) {
      CheckSize(result.v.AsString().size(), false);
    }
    return result;
  }

  // Searches from the top, so the innermost variable of that name is the one changed.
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
      Append("<no value>");
      return;
    }
    if (v.v.kind() == Value::Kind::kString) {
      Append(v.v.AsString());
      return;
    }
    std::string text;
    AppendDefault(&text, v.v);
    Append(text);
  }

  const TreeSet& set_;
  std::string* out_;
  const Node* node_ = nullptr;
  std::string_view tmpl_name_;
  std::vector<std::pair<std::string_view, RV>> vars_;
  int depth_ = 0;
  StackRoom room_;
  const size_t start_;
  const Limits limits_;
  std::optional<Clock::time_point> deadline_;
  unsigned steps_ = 0;
};

}  // namespace

absl::Status Execute(const TreeSet& set, const Value& data, std::string* out,
                     const Limits& limits) {
  try {
    Exec(set, out, limits).Run(data);
  } catch (const ExecError& e) {
    return absl::Status(e.code, e.msg);
  }
  return absl::OkStatus();
}

}  // namespace tmpl::detail
