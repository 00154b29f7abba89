/*
 * Implements the built-in functions of the template language: finding them by name, and running
 * them on evaluated operands. FindBuiltin gives the table row that describes a function, and
 * CallBuiltin takes its Fn code with the operands and dispatches to the helpers for comparing,
 * indexing, slicing, measuring, escaping and printing. Operands arrive as RV, a Value with a state
 * such as boxed or concrete, and many helpers first unwrap them with IndirectInterface. Unsuitable
 * operands are reported by throwing CallError. CallBuiltin does not check the number of operands,
 * so that must be settled before the call.
 */
#include "template/builtins.h"

#include <complex>

#include "template/format.h"

namespace tmpl::detail {

namespace {

// The rows must agree with what CallBuiltin reads unchecked: ne and the four order comparisons use
// argv[0] and argv[1] and so list two parameters, and printf lists a string first because its
// format is read with AsString.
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

}  // namespace

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid and must not be freed; an unknown name gives null.
const Builtin* FindBuiltin(std::string_view name) {
  for (const Builtin& b : kBuiltins) {
    if (name == b.name) return &b;
  }
  return nullptr;
}

// These are Go's names for the types, not the names of the C++ ones.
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

// Numbers are true when not zero; strings, lists and maps when not empty, so the strings "0" and
// "false" are true. A record is true whatever its fields hold, and a missing or nil value is
// false.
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

namespace {

// Built-in helpers -----------------------------------------------------------------------

enum class BasicKind { kInvalid, kBool, kComplex, kInt, kFloat, kString, kUint };

// Groups value kinds for Eq and Lt, so that Int and Int64 compare with each other. kInvalid is not
// an error by itself: it also covers nil, lists, maps, records and anything boxed, which Eq
// handles separately and Lt rejects.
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

// A record is comparable only if no list or map sits in it at any depth, so records within records
// are searched too.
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

// Expects values without lists or maps, which Eq ensures through Comparable, because the default
// branch compares with AsInt. Kinds must match exactly: Int 1 and Int64 1 inside two records
// differ, although Eq treats them as equal when they are direct operands.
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
      // Two type objects with the same name count as one type. The loop below runs over the fields
      // of `a`, so it relies on such types having the same number of fields.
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

// Covers both forms of nil: no value at all, and a box with nil in it.
bool IsNilRV(const RV& r) { return !r.valid() || (r.st == RV::kBoxed && r.v.IsNil()); }

// True when the first operand equals at least one of the others: eq 3 1 3 is true. The search
// stops at the first match, so later operands are not checked: eq 1 1 "x" is true, while eq 1 "x"
// 1 throws at the string.
bool Eq(const RV& a1, const std::vector<RV>& rest) {
  RV arg1 = IndirectInterface(a1);
  if (rest.empty()) throw CallError{"missing argument for comparison"};
  BasicKind k1 = KindOf(arg1);
  for (const RV& a : rest) {
    RV arg = IndirectInterface(a);
    BasicKind k2 = KindOf(arg);
    bool truth = false;
    if (k1 != k2) {
      // Signed and unsigned integers may be mixed, and a negative number equals no unsigned one.
      // Indexing "A" with 0 gives Uint8 65, which therefore equals the Int 65.
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        truth = arg1.v.AsInt() >= 0 && arg1.v.AsInt() == arg.v.AsInt();
      } else if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        truth = arg.v.AsInt() >= 0 && arg1.v.AsInt() == arg.v.AsInt();
      } else if (arg1.valid() && arg.valid()) {
        // Thrown only if both operands hold a value; against a missing one, the comparison is
        // simply false.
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
          // A missing operand has no kind to compare, so it passes here and is settled by the nil
          // test below.
          bool same_kind = (!arg1.valid() || !arg.valid()) || arg1.v.kind() == arg.v.kind();
          if (!same_kind) {
            throw CallError{Sprintf(
                "non-comparable types %s: %v, %s: %v",
                {arg1.v, Value::String(arg1.TypeName()), Value::String(arg.TypeName()), arg.v})};
          }
          // Nil is tested before comparability, so a list against a missing value is false and
          // does not throw. Two nils are equal.
          if (IsNilRV(arg1) || IsNilRV(arg)) {
            truth = IsNilRV(arg) == IsNilRV(arg1);
          } else {
            // Checking one side is enough to reject two lists or two maps, as both operands have
            // the same kind by now.
            if (!Comparable(arg.v)) {
              throw CallError{
                  Sprintf("non-comparable type %s: %v", {arg.v, Value::String(arg.TypeName())})};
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

// The base of lt, le, gt and ge. Integers, floats and strings have an order; booleans, complex
// numbers, nil, lists, maps and records throw. Apart from signed with unsigned integers, both
// operands must be of the same basic kind, so Int against Float64 throws too.
bool Lt(const RV& a1, const RV& a2) {
  RV arg1 = IndirectInterface(a1);
  BasicKind k1 = KindOf(arg1);
  if (k1 == BasicKind::kInvalid) throw CallError{"invalid type for comparison"};
  RV arg2 = IndirectInterface(a2);
  BasicKind k2 = KindOf(arg2);
  if (k2 == BasicKind::kInvalid) throw CallError{"invalid type for comparison"};
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      // A negative left side is below every unsigned value: -1 < 0 holds without looking at the
      // right side's size.
      return arg1.v.AsInt() < 0 || arg1.v.AsInt() < arg2.v.AsInt();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      // A negative right side is below every unsigned value, so 5 < -1 ends at the first test.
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

// Turns an operand into a position from 0 to `cap` inclusive. The upper end is allowed because a
// slice may end there; Index, which needs an existing element, tests again. The operand must be a
// concrete integer, as nothing is unwrapped here.
int IndexArg(const RV& index, size_t cap) {
  int64_t x;
  if (!index.valid()) throw CallError{"cannot index slice/array with nil"};
  if (index.st == RV::kConcrete && index.v.IsInteger()) {
    x = index.v.AsInt();
  } else {
    throw CallError{"cannot index slice/array with type " + index.TypeName()};
  }
  // The sign is tested first, so the cast to unsigned cannot turn a negative number into a large
  // one.
  if (x < 0 || static_cast<uint64_t>(x) > cap) {
    throw CallError{"index out of range: " + std::to_string(x)};
  }
  return static_cast<int>(x);
}

// Applies the indexes one after another, each to the result of the one before: with a map m whose
// "a" holds a list, index m "a" 1 takes the list and then its second element. Without indexes the
// item itself comes back.
RV Index(const RV& item0, const std::vector<RV>& indexes) {
  RV item = IndirectInterface(item0);
  if (!item.valid()) throw CallError{"index of untyped nil"};
  for (const RV& idx0 : indexes) {
    RV index = IndirectInterface(idx0);
    // List and map elements come out boxed, so the next round must open the box. Nil in it, for
    // example from a key that was not found, cannot be indexed further.
    if (item.st == RV::kBoxed) {
      if (item.v.IsNil()) throw CallError{"index of nil pointer"};
      item.st = RV::kConcrete;
    }
    switch (item.v.kind()) {
      case Value::Kind::kList: {
        int x = IndexArg(index, item.v.ListLen());
        // For a list of 3, index 3 passes IndexArg and is stopped here, while 4 already fails
        // there.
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
        // Strings are indexed by byte, so the result is a number and, in UTF-8 text, may be just
        // part of a character.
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
        // An absent key gives a boxed nil, not an error. The element is copied into a new value
        // before `item`, which the map belongs to, is overwritten.
        item = RV::Boxed(it == m.end() ? Value() : it->second);
        break;
      }
      default:
        throw CallError{"can't index item of type " + item.TypeName()};
    }
  }
  return item;
}

// Takes up to three bounds: start, end and, for lists only, a capacity limit. Slicing "hello" with
// 1 and 3 takes substr(1, 2), which is "el".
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
    // Bounds are checked against the capacity, not the length, so a list of length 2 and capacity
    // 4 may be sliced from 1 to 3.
    cap = item.v.ListCap();
  } else {
    throw CallError{"can't slice item of type " + item.TypeName()};
  }
  // Left-out bounds default to the start and the length. The third default is never read, since
  // idx[2] is used only when three bounds were given.
  size_t idx[3] = {0, item.v.Len(), 0};
  for (size_t i = 0; i < indexes.size(); ++i) idx[i] = IndexArg(indexes[i], cap);
  // This also catches a lone start beyond the length: with length 2 and capacity 4, start 3 passes
  // IndexArg but exceeds the default end of 2.
  if (idx[0] > idx[1]) {
    throw CallError{"invalid slice index: " + std::to_string(idx[0]) + " > " +
                    std::to_string(idx[1])};
  }
  if (is_string)
    return RV::Concrete(Value::String(item.v.AsString().substr(idx[0], idx[1] - idx[0])));
  // With fewer than three bounds the full capacity is passed on; the third bound replaces it.
  if (indexes.size() < 3) return RV::Concrete(item.v.ListSlice(idx[0], idx[1], cap));
  if (idx[1] > idx[2]) {
    throw CallError{"invalid slice index: " + std::to_string(idx[1]) + " > " +
                    std::to_string(idx[2])};
  }
  return RV::Concrete(item.v.ListSlice(idx[0], idx[1], idx[2]));
}

// Unlike Truth, which takes nil as false, this throws for nil and missing values; an empty list,
// map or string gives 0.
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

// One pass over the input, so the ampersands it writes are not escaped again, but those already in
// the text are: "&lt;" becomes "&amp;lt;". A NUL byte becomes U+FFFD, and other bytes, UTF-8
// sequences included, pass unchanged.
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
      // The loop adds one itself: for a two-byte character w is 2, i grows by 1 here and by 1
      // there. DecodeRune must report at least 1, or the loop would stay on the same byte.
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

// Works byte by byte, so a character of several UTF-8 bytes gives several escapes. A space becomes
// "+" and a real plus %2B, which keeps them apart: "a b+c" gives "a+b%2Bc".
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, a byte from 0x80 up would make the shift below
  // index kHex with a negative number.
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
  // Works on a copy because the operands are const and nil ones are replaced.
  std::vector<Value> printable = args;
  for (Value& a : printable) {
    if (a.IsNil()) a = Value::String("<no value>");
  }
  return Sprint(printable);
}

// Passes on just the Value of each operand and drops its RV state. `from` must not exceed the
// number of operands, or the unsigned subtraction in reserve wraps around.
std::vector<Value> AnyArgs(const std::vector<RV>& argv, size_t from) {
  std::vector<Value> out;
  out.reserve(argv.size() - from);
  for (size_t i = from; i < argv.size(); ++i) out.push_back(argv[i].v);
  return out;
}

}  // namespace

// Reads operands by position without checking how many there are, so `argv` must hold at least the
// number given in the function's table row. A CallError from a helper passes through to the
// caller.
RV CallBuiltin(Fn fn, const std::vector<RV>& argv) {
  switch (fn) {
    case Fn::kNot:
      return RV::Concrete(Value::Bool(!Truth(argv[0])));
    // No value can be called as a function, so both paths throw; they differ only in the message.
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
      return RV::Concrete(Value::Bool(Eq(argv[0], std::vector<RV>(argv.begin() + 1, argv.end()))));
    case Fn::kNe:
      // As the negation of Eq it keeps Eq's errors: operands of incompatible types throw instead
      // of counting as different.
      return RV::Concrete(Value::Bool(!Eq(argv[0], {argv[1]})));
    case Fn::kLt:
      return RV::Concrete(Value::Bool(Lt(argv[0], argv[1])));
    case Fn::kLe:
      // Lt runs first, so its stricter rules apply: two booleans throw here although Eq would
      // accept them.
      return RV::Concrete(Value::Bool(Lt(argv[0], argv[1]) || Eq(argv[0], {argv[1]})));
    case Fn::kGt:
      // Greater means neither less nor equal: for 3 and 2 both tests are false, so the result is
      // true.
      return RV::Concrete(Value::Bool(!(Lt(argv[0], argv[1]) || Eq(argv[0], {argv[1]}))));
    case Fn::kGe:
      return RV::Concrete(Value::Bool(!Lt(argv[0], argv[1])));
    // These two compute nothing here and end in the default RV below, so their value has to be
    // worked out by the caller.
    case Fn::kAnd:
    case Fn::kOr:
      break;
  }
  return RV{};
}

}  // namespace tmpl::detail
