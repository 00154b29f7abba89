// The two records that the desktop application renders through text templates: the export
// record (the flattened result of one verification) and the print-template record. Each
// converts to the template value whose field names the site templates use.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"
#include "template/value.h"
#include "verification/attributes.h"

namespace mirvex {

// The flattened result of one verified document, in the order its templates list the fields:
// the attributes in the order of velmor::kAttributes (kResultAttributes), then the rest.
struct tCZeDokladyResult {
  std::string Portrait;
  std::string FamilyName;
  std::string GivenName;
  std::string ResidentAddress;
  std::string PersonalNumber;
  std::string BirthDate;
  std::string BirthPlace;
  std::string Nationality;
  std::string Sex;
  std::string SignatureUsualMark;
  std::string DocumentNumber;
  std::string IssueDate;
  std::string ExpiryDate;
  std::string IssuingAuthority;
  std::string ChangeOfData;
  std::string OfficialRecords;
  std::string MaritalStatus;
  std::string Title;
  std::string AgeOver15;
  std::string AgeOver18;
  std::string AgeOver21;
  std::string AgeOver60;
  std::string AgeOver65;
  std::string IssuingStateCode;
  std::string DocumentClassCode;
  int64_t Timestamp = 0;  // seconds since 1970-01-01 00:00 UTC
  std::string TriggerID;
  std::string Action;  // "confirm" or "cancel"; only templates read it
};

// The member of tCZeDokladyResult that holds each attribute of velmor::kAttributes, in the
// table's order (the record's first members).
inline constexpr auto kResultAttributes = std::to_array<std::string tCZeDokladyResult::*>({
    &tCZeDokladyResult::Portrait,
    &tCZeDokladyResult::FamilyName,
    &tCZeDokladyResult::GivenName,
    &tCZeDokladyResult::ResidentAddress,
    &tCZeDokladyResult::PersonalNumber,
    &tCZeDokladyResult::BirthDate,
    &tCZeDokladyResult::BirthPlace,
    &tCZeDokladyResult::Nationality,
    &tCZeDokladyResult::Sex,
    &tCZeDokladyResult::SignatureUsualMark,
    &tCZeDokladyResult::DocumentNumber,
    &tCZeDokladyResult::IssueDate,
    &tCZeDokladyResult::ExpiryDate,
    &tCZeDokladyResult::IssuingAuthority,
    &tCZeDokladyResult::ChangeOfData,
    &tCZeDokladyResult::OfficialRecords,
    &tCZeDokladyResult::MaritalStatus,
    &tCZeDokladyResult::Title,
    &tCZeDokladyResult::AgeOver15,
    &tCZeDokladyResult::AgeOver18,
    &tCZeDokladyResult::AgeOver21,
    &tCZeDokladyResult::AgeOver60,
    &tCZeDokladyResult::AgeOver65,
});
static_assert(kResultAttributes.size() == velmor::kAttributeCount);

// What the print template can use.
struct tPrintTemplateData {
  std::string QRCode;        // "data:image/png;base64,..." of the printed code
  std::string ValidTo;       // dd.mm.yyyy
  std::string Edokladylogo;  // inline SVG
  std::string HostName;
};

// Template values: records of type "main.tCZeDokladyResult" / "main.tPrintTemplateData"
// with the struct's field names in order; Timestamp is a 64-bit integer, the rest texts.
tmpl::Value ToTemplateValue(const tCZeDokladyResult& r);
tmpl::Value ToTemplateValue(const tPrintTemplateData& r);

// Fills an export record from a JSON object keyed by its field names (letter case aside).
// Absent keys leave fields empty; a key that names no field fails with
// "json: unknown field \"KEY\""; a value of the wrong type fails with the family's
// "json: cannot unmarshal ..." text.
absl::StatusOr<tCZeDokladyResult> ExportRecordFromJson(const nlohmann::ordered_json& object);

}  // namespace mirvex
