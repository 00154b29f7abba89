// The gRPC health service (grpc.health.v1): "" for the gateway as a whole, and
// kEDokladyHealthName for the eDoklady side (its client certificate and its latest calls).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "proto/health.grpc.pb.h"
#include "site/access.h"

namespace corvane {

using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

// The health name of the eDoklady side: the name of the gRPC service that talks to it.
inline constexpr char kEDokladyHealthName[] = "eDokladyCZ";

// Thread-safe. Runs on gRPC's callback API: no call, a Watch stream included, holds a thread
// of the server. Calls are checked by the access control like every other call (any
// certificate of the site CA when one is set), except the gateway's own self-check (the
// watchdog's), which carries a random token made at start that never leaves the process and
// asks whether the gateway itself serves. A Watch stream is checked again every
// `recheck_every` and ends (with the refusal) once its certificate is no longer taken, for
// example revoked. Each caller (its certificate, or without a site CA its address) may hold
// kMaxWatchersPerCaller streams, and all together kMaxWatchers.
//
// The gateway as a whole ("") is SERVING only while the gateway serves and, unless
// `ignore_edoklady`, the eDoklady side is SERVING too.
class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  static constexpr int kMaxWatchersPerCaller = 4;
  static constexpr int kMaxWatchers = 256;
  static constexpr std::chrono::seconds kRecheckEvery{5};

  // Both names start as NOT_SERVING. `access` must outlive the service.
  explicit HealthService(const AccessControl& access, bool ignore_edoklady = false,
                         std::chrono::milliseconds recheck_every = kRecheckEvery);
  ~HealthService() override;

  void SetStatus(const std::string& name, ServingStatus status);
  // What Check answers for `name` to any caller; SERVICE_UNKNOWN for a name not known.
  ServingStatus Status(const std::string& name);
  // Marks a call of the gateway's own self-check; only for the in-process channel.
  void AddSelfCheckToken(grpc::ClientContext* context) const;
  // Every name NOT_SERVING for good (the gateway is stopping); open Watch streams end.
  void Shutdown();
  // Runs `tick` at every recheck (for states that change with time alone); the returned
  // handle removes it (Untick), which the owner of `tick` must do before it goes away.
  int OnTick(std::function<void()> tick);
  void Untick(int handle);

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context,
      const grpc::health::v1::HealthCheckRequest* request) override;

 private:
  class Watcher;

  bool SelfCheck(const grpc::CallbackServerContext* context) const;
  grpc::Status Allowed(const grpc::CallbackServerContext* context, const char* method,
                       const grpc::health::v1::HealthCheckRequest& request) const;
  // The status answered for `name` (under mu_); SERVICE_UNKNOWN for a name not known.
  ServingStatus ReportedLocked(const std::string& name, bool self_check) const;
  void Remove(Watcher* watcher);
  void Recheck();  // the thread that re-checks the streams' access and runs the ticks

  const AccessControl& access_;
  const bool ignore_edoklady_;
  const std::chrono::milliseconds recheck_every_;
  const std::string self_token_;
  std::mutex mu_;
  std::condition_variable stop_;
  std::map<std::string, ServingStatus> status_;  // guarded by mu_
  bool shut_down_ = false;                       // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_: the thread ends
  std::set<Watcher*> watchers_;                  // guarded by mu_
  std::map<std::string, int> per_caller_;        // guarded by mu_
  // Apart from mu_, so that a tick may set a status.
  std::mutex tick_mu_;
  std::map<int, std::function<void()>> ticks_;  // guarded by tick_mu_
  int next_tick_ = 0;                           // guarded by tick_mu_
  std::thread rechecker_;
};

// What the eDoklady side's health follows: whether the client certificate is usable (set
// by the gateway's certificate checks) and whether the latest eDoklady calls failed
// (reported by the code that makes them). NOT_SERVING while the certificate is unusable or
// after kFailuresInARow failed calls in a row, until a call succeeds or kFailingFor has
// passed since the last failure (so that a gateway that no one calls while it is NOT_SERVING
// comes back to try again).
class EDokladyHealth {
 public:
  static constexpr int kFailuresInARow = 3;
  static constexpr std::chrono::seconds kFailingFor{60};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `health` must outlive this object.
  explicit EDokladyHealth(HealthService& health, Clock now = std::chrono::steady_clock::now);
  ~EDokladyHealth();
  EDokladyHealth(const EDokladyHealth&) = delete;
  EDokladyHealth& operator=(const EDokladyHealth&) = delete;

  void SetCertificateUsable(bool usable);
  // To be called after every call to eDoklady with whether it succeeded (an answer of
  // eDoklady, whatever its content, is a success; no answer or a server error is not).
  void ReportCall(bool succeeded);
  // Publishes the state as it is now (the failures may have aged out).
  void Refresh();

 private:
  void Publish();  // under mu_

  HealthService& health_;
  const Clock now_;
  std::mutex mu_;
  bool certificate_usable_ = false;                  // guarded by mu_
  int failures_ = 0;                                 // guarded by mu_
  std::chrono::steady_clock::time_point failed_at_;  // guarded by mu_
  int tick_ = -1;
};

}  // namespace corvane
