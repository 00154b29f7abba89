/*
 * Keeps a serving status per service name and answers the gRPC health protocol with it, by single
 * checks and by streams that push changes. SetStatus stores a status and updates the open streams;
 * a background thread repeats their access checks and runs the registered ticks. EDokladyHealth
 * derives one of the statuses from the certificate and recent call results, and uses a tick to
 * notice when a failure has aged. Locks are taken in one order: tick mutex, EDokladyHealth's
 * mutex, the service's mutex, a stream's mutex. Taking them the other way round can deadlock.
 */
#include "monitor/health.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"

namespace corvane {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

namespace {

constexpr char kSelfCheckKey[] = "x-corvane-self-check";
constexpr char kWatchMethod[] = "/grpc.health.v1.Health/Watch";

// 32 random bytes in hex.
std::string RandomToken() {
  unsigned char bytes[32];
  // Without random bytes the token would be predictable, and it opens the health calls without an
  // access check, so the process ends instead.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // Each byte gives two digits, high half first: 0xA3 becomes "a3", and 32 bytes make 64
    // characters.
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Whom a stream counts against: the certificate, else the address without its port.
std::string CallerKey(const AccessControl& access, const grpc::CallbackServerContext* context) {
  std::string name = access.CallerName(context);
  if (name != "-") return name;
  // Reconnecting changes the port, so with it each connection would count as a new caller. The cut
  // is at the last colon because IPv6 addresses contain colons themselves; a text without one
  // stays whole.
  const std::string peer = PeerAddress(context);
  return peer.substr(0, peer.rfind(':'));
}

}  // namespace

// One Watch stream. Its state is guarded by its own mutex; the service calls it only under
// the service's mutex, and it removes itself from the service (under that mutex) before it
// is deleted, so the service never reaches a deleted stream. gRPC never runs OnWriteDone or
// OnDone inside StartWrite or Finish.
class HealthService::Watcher final
    : public grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse> {
 public:
  Watcher(HealthService& service, grpc::CallbackServerContext* context, HealthCheckRequest request,
          std::string key)
      : service_(service), context_(context), request_(std::move(request)), key_(std::move(key)) {}

  const grpc::CallbackServerContext* context() const { return context_; }
  const HealthCheckRequest& request() const { return request_; }
  const std::string& key() const { return key_; }
  bool ending() {
    std::lock_guard<std::mutex> lock(mu_);
    return finishing_;
  }

  // Sends `now` unless it was the last status sent; after the write under way, if any.
  void Update(ServingStatus now) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // gRPC allows one write at a time, and response_ must not change until it is done. A status
      // skipped here because of a write is not lost: OnWriteDone asks the service for the current
      // one.
      if (finishing_ || writing_ || sent_ == now) return;
      writing_ = true;
      sent_ = now;
      response_.set_status(now);
    }
    StartWrite(&response_);
  }

  // Ends the stream with `status` (once), after the write under way, if any, and with
  // `last_status` after the status that write may have missed.
  void End(grpc::Status status, bool last_status = false) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finishing_) return;
      // Set before Finish, so that a cancel, a shutdown and a failed access check arriving
      // together still finish the stream only once.
      finishing_ = true;
      last_status_ = last_status;
      if (writing_) {
        end_ = std::move(status);
        return;
      }
    }
    Finish(std::move(status));
  }

  void OnWriteDone(bool ok) override {
    // The status may have changed while the write was under way.
    const ServingStatus now = service_.Status(request_.service());
    std::optional<grpc::Status> end;
    bool write = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      writing_ = false;
      if (!ok) {  // the stream is broken: nothing more can be sent
        finishing_ = true;
        if (!end_) end_ = grpc::Status::OK;
      }
      // Example: Shutdown comes while SERVING is being written. Update does nothing and End stores
      // OK in end_. Here `now` is NOT_SERVING, so it is written first; the next OnWriteDone finds
      // nothing new and finishes with OK. On a stream that is not ending, end_ is empty and the
      // stream just waits.
      if (ok && (!finishing_ || last_status_) && sent_ != now) {
        writing_ = write = true;
        sent_ = now;
        response_.set_status(now);
      } else {
        end = std::move(end_);
        end_.reset();
      }
    }
    if (write) {
      StartWrite(&response_);
    } else if (end) {
      Finish(std::move(*end));
    }
  }

  // The stream must still be finished after a cancel, as OnDone, which frees it, comes only after
  // Finish.
  void OnCancel() override { End(grpc::Status::CANCELLED); }

  void OnDone() override {
    service_.Remove(this);
    delete this;
  }

 private:
  HealthService& service_;
  grpc::CallbackServerContext* const context_;
  const HealthCheckRequest request_;
  const std::string key_;
  std::mutex mu_;
  HealthCheckResponse response_;       // the one being written; guarded by mu_
  std::optional<ServingStatus> sent_;  // guarded by mu_
  bool writing_ = false;               // guarded by mu_
  bool finishing_ = false;             // guarded by mu_
  std::optional<grpc::Status> end_;    // the status to finish with after the write
  bool last_status_ = false;           // guarded by mu_: End wants the latest status sent
};

HealthService::HealthService(const AccessControl& access, bool ignore_edoklady,
                             std::chrono::milliseconds recheck_every)
    : access_(access),
      ignore_edoklady_(ignore_edoklady),
      recheck_every_(recheck_every),
      self_token_(RandomToken()) {
  // Both names exist from the start, and ReportedLocked relies on it: its at() would throw without
  // the eDoklady entry.
  status_[""] = HealthCheckResponse::NOT_SERVING;
  status_[kEDokladyHealthName] = HealthCheckResponse::NOT_SERVING;
  rechecker_ = std::thread([this] { Recheck(); });
}

HealthService::~HealthService() {
  {
    // Changed under mu_, so Recheck cannot miss the notification between testing the flag and
    // going to sleep. The join comes after the unlock because Recheck needs mu_ to leave its loop.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    stop_.notify_all();
  }
  rechecker_.join();
}

void HealthService::AddSelfCheckToken(grpc::ClientContext* context) const {
  context->AddMetadata(kSelfCheckKey, self_token_);
}

// Needs mu_ held. The empty name stands for the whole: if it is SERVING but eDoklady is not,
// callers get NOT_SERVING, while a self-check, or a service set to ignore eDoklady, gets SERVING.
ServingStatus HealthService::ReportedLocked(const std::string& name, bool self_check) const {
  const auto found = status_.find(name);
  if (found == status_.end()) return HealthCheckResponse::SERVICE_UNKNOWN;
  // The gateway's own self-check asks whether the gateway itself serves.
  if (!name.empty() || ignore_edoklady_ || self_check) return found->second;
  return found->second == HealthCheckResponse::SERVING &&
                 status_.at(kEDokladyHealthName) == HealthCheckResponse::SERVING
             ? HealthCheckResponse::SERVING
             : HealthCheckResponse::NOT_SERVING;
}

ServingStatus HealthService::Status(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return ReportedLocked(name, false);
}

void HealthService::SetStatus(const std::string& name, ServingStatus status) {
  std::lock_guard<std::mutex> lock(mu_);
  // Once shut down, a late report cannot turn a status back to SERVING.
  if (shut_down_) return;
  status_[name] = status;
  // All streams are visited, not just those of `name`, because the eDoklady status also changes
  // what the empty name reports. Update drops what has not changed.
  for (Watcher* w : watchers_) w->Update(ReportedLocked(w->request().service(), false));
}

void HealthService::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shut_down_ = true;
  for (auto& [name, status] : status_) status = HealthCheckResponse::NOT_SERVING;
  for (Watcher* w : watchers_) {
    // Update has to come before End: after End the stream is finishing and Update does nothing, so
    // an idle stream would close without sending NOT_SERVING.
    w->Update(ReportedLocked(w->request().service(), false));
    w->End(grpc::Status::OK, /*last_status=*/true);
  }
}

int HealthService::OnTick(std::function<void()> tick) {
  std::lock_guard<std::mutex> lock(tick_mu_);
  ticks_[next_tick_] = std::move(tick);
  return next_tick_++;
}

// Recheck holds tick_mu_ while the ticks run, so this waits for a round under way, and afterwards
// the tick never runs again. For the same reason a tick must not call OnTick or Untick itself.
void HealthService::Untick(int handle) {
  std::lock_guard<std::mutex> lock(tick_mu_);
  ticks_.erase(handle);
}

bool HealthService::SelfCheck(const grpc::CallbackServerContext* context) const {
  const auto token = context->client_metadata().find(kSelfCheckKey);
  // Sizes are compared first because CRYPTO_memcmp reads the full token length from both sides;
  // its running time does not depend on where they differ.
  return token != context->client_metadata().end() && token->second.size() == self_token_.size() &&
         CRYPTO_memcmp(token->second.data(), self_token_.data(), self_token_.size()) == 0;
}

grpc::Status HealthService::Allowed(const grpc::CallbackServerContext* context, const char* method,
                                    const HealthCheckRequest& request) const {
  if (SelfCheck(context)) return grpc::Status::OK;
  return access_.Check(context, method, request);
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* context,
                                               const HealthCheckRequest* request,
                                               HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  if (grpc::Status denied = Allowed(context, "/grpc.health.v1.Health/Check", *request);
      !denied.ok()) {
    reactor->Finish(denied);
    return reactor;
  }
  ServingStatus status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    status = ReportedLocked(request->service(), SelfCheck(context));
  }
  // Only Check turns an unknown name into NOT_FOUND. Watch sends SERVICE_UNKNOWN as a status and
  // keeps the stream open, so it can report the name once it is set.
  if (status == HealthCheckResponse::SERVICE_UNKNOWN) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
    return reactor;
  }
  response->set_status(status);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext* context, const HealthCheckRequest* request) {
  // Made before the access check because a refusal also needs a reactor to finish. A refused
  // stream never enters watchers_, and OnDone deletes it all the same.
  auto* watcher = new Watcher(*this, context, *request, CallerKey(access_, context));
  if (grpc::Status denied = Allowed(context, kWatchMethod, *request); !denied.ok()) {
    watcher->End(denied);
    return watcher;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The lookup creates a count of 0 for a new caller; the erase at the end drops it if the stream
  // was refused, so refusals do not make the map grow.
  int& mine = per_caller_[watcher->key()];
  if (shut_down_) {
    watcher->End(grpc::Status::OK);
  } else if (mine >= kMaxWatchersPerCaller) {
    watcher->End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              absl::StrCat("too many health watchers for ", watcher->key(),
                                           " (at most ", kMaxWatchersPerCaller, ")")));
  } else if (watchers_.size() >= static_cast<size_t>(kMaxWatchers)) {
    watcher->End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many health watchers"));
  } else {
    ++mine;
    watchers_.insert(watcher);
    watcher->Update(ReportedLocked(request->service(), false));
  }
  if (mine == 0) per_caller_.erase(watcher->key());
  return watcher;
}

void HealthService::Remove(Watcher* watcher) {
  std::lock_guard<std::mutex> lock(mu_);
  if (watchers_.erase(watcher) == 0) return;  // refused: never counted
  if (--per_caller_[watcher->key()] == 0) per_caller_.erase(watcher->key());
}

void HealthService::Recheck() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    stop_.wait_for(lock, recheck_every_, [this] { return stopping_; });
    if (stopping_) break;
    for (Watcher* w : watchers_) {
      if (w->ending()) continue;
      // Access is checked again for open streams, so a caller who loses it is cut off within about
      // one interval rather than when the stream happens to end.
      if (grpc::Status denied = access_.Check(w->context(), kWatchMethod, w->request());
          !denied.ok()) {
        w->End(denied);
      }
    }
    // Released for the ticks because EDokladyHealth's tick ends in SetStatus, which locks mu_. A
    // stop signalled meanwhile is seen by the loop condition after relocking.
    lock.unlock();
    {
      std::lock_guard<std::mutex> ticks(tick_mu_);
      for (auto& [handle, tick] : ticks_) tick();
    }
    lock.lock();
  }
}

EDokladyHealth::EDokladyHealth(HealthService& health, Clock now)
    : health_(health), now_(std::move(now)) {
  tick_ = health_.OnTick([this] { Refresh(); });
}

EDokladyHealth::~EDokladyHealth() { health_.Untick(tick_); }

void EDokladyHealth::SetCertificateUsable(bool usable) {
  std::lock_guard<std::mutex> lock(mu_);
  certificate_usable_ = usable;
  // Published with mu_ still held, so two reports at once reach the service in the order in which
  // they changed the state.
  Publish();
}

void EDokladyHealth::ReportCall(bool succeeded) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only an unbroken run counts: a single success sets it back to 0.
  failures_ = succeeded ? 0 : failures_ + 1;
  if (!succeeded) failed_at_ = now_();
  Publish();
}

void EDokladyHealth::Refresh() {
  std::lock_guard<std::mutex> lock(mu_);
  Publish();
}

void EDokladyHealth::Publish() {
  // Failing takes enough failures in a row and a last one that is recent. Time alone ends it,
  // which the tick notices even when no calls come. The count stays, so after that one more
  // failure is enough to report NOT_SERVING again.
  const bool failing = failures_ >= kFailuresInARow && now_() - failed_at_ < kFailingFor;
  health_.SetStatus(kEDokladyHealthName, certificate_usable_ && !failing
                                             ? HealthCheckResponse::SERVING
                                             : HealthCheckResponse::NOT_SERVING);
}

}  // namespace corvane
