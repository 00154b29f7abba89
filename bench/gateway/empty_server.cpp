// The floor for the gateway's calls: a gRPC server built from the gateway's protocol whose
// GetStatus answers at once with the gateway's fixed answer, nothing logged; on gRPC's
// synchronous server, or with --callback on its callback API (as the gateway serves). With
// --log it first writes the gateway's log line for the call through the gateway's own
// console logger, to show what that line costs.
// Usage: gateway_bench_empty_server PORT [--log] [--callback] (listens on 127.0.0.1; SIGINT or
// SIGTERM ends it).
#include <signal.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "common/logger.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"

namespace {

// The answer, and the log line when `log` is given.
void Answer(corvane::Logger* log, const Empty& request, StatusResponse* response) {
  if (log != nullptr) log->Info(absl::StrCat("GRPC-Info received: ", request.ShortDebugString()));
  response->set_ready(true);
  response->set_status("Service is ready");
  response->set_appname("Corvane-eDoklady-CZ");
  response->set_appversion("1.0.0");
}

class EmptyInfo final : public Info::Service {
 public:
  explicit EmptyInfo(corvane::Logger* log) : log_(log) {}

 private:
  grpc::Status GetStatus(grpc::ServerContext*, const Empty* request,
                         StatusResponse* response) override {
    Answer(log_, *request, response);
    return grpc::Status::OK;
  }
  corvane::Logger* log_;
};

class CallbackEmptyInfo final : public Info::CallbackService {
 public:
  explicit CallbackEmptyInfo(corvane::Logger* log) : log_(log) {}

 private:
  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext* context, const Empty* request,
                                      StatusResponse* response) override {
    Answer(log_, *request, response);
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  corvane::Logger* log_;
};

}  // namespace

int main(int argc, char** argv) {
  bool log = false, callback = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--log") {
      log = true;
    } else if (option == "--callback") {
      callback = true;
    } else {
      argc = 0;  // the usage
    }
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [--log] [--callback]\n", argv[0]);
    return 2;
  }
  const std::unique_ptr<corvane::Logger> logger =
      log ? corvane::NewConsoleLogger(STDERR_FILENO) : nullptr;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  EmptyInfo sync_service(logger.get());
  CallbackEmptyInfo callback_service(logger.get());
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  if (callback) {
    builder.RegisterService(&callback_service);
  } else {
    builder.RegisterService(&sync_service);
  }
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
