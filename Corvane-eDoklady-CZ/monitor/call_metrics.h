// Counts every gRPC call the server answers, by method and status code, with its latency.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <set>
#include <string>

#include "monitor/metrics.h"

namespace corvane {

// Installed with ServerBuilder::experimental().SetInterceptorCreators. Methods outside
// `known` (full names, "/Service/Method") are counted as "other", so that callers cannot
// add series of their own.
class CallMetricsFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  CallMetricsFactory(Metrics& metrics, std::set<std::string> known);

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;

 private:
  const std::set<std::string> known_;
  prometheus::Family<prometheus::Counter>& calls_;
  prometheus::Family<prometheus::Histogram>& seconds_;
  prometheus::Counter& heartbeats_;
};

// The full names of every method of the services of `service_names` ("Info",
// "grpc.health.v1.Health"), read from the compiled-in descriptors.
std::set<std::string> MethodsOf(const std::vector<std::string>& service_names);

}  // namespace corvane
