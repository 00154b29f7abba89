/*
 * Copies the verification model into the gateway protocol's messages and back, field by field.
 * Attributes go through protobuf reflection: the table's `field` names are resolved to descriptors
 * once for each of the two document messages, and the loops then pair place i of a model array
 * with descriptor i. A transaction converts its documents through the document overloads, and its
 * QR code and result status become plain fields of the message.
 */
#include "verification/wire.h"

#include <string>
#include <vector>

#include "absl/strings/str_split.h"

namespace velmor::wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The field of `message` that each attribute's `field` column names, in table order.
std::array<const FieldDescriptor*, kAttributeCount> AttributeFields(const Descriptor* message) {
  std::array<const FieldDescriptor*, kAttributeCount> fields{};
  for (size_t i = 0; i < kAttributeCount; ++i) {
    // Gives null for a name the message lacks, and the reflection calls below need a real field,
    // so each `field` name must exist in both document messages.
    fields[i] = message->FindFieldByName(kAttributes[i].field);
  }
  return fields;
}

const std::array<const FieldDescriptor*, kAttributeCount>& RequestFields() {
  // Resolved at the first call and then kept; C++ makes this initialization thread-safe, and the
  // descriptors of generated messages outlive every use here.
  static const auto fields = AttributeFields(::DocumentRequest::descriptor());
  return fields;
}

const std::array<const FieldDescriptor*, kAttributeCount>& ResponseFields() {
  static const auto fields = AttributeFields(::DocumentResponse::descriptor());
  return fields;
}

// Computed during start-up, which works because kAttributes is a compile-time constant. The
// optional is dereferenced unchecked, so the table must keep a row of this name.
const size_t kResidentAddress = *AttributeIndex("resident_address");

}  // namespace

::TransactionRequest ToProto(const Request& request) {
  ::TransactionRequest out;
  out.set_clientid(request.clientID);
  const auto* reflection = ::DocumentRequest::GetReflection();
  for (const RequestedDocument& document : request.documents) {
    ::DocumentRequest* d = out.add_documents();
    d->set_documentname(document.documentName);
    for (size_t i = 0; i < kAttributeCount; ++i) {
      // The mode is copied as it is, so -1 or 3 also arrives unchanged; the int32 setter requires
      // a field of exactly that type.
      reflection->SetInt32(d, RequestFields()[i], document.modes[i]);
    }
  }
  return out;
}

Request FromProto(const ::TransactionRequest& request) {
  Request out;
  out.clientID = request.clientid();
  const auto* reflection = ::DocumentRequest::GetReflection();
  out.documents.reserve(static_cast<size_t>(request.documents_size()));
  for (const ::DocumentRequest& d : request.documents()) {
    RequestedDocument document;
    document.documentName = d.documentname();
    for (size_t i = 0; i < kAttributeCount; ++i) {
      document.modes[i] = reflection->GetInt32(d, RequestFields()[i]);
    }
    out.documents.push_back(std::move(document));
  }
  return out;
}

::DocumentResponse ToProto(const Document& document) {
  ::DocumentResponse out;
  out.set_documentname(document.documentName);
  const auto* reflection = ::DocumentResponse::GetReflection();
  for (size_t i = 0; i < kAttributeCount; ++i) {
    reflection->SetString(&out, ResponseFields()[i], document.values[i]);
  }
  const std::string& address = document.values[kResidentAddress];
  if (!address.empty()) {
    // Splitting gives at least one part, so parts[0] exists. Spaces stay and further parts are
    // left out: "a, b,c,d" gives "a", " b" and "c", while the full text remains in the address
    // field set above.
    const std::vector<std::string> parts = absl::StrSplit(address, ',');
    out.set_residentaddressline1(parts[0]);
    if (parts.size() > 1) out.set_residentaddressline2(parts[1]);
    if (parts.size() > 2) out.set_residentaddressline3(parts[2]);
  }
  return out;
}

Document FromProto(const ::DocumentResponse& document) {
  Document out;
  out.documentName = document.documentname();
  const auto* reflection = ::DocumentResponse::GetReflection();
  for (size_t i = 0; i < kAttributeCount; ++i) {
    out.values[i] = reflection->GetString(document, ResponseFields()[i]);
  }
  return out;
}

::QRCode ToProto(const QRCode& code) {
  ::QRCode out;
  out.set_qrcode(code.code);
  out.set_qrcodevalidto(code.validTo);
  return out;
}

QRCode FromProto(const ::QRCode& code) { return QRCode{code.qrcode(), code.qrcodevalidto()}; }

::Transaction ToProto(const Transaction& transaction) {
  ::Transaction out;
  out.set_id(transaction.id);
  out.set_state(transaction.state);
  out.set_validto(transaction.validTo);
  out.set_resultstatus(transaction.result.status);
  out.set_qrcode(transaction.qrCode.code);
  out.set_qrcodevalidto(transaction.qrCode.validTo);
  // Each document is appended in turn, so the message keeps the model's order.
  for (const Document& document : transaction.result.documents) {
    *out.add_documents() = ToProto(document);
  }
  return out;
}

Transaction FromProto(const ::Transaction& transaction) {
  Transaction out;
  out.id = transaction.id();
  out.state = transaction.state();
  out.validTo = transaction.validto();
  // Regroups the two flat fields that ToProto wrote from the nested code.
  out.qrCode = QRCode{transaction.qrcode(), transaction.qrcodevalidto()};
  out.result.status = transaction.resultstatus();
  out.result.documents.reserve(static_cast<size_t>(transaction.documents_size()));
  for (const ::DocumentResponse& d : transaction.documents()) {
    out.result.documents.push_back(FromProto(d));
  }
  return out;
}

}  // namespace velmor::wire
