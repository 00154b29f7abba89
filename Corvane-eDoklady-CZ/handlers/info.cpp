/*
 * Runs each Info call through Serve, so an operation starts only once the access check has passed,
 * and it writes its answer straight into the response gRPC supplied.
 */
#include "handlers/info.h"

#include "handlers/serve.h"

namespace corvane {

grpc::Status grpcInfo::GetStatus(grpc::ServerContext* context, const Empty* request,
                                 StatusResponse* response) {
  // The log line reads "GRPC-Info received: ...", without the method's name, unlike ListClients
  // and DeleteClient.
  return Serve(site_, context, "/Info/GetStatus", "Info", *request,
               [&](const Caller&) { return operations_.GetStatus(response); });
}

grpc::Status grpcInfo::Heartbeat(grpc::ServerContext* context, const Client* request,
                                 HeartbeatResponse* response) {
  // Heartbeats come every few seconds from every workstation: no "received" line.
  return Serve(site_, context, "/Info/Heartbeat", nullptr, *request,
               [&](const Caller&) { return operations_.Heartbeat(*request, response); });
}

grpc::Status grpcInfo::ListClients(grpc::ServerContext* context, const Empty* request,
                                   Clients* response) {
  // Capturing by reference works because Serve runs the lambda before it returns.
  return Serve(site_, context, "/Info/ListClients", "ListClients", *request,
               [&](const Caller&) { return operations_.ListClients(response); });
}

grpc::Status grpcInfo::DeleteClient(grpc::ServerContext* context, const Client* request, Empty*) {
  // Only this operation is handed the caller; the Empty reply has nothing to fill in.
  return Serve(site_, context, "/Info/DeleteClient", "DeleteClient", *request,
               [&](const Caller& caller) { return operations_.DeleteClient(*request, caller); });
}

}  // namespace corvane
