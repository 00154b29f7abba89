#include "handlers/info.h"

#include "absl/strings/str_cat.h"
#include "handlers/status.h"
#include "registry/registry.h"

namespace corvane {

grpc::Status grpcInfo::GetStatus(grpc::ServerContext* context, const Empty* request,
                                 StatusResponse* response) {
  if (grpc::Status denied = site_.access().Check(context, "/Info/GetStatus", *request);
      !denied.ok()) {
    return denied;
  }
  site_.logger().Info(absl::StrCat("GRPC-Info received: ", request->ShortDebugString()));
  response->set_ready(true);
  response->set_status("Service is ready");
  response->set_appname(kAppName);
  response->set_appversion("1.0.0");
  return grpc::Status::OK;
}

grpc::Status grpcInfo::Heartbeat(grpc::ServerContext* context, const Client* request,
                                 HeartbeatResponse* response) {
  if (grpc::Status denied = site_.access().Check(context, "/Info/Heartbeat", *request);
      !denied.ok()) {
    return denied;
  }
  Logger& log = site_.logger();
  const auto failed = [&](const absl::Status& s) {
    log.Error(absl::StrCat("Client heartbeat error: ", s.message()));
    return Failed(s);
  };
  if (request->clientid().empty()) log.Info("Heartbeat from unregistered client");
  absl::StatusOr<tDatabaseClient> stored = site_.registry().RecordHeartbeat(
      {request->clientid(), request->hostname(), request->appname(), request->appversion()});
  if (!stored.ok()) return failed(stored.status());
  response->set_ready(true);
  return grpc::Status::OK;
}

grpc::Status grpcInfo::ListClients(grpc::ServerContext* context, const Empty* request,
                                   Clients* response) {
  if (grpc::Status denied = site_.access().Check(context, "/Info/ListClients", *request);
      !denied.ok()) {
    return denied;
  }
  site_.logger().Info(absl::StrCat("GRPC-ListClients received: ", request->ShortDebugString()));
  absl::StatusOr<std::vector<tDatabaseClient>> clients = site_.registry().ListClients();
  if (!clients.ok()) {
    site_.logger().Error(absl::StrCat("ListClients error: ", clients.status().message()));
    return Failed(clients.status());
  }
  for (const tDatabaseClient& c : *clients) {
    Client* out = response->add_clients();
    out->set_clientid(c.ClientID);
    out->set_hostname(c.Hostname);
    out->set_timestamp(c.Timestamp.Format());
    out->set_appname(c.AppName);
    out->set_appversion(c.AppVersion);
    out->set_virtualserviceid(c.VirtualServiceID);
    out->set_qrcodevalidto(c.QRCodeValidTo.Format());
    out->set_currenttransaction(c.CurrentTransaction);
  }
  return grpc::Status::OK;
}

grpc::Status grpcInfo::DeleteClient(grpc::ServerContext* context, const Client* request, Empty*) {
  if (grpc::Status denied = site_.access().Check(context, "/Info/DeleteClient", *request);
      !denied.ok()) {
    return denied;
  }
  site_.logger().Info(absl::StrCat("GRPC-DeleteClient received: ", request->ShortDebugString()));
  if (request->clientid().empty()) return Failed("client ID is required");
  if (absl::Status s = site_.registry().DeleteClient(request->clientid()); !s.ok()) {
    site_.logger().Error(absl::StrCat("DeleteClient error: ", s.message()));
    return Failed(s);
  }
  return grpc::Status::OK;
}

}  // namespace corvane
