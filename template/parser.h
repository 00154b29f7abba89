// The parser: the parse trees of a template's text and of the templates it defines.
#pragma once

#include "absl/status/status.h"
#include "template/tree.h"

namespace tmpl::detail {

// Parses `set->text` into `set`: the template named kTemplateName and the templates it
// defines. Errors read "template: template:LINE: reason".
absl::Status ParseTrees(TreeSet* set);

}  // namespace tmpl::detail
