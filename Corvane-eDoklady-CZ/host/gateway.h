// The gateway's host: data folder, configuration, listener with or without TLS, the three
// services, and the orderly stop.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "host/listener.h"
#include "monitor/expiry.h"
#include "monitor/health.h"
#include "monitor/metrics.h"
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
  // process's exit code: 0 after an orderly stop, 1 when the start failed. Tells systemd
  // (when it started the gateway) READY once listening and STOPPING when stopping, and
  // feeds its watchdog while a health check through the server succeeds.
  int Serve();

  const std::string& data_dir() const { return data_dir_; }

 private:
  // The start sequence; returns when serving ends. Failures are logged.
  absl::Status run();
  void Stop();
  // `client_ca_pem` not empty: TLS only, asking every caller for its certificate (the
  // access control judges it, so that a refusal reaches the caller as a clear status).
  absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(
      const std::string& client_ca_pem);
  // Binds the listener at `address` (its text) for the configuration's connection bounds.
  absl::Status OpenListener(const tConfig& config, const std::string& address);
  // The metrics of the host: registry size and group commits; the page when configured.
  absl::Status StartMetrics(const tConfig& config);
  // Until Stop: the watchdog's self-check, the hourly certificate check (logged daily).
  void Keep();
  // A health check through the listener, as a desktop connects; failures are logged.
  bool SelfCheck();
  void CheckCertificates(bool log_notices);

  Instance instance_;
  Logger& logger_;
  std::string data_dir_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<tDatabase> registry_;
  Metrics metrics_;
  std::unique_ptr<HealthService> health_;
  std::unique_ptr<EDokladyHealth> edoklady_health_;
  std::unique_ptr<ServiceLayer> service_layer_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::mutex server_mu_;
  std::condition_variable stop_cv_;     // wakes Keep
  std::unique_ptr<Listener> listener_;  // set under server_mu_
  std::unique_ptr<grpc::Server> server_;
  bool stopping_ = false;
  bool self_check_ok_ = true;  // Keep's thread only
};

// The certificates in use by the configuration `config`: the eDoklady client certificate
// (from the machine's store), the TLS certificate in `server_cert_path` (empty: the
// gateway serves without TLS), the site CA and its revocation list.
std::vector<WatchedCertificate> CertificatesInUse(const tConfig& config,
                                                  const std::string& server_cert_path);

}  // namespace corvane
