/*
 * Hands a copy of the template text to the parser and the finished trees to the executor; copies
 * of a Template share one set holding both text and trees.
 */
#include "template/template.h"

#include <utility>

#include "template/exec.h"
#include "template/parser.h"
#include "template/tree.h"

namespace tmpl {

absl::StatusOr<Template> Template::Parse(std::string_view text) {
  auto set = std::make_shared<TreeSet>();
  set->text = std::string(text);
  if (absl::Status status = detail::ParseTrees(set.get()); !status.ok()) return status;
  return Template(std::move(set));
}

absl::Status Template::Execute(const Value& data, std::string* out, const Limits& limits) const {
  return detail::Execute(*set_, data, out, limits);
}

}  // namespace tmpl
