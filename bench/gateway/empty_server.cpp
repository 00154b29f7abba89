// The floor for the gateway's calls: a synchronous gRPC server built from the gateway's
// protocol whose GetStatus answers at once with the gateway's fixed answer, nothing logged.
// Usage: gateway_bench_empty_server PORT (listens on 127.0.0.1; SIGINT or SIGTERM ends it).
#include <signal.h>

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

#include "Corvane-eDoklady-CZ.grpc.pb.h"

namespace {

class EmptyInfo final : public Info::Service {
  grpc::Status GetStatus(grpc::ServerContext*, const Empty*, StatusResponse* response) override {
    response->set_ready(true);
    response->set_status("Service is ready");
    response->set_appname("Corvane-eDoklady-CZ");
    response->set_appversion("1.0.0");
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  EmptyInfo service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  server->Shutdown();
  return 0;
}
