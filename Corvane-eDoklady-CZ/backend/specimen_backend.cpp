/*
 * Answers each backend operation on the calling thread from fixed specimen values, so the
 * completion has already run when the method returns. Two pieces of state outlive a call.
 * StartServerTransaction leaves a finished document per client in results_, which
 * GetServerTransaction later reads, so a client must start before it can fetch. The QR validity,
 * reached through the two functions given, is shared by all clients: a renewal for one changes
 * what the others see from then on.
 */
#include "backend/specimen_backend.h"

#include <openssl/rand.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "absl/strings/escaping.h"
#include "backend/transaction_values.h"
#include "velmor/files.h"

namespace corvane {
namespace {

constexpr int64_t kTransactionSeconds = 300;
constexpr int64_t kQrValiditySeconds = 7 * 86400;

// Draws 32 random bytes and turns each into one letter or digit, giving an id of 32 characters.
std::string RandomTransactionID() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  std::string id;
  // The remainder picks the character: byte 200 gives 200 % 62 = 14, the letter "o". 62 is the
  // count of characters without the closing null, so a change to the alphabet must change it too.
  for (unsigned char b : bytes) id += kAlphabet[b % 62];
  return id;
}

}  // namespace

// Reads the file anew on each call, so a replaced picture shows in the next transaction. Base64
// turns the raw bytes into text that fits a string field.
absl::StatusOr<std::string> SpecimenBackend::Picture(const std::string& file) const {
  absl::StatusOr<std::string> bytes = velmor::ReadFile(data_dir_ + "/" + file);
  if (!bytes.ok()) return bytes.status();
  return absl::Base64Escape(*bytes);
}

// Hands back the value it stored, so the caller's answer shows this renewal even if another call
// renews in between.
velmor::Time SpecimenBackend::RenewQRValidity() {
  const velmor::Time valid_to = velmor::Time::NowPlus(kQrValiditySeconds);
  set_qr_valid_to_(valid_to);
  return valid_to;
}

void SpecimenBackend::FillService(const velmor::Time& valid_to, VirtualService* out) const {
  out->set_virtualserviceid(name_);
  out->set_virtualservicename(name_);
  out->set_qrcode(name_);
  out->set_qrcodevalidto(valid_to.Format());
}

absl::Status SpecimenBackend::CheckClient(const std::string&, const BackendCall&) {
  return absl::OkStatus();
}

void SpecimenBackend::StartServerTransaction(const TransactionRequest& request, const BackendCall&,
                                             Transaction* answer, BackendReport*,
                                             BackendDone done) {
  // Both pictures are loaded first, whether requested or not, so a failed read ends the call
  // before the answer or the stored result is touched.
  absl::StatusOr<std::string> portrait = Picture("specimenPortrait-eDoklady-CZ.png");
  if (!portrait.ok()) return std::move(done)(portrait.status());
  absl::StatusOr<std::string> signature = Picture("specimenSignature-eDoklady-CZ.png");
  if (!signature.ok()) return std::move(done)(signature.status());
  const std::string id = RandomTransactionID();
  DocumentResponse doc;
  doc.set_documentname(id);
  // Only the first requested document is served. Without one, the stored result carries just its
  // document name.
  if (request.documents_size() > 0) {
    const DocumentRequest& want = request.documents(0);
    const std::map<std::string, std::string> person = {
        {"Portait", *portrait},
        {"FamilyName", "Vzorný"},
        {"GivenName", "Pokus"},
        {"ResidentAddress", "Lipová 512/27, Lhotka, Kladno 2"},
        {"PersonalNumber", "871204/3318"},
        {"BirthDate", "12.1.1993"},
        {"BirthPlace", "Praha 6"},
        {"Nationality", "CZE"},
        {"Sex", "M"},
        {"Signature", *signature},
        {"DocumentNumber", "417263958"},
        {"IssueDate", "12.5.2023"},
        {"ExpiryDate", "15.5.2033"},
        {"IssuingAuthority", "Městský úřad Praha 6"},
        {"AgeOver15", "1"},
        {"AgeOver18", "1"},
        {"AgeOver21", "1"},
        {"AgeOver60", "0"},
        {"AgeOver65", "0"},
    };
    const auto* rd = DocumentRequest::descriptor();
    const auto* rr = DocumentRequest::GetReflection();
    const auto* dd = DocumentResponse::descriptor();
    const auto* dr = DocumentResponse::GetReflection();
    for (const velmor::Attribute& f : velmor::kAttributes) {
      // Fields are looked up by name at run time, so each name in kAttributes must be an int32
      // field of DocumentRequest and a string field of DocumentResponse; a failed lookup gives
      // null.
      const int32_t flag = rr->GetInt32(want, rd->FindFieldByName(f.field));
      const auto value = person.find(f.field);
      // Only flags 1 and 2 fill the field; with 0, for example, it stays unset.
      if ((flag == 1 || flag == 2) && value != person.end()) {
        dr->SetString(&doc, dd->FindFieldByName(f.field), value->second);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A new start by the same client replaces its earlier result.
    results_[request.clientid()] = doc;
  }
  answer->set_id(id);
  answer->set_state("OPEN");
  answer->set_validto(velmor::Time::NowPlus(kTransactionSeconds).Format());
  answer->set_qrcode(name_);
  answer->set_qrcodevalidto(qr_valid_to_().Format());
  // The completion comes last because request and answer need not live beyond it.
  std::move(done)(absl::OkStatus());
}

void SpecimenBackend::GetServerTransaction(const ClientID& request, const BackendCall&,
                                           Transaction* answer, BackendReport*, BackendDone done) {
  std::optional<DocumentResponse> doc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = results_.find(request.clientid());
    // Copied, not moved out, so the client can ask again and get the same document. The lock ends
    // before the completion runs, which may call back into this object.
    if (it != results_.end()) doc = it->second;
  }
  if (!doc) return std::move(done)(absl::NotFoundError("specimen not found in map"));
  answer->set_id(name_);
  answer->set_state("RESPONSE_RECEIVED");
  answer->set_validto(velmor::Time::NowPlus(kTransactionSeconds).Format());
  answer->set_qrcode(name_);
  answer->set_qrcodevalidto(qr_valid_to_().Format());
  answer->set_resultstatus("SUCCESS");
  *answer->add_documents() = *std::move(doc);
  std::move(done)(absl::OkStatus());
}

void SpecimenBackend::GetQRCode(const ClientID&, const BackendCall&, QRCode* answer, BackendReport*,
                                BackendDone done) {
  answer->set_qrcode(name_);
  answer->set_qrcodevalidto(qr_valid_to_().Format());
  std::move(done)(absl::OkStatus());
}

void SpecimenBackend::GetNewQRCode(const ClientID&, const BackendCall&, QRCode* answer,
                                   BackendReport*, BackendDone done) {
  const velmor::Time valid_to = RenewQRValidity();
  answer->set_qrcode(name_);
  answer->set_qrcodevalidto(valid_to.Format());
  std::move(done)(absl::OkStatus());
}

void SpecimenBackend::ListVirtualServices(const BackendCall&, VirtualServices* answer,
                                          BackendReport*, BackendDone done) {
  FillService(qr_valid_to_(), answer->add_virtualservices());
  std::move(done)(absl::OkStatus());
}

void SpecimenBackend::CreateVirtualService(const VirtualService&, const BackendCall&,
                                           VirtualService* answer, BackendReport*,
                                           BackendDone done) {
  // Creating also renews the shared validity, and the answer leaves the service name unset.
  const velmor::Time valid_to = RenewQRValidity();
  answer->set_virtualserviceid(name_);
  answer->set_qrcode(name_);
  answer->set_qrcodevalidto(valid_to.Format());
  std::move(done)(absl::OkStatus());
}

void SpecimenBackend::DeleteVirtualService(const VirtualService&, const BackendCall&,
                                           BackendReport*, BackendDone done) {
  std::move(done)(absl::OkStatus());
}

void SpecimenBackend::GetVirtualService(const ClientID&, const BackendCall&, VirtualService* answer,
                                        BackendReport*, BackendDone done) {
  FillService(qr_valid_to_(), answer);
  std::move(done)(absl::OkStatus());
}

void SpecimenBackend::UpdateVirtualService(const ClientID&, const BackendCall&,
                                           VirtualService* answer, BackendReport*,
                                           BackendDone done) {
  // The new validity is stored before the answer is filled with it.
  FillService(RenewQRValidity(), answer);
  std::move(done)(absl::OkStatus());
}

}  // namespace corvane
