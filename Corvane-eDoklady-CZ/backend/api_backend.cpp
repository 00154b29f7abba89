#include "backend/api_backend.h"

#include <vector>

#include "absl/strings/str_format.h"
#include "backend/transaction_values.h"

namespace corvane {
namespace {

constexpr int kStartAttempts = 4;

// Logs the failure as the call's error line and hands it back.
absl::Status Logged(const BackendCall& call, const absl::Status& s) {
  call.LogError(std::string(s.message()));
  return s;
}

// A verification call whose caller's record could not be read: an unregistered client is
// logged in short, the error in full goes back.
absl::Status FailRecord(const BackendCall& call, const absl::Status& s) {
  call.LogError(absl::IsNotFound(s) ? std::string("client not found in system database")
                                    : std::string(s.message()));
  return s;
}

void FillVirtualService(const edoklady::TVirtualService& vs, VirtualService* out) {
  out->set_virtualserviceid(vs.ID);
  out->set_virtualservicename(vs.Name);
  out->set_qrcode(vs.QRCode);
  out->set_qrcodevalidto(vs.QRCodeValidTo.Format());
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

absl::Status CertificateSet(const BackendCall& call) {
  if (!call.CertificateCommonName().empty()) return absl::OkStatus();
  return Logged(call, absl::FailedPreconditionError("CertificateCommonName not set"));
}

}  // namespace

absl::StatusOr<tDatabaseClient> ApiBackend::RegisteredClient(const std::string& id,
                                                             const BackendCall& call) {
  absl::StatusOr<tDatabaseClient> record = registry_.GetClient(id);
  if (!record.ok()) return record.status();
  if (record->ClientID.empty()) {
    return absl::NotFoundError(
        absl::StrFormat("client %s not found in system database (IP: %s)", id, call.PeerAddress()));
  }
  return record;
}

absl::Status ApiBackend::CounterOnDemand(tDatabaseClient& record, const BackendCall& call) {
  const std::string name = call.CounterPrefix() + record.Hostname;
  absl::StatusOr<edoklady::TVirtualService> vs = edoklady::CreateVirtualService(api_, name);
  if (!vs.ok()) return vs.status();
  record.VirtualServiceID = vs->ID;
  record.QRCode = vs->QRCode;
  record.QRCodeValidTo = vs->QRCodeValidTo;
  record.CurrentTransaction.clear();
  call.CounterChanged(false, "created", record.ClientID, vs->ID, name, vs->QRCodeValidTo);
  return absl::OkStatus();
}

absl::Status ApiBackend::StartServerTransaction(const TransactionRequest& request,
                                                const BackendCall& call, Transaction* answer) {
  const ClientLocks::Held client_lock = registry_.HoldClient(request.clientid());
  absl::StatusOr<tDatabaseClient> record = RegisteredClient(request.clientid(), call);
  if (!record.ok()) return FailRecord(call, record.status());
  if (absl::Status s = CertificateSet(call); !s.ok()) return s;
  const std::vector<edoklady::ServerFlowDocumentRequest> documents = BuildDocumentRequests(request);

  absl::StatusOr<edoklady::TServerTransaction> tx;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (record->VirtualServiceID.empty()) {
      if (absl::Status s = CounterOnDemand(*record, call); !s.ok()) return s;
      // The start goes on; the next one retries.
      (void)registry_.StoreCounter(client_lock, *record);
    }
    edoklady::TVirtualService vs;
    vs.ID = record->VirtualServiceID;
    tx = vs.CreateServerTransaction(api_, documents);
    if (tx.ok()) break;
    if (!absl::IsNotFound(tx.status()) || attempt + 1 == kStartAttempts) {
      return Logged(call, tx.status());
    }
    record->VirtualServiceID.clear();  // eDoklady no longer knows the counter
  }

  record->CurrentTransaction = tx->ID;
  if (absl::Status s = registry_.StoreCounter(client_lock, *record); !s.ok()) {
    return Logged(call, s);
  }
  if (absl::Status s = tx->Get(api_); !s.ok()) return Logged(call, s);
  FillTransaction(*tx, *record, answer);
  return absl::OkStatus();
}

absl::Status ApiBackend::GetServerTransaction(const ClientID& request, const BackendCall& call,
                                              Transaction* answer) {
  absl::StatusOr<tDatabaseClient> record = RegisteredClient(request.clientid(), call);
  if (!record.ok()) return FailRecord(call, record.status());
  if (absl::Status s = CertificateSet(call); !s.ok()) return s;
  edoklady::TServerTransaction tx(record->CurrentTransaction);
  if (absl::Status s = tx.Get(api_); !s.ok()) return Logged(call, s);
  FillTransaction(tx, *record, answer);
  for (const edoklady::TServerTransactionResult& result : tx.Results) {
    *answer->add_documents() = ToDocumentResponse(result, data_dir_, logger_);
  }
  return absl::OkStatus();
}

absl::Status ApiBackend::GetQRCode(const ClientID& request, const BackendCall& call,
                                   QRCode* answer) {
  const ClientLocks::Held client_lock = registry_.HoldClient(request.clientid());
  absl::StatusOr<tDatabaseClient> record = RegisteredClient(request.clientid(), call);
  if (!record.ok()) return Logged(call, record.status());
  if (record->VirtualServiceID.empty()) {
    if (absl::Status s = CounterOnDemand(*record, call); !s.ok()) return s;
    // The code goes out; the next call finds the old record.
    (void)registry_.StoreCounter(client_lock, *record);
  }
  answer->set_qrcode(record->QRCode);
  answer->set_qrcodevalidto(record->QRCodeValidTo.Format());
  return absl::OkStatus();
}

absl::Status ApiBackend::GetNewQRCode(const ClientID& request, const BackendCall& call,
                                      QRCode* answer) {
  const ClientLocks::Held client_lock = registry_.HoldClient(request.clientid());
  absl::StatusOr<tDatabaseClient> record = RegisteredClient(request.clientid(), call);
  if (!record.ok()) return Logged(call, record.status());
  if (!record->VirtualServiceID.empty()) {
    edoklady::TVirtualService vs;
    vs.ID = record->VirtualServiceID;
    const absl::Status renewed = vs.RenewQRCode(api_);
    if (renewed.ok()) {
      record->QRCode = vs.QRCode;
      record->QRCodeValidTo = vs.QRCodeValidTo;
      call.CounterChanged(true, "QR renewed", record->ClientID, vs.ID, "", vs.QRCodeValidTo);
    } else if (absl::IsNotFound(renewed)) {  // eDoklady no longer knows the counter
      if (absl::Status s = CounterOnDemand(*record, call); !s.ok()) return s;
    } else {
      return renewed;
    }
  } else if (absl::Status s = CounterOnDemand(*record, call); !s.ok()) {
    return s;
  }
  // The code goes out; the next call finds the old record.
  (void)registry_.StoreCounter(client_lock, *record);
  answer->set_qrcode(record->QRCode);
  answer->set_qrcodevalidto(record->QRCodeValidTo.Format());
  return absl::OkStatus();
}

absl::Status ApiBackend::ListVirtualServices(const BackendCall& call, VirtualServices* answer) {
  absl::StatusOr<std::vector<edoklady::TVirtualService>> list = edoklady::ListVirtualServices(api_);
  if (!list.ok()) return Logged(call, list.status());
  for (const edoklady::TVirtualService& vs : *list) {
    logger_.Info(absl::StrFormat("GRPC-ListVirtualServices: {%s %s %s %s}", vs.ID, vs.Name,
                                 vs.QRCode, vs.QRCodeValidTo.Format()));
    FillVirtualService(vs, answer->add_virtualservices());
  }
  return absl::OkStatus();
}

absl::Status ApiBackend::CreateVirtualService(const VirtualService& request,
                                              const BackendCall& call, VirtualService* answer) {
  absl::StatusOr<edoklady::TVirtualService> vs =
      edoklady::CreateVirtualService(api_, request.virtualservicename());
  if (!vs.ok()) return Logged(call, vs.status());
  call.CounterChanged(true, "created", "", vs->ID, vs->Name, vs->QRCodeValidTo);
  FillVirtualService(*vs, answer);
  return absl::OkStatus();
}

absl::Status ApiBackend::DeleteVirtualService(const VirtualService& request,
                                              const BackendCall& call) {
  if (!request.virtualserviceid().empty()) {
    edoklady::TVirtualService vs;
    vs.ID = request.virtualserviceid();
    if (absl::Status s = vs.Delete(api_); !s.ok()) return Logged(call, s);
    call.CounterChanged(true, "deleted", "", request.virtualserviceid(), "", velmor::Time());
    return absl::OkStatus();
  }
  if (request.virtualservicename().empty()) {
    return absl::InvalidArgumentError("no ID or Name provided");
  }
  absl::StatusOr<std::vector<edoklady::TVirtualService>> list = edoklady::ListVirtualServices(api_);
  if (!list.ok()) return Logged(call, list.status());
  for (edoklady::TVirtualService& vs : *list) {
    if (vs.Name != request.virtualservicename()) continue;
    const std::string id = vs.ID;  // Delete empties the record
    if (absl::Status s = vs.Delete(api_); !s.ok()) return Logged(call, s);
    call.CounterChanged(true, "deleted", "", id, request.virtualservicename(), velmor::Time());
  }
  return absl::OkStatus();
}

absl::Status ApiBackend::GetVirtualService(const ClientID& request, const BackendCall& call,
                                           VirtualService* answer) {
  absl::StatusOr<tDatabaseClient> record = registry_.GetClient(request.clientid());
  if (!record.ok()) return Logged(call, record.status());
  edoklady::TVirtualService vs;
  vs.ID = record->VirtualServiceID;
  if (absl::Status s = vs.Get(api_); !s.ok()) return Logged(call, s);
  FillVirtualService(vs, answer);
  return absl::OkStatus();
}

absl::Status ApiBackend::UpdateVirtualService(const ClientID& request, const BackendCall& call,
                                              VirtualService* answer) {
  absl::StatusOr<tDatabaseClient> record = registry_.GetClient(request.clientid());
  if (!record.ok()) return Logged(call, record.status());
  edoklady::TVirtualService vs;
  vs.ID = record->VirtualServiceID;
  if (absl::Status s = vs.RenewQRCode(api_); !s.ok()) return Logged(call, s);
  call.CounterChanged(true, "QR renewed", request.clientid(), vs.ID, "", vs.QRCodeValidTo);
  answer->set_virtualserviceid(vs.ID);
  answer->set_qrcode(vs.QRCode);
  answer->set_qrcodevalidto(vs.QRCodeValidTo.Format());
  return absl::OkStatus();
}

}  // namespace corvane
