/*
 * Adapts the Info methods to the info operations. GetStatus and ListClients go through Now and are
 * answered before the handler returns, while Heartbeat and DeleteClient pass a Done on and may be
 * answered later, from another thread.
 */
#include "handlers/info.h"

#include <utility>

#include "handlers/serve.h"

namespace corvane {

grpc::ServerUnaryReactor* grpcInfo::GetStatus(grpc::CallbackServerContext* context,
                                              const Empty* request, StatusResponse* response) {
  // The log line reads "GRPC-Info received: ", not "GRPC-GetStatus": the log name is independent
  // of the path that the access rules check.
  return Serve(site_, context, "/Info/GetStatus", "Info", *request,
               Now([this, response](const Caller&) { return operations_.GetStatus(response); }));
}

grpc::ServerUnaryReactor* grpcInfo::Heartbeat(grpc::CallbackServerContext* context,
                                              const Client* request, HeartbeatResponse* response) {
  // Heartbeats come every few seconds from every workstation: no "received" line.
  return Serve(site_, context, "/Info/Heartbeat", nullptr, *request,
               [this, request, response](const Caller& caller, Done done) {
                 // Only the log line is left out; the access check in Serve has run before this
                 // and can refuse a heartbeat.
                 operations_.Heartbeat(*request, caller, response, std::move(done));
               });
}

grpc::ServerUnaryReactor* grpcInfo::ListClients(grpc::CallbackServerContext* context,
                                                const Empty* request, Clients* response) {
  return Serve(site_, context, "/Info/ListClients", "ListClients", *request,
               Now([this, response](const Caller&) { return operations_.ListClients(response); }));
}

grpc::ServerUnaryReactor* grpcInfo::DeleteClient(grpc::CallbackServerContext* context,
                                                 const Client* request, Empty*) {
  return Serve(site_, context, "/Info/DeleteClient", "DeleteClient", *request,
               [this, request](const Caller& caller, Done done) {
                 operations_.DeleteClient(*request, caller, std::move(done));
               });
}

}  // namespace corvane
