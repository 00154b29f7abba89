/*
 * Drives asynchronous gRPC calls through a completion queue and turns their outcomes into
 * latencies and error counts. Both runners leave starting a call to a function from the caller;
 * the Call comes back as the queue's tag, and the code that takes it off the queue deletes it. The
 * closed loop sends and receives on one thread, an answer making room for the next call, while the
 * scheduled loop sends on the calling thread and receives on a second one.
 */
#include "bench/gateway/load.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace gateway_bench {
namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Records the answer of `call`, answered at `now`, into `into`.
void Record(const Call& call, bool ok, Clock::time_point now, Latencies& into) {
  if (ok && call.status.ok()) {
    into.Add(Ms(now - call.start));
  } else {
    into.AddError(call.status);
  }
}

// Ends the queue and takes whatever it still holds.
void Drain(grpc::CompletionQueue& cq) {
  // Next returns false only after Shutdown and once the queue is empty, which ends the loop below.
  // Nothing may be started on the queue after this.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) delete static_cast<Call*>(tag);
}

}  // namespace

void Latencies::AddError(const grpc::Status& status) {
  if (errors_++ == 0) {
    first_error_ = std::to_string(status.error_code()) + " " + status.error_message();
  }
}

void Latencies::Merge(const Latencies& other) {
  ms_.insert(ms_.end(), other.ms_.begin(), other.ms_.end());
  sorted_ = false;
  // Must come before the counts are added: the other side's text is taken only while this side has
  // no failure of its own.
  if (errors_ == 0) first_error_ = other.first_error_;
  errors_ += other.errors_;
}

double Latencies::Quantile(double q) {
  if (ms_.empty()) return 0;
  if (!sorted_) std::sort(ms_.begin(), ms_.end());
  sorted_ = true;
  // Nearest rank, counted from 0: q = 0.5 of 5 samples gives ceil(2.5) - 1 = 2, the middle one; q
  // = 0.95 of 10 gives ceil(9.5) - 1 = 9, the last.
  const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(ms_.size()))) - 1;
  return ms_[std::min(i, ms_.size() - 1)];
}

ClosedLoopResult RunClosedLoop(const Starter& start, int outstanding, Clock::duration warmup,
                               Clock::duration measure) {
  grpc::CompletionQueue cq;
  const Clock::time_point measured_from = Clock::now() + warmup;
  const Clock::time_point end = measured_from + measure;
  uint64_t seq = 0;
  int in_flight = 0;
  for (; in_flight < outstanding; ++in_flight) start(seq++, &cq);
  ClosedLoopResult result;
  size_t answered_in_window = 0;
  void* tag;
  bool ok;
  while (in_flight > 0 && cq.Next(&tag, &ok)) {
    const std::unique_ptr<Call> call(static_cast<Call*>(tag));
    --in_flight;
    const Clock::time_point now = Clock::now();
    // The rate goes by the time of the answer alone, while a latency also needs a send after the
    // warm-up. With a warm-up of 1 s, a call sent at 0.9 s and answered at 1.1 s counts for the
    // rate but leaves no latency.
    if (now >= measured_from && now <= end && ok && call->status.ok()) ++answered_in_window;
    if (call->start >= measured_from && now <= end) Record(*call, ok, now, result.latencies);
    // After the end no new call replaces the answered one, so in_flight falls to 0 and the loop
    // stops.
    if (now < end) {
      start(seq++, &cq);
      ++in_flight;
    }
  }
  Drain(cq);
  result.qps =
      static_cast<double>(answered_in_window) / std::chrono::duration<double>(measure).count();
  return result;
}

ScheduledResult RunScheduled(const std::vector<Event>& events, int kinds,
                             const ScheduledStarter& start) {
  grpc::CompletionQueue cq;
  ScheduledResult result;
  result.by_kind.resize(kinds);
  // Until the join, only this thread touches by_kind and all, and the sender only max_send_lag_ms,
  // so no lock is needed. by_kind gets its size before the thread starts.
  std::thread receiver([&] {
    void* tag;
    bool ok;
    for (size_t done = 0; done < events.size() && cq.Next(&tag, &ok); ++done) {
      const std::unique_ptr<Call> call(static_cast<Call*>(tag));
      const Clock::time_point now = Clock::now();
      Record(*call, ok, now, result.by_kind[call->kind]);
      Record(*call, ok, now, result.all);
    }
  });
  // A short lead so that the first events are not late by the set-up of the thread.
  const Clock::time_point begin = Clock::now() + std::chrono::milliseconds(50);
  for (const Event& e : events) {
    const Clock::time_point at = begin + e.at;
    const Clock::time_point now = Clock::now();
    if (now < at) {
      std::this_thread::sleep_until(at);
    } else {
      result.max_send_lag_ms = std::max(result.max_send_lag_ms, Ms(now - at));
    }
    // Passes the scheduled time, not the current one: a call due at 100 ms, sent at 130 ms and
    // answered at 150 ms counts as 50 ms.
    start(e.kind, e.desktop, &cq, at);
  }
  receiver.join();
  Drain(cq);
  return result;
}

std::vector<std::shared_ptr<grpc::Channel>> MakeChannels(const std::string& target, int count) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < count; ++i) {
    grpc::ChannelArguments args;
    // A pool of its own per channel, so that each channel opens its own connection.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channels.push_back(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  }
  return channels;
}

}  // namespace gateway_bench
