/*
 * Holds the gateway's Prometheus metrics and serves them as a text page over HTTP. Other code gets
 * families from the registry and updates them directly; a request for the page first runs the
 * refresh functions given to OnScrape, then serializes the registry. Listen binds the port on the
 * caller's thread and serves on a thread of its own, which Stop ends and joins.
 * ParseLoopbackAddress checks a configured address separately; Listen does not repeat that check.
 */
#include "monitor/metrics.h"

#include <httplib.h>
#include <prometheus/text_serializer.h>

#include <arpa/inet.h>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace corvane {

absl::StatusOr<std::pair<std::string, int>> ParseLoopbackAddress(const std::string& address) {
  const auto invalid = [&](const std::string& why) {
    return absl::InvalidArgumentError(absl::StrCat("metricsAddress \"", address, "\": ", why));
  };
  // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:9090" splits
  // into "[::1]" and 9090.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return invalid("expected HOST:PORT");
  std::string host = address.substr(0, colon);
  int port = 0;
  if (!absl::SimpleAtoi(address.substr(colon + 1), &port) || port < 1 || port > 65535) {
    return invalid("the port must be a number from 1 to 65535");
  }
  // The brackets belong to the HOST:PORT notation only; inet_pton rejects them, and the returned
  // host is without them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr v4{};
  in6_addr v6{};
  const bool loopback =
      inet_pton(AF_INET, host.c_str(), &v4) == 1
          ? (ntohl(v4.s_addr) >> 24) == 127
          : inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  if (!loopback) {
    return invalid("the metrics page listens only on a loopback address (127.0.0.1 or [::1])");
  }
  return std::make_pair(host, port);
}

Metrics::Metrics() = default;

// The listener thread uses this object and must be joined before the members go; destroying a
// joinable std::thread would terminate the process.
Metrics::~Metrics() { Stop(); }

prometheus::Family<prometheus::Counter>& Metrics::Counter(const std::string& name,
                                                          const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry_);
}

prometheus::Family<prometheus::Gauge>& Metrics::Gauge(const std::string& name,
                                                      const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry_);
}

prometheus::Family<prometheus::Histogram>& Metrics::Histogram(const std::string& name,
                                                              const std::string& help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(registry_);
}

// Upper bounds in seconds, which must stay in ascending order. A call of 0.3 s falls into the
// bucket up to 0.5, and one above 60 s into the implicit last bucket.
const prometheus::Histogram::BucketBoundaries& Metrics::LatencyBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return buckets;
}

// The function runs later, on the thread that builds the page, so whatever it captures must live
// as long as pages can be requested.
void Metrics::OnScrape(std::function<void()> refresh) {
  std::lock_guard<std::mutex> lock(mu_);
  refreshers_.push_back(std::move(refresh));
}

std::string Metrics::Page() {
  {
    // Refresh functions run one at a time with the mutex held, so one that called OnScrape or Page
    // would deadlock. They finish before Collect, so the page shows the values they set.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& refresh : refreshers_) refresh();
  }
  return prometheus::TextSerializer().Serialize(registry_.Collect());
}

absl::StatusOr<int> Metrics::Listen(const std::string& host, int port) {
  server_ = std::make_unique<httplib::Server>();
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(Page(), "text/plain; version=0.0.4; charset=utf-8");
  });
  // Nothing but the page: no request body is read, and a slow reader cannot hold a thread.
  server_->set_payload_max_length(0);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  // Port 0 lets the system choose a free port, and the return value tells which one. Both failures
  // end up negative.
  const int bound = port == 0                           ? server_->bind_to_any_port(host)
                    : server_->bind_to_port(host, port) ? port
                                                        : -1;
  if (bound < 0) {
    server_.reset();
    return absl::UnavailableError(absl::StrCat("metrics: cannot listen at ", host, " port ", port));
  }
  // Binding is already done, so a port in use has been reported to the caller as an error and not
  // lost on this thread.
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  return bound;
}

// The order matters: stop makes the listening call return, join waits for the thread that still
// uses the server, and only then is the server destroyed. The null test makes a second call, or
// one without a successful Listen, do nothing.
void Metrics::Stop() {
  if (server_ == nullptr) return;
  server_->stop();
  if (listener_.joinable()) listener_.join();
  server_.reset();
}

}  // namespace corvane
