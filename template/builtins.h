// The built-in functions, the only functions a template can call, and the form in which
// the executor hands them values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template/value.h"

namespace tmpl::detail {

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
inline RV IndirectInterface(const RV& r) {
  if (r.st != RV::kBoxed) return r;
  if (r.v.IsNil()) return RV{};
  return RV{RV::kConcrete, r.v};
}

// A built-in's failure; the executor reports it as "error calling NAME: msg".
struct CallError {
  std::string msg;
};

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

// A built-in's signature: its fixed parameters and, when variadic, how it takes the rest.
struct Builtin {
  const char* name;
  Fn fn;
  int fixed;  // number of fixed parameters
  Param fixed_type[2];
  bool variadic;
  Param var_type;
};

// The built-in called `name`, or nullptr.
const Builtin* FindBuiltin(std::string_view name);

// The language's name of the parameter type, as error texts show it.
const char* ParamTypeName(Param p);

// Whether the value counts as true (for if, with, and, or, not): non-zero, non-empty,
// non-nil.
bool Truth(const RV& arg);

// Calls the built-in `fn` (other than and/or, which the executor evaluates lazily) on
// arguments already checked against its parameters; throws CallError on failure.
RV CallBuiltin(Fn fn, const std::vector<RV>& argv);

}  // namespace tmpl::detail
