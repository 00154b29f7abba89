/*
 * Walks a protobuf message by reflection, depth first, and measures each text that is set, so the
 * same code serves every request type. CheckRequestBounds starts CheckMessage with an empty
 * prefix; CheckMessage hands texts to CheckText and calls itself for nested messages. The first
 * error ends the walk and is returned unchanged through all levels. No state is kept between
 * calls.
 */
#include "site/request_bounds.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"

namespace corvane {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

absl::Status CheckText(const std::string& path, const FieldDescriptor& field,
                       const std::string& text) {
  // The bound goes by the field's own name, at whatever depth it sits. A text of exactly the bound
  // passes: a Hostname of 255 bytes is taken, one of 256 refused.
  const size_t bound = field.name() == "ClientID" ? kMaxClientIdBytes : kMaxTextBytes;
  if (text.size() <= bound) return absl::OkStatus();
  // The message gives the text's size but not the text, so the refusal itself stays short.
  return absl::InvalidArgumentError(
      absl::StrCat(path, " is too long: ", text.size(), " bytes, at most ", bound, " are taken"));
}

absl::Status CheckMessage(const Message& message, const std::string& prefix) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);  // only the fields that are set
  for (const FieldDescriptor* field : fields) {
    const std::string path = absl::StrCat(prefix, field->name());
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (absl::Status s =
                  CheckText(path, *field, reflection->GetRepeatedString(message, field, i));
              !s.ok()) {
            return s;
          }
        }
      } else if (absl::Status s = CheckText(path, *field, reflection->GetString(message, field));
                 !s.ok()) {
        return s;
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // The names are joined on the way down, without an element's index: a text in the second
      // document is reported as "Documents.DocumentName".
      const std::string inner = path + ".";
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          if (absl::Status s =
                  CheckMessage(reflection->GetRepeatedMessage(message, field, i), inner);
              !s.ok()) {
            return s;
          }
        }
      } else if (absl::Status s = CheckMessage(reflection->GetMessage(message, field), inner);
                 !s.ok()) {
        return s;
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status CheckRequestBounds(const Message& request) { return CheckMessage(request, ""); }

}  // namespace corvane
