/*
 * Converts the export and print records to template values and builds an export record from JSON.
 * Two ordered tables of names and member pointers, with Timestamp between them, drive the export
 * record in both directions, so names, values and JSON keys come from one place. Template values
 * are matched to field names by position, which makes the order of the tables part of the
 * contract.
 */
#include "core/records/records.h"

#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "velmor/gojson.h"

namespace mirvex {

namespace {

using Field = std::pair<const char*, std::string tCZeDokladyResult::*>;

// The text fields of the export record in order: those before Timestamp (the attributes,
// then the two codes) and those after it.
const std::vector<Field>& TextFieldsBeforeTimestamp() {
  // Built on the first call and then shared; C++ makes this initialisation thread-safe, and the
  // reference stays valid afterwards.
  static const std::vector<Field> fields =
      velmor::NamedMembers(&velmor::Attribute::record, kResultAttributes,
                           {{"IssuingStateCode", &tCZeDokladyResult::IssuingStateCode},
                            {"DocumentClassCode", &tCZeDokladyResult::DocumentClassCode}});
  return fields;
}

const std::vector<Field>& TextFieldsAfterTimestamp() {
  static const std::vector<Field> fields = {
      {"TriggerID", &tCZeDokladyResult::TriggerID},
      {"Action", &tCZeDokladyResult::Action},
  };
  return fields;
}

constexpr char kTimestamp[] = "Timestamp";
constexpr char kExportRecord[] = "tCZeDokladyResult";

std::shared_ptr<const tmpl::RecordType> MakeType(std::string name,
                                                 std::vector<std::string> fields) {
  auto type = std::make_shared<tmpl::RecordType>();
  type->name = std::move(name);
  type->fields = std::move(fields);
  return type;
}

// One type object serves all export values. Its names are gathered in the same order in which
// ToTemplateValue pushes the values; changing one order alone would put values under the wrong
// names.
const std::shared_ptr<const tmpl::RecordType>& ExportType() {
  static const std::shared_ptr<const tmpl::RecordType> type = [] {
    std::vector<std::string> names;
    for (const auto& [name, member] : TextFieldsBeforeTimestamp()) names.push_back(name);
    names.push_back(kTimestamp);
    for (const auto& [name, member] : TextFieldsAfterTimestamp()) names.push_back(name);
    return MakeType(std::string("main.") + kExportRecord, std::move(names));
  }();
  return type;
}

}  // namespace

tmpl::Value ToTemplateValue(const tCZeDokladyResult& r) {
  tmpl::ValueList values;
  values.reserve(ExportType()->fields.size());
  for (const auto& [name, member] : TextFieldsBeforeTimestamp()) {
    values.push_back(tmpl::Value::String(r.*member));
  }
  // Timestamp is the one field that is not text, so it stands outside the tables and must be
  // pushed exactly here.
  values.push_back(tmpl::Value::Int64(r.Timestamp));
  for (const auto& [name, member] : TextFieldsAfterTimestamp()) {
    values.push_back(tmpl::Value::String(r.*member));
  }
  return tmpl::Value::Record(ExportType(), std::move(values));
}

tmpl::Value ToTemplateValue(const tPrintTemplateData& r) {
  static const std::shared_ptr<const tmpl::RecordType> type =
      MakeType("main.tPrintTemplateData", {"QRCode", "ValidTo", "Edokladylogo", "HostName"});
  // The values follow the order of the names in the type above; a new field needs an entry in both
  // lists.
  return tmpl::Value::Record(
      type, {tmpl::Value::String(r.QRCode), tmpl::Value::String(r.ValidTo),
             tmpl::Value::String(r.Edokladylogo), tmpl::Value::String(r.HostName)});
}

absl::StatusOr<tCZeDokladyResult> ExportRecordFromJson(const nlohmann::ordered_json& object) {
  if (!object.is_object()) return absl::InvalidArgumentError("the data must be a JSON object");
  // Checks all keys before reading any value, so an unknown key is reported even when another
  // field has a wrong type. A key such as "timestamp" passes, since case is ignored.
  for (const auto& item : object.items()) {
    bool known = absl::EqualsIgnoreCase(item.key(), kTimestamp);
    for (const auto* list : {&TextFieldsBeforeTimestamp(), &TextFieldsAfterTimestamp()}) {
      for (const auto& [name, member] : *list)
        known = known || absl::EqualsIgnoreCase(item.key(), name);
    }
    if (!known) return absl::InvalidArgumentError("json: unknown field \"" + item.key() + "\"");
  }
  tCZeDokladyResult r;
  // Fields are read in record order, not in the order of the JSON, so with several wrong types the
  // first in the record decides the error. The caller gets no partly filled record.
  for (const auto* list : {&TextFieldsBeforeTimestamp(), &TextFieldsAfterTimestamp()}) {
    for (const auto& [name, member] : *list) {
      absl::Status st = velmor::JsonGetString(object, kExportRecord, name, &(r.*member));
      if (!st.ok()) return st;
    }
  }
  absl::Status st = velmor::JsonGetInt(object, kExportRecord, kTimestamp, &r.Timestamp);
  if (!st.ok()) return st;
  return r;
}

}  // namespace mirvex
