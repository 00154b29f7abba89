// The executor: runs the parse trees of a template on data.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "template/template.h"
#include "template/tree.h"
#include "template/value.h"

namespace tmpl::detail {

// Executes the template named kTemplateName of `set` with `data` as dot, appending the
// output to `*out`, within `limits`. On an error `*out` keeps what was written before it,
// and the error reads "template: template:LINE:COL: executing \"NAME\" at <ACTION>: reason".
absl::Status Execute(const TreeSet& set, const Value& data, std::string* out, const Limits& limits);

}  // namespace tmpl::detail
