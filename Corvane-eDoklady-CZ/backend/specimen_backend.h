// The specimen mode: a fixed specimen person and one fixed counter, without the registry and
// without contacting eDoklady.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "backend/backend.h"

namespace corvane {

// Thread-safe: the specimen results are guarded; the QR validity is read and written only
// through the two functions given, which must be safe for concurrent use.
class SpecimenBackend final : public EDokladyBackend {
 public:
  // `name` is the reserved certificate name that the specimen answers carry as identifier
  // and QR code; the pictures are read from `data_dir`.
  SpecimenBackend(std::string name, std::string data_dir, std::function<velmor::Time()> qr_valid_to,
                  std::function<void(velmor::Time)> set_qr_valid_to)
      : name_(std::move(name)),
        data_dir_(std::move(data_dir)),
        qr_valid_to_(std::move(qr_valid_to)),
        set_qr_valid_to_(std::move(set_qr_valid_to)) {}

  // Every client may be verified: the specimen keeps no registry.
  absl::Status CheckClient(const std::string& client_id, const BackendCall& call) override;
  void StartServerTransaction(const TransactionRequest& request, const BackendCall& call,
                              Transaction* answer, BackendReport* report,
                              BackendDone done) override;
  void GetServerTransaction(const ClientID& request, const BackendCall& call, Transaction* answer,
                            BackendReport* report, BackendDone done) override;
  void GetQRCode(const ClientID& request, const BackendCall& call, QRCode* answer,
                 BackendReport* report, BackendDone done) override;
  void GetNewQRCode(const ClientID& request, const BackendCall& call, QRCode* answer,
                    BackendReport* report, BackendDone done) override;
  void ListVirtualServices(const BackendCall& call, VirtualServices* answer, BackendReport* report,
                           BackendDone done) override;
  void CreateVirtualService(const VirtualService& request, const BackendCall& call,
                            VirtualService* answer, BackendReport* report,
                            BackendDone done) override;
  // Succeeds without deleting anything: the specimen's one counter is fixed and answers
  // every call, so there is nothing to delete; the caller sees the same outcome as after
  // deleting a counter at eDoklady.
  void DeleteVirtualService(const VirtualService& request, const BackendCall& call,
                            BackendReport* report, BackendDone done) override;
  void GetVirtualService(const ClientID& request, const BackendCall& call, VirtualService* answer,
                         BackendReport* report, BackendDone done) override;
  void UpdateVirtualService(const ClientID& request, const BackendCall& call,
                            VirtualService* answer, BackendReport* report,
                            BackendDone done) override;

 private:
  absl::StatusOr<std::string> Picture(const std::string& file) const;
  // Moves the QR validity to seven days from now and returns it.
  velmor::Time RenewQRValidity();
  void FillService(const velmor::Time& valid_to, VirtualService* out) const;

  const std::string name_;
  const std::string data_dir_;
  const std::function<velmor::Time()> qr_valid_to_;
  const std::function<void(velmor::Time)> set_qr_valid_to_;
  std::mutex mu_;
  std::map<std::string, DocumentResponse> results_;  // by client id; guarded by mu_
};

}  // namespace corvane
