#include "handlers/edoklady_cz.h"

#include <openssl/rand.h>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "handlers/status.h"
#include "handlers/transaction_values.h"
#include "velmor/files.h"

namespace corvane {
namespace {

constexpr int kStartAttempts = 4;
constexpr int64_t kSpecimenTransactionSeconds = 300;
constexpr int64_t kQrValiditySeconds = 7 * 86400;

// Logs "GRPC-<operation> error: <text>" and returns the failure to the caller.
class OpLog {
 public:
  OpLog(Logger& log, const char* op) : log_(log), op_(op) {}
  void Received(const google::protobuf::Message& request) const {
    log_.Info(absl::StrCat("GRPC-", op_, " received: ", request.ShortDebugString()));
  }
  void Error(std::string_view text) const {
    log_.Error(absl::StrCat("GRPC-", op_, " error: ", std::string(text)));
  }
  grpc::Status Fail(const absl::Status& s) const {
    Error(std::string(s.message()));
    return Failed(s);
  }
  // The start of every counter and QR operation: logs the request and refuses the call
  // (logged) while no certificate is configured. True in specimen mode.
  absl::StatusOr<bool> BeginCounterCall(const google::protobuf::Message& request,
                                        const tConfig& config) const {
    Received(request);
    if (config.eDoklady.certificateCommonName.empty()) {
      const absl::Status s = absl::FailedPreconditionError("CertificateCommonName not set");
      Error(std::string(s.message()));
      return s;
    }
    return config.eDoklady.certificateCommonName == kSpecimenCommonName;
  }

 private:
  Logger& log_;
  const char* op_;
};

std::string RandomTransactionID() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  std::string id;
  for (unsigned char b : bytes) id += kAlphabet[b % 62];
  return id;
}

void FillVirtualService(const edoklady::TVirtualService& vs, VirtualService* out) {
  out->set_virtualserviceid(vs.ID);
  out->set_virtualservicename(vs.Name);
  out->set_qrcode(vs.QRCode);
  out->set_qrcodevalidto(vs.QRCodeValidTo.Format());
}

// A verification call whose caller's record could not be read: an unregistered client is
// logged in short, the error in full goes back.
grpc::Status FailRecord(const OpLog& op, const absl::Status& s) {
  op.Error(absl::IsNotFound(s) ? std::string("client not found in system database")
                               : std::string(s.message()));
  return Failed(s);
}

// The transaction's own fields and the client's counter QR code, as the desktop
// application receives them.
void FillTransaction(const edoklady::TServerTransaction& tx, const tDatabaseClient& record,
                     Transaction* out) {
  out->set_id(tx.ID);
  out->set_state(tx.State);
  out->set_validto(tx.ValidTo ? tx.ValidTo->Format() : velmor::Time().Format());
  out->set_resultstatus(tx.ResultStatus);
  out->set_qrcode(record.QRCode);
  out->set_qrcodevalidto(record.QRCodeValidTo.Format());
}

void FillSpecimenService(const velmor::Time& valid_to, VirtualService* out) {
  out->set_virtualserviceid(kSpecimenCommonName);
  out->set_virtualservicename(kSpecimenCommonName);
  out->set_qrcode(kSpecimenCommonName);
  out->set_qrcodevalidto(valid_to.Format());
}

}  // namespace

absl::StatusOr<tDatabaseClient> grpcEDokladyCZ::RegisteredClient(const std::string& id,
                                                                 grpc::ServerContext* context) {
  absl::StatusOr<tDatabaseClient> record = ctx_.registry().GetClient(id);
  if (!record.ok()) return record.status();
  if (record->ClientID.empty()) {
    return absl::NotFoundError(absl::StrFormat("client %s not found in system database (IP: %s)",
                                               id, PeerAddress(context)));
  }
  return record;
}

velmor::Time grpcEDokladyCZ::RenewSpecimenQRValidity() {
  const velmor::Time valid_to = velmor::Time::NowPlus(kQrValiditySeconds);
  ctx_.set_specimen_qr_valid_to(valid_to);
  return valid_to;
}

absl::Status grpcEDokladyCZ::CounterOnDemand(tDatabaseClient& record) {
  const std::string name = ctx_.config()->eDoklady.virtualServicePrefix + record.Hostname;
  absl::StatusOr<edoklady::TVirtualService> vs =
      edoklady::CreateVirtualService(ctx_.edoklady(), name);
  if (!vs.ok()) return vs.status();
  record.VirtualServiceID = vs->ID;
  record.QRCode = vs->QRCode;
  record.QRCodeValidTo = vs->QRCodeValidTo;
  record.CurrentTransaction.clear();
  audit_.CounterChanged(nullptr, "created", record.ClientID, vs->ID, name, vs->QRCodeValidTo);
  return absl::OkStatus();
}

absl::Status grpcEDokladyCZ::StoreCounterFields(const tDatabaseClient& record) {
  return ctx_.registry()
      .UpdateClient(record.ClientID,
                    [&](tDatabaseClient& stored) {
                      stored.ClientID = record.ClientID;
                      stored.VirtualServiceID = record.VirtualServiceID;
                      stored.QRCode = record.QRCode;
                      stored.QRCodeValidTo = record.QRCodeValidTo;
                      stored.CurrentTransaction = record.CurrentTransaction;
                    })
      .status();
}

absl::StatusOr<std::string> grpcEDokladyCZ::SpecimenPicture(const std::string& file) {
  absl::StatusOr<std::string> bytes = velmor::ReadFile(ctx_.data_dir() + "/" + file);
  if (!bytes.ok()) return bytes.status();
  return absl::Base64Escape(*bytes);
}

grpc::Status grpcEDokladyCZ::StartServerTransaction(grpc::ServerContext* context,
                                                    const TransactionRequest* request,
                                                    Transaction* response) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/StartServerTransaction", *request);
      !denied.ok()) {
    return denied;
  }
  const OpLog op(ctx_.logger(), "StartServerTransaction");
  op.Received(*request);
  const std::shared_ptr<const tConfig> config = ctx_.config();

  if (config->eDoklady.certificateCommonName == kSpecimenCommonName) {
    absl::StatusOr<std::string> portrait = SpecimenPicture("specimenPortrait-eDoklady-CZ.png");
    if (!portrait.ok()) return op.Fail(portrait.status());
    absl::StatusOr<std::string> signature = SpecimenPicture("specimenSignature-eDoklady-CZ.png");
    if (!signature.ok()) return op.Fail(signature.status());
    const std::string id = RandomTransactionID();
    DocumentResponse doc;
    doc.set_documentname(id);
    if (request->documents_size() > 0) {
      const DocumentRequest& want = request->documents(0);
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
      for (const AttributeField& f : AttributeFields()) {
        const int32_t flag = rr->GetInt32(want, rd->FindFieldByName(f.field));
        const auto value = person.find(f.field);
        if ((flag == 1 || flag == 2) && value != person.end()) {
          dr->SetString(&doc, dd->FindFieldByName(f.field), value->second);
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(specimen_mu_);
      specimen_results_[request->clientid()] = doc;
    }
    response->set_id(id);
    response->set_state("OPEN");
    response->set_validto(velmor::Time::NowPlus(kSpecimenTransactionSeconds).Format());
    response->set_qrcode(kSpecimenCommonName);
    response->set_qrcodevalidto(ctx_.specimen_qr_valid_to().Format());
    audit_.VerificationStarted(context, *request, *response);
    return grpc::Status::OK;
  }

  const ClientLocks::Held client_lock = client_locks_.Lock(request->clientid());
  absl::StatusOr<tDatabaseClient> record = RegisteredClient(request->clientid(), context);
  if (!record.ok()) return FailRecord(op, record.status());
  if (config->eDoklady.certificateCommonName.empty()) {
    return op.Fail(absl::FailedPreconditionError("CertificateCommonName not set"));
  }
  const std::vector<edoklady::ServerFlowDocumentRequest> documents =
      BuildDocumentRequests(*request);

  absl::StatusOr<edoklady::TServerTransaction> tx;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (record->VirtualServiceID.empty()) {
      if (absl::Status s = CounterOnDemand(*record); !s.ok()) return Failed(s);
      (void)StoreCounterFields(*record);  // the start goes on; the next one retries
    }
    edoklady::TVirtualService vs;
    vs.ID = record->VirtualServiceID;
    tx = vs.CreateServerTransaction(ctx_.edoklady(), documents);
    if (tx.ok()) break;
    if (!absl::IsNotFound(tx.status()) || attempt + 1 == kStartAttempts) {
      return op.Fail(tx.status());
    }
    record->VirtualServiceID.clear();  // eDoklady no longer knows the counter
  }

  record->CurrentTransaction = tx->ID;
  if (absl::Status s = StoreCounterFields(*record); !s.ok()) return op.Fail(s);
  if (absl::Status s = tx->Get(ctx_.edoklady()); !s.ok()) return op.Fail(s);
  FillTransaction(*tx, *record, response);
  audit_.VerificationStarted(context, *request, *response);
  return grpc::Status::OK;
}

grpc::Status grpcEDokladyCZ::GetServerTransaction(grpc::ServerContext* context,
                                                  const ClientID* request, Transaction* response) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/GetServerTransaction", *request);
      !denied.ok()) {
    return denied;
  }
  const OpLog op(ctx_.logger(), "GetServerTransaction");
  op.Received(*request);
  const std::shared_ptr<const tConfig> config = ctx_.config();

  if (config->eDoklady.certificateCommonName == kSpecimenCommonName) {
    DocumentResponse doc;
    {
      std::lock_guard<std::mutex> lock(specimen_mu_);
      const auto it = specimen_results_.find(request->clientid());
      if (it == specimen_results_.end()) {
        return op.Fail(absl::NotFoundError("specimen not found in map"));
      }
      doc = it->second;
    }
    response->set_id(kSpecimenCommonName);
    response->set_state("RESPONSE_RECEIVED");
    response->set_validto(velmor::Time::NowPlus(kSpecimenTransactionSeconds).Format());
    response->set_qrcode(kSpecimenCommonName);
    response->set_qrcodevalidto(ctx_.specimen_qr_valid_to().Format());
    response->set_resultstatus("SUCCESS");
    *response->add_documents() = std::move(doc);
    audit_.VerificationPolled(context, request->clientid(), *response);
    return grpc::Status::OK;
  }

  absl::StatusOr<tDatabaseClient> record = RegisteredClient(request->clientid(), context);
  if (!record.ok()) return FailRecord(op, record.status());
  if (config->eDoklady.certificateCommonName.empty()) {
    return op.Fail(absl::FailedPreconditionError("CertificateCommonName not set"));
  }
  edoklady::TServerTransaction tx(record->CurrentTransaction);
  if (absl::Status s = tx.Get(ctx_.edoklady()); !s.ok()) return op.Fail(s);
  FillTransaction(tx, *record, response);
  for (const edoklady::TServerTransactionResult& result : tx.Results) {
    *response->add_documents() = ToDocumentResponse(result, ctx_.data_dir(), ctx_.logger());
  }
  audit_.VerificationPolled(context, request->clientid(), *response);
  return grpc::Status::OK;
}

grpc::Status grpcEDokladyCZ::GetQRCode(grpc::ServerContext* context, const ClientID* request,
                                       QRCode* response) {
  if (grpc::Status denied = ctx_.access().Check(context, "/eDokladyCZ/GetQRCode", *request);
      !denied.ok()) {
    return denied;
  }
  const OpLog op(ctx_.logger(), "GetQRCode");
  const absl::StatusOr<bool> specimen = op.BeginCounterCall(*request, *ctx_.config());
  if (!specimen.ok()) return Failed(specimen.status());
  if (*specimen) {
    response->set_qrcode(kSpecimenCommonName);
    response->set_qrcodevalidto(ctx_.specimen_qr_valid_to().Format());
    return grpc::Status::OK;
  }
  const ClientLocks::Held client_lock = client_locks_.Lock(request->clientid());
  absl::StatusOr<tDatabaseClient> record = RegisteredClient(request->clientid(), context);
  if (!record.ok()) return op.Fail(record.status());
  if (record->VirtualServiceID.empty()) {
    if (absl::Status s = CounterOnDemand(*record); !s.ok()) return Failed(s);
    (void)StoreCounterFields(*record);  // the code goes out; the next call finds the old record
  }
  response->set_qrcode(record->QRCode);
  response->set_qrcodevalidto(record->QRCodeValidTo.Format());
  return grpc::Status::OK;
}

grpc::Status grpcEDokladyCZ::GetNewQRCode(grpc::ServerContext* context, const ClientID* request,
                                          QRCode* response) {
  if (grpc::Status denied = ctx_.access().Check(context, "/eDokladyCZ/GetNewQRCode", *request);
      !denied.ok()) {
    return denied;
  }
  const OpLog op(ctx_.logger(), "GetNewQRCode");
  const absl::StatusOr<bool> specimen = op.BeginCounterCall(*request, *ctx_.config());
  if (!specimen.ok()) return Failed(specimen.status());
  if (*specimen) {
    const velmor::Time valid_to = RenewSpecimenQRValidity();
    response->set_qrcode(kSpecimenCommonName);
    response->set_qrcodevalidto(valid_to.Format());
    return grpc::Status::OK;
  }
  const ClientLocks::Held client_lock = client_locks_.Lock(request->clientid());
  absl::StatusOr<tDatabaseClient> record = RegisteredClient(request->clientid(), context);
  if (!record.ok()) return op.Fail(record.status());
  if (!record->VirtualServiceID.empty()) {
    edoklady::TVirtualService vs;
    vs.ID = record->VirtualServiceID;
    const absl::Status renewed = vs.RenewQRCode(ctx_.edoklady());
    if (renewed.ok()) {
      record->QRCode = vs.QRCode;
      record->QRCodeValidTo = vs.QRCodeValidTo;
      audit_.CounterChanged(context, "QR renewed", record->ClientID, vs.ID, "", vs.QRCodeValidTo);
    } else if (absl::IsNotFound(renewed)) {
      if (absl::Status s = CounterOnDemand(*record); !s.ok()) return Failed(s);
    } else {
      return Failed(renewed);
    }
  } else if (absl::Status s = CounterOnDemand(*record); !s.ok()) {
    return Failed(s);
  }
  (void)StoreCounterFields(*record);  // the code goes out; the next call finds the old record
  response->set_qrcode(record->QRCode);
  response->set_qrcodevalidto(record->QRCodeValidTo.Format());
  return grpc::Status::OK;
}

grpc::Status grpcEDokladyCZ::ListVirtualServices(grpc::ServerContext* context, const Empty* request,
                                                 VirtualServices* response) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/ListVirtualServices", *request);
      !denied.ok()) {
    return denied;
  }
  const OpLog op(ctx_.logger(), "ListVirtualServices");
  const absl::StatusOr<bool> specimen = op.BeginCounterCall(*request, *ctx_.config());
  if (!specimen.ok()) return Failed(specimen.status());
  if (*specimen) {
    FillSpecimenService(ctx_.specimen_qr_valid_to(), response->add_virtualservices());
    return grpc::Status::OK;
  }
  absl::StatusOr<std::vector<edoklady::TVirtualService>> list =
      edoklady::ListVirtualServices(ctx_.edoklady());
  if (!list.ok()) return op.Fail(list.status());
  for (const edoklady::TVirtualService& vs : *list) {
    ctx_.logger().Info(absl::StrFormat("GRPC-ListVirtualServices: {%s %s %s %s}", vs.ID, vs.Name,
                                       vs.QRCode, vs.QRCodeValidTo.Format()));
    FillVirtualService(vs, response->add_virtualservices());
  }
  return grpc::Status::OK;
}

grpc::Status grpcEDokladyCZ::CreateVirtualService(grpc::ServerContext* context,
                                                  const VirtualService* request,
                                                  VirtualService* response) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/CreateVirtualService", *request);
      !denied.ok()) {
    return denied;
  }
  const OpLog op(ctx_.logger(), "CreateVirtualService");
  const absl::StatusOr<bool> specimen = op.BeginCounterCall(*request, *ctx_.config());
  if (!specimen.ok()) return Failed(specimen.status());
  if (*specimen) {
    const velmor::Time valid_to = RenewSpecimenQRValidity();
    response->set_virtualserviceid(kSpecimenCommonName);
    response->set_qrcode(kSpecimenCommonName);
    response->set_qrcodevalidto(valid_to.Format());
    return grpc::Status::OK;
  }
  absl::StatusOr<edoklady::TVirtualService> vs =
      edoklady::CreateVirtualService(ctx_.edoklady(), request->virtualservicename());
  if (!vs.ok()) return op.Fail(vs.status());
  audit_.CounterChanged(context, "created", "", vs->ID, vs->Name, vs->QRCodeValidTo);
  FillVirtualService(*vs, response);
  return grpc::Status::OK;
}

grpc::Status grpcEDokladyCZ::DeleteVirtualService(grpc::ServerContext* context,
                                                  const VirtualService* request, Empty*) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/DeleteVirtualService", *request);
      !denied.ok()) {
    return denied;
  }
  const OpLog op(ctx_.logger(), "DeleteVirtualService");
  const absl::StatusOr<bool> specimen = op.BeginCounterCall(*request, *ctx_.config());
  if (!specimen.ok()) return Failed(specimen.status());
  if (*specimen) return grpc::Status::OK;
  if (!request->virtualserviceid().empty()) {
    edoklady::TVirtualService vs;
    vs.ID = request->virtualserviceid();
    if (absl::Status s = vs.Delete(ctx_.edoklady()); !s.ok()) return op.Fail(s);
    audit_.CounterChanged(context, "deleted", "", request->virtualserviceid(), "", velmor::Time());
    return grpc::Status::OK;
  }
  if (request->virtualservicename().empty()) return Failed("no ID or Name provided");
  absl::StatusOr<std::vector<edoklady::TVirtualService>> list =
      edoklady::ListVirtualServices(ctx_.edoklady());
  if (!list.ok()) return op.Fail(list.status());
  for (edoklady::TVirtualService& vs : *list) {
    if (vs.Name != request->virtualservicename()) continue;
    const std::string id = vs.ID;  // Delete empties the record
    if (absl::Status s = vs.Delete(ctx_.edoklady()); !s.ok()) return op.Fail(s);
    audit_.CounterChanged(context, "deleted", "", id, request->virtualservicename(),
                          velmor::Time());
  }
  return grpc::Status::OK;
}

grpc::Status grpcEDokladyCZ::GetVirtualService(grpc::ServerContext* context,
                                               const ClientID* request, VirtualService* response) {
  if (grpc::Status denied = ctx_.access().Check(context, "/eDokladyCZ/GetVirtualService", *request);
      !denied.ok()) {
    return denied;
  }
  const OpLog op(ctx_.logger(), "GetVirtualService");
  const absl::StatusOr<bool> specimen = op.BeginCounterCall(*request, *ctx_.config());
  if (!specimen.ok()) return Failed(specimen.status());
  if (*specimen) {
    FillSpecimenService(ctx_.specimen_qr_valid_to(), response);
    return grpc::Status::OK;
  }
  absl::StatusOr<tDatabaseClient> record = ctx_.registry().GetClient(request->clientid());
  if (!record.ok()) return op.Fail(record.status());
  edoklady::TVirtualService vs;
  vs.ID = record->VirtualServiceID;
  if (absl::Status s = vs.Get(ctx_.edoklady()); !s.ok()) return op.Fail(s);
  FillVirtualService(vs, response);
  return grpc::Status::OK;
}

grpc::Status grpcEDokladyCZ::UpdateVirtualService(grpc::ServerContext* context,
                                                  const ClientID* request,
                                                  VirtualService* response) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/UpdateVirtualService", *request);
      !denied.ok()) {
    return denied;
  }
  const OpLog op(ctx_.logger(), "UpdateVirtualService");
  const absl::StatusOr<bool> specimen = op.BeginCounterCall(*request, *ctx_.config());
  if (!specimen.ok()) return Failed(specimen.status());
  if (*specimen) {
    const velmor::Time valid_to = RenewSpecimenQRValidity();
    FillSpecimenService(valid_to, response);
    return grpc::Status::OK;
  }
  absl::StatusOr<tDatabaseClient> record = ctx_.registry().GetClient(request->clientid());
  if (!record.ok()) return op.Fail(record.status());
  edoklady::TVirtualService vs;
  vs.ID = record->VirtualServiceID;
  if (absl::Status s = vs.RenewQRCode(ctx_.edoklady()); !s.ok()) return op.Fail(s);
  audit_.CounterChanged(context, "QR renewed", request->clientid(), vs.ID, "", vs.QRCodeValidTo);
  response->set_virtualserviceid(vs.ID);
  response->set_qrcode(vs.QRCode);
  response->set_qrcodevalidto(vs.QRCodeValidTo.Format());
  return grpc::Status::OK;
}

}  // namespace corvane
