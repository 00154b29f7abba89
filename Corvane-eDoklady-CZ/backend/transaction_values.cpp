/*
 * Converts between the protocol messages and the eDoklady structures by walking one attribute
 * table in both directions. Protobuf reflection finds the fields by the names in that table, so
 * each row must name an existing field in both messages. On the way back, the row's kind decides
 * how a value is treated.
 */
#include "backend/transaction_values.h"

#include <optional>
#include <type_traits>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace corvane {
namespace {

// Keeps "not shared" (empty) apart from a shared "no" ("0").
std::string Flag(const std::optional<bool>& v) {
  if (!v) return "";
  return *v ? "1" : "0";
}

}  // namespace

std::vector<edoklady::ServerFlowDocumentRequest> BuildDocumentRequests(
    const TransactionRequest& request) {
  std::vector<edoklady::ServerFlowDocumentRequest> out;
  const google::protobuf::Descriptor* d = DocumentRequest::descriptor();
  const google::protobuf::Reflection* r = DocumentRequest::GetReflection();
  for (const DocumentRequest& doc : request.documents()) {
    edoklady::ServerFlowDocumentRequest req;
    req.DocumentName = doc.documentname();
    // Attributes go out in table order. Other flags such as 3 or -1 are left out, even for an
    // attribute requested by default, and a document left with no attributes is still sent.
    for (const velmor::Attribute& f : velmor::kAttributes) {
      int32_t flag = r->GetInt32(doc, d->FindFieldByName(f.field));
      if (f.requestedByDefault && flag == 0) flag = 1;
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
  const google::protobuf::Descriptor* descriptor = DocumentResponse::descriptor();
  const google::protobuf::Reflection* reflection = DocumentResponse::GetReflection();
  for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
    const velmor::Attribute& a = velmor::kAttributes[i];
    // Row i of the attribute table and entry i of kResultMembers must describe the same attribute.
    // The entry points to either a string or an optional bool member, and the type test picks the
    // matching read at compile time.
    std::string value = std::visit(
        [&r](auto member) {
          if constexpr (std::is_same_v<decltype(member),
                                       std::string edoklady::TServerTransactionResult::*>) {
            return r.*member;
          } else {
            return Flag(r.*member);
          }
        },
        edoklady::kResultMembers[i]);
    switch (a.kind) {
      case velmor::AttributeKind::kPicture:
      case velmor::AttributeKind::kAgeFlag:
        break;
      case velmor::AttributeKind::kTranslated:
        // The raw value is looked up first and the result cleaned afterwards, so line breaks from
        // the table are escaped too.
        value = sanitizeString(translateValue(data_dir, a.translation, value, logger));
        break;
      case velmor::AttributeKind::kText:
        value = sanitizeString(value);
        break;
    }
    reflection->SetString(&d, descriptor->FindFieldByName(a.field), std::move(value));
  }
  if (!r.ResidentAddress.empty()) {
    // Spaces after commas are kept, and parts beyond the third appear only in the full address:
    // "A, B, C, D" gives "A", " B" and " C".
    const std::vector<std::string> parts = absl::StrSplit(r.ResidentAddress, ',');
    d.set_residentaddressline1(sanitizeString(parts[0]));
    if (parts.size() > 1) d.set_residentaddressline2(sanitizeString(parts[1]));
    if (parts.size() > 2) d.set_residentaddressline3(sanitizeString(parts[2]));
  }
  return d;
}

}  // namespace corvane
