// JSON in the form that the family's files and peers expect: two-space indentation, the
// characters < > & and U+2028/U+2029 escaped, keys matched without regard to letter case
// on reading, only the first value of a text read, wrong types refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace velmor {

using OrderedJson = nlohmann::ordered_json;

// Two-space indentation, no final line break.
std::string JsonIndent(const OrderedJson& value);
// One line without spaces.
std::string JsonCompact(const OrderedJson& value);

// Reads the first JSON value of `text`; what follows it is ignored.
absl::StatusOr<OrderedJson> JsonReadFirst(std::string_view text);
// Reads `text` as exactly one JSON value.
absl::StatusOr<OrderedJson> JsonReadAll(std::string_view text);

// The member of `object` whose key equals `name` without regard to letter case; where
// several do, the last one in the text (it is the one that a decoder applying members in
// order keeps). nullptr when none does or `object` is not an object.
const OrderedJson* JsonMember(const OrderedJson& object, std::string_view name);

// Decoders for one member: a missing member or null leaves `*out` as it is; a value of
// another type fails with "json: cannot unmarshal KIND into field RECORD.NAME of type T".
absl::Status JsonGetString(const OrderedJson& object, std::string_view record,
                           std::string_view name, std::string* out);
absl::Status JsonGetInt(const OrderedJson& object, std::string_view record, std::string_view name,
                        int64_t* out);
absl::Status JsonGetBool(const OrderedJson& object, std::string_view record, std::string_view name,
                         bool* out);

// "json: cannot unmarshal KIND into field RECORD.NAME of type T" for `value`.
absl::Status JsonTypeError(const OrderedJson& value, std::string_view record, std::string_view name,
                           std::string_view type);

}  // namespace velmor
