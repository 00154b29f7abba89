#include "backend/transaction_values.h"

#include <optional>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace corvane {
namespace {

std::string Flag(const std::optional<bool>& v) {
  if (!v) return "";
  return *v ? "1" : "0";
}

}  // namespace

const std::vector<AttributeField>& AttributeFields() {
  static const std::vector<AttributeField> fields = {
      {"Portait", "portrait"},
      {"FamilyName", "family_name"},
      {"GivenName", "given_name"},
      {"ResidentAddress", "resident_address"},
      {"PersonalNumber", "personal_number"},
      {"BirthDate", "birth_date"},
      {"BirthPlace", "birth_place"},
      {"Nationality", "nationality"},
      {"Sex", "sex"},
      {"Signature", "signature_usual_mark"},
      {"DocumentNumber", "document_number"},
      {"IssueDate", "issue_date"},
      {"ExpiryDate", "expiry_date"},
      {"IssuingAuthority", "issuing_authority"},
      {"ChangeOfData", "change_of_data"},
      {"OfficialRecords", "official_records"},
      {"MaritalStatus", "marital_status"},
      {"Title", "title"},
      {"AgeOver15", "age_over_15"},
      {"AgeOver18", "age_over_18"},
      {"AgeOver21", "age_over_21"},
      {"AgeOver60", "age_over_60"},
      {"AgeOver65", "age_over_65"},
  };
  return fields;
}

std::vector<edoklady::ServerFlowDocumentRequest> BuildDocumentRequests(
    const TransactionRequest& request) {
  std::vector<edoklady::ServerFlowDocumentRequest> out;
  const google::protobuf::Descriptor* d = DocumentRequest::descriptor();
  const google::protobuf::Reflection* r = DocumentRequest::GetReflection();
  for (const DocumentRequest& doc : request.documents()) {
    edoklady::ServerFlowDocumentRequest req;
    req.DocumentName = doc.documentname();
    for (const AttributeField& f : AttributeFields()) {
      int32_t flag = r->GetInt32(doc, d->FindFieldByName(f.field));
      if (f.field == std::string_view("Portait") && flag == 0) flag = 1;
      if (flag == 1 || flag == 2) req.Attributes.push_back({f.attribute, flag == 2});
    }
    out.push_back(std::move(req));
  }
  return out;
}

DocumentResponse ToDocumentResponse(const edoklady::TServerTransactionResult& r,
                                    const std::string& data_dir, Logger& logger) {
  DocumentResponse d;
  d.set_documentname(sanitizeString(r.DocumentName));
  d.set_portait(r.Portait);
  d.set_familyname(sanitizeString(r.FamilyName));
  d.set_givenname(sanitizeString(r.GivenName));
  d.set_residentaddress(sanitizeString(r.ResidentAddress));
  d.set_personalnumber(sanitizeString(r.PersonalNumber));
  d.set_birthdate(sanitizeString(r.BirthDate));
  d.set_birthplace(sanitizeString(r.BirthPlace));
  d.set_nationality(
      sanitizeString(translateValue(data_dir, "translateNationality.json", r.Nationality, logger)));
  d.set_sex(sanitizeString(translateValue(data_dir, "translateSex.json", r.Sex, logger)));
  d.set_signature(r.Signature);
  d.set_documentnumber(sanitizeString(r.DocumentNumber));
  d.set_issuedate(sanitizeString(r.IssueDate));
  d.set_expirydate(sanitizeString(r.ExpiryDate));
  d.set_issuingauthority(sanitizeString(r.IssuingAuthority));
  d.set_changeofdata(sanitizeString(r.ChangeOfData));
  d.set_officialrecords(sanitizeString(r.OfficialRecords));
  d.set_maritalstatus(sanitizeString(r.MaritalStatus));
  d.set_title(sanitizeString(r.Title));
  d.set_ageover15(Flag(r.Age15));
  d.set_ageover18(Flag(r.Age18));
  d.set_ageover21(Flag(r.Age21));
  d.set_ageover60(Flag(r.Age60));
  d.set_ageover65(Flag(r.Age65));
  if (!r.ResidentAddress.empty()) {
    const std::vector<std::string> parts = absl::StrSplit(r.ResidentAddress, ',');
    d.set_residentaddressline1(sanitizeString(parts[0]));
    if (parts.size() > 1) d.set_residentaddressline2(sanitizeString(parts[1]));
    if (parts.size() > 2) d.set_residentaddressline3(sanitizeString(parts[2]));
  }
  return d;
}

}  // namespace corvane
