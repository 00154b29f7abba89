// The Info service: status, heartbeats, and the listing and removal of clients.
#pragma once

#include "Corvane-eDoklady-CZ.grpc.pb.h"
#include "site/context.h"

namespace corvane {

// Stateless; every call works on the context's registry and logger.
class grpcInfo final : public Info::Service {
 public:
  explicit grpcInfo(Context& site) : site_(site) {}

  grpc::Status GetStatus(grpc::ServerContext*, const Empty* request,
                         StatusResponse* response) override;
  grpc::Status Heartbeat(grpc::ServerContext*, const Client* request,
                         HeartbeatResponse* response) override;
  grpc::Status ListClients(grpc::ServerContext*, const Empty* request, Clients* response) override;
  grpc::Status DeleteClient(grpc::ServerContext*, const Client* request, Empty* response) override;

 private:
  Context& site_;
};

}  // namespace corvane
