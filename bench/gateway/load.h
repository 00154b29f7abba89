// Asynchronous unary-call load on gRPC channels: a closed loop that keeps a fixed number of
// calls outstanding, and an open loop that sends calls at scheduled times. Latencies are
// measured by the caller's clock: from the send (closed loop) or from the scheduled time
// (open loop, so that a late send counts against the server and not in its favour).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gateway_bench {

using Clock = std::chrono::steady_clock;

// Each call gives up after this long; a late answer counts as an error.
constexpr auto kCallDeadline = std::chrono::seconds(10);

// One call in flight; completion-queue tag.
class Call {
 public:
  virtual ~Call() = default;
  grpc::ClientContext context;
  grpc::Status status;
  Clock::time_point start;
  int kind = 0;
};

template <typename Response>
class UnaryCall : public Call {
 public:
  Response response;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader;
};

// Starts `request` through the stub's PrepareAsync method on `cq`, timed from `start`.
template <typename Stub, typename Request, typename Response>
Call* StartCall(std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> (Stub::*prepare)(
                    grpc::ClientContext*, const Request&, grpc::CompletionQueue*),
                Stub& stub, const Request& request, grpc::CompletionQueue* cq, int kind,
                Clock::time_point start) {
  auto* call = new UnaryCall<Response>;
  call->kind = kind;
  call->start = start;
  call->context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  call->reader = (stub.*prepare)(&call->context, request, cq);
  call->reader->StartCall();
  call->reader->Finish(&call->response, &call->status, call);
  return call;
}

// Latencies in milliseconds and the failures of one kind of call.
class Latencies {
 public:
  void Add(double ms) {
    ms_.push_back(ms);
    sorted_ = false;
  }
  void AddError(const grpc::Status& status);
  // Adds the latencies and failures of `other`.
  void Merge(const Latencies& other);
  size_t count() const { return ms_.size(); }
  size_t errors() const { return errors_; }
  // The code and message of the first failure.
  const std::string& first_error() const { return first_error_; }
  // The q-quantile (0 < q < 1) of the recorded latencies; 0 when there are none.
  double Quantile(double q);

 private:
  std::vector<double> ms_;
  size_t errors_ = 0;
  std::string first_error_;
  bool sorted_ = false;
};

struct ClosedLoopResult {
  double qps = 0;  // successful answers per second in the measured window
  Latencies latencies;
};

// Starts a call: `seq` counts the calls of the run from 0.
using Starter = std::function<Call*(uint64_t seq, grpc::CompletionQueue* cq)>;

// Keeps `outstanding` calls in flight for `warmup` + `measure`; latencies and the rate
// count only calls sent and answered after the warm-up.
ClosedLoopResult RunClosedLoop(const Starter& start, int outstanding, Clock::duration warmup,
                               Clock::duration measure);

// One call of the open loop: `at` after the run's start, of `kind`, for `desktop`.
struct Event {
  Clock::duration at;
  int kind;
  uint32_t desktop;
};

struct ScheduledResult {
  std::vector<Latencies> by_kind;
  Latencies all;
  double max_send_lag_ms = 0;  // how far the sender fell behind its schedule at worst
};

// Starts a call of `kind` for `desktop`, timed from `scheduled`.
using ScheduledStarter = std::function<Call*(int kind, uint32_t desktop, grpc::CompletionQueue* cq,
                                             Clock::time_point scheduled)>;

// Sends `events` (sorted by time) at their times and waits for every answer.
ScheduledResult RunScheduled(const std::vector<Event>& events, int kinds,
                             const ScheduledStarter& start);

// `count` channels to `target` that do not share a connection, each connected (waiting at
// most 5 s for it).
std::vector<std::shared_ptr<grpc::Channel>> MakeChannels(const std::string& target, int count);

}  // namespace gateway_bench
