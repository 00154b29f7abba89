// The attributes of a document that a verification can ask for, one row each, in the order
// in which they are requested, answered, stored and exported (the pages list them in the
// order of kShownOrder). A row names the attribute in every place where it travels: at
// eDoklady, in the gateway protocol, in the desktop application's datasets and pages, and in
// its export record and templates. The conversions of the gateway and of the desktop
// application walk this table, and the pages' lists are made from it when the program is
// built; the records that keep named members for the attributes list those members in the
// same order.
//
// A new attribute is a row here with its place in kShownOrder, and then its members where
// its value is genuinely kept: the two fields of the protocol file
// (proto/Corvane-eDoklady-CZ.proto), eDoklady's result (edoklady/edoklady.h), the desktop's
// dataset (Mirvex/core/config.h) and export record (Mirvex/core/records/records.h). The
// static checks beside those records and the protocol's test (wire_test.cpp) fail until
// each is there.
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
  // What the desktop's pages call it ("Příjmení").
  const char* label;
  AttributeKind kind;
  // kTranslated: the gateway's translation table file.
  const char* translation = nullptr;
  // The gateway requests it also for a mode of 0 (only modes other than 0, 1 and 2 refuse it);
  // a new dataset requests it for checking.
  bool requestedByDefault = false;
  // The settings' dataset tab marks its label with " *".
  bool marked = false;
};

inline constexpr auto kAttributes = std::to_array<Attribute>({
    {"portrait", "Portait", "portrait", "Portrait", "Fotografie", AttributeKind::kPicture, nullptr,
     true},
    {"family_name", "FamilyName", "family_name", "FamilyName", "Příjmení", AttributeKind::kText},
    {"given_name", "GivenName", "given_name", "GivenName", "Jméno", AttributeKind::kText},
    {"resident_address", "ResidentAddress", "resident_address", "ResidentAddress", "Trvalý pobyt",
     AttributeKind::kText},
    {"personal_number", "PersonalNumber", "personal_number", "PersonalNumber", "Rodné číslo",
     AttributeKind::kText},
    {"birth_date", "BirthDate", "birth_date", "BirthDate", "Datum narození", AttributeKind::kText},
    {"birth_place", "BirthPlace", "birth_place", "BirthPlace", "Místo narození",
     AttributeKind::kText},
    {"nationality", "Nationality", "nationality", "Nationality", "Státní občanství",
     AttributeKind::kTranslated, "translateNationality.json"},
    {"sex", "Sex", "sex", "Sex", "Pohlaví", AttributeKind::kTranslated, "translateSex.json"},
    {"signature_usual_mark", "Signature", "signature_usual_mark", "SignatureUsualMark", "Podpis",
     AttributeKind::kPicture},
    {"document_number", "DocumentNumber", "document_number", "DocumentNumber", "Číslo dokladu",
     AttributeKind::kText},
    {"issue_date", "IssueDate", "issue_date", "IssueDate", "Datum vydání", AttributeKind::kText},
    {"expiry_date", "ExpiryDate", "expiry_date", "ExpiryDate", "Platnost do", AttributeKind::kText},
    {"issuing_authority", "IssuingAuthority", "issuing_authority", "IssuingAuthority", "Vydal",
     AttributeKind::kText},
    {"change_of_data", "ChangeOfData", "change_of_data", "ChangeOfData", "Změna dat",
     AttributeKind::kText, nullptr, false, true},
    {"official_records", "OfficialRecords", "official_records", "OfficialRecords", "Úřední záznamy",
     AttributeKind::kText, nullptr, false, true},
    {"marital_status", "MaritalStatus", "marital_status", "MaritalStatus", "Rodinný stav",
     AttributeKind::kText, nullptr, false, true},
    {"title", "Title", "title", "Title", "Titul", AttributeKind::kText, nullptr, false, true},
    {"age_over_15", "AgeOver15", "age_over_15", "AgeOver15", "Věk 15", AttributeKind::kAgeFlag},
    {"age_over_18", "AgeOver18", "age_over_18", "AgeOver18", "Věk 18", AttributeKind::kAgeFlag},
    {"age_over_21", "AgeOver21", "age_over_21", "AgeOver21", "Věk 21", AttributeKind::kAgeFlag},
    {"age_over_60", "AgeOver60", "age_over_60", "AgeOver60", "Věk 60", AttributeKind::kAgeFlag},
    {"age_over_65", "AgeOver65", "age_over_65", "AgeOver65", "Věk 65", AttributeKind::kAgeFlag},
});

inline constexpr size_t kAttributeCount = kAttributes.size();

// The rows in the order in which the desktop's pages list them: the table's, with the given
// name before the family name.
inline constexpr std::array<size_t, kAttributeCount> kShownOrder = {
    0, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
// Every row once: a row added to the table needs its place here.
static_assert(
    [] {
      std::array<bool, kAttributeCount> seen{};
      for (size_t i : kShownOrder) {
        if (i >= kAttributeCount || seen[i]) return false;
        seen[i] = true;
      }
      return true;
    }(),
    "kShownOrder must list every row of kAttributes once");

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
