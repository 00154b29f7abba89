// The gRPC health service (grpc.health.v1): "" for the gateway as a whole, and
// kEDokladyHealthName for the eDoklady side (its client certificate and its latest calls).
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "proto/health.grpc.pb.h"
#include "site/access.h"

namespace corvane {

using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

// The health name of the eDoklady side: the name of the gRPC service that talks to it.
inline constexpr char kEDokladyHealthName[] = "eDokladyCZ";

// Thread-safe. Calls are checked by the access control like every other call (any
// certificate of the site CA when one is set), except the gateway's own self-check (the
// watchdog's), which carries a random token made at start that never leaves the process;
// Watch streams are capped (kMaxWatchers), so
// that watchers cannot take every thread of the server.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  static constexpr int kMaxWatchers = 8;

  // Both names start as NOT_SERVING. `access` must outlive the service.
  explicit HealthService(const AccessControl& access);

  void SetStatus(const std::string& name, ServingStatus status);
  // Marks a call of the gateway's own self-check; only for the in-process channel.
  void AddSelfCheckToken(grpc::ClientContext* context) const;
  // Every name NOT_SERVING for good (the gateway is stopping); open Watch streams end.
  void Shutdown();

  grpc::Status Check(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;
  grpc::Status Watch(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  grpc::Status Allowed(grpc::ServerContext* context, const char* method,
                       const grpc::health::v1::HealthCheckRequest& request) const;

  const AccessControl& access_;
  const std::string self_token_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, ServingStatus> status_;  // guarded by mu_
  bool shut_down_ = false;                       // guarded by mu_
  int watchers_ = 0;                             // guarded by mu_
};

// What the eDoklady side's health follows: whether the client certificate is usable (set
// by the gateway's certificate checks) and whether the latest eDoklady calls failed
// (reported by the code that makes them). NOT_SERVING while the certificate is unusable or
// after kFailuresInARow failed calls in a row, until a call succeeds.
class EDokladyHealth {
 public:
  static constexpr int kFailuresInARow = 3;

  // `health` must outlive this object.
  explicit EDokladyHealth(HealthService& health);

  void SetCertificateUsable(bool usable);
  // To be called after every call to eDoklady with whether it succeeded (an answer of
  // eDoklady, whatever its content, is a success; no answer or a server error is not).
  void ReportCall(bool succeeded);

 private:
  void Publish();  // under mu_

  HealthService& health_;
  std::mutex mu_;
  bool certificate_usable_ = false;  // guarded by mu_
  int failures_ = 0;                 // guarded by mu_
};

}  // namespace corvane
