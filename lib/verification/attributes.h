// The attributes of a document that a verification can ask for, one row each, in the order
// in which they are requested, answered and exported. A row names the attribute in
// every place where it travels: at eDoklady, in the gateway protocol, in the desktop
// application's datasets and result pages, and in its export record and templates. The
// conversions of the gateway and of the desktop application walk this table; the records
// that keep named members for the attributes list those members in the same order.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor {

// What an attribute's value is, and so how the gateway passes it on.
enum class AttributeKind {
  kPicture,     // standard Base64 of an image, passed on unchanged
  kText,        // a text; line breaks are escaped on the way to the desktop application
  kTranslated,  // a code that the gateway translates by its table file, then as kText
  kAgeFlag,     // "true" or another text at eDoklady; "1", "0" or empty from the gateway on
};

struct Attribute {
  // The credential name at eDoklady ("family_name").
  const char* attribute;
  // The field of DocumentRequest (the mode) and of DocumentResponse (the value), as the
  // protocol spells it ("FamilyName"; the portrait's field is "Portait").
  const char* field;
  // The key of the desktop dataset's mode and of the shown result ("family_name").
  const char* key;
  // The field of the desktop's export record, by which templates insert it ("FamilyName").
  const char* record;
  AttributeKind kind;
  // kTranslated: the gateway's translation table file.
  const char* translation = nullptr;
  // The gateway requests it also for a mode of 0 (only modes other than 0, 1 and 2 refuse it).
  bool requestedByDefault = false;
};

inline constexpr auto kAttributes = std::to_array<Attribute>({
    {"portrait", "Portait", "portrait", "Portrait", AttributeKind::kPicture, nullptr, true},
    {"family_name", "FamilyName", "family_name", "FamilyName", AttributeKind::kText},
    {"given_name", "GivenName", "given_name", "GivenName", AttributeKind::kText},
    {"resident_address", "ResidentAddress", "resident_address", "ResidentAddress",
     AttributeKind::kText},
    {"personal_number", "PersonalNumber", "personal_number", "PersonalNumber",
     AttributeKind::kText},
    {"birth_date", "BirthDate", "birth_date", "BirthDate", AttributeKind::kText},
    {"birth_place", "BirthPlace", "birth_place", "BirthPlace", AttributeKind::kText},
    {"nationality", "Nationality", "nationality", "Nationality", AttributeKind::kTranslated,
     "translateNationality.json"},
    {"sex", "Sex", "sex", "Sex", AttributeKind::kTranslated, "translateSex.json"},
    {"signature_usual_mark", "Signature", "signature_usual_mark", "SignatureUsualMark",
     AttributeKind::kPicture},
    {"document_number", "DocumentNumber", "document_number", "DocumentNumber",
     AttributeKind::kText},
    {"issue_date", "IssueDate", "issue_date", "IssueDate", AttributeKind::kText},
    {"expiry_date", "ExpiryDate", "expiry_date", "ExpiryDate", AttributeKind::kText},
    {"issuing_authority", "IssuingAuthority", "issuing_authority", "IssuingAuthority",
     AttributeKind::kText},
    {"change_of_data", "ChangeOfData", "change_of_data", "ChangeOfData", AttributeKind::kText},
    {"official_records", "OfficialRecords", "official_records", "OfficialRecords",
     AttributeKind::kText},
    {"marital_status", "MaritalStatus", "marital_status", "MaritalStatus", AttributeKind::kText},
    {"title", "Title", "title", "Title", AttributeKind::kText},
    {"age_over_15", "AgeOver15", "age_over_15", "AgeOver15", AttributeKind::kAgeFlag},
    {"age_over_18", "AgeOver18", "age_over_18", "AgeOver18", AttributeKind::kAgeFlag},
    {"age_over_21", "AgeOver21", "age_over_21", "AgeOver21", AttributeKind::kAgeFlag},
    {"age_over_60", "AgeOver60", "age_over_60", "AgeOver60", AttributeKind::kAgeFlag},
    {"age_over_65", "AgeOver65", "age_over_65", "AgeOver65", AttributeKind::kAgeFlag},
});

inline constexpr size_t kAttributeCount = kAttributes.size();

// The position in kAttributes of the attribute that eDoklady names `name` (exact bytes);
// none when no row has that name.
std::optional<size_t> AttributeIndex(std::string_view name);

// A record's fields by name, for records that list their attribute members in table order:
// the name that `column` gives each row with the member of the same place, then `more`.
template <typename Member>
std::vector<std::pair<const char*, Member>> NamedMembers(
    const char* Attribute::*column, const std::array<Member, kAttributeCount>& members,
    std::initializer_list<std::pair<const char*, Member>> more) {
  std::vector<std::pair<const char*, Member>> out;
  for (size_t i = 0; i < kAttributeCount; ++i) out.emplace_back(kAttributes[i].*column, members[i]);
  out.insert(out.end(), more);
  return out;
}

}  // namespace velmor
