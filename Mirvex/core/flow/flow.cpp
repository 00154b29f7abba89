#include "core/flow/flow.h"

#include <cstdio>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/log.h"
#include "core/printqr/calls.h"
#include "core/qr/qr.h"
#include "velmor/datadir.h"
#include "velmor/files.h"

namespace mirvex {
namespace {

constexpr int64_t kRenewBeforeSeconds = 48 * 3600;
constexpr int kMaxErrors = 5;

absl::Status wrap(std::string_view prefix, const absl::Status& inner) {
  return absl::Status(inner.code(),
                      absl::StrCat(std::string(prefix), ": ", std::string(inner.message())));
}

bool isFinal(const std::string& state) {
  return state == "FINISHED" || state == "UNFINISHED" || state == "CANCELED" ||
         state == "TIMEOUT" || state == "FAILED";
}

}  // namespace

velmor::OrderedJson qrToJson(const tEdokladyQR& qr) {
  velmor::OrderedJson j = velmor::OrderedJson::object();
  j["code"] = qr.Code;
  j["validTo"] = qr.ValidTo.FormatNano();
  return j;
}

velmor::OrderedJson resultToJson(const tCZeDokladyResult& r) {
  velmor::OrderedJson j = velmor::OrderedJson::object();
  auto put = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  put("portrait", r.Portrait);
  put("family_name", r.FamilyName);
  put("given_name", r.GivenName);
  put("resident_address", r.ResidentAddress);
  put("personal_number", r.PersonalNumber);
  put("birth_date", r.BirthDate);
  put("birth_place", r.BirthPlace);
  put("nationality", r.Nationality);
  put("sex", r.Sex);
  put("signature_usual_mark", r.SignatureUsualMark);
  put("document_number", r.DocumentNumber);
  put("issue_date", r.IssueDate);
  put("expiry_date", r.ExpiryDate);
  put("issuing_authority", r.IssuingAuthority);
  put("change_of_data", r.ChangeOfData);
  put("official_records", r.OfficialRecords);
  put("marital_status", r.MaritalStatus);
  put("title", r.Title);
  put("age_over_15", r.AgeOver15);
  put("age_over_18", r.AgeOver18);
  put("age_over_21", r.AgeOver21);
  put("age_over_60", r.AgeOver60);
  put("age_over_65", r.AgeOver65);
  put("issuing_state_code", r.IssuingStateCode);
  put("document_class_code", r.DocumentClassCode);
  if (r.Timestamp != 0) j["timestamp"] = r.Timestamp;
  put("trigger_id", r.TriggerID);
  return j;
}

velmor::OrderedJson stateToJson(const tEdokladyState& state) {
  velmor::OrderedJson j = velmor::OrderedJson::object();
  j["tranState"] = state.TranState;
  j["resultState"] = state.ResultState;
  j["results"] = resultToJson(state.Results);
  return j;
}

tCZeDokladyResult resultFromDocument(const DocumentResponse& d) {
  tCZeDokladyResult r;
  r.Portrait = d.portait();
  r.FamilyName = d.familyname();
  r.GivenName = d.givenname();
  r.ResidentAddress = d.residentaddress();
  r.PersonalNumber = d.personalnumber();
  r.BirthDate = d.birthdate();
  r.BirthPlace = d.birthplace();
  r.Nationality = d.nationality();
  r.Sex = d.sex();
  r.SignatureUsualMark = d.signature();
  r.DocumentNumber = d.documentnumber();
  r.IssueDate = d.issuedate();
  r.ExpiryDate = d.expirydate();
  r.IssuingAuthority = d.issuingauthority();
  r.ChangeOfData = d.changeofdata();
  r.OfficialRecords = d.officialrecords();
  r.MaritalStatus = d.maritalstatus();
  r.Title = d.title();
  r.AgeOver15 = d.ageover15();
  r.AgeOver18 = d.ageover18();
  r.AgeOver21 = d.ageover21();
  r.AgeOver60 = d.ageover60();
  r.AgeOver65 = d.ageover65();
  r.IssuingStateCode = "CZE";
  r.DocumentClassCode = "ID";
  return r;
}

TransactionRequest requestFromDataset(const std::string& clientID, const tCZDataset& ds) {
  TransactionRequest req;
  req.set_clientid(clientID);
  DocumentRequest* d = req.add_documents();
  d->set_documentname(ds.DocumentName);
  d->set_portait(int32_t(ds.Portrait));
  d->set_familyname(int32_t(ds.FamilyName));
  d->set_givenname(int32_t(ds.GivenName));
  d->set_residentaddress(int32_t(ds.ResidentAddress));
  d->set_personalnumber(int32_t(ds.PersonalNumber));
  d->set_birthdate(int32_t(ds.BirthDate));
  d->set_birthplace(int32_t(ds.BirthPlace));
  d->set_nationality(int32_t(ds.Nationality));
  d->set_sex(int32_t(ds.Sex));
  d->set_signature(int32_t(ds.SignatureUsualMark));
  d->set_documentnumber(int32_t(ds.DocumentNumber));
  d->set_issuedate(int32_t(ds.IssueDate));
  d->set_expirydate(int32_t(ds.ExpiryDate));
  d->set_issuingauthority(int32_t(ds.IssuingAuthority));
  d->set_changeofdata(int32_t(ds.ChangeOfData));
  d->set_officialrecords(int32_t(ds.OfficialRecords));
  d->set_maritalstatus(int32_t(ds.MaritalStatus));
  d->set_title(int32_t(ds.Title));
  d->set_ageover15(int32_t(ds.AgeOver15));
  d->set_ageover18(int32_t(ds.AgeOver18));
  d->set_ageover21(int32_t(ds.AgeOver21));
  d->set_ageover60(int32_t(ds.AgeOver60));
  d->set_ageover65(int32_t(ds.AgeOver65));
  return req;
}

Flow::Flow(App* app, PrintQR* printQR, Options options)
    : app_(app), printQR_(printQR), options_(std::move(options)) {
  if (!options_.now) options_.now = velmor::Time::Now;
}

Flow::~Flow() { shutdown(); }

void Flow::shutdown() {
  running_ = false;
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    shutdown_ = true;
    tasks.swap(tasks_);
  }
  wake_.notify_all();
  for (Task& t : tasks) t.thread.join();
}

absl::StatusOr<tEdokladyQR> Flow::eDokladyGRPCstartServerTransaction(
    const std::string& datasetUUID) {
  const std::shared_ptr<const tConfig> cfg = app_->config();
  const tCZDataset* found = nullptr;
  for (const tCZDataset& ds : cfg->CZDatasets) {
    if (ds.UUID == datasetUUID) {
      found = &ds;
      break;
    }
  }
  if (found == nullptr) return absl::NotFoundError("dataset not found");
  {
    std::lock_guard lock(mu_);
    dataset_ = *found;
  }

  absl::StatusOr<QRCode> current = printQR_->eDokladyGetQRcode();
  if (!current.ok()) return wrap("could not get virtual service", current.status());
  absl::StatusOr<velmor::Time> currentValidTo = velmor::Time::Parse(current->qrcodevalidto());
  if (!currentValidTo.ok()) return currentValidTo.status();
  if (!velmor::FileExists(velmor::JoinPath({app_->dataDir(), "qr.yaml"}))) {
    if (absl::Status s =
            printQR_->eDokladySaveQRtoFile(current->qrcode(), current->qrcodevalidto());
        !s.ok()) {
      return wrap("could not save QR to file", s);
    }
  }

  const velmor::Time now = options_.now();
  if (cfg->CZQrOutput == "printer") {
    if (printQR_->record().QRCode != current->qrcode()) {
      return absl::FailedPreconditionError("QRmismatch");
    }
    if (*currentValidTo < now) return absl::FailedPreconditionError("QRexpired");
  } else if (*currentValidTo < now.AddSeconds(kRenewBeforeSeconds)) {
    absl::StatusOr<QRCode> renewed = eDokladyGetNewQRCodeCall(app_->gateway(), app_->clientID());
    if (!renewed.ok()) return wrap("could not get new QR code", renewed.status());
    if (absl::Status s =
            printQR_->eDokladySaveQRtoFile(renewed->qrcode(), renewed->qrcodevalidto());
        !s.ok()) {
      return wrap("could not save QR to file", s);
    }
  }

  const TransactionRequest request = requestFromDataset(app_->clientID(), *found);
  Transaction reply;
  if (absl::Status s = callEDoklady(app_->gateway(),
                                    [&](eDokladyCZ::Stub& stub, grpc::ClientContext* ctx) {
                                      return stub.StartServerTransaction(ctx, request, &reply);
                                    });
      !s.ok()) {
    return wrap("could not start server transaction", s);
  }

  absl::StatusOr<qrcodegen::QrCode> symbol = qrEncode(reply.qrcode());
  if (!symbol.ok()) return symbol.status();
  absl::StatusOr<velmor::Time> validTo = velmor::Time::Parse(reply.qrcodevalidto());
  if (!validTo.ok()) return validTo.status();
  absl::StatusOr<std::string> png = qrPNG(*symbol);
  if (!png.ok()) return png.status();

  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    running_ = true;  // set here, before the task runs, so that a stop right after counts
  }
  {
    std::lock_guard lock(tasksMu_);
    // The program is ending: a start that arrives now runs no task.
    if (shutdown_) {
      running_ = false;
      return absl::CancelledError("application is closing");
    }
    tasks_.remove_if([](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([this, generation, done, tx = std::move(reply)]() mutable {
                            eDokladyGRPCProcessTransaction(generation, std::move(tx));
                            done->store(true);
                          }),
                          done});
  }
  return tEdokladyQR{pngDataURL(*png), *validTo};
}

bool Flow::alive(uint64_t generation) const {
  return running_.load() && generation_.load() == generation;
}

bool Flow::publish(uint64_t generation, tEdokladyState state, bool stop) {
  std::lock_guard lock(mu_);
  if (generation_.load() != generation) return false;
  state_ = std::move(state);
  if (stop) running_ = false;
  app_->emit(kEventTranState,
             velmor::JsonCompact(velmor::OrderedJson::array({stateToJson(state_)})));
  return true;
}

absl::Status Flow::displayFor(uint64_t generation, std::string_view action, std::string_view text,
                              std::string_view validTo) {
  if (!options_.display) return absl::OkStatus();
  std::lock_guard lock(displayMu_);
  if (generation_.load() != generation) return absl::OkStatus();  // a later start owns it
  return options_.display(action, text, validTo);
}

absl::StatusOr<Transaction> Flow::poll() {
  ClientID request;
  request.set_clientid(app_->clientID());
  Transaction reply;
  absl::Status s =
      callEDoklady(app_->gateway(), [&](eDokladyCZ::Stub& stub, grpc::ClientContext* ctx) {
        return stub.GetServerTransaction(ctx, request, &reply);
      });
  if (!s.ok()) return s;
  return reply;
}

void Flow::print(const std::string& line) {
  if (options_.out) {
    options_.out(line);
    return;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Flow::eDokladyGRPCProcessTransaction(uint64_t generation, Transaction tx) {
  if (absl::Status s = displayFor(generation, "setQR", tx.qrcode(), tx.qrcodevalidto()); !s.ok()) {
    const std::string text = absl::StrCat("epdControl: ", std::string(s.message()));
    {
      std::lock_guard lock(mu_);
      if (generation_.load() == generation) {
        app_->emit(kEventBackendError, velmor::JsonCompact(velmor::OrderedJson::array({text})));
      }
    }
    LogError("eDokladyGRPCProcessTransaction-epdControl: %s", s.message());
  }

  int errors = 0;
  while (alive(generation)) {
    if (errors > kMaxErrors) {
      print("eDoklady response error: too many errors");
      std::lock_guard lock(mu_);
      if (generation_.load() == generation) running_ = false;
      break;
    }
    const std::string& state = tx.state();
    tEdokladyState next;
    bool ok;
    if (state == "OPEN" || state == "WAITING_FOR_RESPONSE") {
      next.TranState = state;
      ok = publish(generation, std::move(next), false);
    } else if (isFinal(state)) {
      next.TranState = state;
      ok = publish(generation, std::move(next), true);
    } else if (state == "RESPONSE_RECEIVED") {
      next.TranState = state;
      next.ResultState = tx.resultstatus();
      if (tx.resultstatus() == "MISSING_DATA" || tx.documents_size() == 0) {
        publish(generation, std::move(next), true);
        break;  // at once, without another poll
      }
      next.Results = resultFromDocument(tx.documents(0));
      next.Results.Timestamp = velmor::Time::Now().Unix();
      next.Results.TriggerID = triggerID();
      next.Results.Action = "confirm";
      ok = publish(generation, std::move(next), true);
    } else {
      next.TranState = "UNKNOWN_STATE";
      ok = publish(generation, std::move(next), false);
      ++errors;
    }
    if (!ok) break;

    {
      std::unique_lock lock(tasksMu_);
      if (wake_.wait_for(lock, options_.pollInterval, [this] { return shutdown_; })) break;
    }
    absl::StatusOr<Transaction> reply = poll();
    if (!reply.ok()) {
      print(absl::StrCat("eDoklady response error: ", std::string(reply.status().message())));
      ++errors;
    } else {
      tx = std::move(*reply);
    }
  }

  if (absl::Status s = displayFor(generation, "setImage", "", ""); !s.ok()) {
    LogError("epdControl: %s", s.message());
  }
}

tEdokladyState Flow::transactionState() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Flow::setTransactionState(tEdokladyState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

std::optional<tCZDataset> Flow::currentDataset() const {
  std::lock_guard lock(mu_);
  return dataset_;
}

void Flow::setTriggerID(std::string id) {
  std::lock_guard lock(mu_);
  triggerID_ = std::move(id);
}

std::string Flow::triggerID() const {
  std::lock_guard lock(mu_);
  return triggerID_;
}

void Flow::setStartRequest(std::string request) {
  std::lock_guard lock(mu_);
  startRequest_ = std::move(request);
}

std::string Flow::StartTransactionRequested() {
  std::string request;
  {
    std::lock_guard lock(mu_);
    request.swap(startRequest_);
  }
  const std::shared_ptr<const tConfig> cfg = app_->config();
  if (request == "default") return cfg->CZDefaultDataSet;
  if (!isValidUUID(request)) return "";
  for (const tCZDataset& ds : cfg->CZDatasets) {
    if (ds.UUID == request) return request;
  }
  return "";
}

}  // namespace mirvex
