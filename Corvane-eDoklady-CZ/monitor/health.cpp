/*
 * Answers the gRPC health protocol from a map of names to statuses under one mutex. SetStatus and
 * Shutdown change the map and wake the Watch streams, which send a status again when it differs
 * from the one they sent last; Check reads the map once. Both calls first pass Allowed, which
 * accepts the process's own token or else asks the access control. EDokladyHealth combines the
 * certificate state and the run of failed calls into one status and publishes it through
 * SetStatus.
 */
#include "monitor/health.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <optional>

namespace corvane {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

namespace {

// Lowercase because gRPC metadata keys must be.
constexpr char kSelfCheckKey[] = "x-corvane-self-check";

// 32 random bytes in hex.
std::string RandomToken() {
  unsigned char bytes[32];
  // Without random bytes the token would be predictable, so the process ends instead of starting
  // with one.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7", so the token has 64 characters.
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace

// The entries must exist from the start, since Check answers NOT_FOUND for a name that is not in
// the map.
HealthService::HealthService(const AccessControl& access)
    : access_(access), self_token_(RandomToken()) {
  status_[""] = HealthCheckResponse::NOT_SERVING;
  status_[kEDokladyHealthName] = HealthCheckResponse::NOT_SERVING;
}

void HealthService::AddSelfCheckToken(grpc::ClientContext* context) const {
  context->AddMetadata(kSelfCheckKey, self_token_);
}

void HealthService::SetStatus(const std::string& name, ServingStatus status) {
  std::lock_guard<std::mutex> lock(mu_);
  // Statuses are frozen after Shutdown, so a late report cannot turn a name back to SERVING.
  if (shut_down_) return;
  status_[name] = status;
  changed_.notify_all();
}

void HealthService::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shut_down_ = true;
  for (auto& [name, status] : status_) status = HealthCheckResponse::NOT_SERVING;
  changed_.notify_all();
}

grpc::Status HealthService::Allowed(grpc::ServerContext* context, const char* method,
                                    const HealthCheckRequest& request) const {
  const auto token = context->client_metadata().find(kSelfCheckKey);
  // The lengths are compared first because CRYPTO_memcmp reads the given number of bytes from both
  // sides. Its running time does not depend on where they differ. A wrong token is not refused
  // here; the call goes through the normal access check.
  if (token != context->client_metadata().end() && token->second.size() == self_token_.size() &&
      CRYPTO_memcmp(token->second.data(), self_token_.data(), self_token_.size()) == 0) {
    return grpc::Status::OK;
  }
  return access_.Check(context, method, request);
}

grpc::Status HealthService::Check(grpc::ServerContext* context, const HealthCheckRequest* request,
                                  HealthCheckResponse* response) {
  if (grpc::Status denied = Allowed(context, "/grpc.health.v1.Health/Check", *request);
      !denied.ok()) {
    return denied;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = status_.find(request->service());
  if (found == status_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
  response->set_status(found->second);
  return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* context, const HealthCheckRequest* request,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  if (grpc::Status denied = Allowed(context, "/grpc.health.v1.Health/Watch", *request);
      !denied.ok()) {
    return denied;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (watchers_ >= kMaxWatchers) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many health watchers");
  }
  // The loop below is left only by `break`, with the lock held, so the decrement after it runs
  // once for each watcher counted here.
  ++watchers_;
  // Empty at first, and an empty optional differs from any status, so the first pass always sends
  // one.
  std::optional<ServingStatus> sent;
  for (;;) {
    const auto found = status_.find(request->service());
    // Unlike Check, an unknown name does not end the call: the stream reports SERVICE_UNKNOWN and
    // sends the real status if the name is set later.
    const ServingStatus now =
        found == status_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : found->second;
    if (sent != now) {
      HealthCheckResponse response;
      response.set_status(now);
      // Write can block on a slow client; holding the mutex through it would stop SetStatus, Check
      // and the other watchers.
      lock.unlock();
      const bool written = writer->Write(response);
      lock.lock();
      if (!written) break;
      sent = now;
      continue;  // the status may have changed during the write
    }
    // Tested only once the current status has been sent, so on Shutdown a watcher gets NOT_SERVING
    // before its stream ends.
    if (shut_down_ || context->IsCancelled()) break;
    // A watcher that went away is noticed within a second.
    changed_.wait_for(lock, std::chrono::seconds(1));
  }
  --watchers_;
  return grpc::Status::OK;
}

EDokladyHealth::EDokladyHealth(HealthService& health) : health_(health) {}

void EDokladyHealth::SetCertificateUsable(bool usable) {
  std::lock_guard<std::mutex> lock(mu_);
  certificate_usable_ = usable;
  Publish();
}

// One success clears the whole run of failures; they do not have to be worked off one by one.
void EDokladyHealth::ReportCall(bool succeeded) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_ = succeeded ? 0 : failures_ + 1;
  Publish();
}

// Runs under this object's mutex, so statuses are published in the order of the changes, and
// SetStatus then takes the service's mutex. Keep that order: the service must not call back into
// this class while it holds its own. With a usable certificate, two failures still give 2 < 3 and
// SERVING; the third gives NOT_SERVING.
void EDokladyHealth::Publish() {
  health_.SetStatus(kEDokladyHealthName, certificate_usable_ && failures_ < kFailuresInARow
                                             ? HealthCheckResponse::SERVING
                                             : HealthCheckResponse::NOT_SERVING);
}

}  // namespace corvane
