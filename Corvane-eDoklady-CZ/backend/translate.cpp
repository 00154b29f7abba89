/*
 * Escapes line breaks and looks values up in JSON tables read from disk. A lookup never fails
 * towards its caller: a table that cannot be read or decoded is logged as an error and the input
 * value comes back.
 */
#include "backend/translate.h"

#include <optional>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "velmor/files.h"
#include "velmor/gojson.h"

namespace corvane {

// A "\r\n" pair becomes the four characters \r\n; backslashes already present are left alone.
std::string sanitizeString(std::string_view text) {
  std::string out = absl::StrReplaceAll(std::string(text), {{"\n", "\\n"}});
  return absl::StrReplaceAll(out, {{"\r", "\\r"}});
}

std::string translateValue(const std::string& data_dir, const std::string& file,
                           const std::string& value, Logger& logger) {
  absl::StatusOr<std::string> text = velmor::ReadFile(data_dir + "/" + file);
  if (!text.ok()) {
    logger.Error(absl::StrCat("Could not open config file: ", text.status().message()));
    return value;
  }
  absl::StatusOr<velmor::OrderedJson> table = velmor::JsonReadFirst(*text);
  absl::Status decoded = table.status();
  if (decoded.ok() && !table->is_array()) {
    decoded = velmor::JsonTypeError(*table, "translateStruct", "", "[]translateStruct");
  }
  // Being optional, it tells a match with an empty "To", which is returned as empty, from no match
  // at all.
  std::optional<std::string> found;
  if (decoded.ok()) {
    // Every row is checked, as decoding the whole table would, before one is used.
    for (const velmor::OrderedJson& row : *table) {
      if (row.is_null()) continue;  // no row to compare
      if (!row.is_object()) {
        decoded = velmor::JsonTypeError(row, "translateStruct", "", "translateStruct");
        break;
      }
      std::string from, to;
      decoded = velmor::JsonGetString(row, "translateStruct", "From", &from);
      if (decoded.ok()) decoded = velmor::JsonGetString(row, "translateStruct", "To", &to);
      if (!decoded.ok()) break;
      // Later matches are ignored, but the loop goes on so that an invalid row further down still
      // rejects the table.
      if (!found && from == value) found = to;
    }
  }
  if (!decoded.ok()) {
    logger.Error(absl::StrCat("Could not decode config file: ", decoded.message()));
    return value;
  }
  return found.value_or(value);
}

}  // namespace corvane
