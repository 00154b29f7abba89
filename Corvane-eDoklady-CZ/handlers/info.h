// The Info service: status, heartbeats, and the listing and removal of clients.
#pragma once

#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "service/info_operations.h"
#include "site/context.h"

namespace corvane {

// Thread-safe, as the operations are: each call is checked, logged and handed to them.
class grpcInfo final : public Info::CallbackService {
 public:
  // `site` and `operations` must outlive the service.
  grpcInfo(Context& site, InfoOperations& operations) : site_(site), operations_(operations) {}

  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext*, const Empty* request,
                                      StatusResponse* response) override;
  grpc::ServerUnaryReactor* Heartbeat(grpc::CallbackServerContext*, const Client* request,
                                      HeartbeatResponse* response) override;
  grpc::ServerUnaryReactor* ListClients(grpc::CallbackServerContext*, const Empty* request,
                                        Clients* response) override;
  grpc::ServerUnaryReactor* DeleteClient(grpc::CallbackServerContext*, const Client* request,
                                         Empty* response) override;

 private:
  Context& site_;
  InfoOperations& operations_;
};

}  // namespace corvane
