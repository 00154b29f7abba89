// The gateway's metrics: one registry of counters, gauges and histograms that every part of
// the gateway may add to, and its page in the Prometheus text format on an opt-in address.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace httplib {
class Server;
}

namespace corvane {

// Thread-safe. A family is created once under its name (a second call with the same name
// returns the same family); its metrics are told apart by labels:
//   metrics.Counter("corvane_verifications_total", "...").Add({{"state", s}}).Increment();
// Label values must come from a small fixed set, never from what a caller sends.
class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  prometheus::Family<prometheus::Counter>& Counter(const std::string& name,
                                                   const std::string& help);
  prometheus::Family<prometheus::Gauge>& Gauge(const std::string& name, const std::string& help);
  prometheus::Family<prometheus::Histogram>& Histogram(const std::string& name,
                                                       const std::string& help);
  // The buckets of latency histograms, in seconds: 5 ms to 60 s.
  static const prometheus::Histogram::BucketBoundaries& LatencyBuckets();

  // Runs `refresh` before every page is written (for gauges read from elsewhere, such as the
  // registry's size).
  void OnScrape(std::function<void()> refresh);

  // The page: every family in the Prometheus text format.
  std::string Page();

  // Serves the page at /metrics on `host`:`port` (port 0: any free port) until Stop; the
  // bound port is returned. Fails when the address cannot be bound.
  absl::StatusOr<int> Listen(const std::string& host, int port);
  void Stop();

 private:
  prometheus::Registry registry_;  // returns the existing family for a name added again
  std::mutex mu_;
  std::vector<std::function<void()>> refreshers_;  // guarded by mu_
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
};

// The host and port of a metrics address "HOST:PORT" ("[::1]:PORT" for IPv6), where HOST
// must be a numeric loopback address (127.0.0.0/8 or ::1) and PORT 1 to 65535.
absl::StatusOr<std::pair<std::string, int>> ParseLoopbackAddress(const std::string& address);

}  // namespace corvane
