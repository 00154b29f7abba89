/*
 * Measures gRPC calls on the server through an interceptor created for each call. The factory
 * registers the metric families once and hands references to them to each interceptor, which notes
 * its start time and records a count and a latency when the status is about to be sent. The method
 * label comes from a fixed set of names, which MethodsOf can build from the protobuf descriptors.
 * The Metrics object that supplies the families must outlive the factory and its interceptors.
 */
#include "monitor/call_metrics.h"

#include <google/protobuf/descriptor.h>

#include <chrono>
#include <iterator>

#include "absl/strings/str_cat.h"

namespace corvane {
namespace {

// Compared with the full method name as gRPC reports it, so the leading slash and the service name
// are part of the match.
constexpr char kHeartbeat[] = "/Info/Heartbeat";

// One call: its start, and at the status it sends, one count and one latency.
class CallMetrics final : public grpc::experimental::Interceptor {
 public:
  // The families are held by reference and stay with the metrics registry. `heartbeats` is null
  // for a call that is not a heartbeat.
  CallMetrics(std::string method, prometheus::Family<prometheus::Counter>& calls,
              prometheus::Family<prometheus::Histogram>& seconds, prometheus::Counter* heartbeats)
      : method_(std::move(method)), calls_(calls), seconds_(seconds), heartbeats_(heartbeats) {}

  // gRPC calls this at several points of a call, and only the one before the status is sent
  // records something. Proceed must run at each of them, or the call would stall there.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      const grpc::Status status = methods->GetSendStatus();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
      // Add returns the existing series when the labels were seen before, so repeated calls raise
      // one counter instead of making new ones.
      calls_.Add({{"method", method_}, {"code", CodeName(status.error_code())}}).Increment();
      // The code is not a label here, so failed and successful calls of a method share one
      // histogram. The value is in seconds: a call of 250 ms is observed as 0.25.
      seconds_.Add({{"method", method_}}, Metrics::LatencyBuckets()).Observe(took.count());
      // A heartbeat that was refused or failed counts as a call but not as a heartbeat.
      if (heartbeats_ != nullptr && status.ok()) heartbeats_->Increment();
    }
    methods->Proceed();
  }

 private:
  static std::string CodeName(grpc::StatusCode code) {
    // Indexed by the numeric gRPC status code, so the order must stay as it is: 0 is OK, 5 is
    // NOT_FOUND, 16 is UNAUTHENTICATED.
    static const char* const kNames[] = {"OK",
                                         "CANCELLED",
                                         "UNKNOWN",
                                         "INVALID_ARGUMENT",
                                         "DEADLINE_EXCEEDED",
                                         "NOT_FOUND",
                                         "ALREADY_EXISTS",
                                         "PERMISSION_DENIED",
                                         "RESOURCE_EXHAUSTED",
                                         "FAILED_PRECONDITION",
                                         "ABORTED",
                                         "OUT_OF_RANGE",
                                         "UNIMPLEMENTED",
                                         "INTERNAL",
                                         "UNAVAILABLE",
                                         "DATA_LOSS",
                                         "UNAUTHENTICATED"};
    const int i = static_cast<int>(code);
    // A code outside the table, such as 17 or -1, shares the label of code 2.
    return i >= 0 && i < static_cast<int>(std::size(kNames)) ? kNames[i] : "UNKNOWN";
  }

  const std::string method_;
  // Set when the interceptor is constructed. The steady clock keeps a change of the system time
  // from distorting the latency.
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  prometheus::Family<prometheus::Counter>& calls_;
  prometheus::Family<prometheus::Histogram>& seconds_;
  prometheus::Counter* const heartbeats_;
};

}  // namespace

// Add({}) creates the unlabelled heartbeat counter right away, so it shows as 0 before the first
// heartbeat arrives.
CallMetricsFactory::CallMetricsFactory(Metrics& metrics, std::set<std::string> known)
    : known_(std::move(known)),
      calls_(metrics.Counter("corvane_grpc_calls_total",
                             "gRPC calls answered, by method and status code")),
      seconds_(metrics.Histogram("corvane_grpc_call_duration_seconds",
                                 "Time from a gRPC call's arrival to its status, by method")),
      heartbeats_(
          metrics.Counter("corvane_heartbeats_total", "Heartbeats of desktop applications recorded")
              .Add({})) {}

// Runs once per call; gRPC takes ownership of the returned interceptor and deletes it. The
// heartbeat test uses the real method name, not the label, so heartbeats are counted even if
// `known` lacks that method.
grpc::experimental::Interceptor* CallMetricsFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  const std::string method = info->method();
  const bool known = known_.count(method) != 0;
  return new CallMetrics(known ? method : "other", calls_, seconds_,
                         method == kHeartbeat ? &heartbeats_ : nullptr);
}

std::set<std::string> MethodsOf(const std::vector<std::string>& service_names) {
  std::set<std::string> methods;
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const std::string& name : service_names) {
    const google::protobuf::ServiceDescriptor* service = pool->FindServiceByName(name);
    // A name that is not among the compiled-in descriptors is skipped silently, and calls to that
    // service then appear as "other".
    if (service == nullptr) continue;
    for (int i = 0; i < service->method_count(); ++i) {
      // Gives the form gRPC reports: "grpc.health.v1.Health" with its method Check becomes
      // "/grpc.health.v1.Health/Check".
      methods.insert(absl::StrCat("/", name, "/", service->method(i)->name()));
    }
  }
  return methods;
}

}  // namespace corvane
