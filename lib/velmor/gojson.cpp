/*
 * Serialises ordered JSON trees to text and reads them back, turning the parser's exceptions into
 * statuses. Both writers go through Dump and then EscapeHtml and differ only in the indent they
 * pass. The typed getters find their member with JsonMember and count a missing or null one as
 * success without a write, so a default placed in the output variable beforehand survives.
 * Whatever does not fit is reported through JsonTypeError.
 */
#include "velmor/gojson.h"

#include <limits>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"

namespace velmor {
namespace {

// Works on the finished text, not on the tree: a backslash put into a string before dumping would
// itself be escaped.
std::string EscapeHtml(std::string text) {
  // These characters only ever stand inside strings in the serialised form.
  return absl::StrReplaceAll(text, {{"<", "\\u003c"},
                                    {">", "\\u003e"},
                                    {"&", "\\u0026"},
                                    {"\xE2\x80\xA8", "\\u2028"},
                                    {"\xE2\x80\xA9", "\\u2029"}});
}

std::string Dump(const OrderedJson& value, int indent) {
  // With the replace handler, invalid UTF-8 comes out as U+FFFD; the default handler would throw,
  // and the writers catch nothing.
  return EscapeHtml(value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

absl::Status ParseError(const std::exception& e) {
  std::string what = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (const size_t close = what.find("] ");
      what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
    what = what.substr(close + 2);
  }
  return absl::InvalidArgumentError(what);
}

const char* KindOf(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string:
      return "string";
    case OrderedJson::value_t::boolean:
      return "bool";
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
    case OrderedJson::value_t::number_float:
      return "number";
    case OrderedJson::value_t::array:
      return "array";
    case OrderedJson::value_t::object:
      return "object";
    // Binary and discarded values end up here too and are reported as null.
    default:
      return "null";
  }
}

}  // namespace

std::string JsonIndent(const OrderedJson& value) { return Dump(value, 2); }
// An indent of -1 selects the library's single-line form; 0 would still break lines.
std::string JsonCompact(const OrderedJson& value) { return Dump(value, -1); }

// Stream extraction stops once a value is complete, while parse() in JsonReadAll insists on the
// end of the input. Empty or cut-off text throws in both.
absl::StatusOr<OrderedJson> JsonReadFirst(std::string_view text) {
  std::istringstream in{std::string(text)};
  OrderedJson value;
  try {
    in >> value;
  } catch (const std::exception& e) {
    return ParseError(e);
  }
  return value;
}

absl::StatusOr<OrderedJson> JsonReadAll(std::string_view text) {
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return ParseError(e);
  }
}

// The result points into `object`. Do not keep it across inserts: the ordered map holds its
// members in a vector, which may move them.
const OrderedJson* JsonMember(const OrderedJson& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const OrderedJson* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (absl::EqualsIgnoreCase(it.key(), absl::string_view(name.data(), name.size())))
      found = &it.value();
  }
  return found;
}

absl::Status JsonTypeError(const OrderedJson& value, std::string_view record, std::string_view name,
                           std::string_view type) {
  return absl::InvalidArgumentError(absl::StrFormat(
      "json: cannot unmarshal %s into field %s.%s of type %s", KindOf(value), record, name, type));
}

absl::Status JsonGetString(const OrderedJson& object, std::string_view record,
                           std::string_view name, std::string* out) {
  const OrderedJson* v = JsonMember(object, name);
  if (v == nullptr || v->is_null()) return absl::OkStatus();
  if (!v->is_string()) return JsonTypeError(*v, record, name, "string");
  *out = v->get<std::string>();
  return absl::OkStatus();
}

absl::Status JsonGetInt(const OrderedJson& object, std::string_view record, std::string_view name,
                        int64_t* out) {
  const OrderedJson* v = JsonMember(object, name);
  if (v == nullptr || v->is_null()) return absl::OkStatus();
  // The parser stores integers without a minus sign as unsigned, and is_number_integer() is true
  // for those as well, so parsed negatives take this branch.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return absl::OkStatus();
  }
  // Values up to 9223372036854775807 fit; a larger one is refused instead of wrapping to a
  // negative number.
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return absl::OkStatus();
  }
  // Floats are refused even when whole: 1e3 is parsed as a float.
  return JsonTypeError(*v, record, name, "int");
}

absl::Status JsonGetBool(const OrderedJson& object, std::string_view record, std::string_view name,
                         bool* out) {
  const OrderedJson* v = JsonMember(object, name);
  if (v == nullptr || v->is_null()) return absl::OkStatus();
  if (!v->is_boolean()) return JsonTypeError(*v, record, name, "bool");
  *out = v->get<bool>();
  return absl::OkStatus();
}

}  // namespace velmor
