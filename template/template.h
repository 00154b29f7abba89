// The double-brace text template language in which sites write their export and print
// templates: text with actions, pipelines, variables, control structures, named templates
// and the built-in functions, with the language's own output and error texts.
//
// A parsed Template is immutable and may be executed by several threads at once. Nothing
// in a template can reach files, the network or programs: the built-ins are the only
// functions. Recursion through named templates is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "template/value.h"

namespace tmpl {

struct TreeSet;

// Bounds of one execution, chosen by the caller; zero leaves a bound off.
struct Limits {
  // Bytes of output, and of any text that a built-in makes on the way: beyond it the
  // execution stops with a ResourceExhausted error ("... output exceeds the limit of N
  // bytes").
  size_t maxOutput = 0;
  // Time of the whole execution: beyond it the execution stops with a DeadlineExceeded
  // error ("... execution exceeds the time limit of N ms").
  std::chrono::milliseconds maxTime{0};
};

class Template {
 public:
  // Parses `text` as the template named "template" together with the templates it defines.
  // Errors read "template: template:LINE: reason".
  static absl::StatusOr<Template> Parse(std::string_view text);

  // Executes the template with `data` as dot, appending the output to `*out`, within
  // `limits`. On an error `*out` keeps what was written before it, and the error reads
  // "template: template:LINE:COL: executing \"NAME\" at <ACTION>: reason".
  absl::Status Execute(const Value& data, std::string* out, const Limits& limits = {}) const;

 private:
  explicit Template(std::shared_ptr<const TreeSet> set) : set_(std::move(set)) {}
  std::shared_ptr<const TreeSet> set_;
};

}  // namespace tmpl
