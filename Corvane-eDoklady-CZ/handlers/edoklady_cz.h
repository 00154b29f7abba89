// The eDokladyCZ service: verification transactions, counters and their QR codes, with
// the specimen mode that answers a fixed specimen person without contacting eDoklady.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "Corvane-eDoklady-CZ.grpc.pb.h"
#include "absl/status/statusor.h"
#include "handlers/audit.h"
#include "handlers/client_locks.h"
#include "host/context.h"
#include "registry/registry.h"

namespace corvane {

// Thread-safe. Calls for one client that read its record, talk to eDoklady and write the
// record back (start, QR code) run one after the other, under that client's own lock;
// the specimen results are guarded.
class grpcEDokladyCZ final : public eDokladyCZ::Service {
 public:
  explicit grpcEDokladyCZ(Context& ctx) : ctx_(ctx), audit_(ctx) {}

  grpc::Status StartServerTransaction(grpc::ServerContext* context,
                                      const TransactionRequest* request,
                                      Transaction* response) override;
  grpc::Status GetServerTransaction(grpc::ServerContext* context, const ClientID* request,
                                    Transaction* response) override;
  grpc::Status GetQRCode(grpc::ServerContext*, const ClientID* request, QRCode* response) override;
  grpc::Status GetNewQRCode(grpc::ServerContext*, const ClientID* request,
                            QRCode* response) override;
  grpc::Status ListVirtualServices(grpc::ServerContext*, const Empty* request,
                                   VirtualServices* response) override;
  grpc::Status CreateVirtualService(grpc::ServerContext*, const VirtualService* request,
                                    VirtualService* response) override;
  grpc::Status DeleteVirtualService(grpc::ServerContext*, const VirtualService* request,
                                    Empty* response) override;
  grpc::Status GetVirtualService(grpc::ServerContext*, const ClientID* request,
                                 VirtualService* response) override;
  grpc::Status UpdateVirtualService(grpc::ServerContext*, const ClientID* request,
                                    VirtualService* response) override;

 private:
  // The registered record of `id`; "client %s not found in system database (IP: %s)"
  // for one the registry does not know.
  absl::StatusOr<tDatabaseClient> RegisteredClient(const std::string& id,
                                                   grpc::ServerContext* context);
  // Creates the client's counter, named by the prefix and its host name, and puts it
  // into `record` (clearing the current transaction).
  absl::Status CounterOnDemand(tDatabaseClient& record);
  // Stores the counter and transaction fields of `record`; the heartbeat's fields stay as
  // stored. A failure is returned for the caller to judge.
  absl::Status StoreCounterFields(const tDatabaseClient& record);

  absl::StatusOr<std::string> SpecimenPicture(const std::string& file);
  // Moves the specimen QR validity to seven days from now and returns it.
  velmor::Time RenewSpecimenQRValidity();

  Context& ctx_;
  Audit audit_;
  ClientLocks client_locks_;
  std::mutex specimen_mu_;
  std::map<std::string, DocumentResponse> specimen_results_;
};

}  // namespace corvane
