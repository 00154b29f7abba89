// The gateway's host: data folder, configuration, listener with or without TLS, the three
// services, and the orderly stop.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "registry/registry.h"
#include "service/service_layer.h"
#include "site/context.h"

namespace corvane {

// The listen address of `address` and `port`: an address with a colon is an IPv6 literal
// and goes in brackets.
std::string ListenAddress(const std::string& address, int64_t port);

class Gateway {
 public:
  // `logger` must outlive the gateway.
  Gateway(Instance instance, Logger& logger);
  ~Gateway();

  // Computes the data folder (CORVANE_DATA_DIR, else the instance's folder below the data
  // root, created when missing). The error is logged; the caller ends with exit code 1.
  absl::Status initDatadir();

  // Starts the gateway and serves until SIGINT or SIGTERM, then stops. Returns the
  // process's exit code: 0 after an orderly stop, 1 when the start failed.
  int Serve();

 private:
  // The start sequence; returns when serving ends. Failures are logged.
  absl::Status run();
  void Stop();
  // `client_ca_pem` not empty: TLS only, asking every caller for its certificate (the
  // access control judges it, so that a refusal reaches the caller as a clear status).
  absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(
      const std::string& client_ca_pem);

  Instance instance_;
  Logger& logger_;
  std::string data_dir_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<tDatabase> registry_;
  std::unique_ptr<ServiceLayer> service_layer_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::mutex server_mu_;
  std::unique_ptr<grpc::Server> server_;
  bool stopping_ = false;
};

}  // namespace corvane
