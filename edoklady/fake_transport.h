// A stand-in for the road to eDoklady in unit tests: answers each request from a table the
// test fills, records every request, and opens no socket.
#pragma once

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edoklady/edoklady.h"

namespace edoklady::testing {

// Sends one request on `road` and waits for its answer.
inline absl::StatusOr<Response> CallAndWait(const Transport& road, std::string_view path,
                                            std::string_view query, std::string_view method,
                                            const std::optional<std::string>& body,
                                            const CallBounds& bounds) {
  std::promise<absl::StatusOr<Response>> answer;
  std::future<absl::StatusOr<Response>> got = answer.get_future();
  road.apiCall(path, query, method, body, bounds,
               [&answer](absl::StatusOr<Response> r) { answer.set_value(std::move(r)); });
  return got.get();
}

// Thread-safe.
class FakeTransport final : public Transport {
 public:
  struct Request {
    std::string method, path;
    std::optional<std::string> body;
  };

  // What `method` `path` gets from now on: the answers given, one per request, the last one
  // repeated. A request the table does not name gets status 404, as eDoklady answers for
  // what it does not know.
  void Answer(const std::string& method, const std::string& path,
              std::vector<absl::StatusOr<Response>> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[{method, path}] = std::move(answers);
  }
  // An answer with `status` and `body`.
  static absl::StatusOr<Response> With(long status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // Answers at once, on the calling thread.
  void apiCall(std::string_view path, std::string_view query, std::string_view method,
               const std::optional<std::string>& body, const CallBounds& bounds,
               ResponseCallback done) const override {
    std::move(done)(Next(path, query, method, body, bounds));
  }

 private:
  absl::StatusOr<Response> Next(std::string_view path, std::string_view, std::string_view method,
                                const std::optional<std::string>& body, const CallBounds&) const {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back({std::string(method), std::string(path), body});
    const auto it = answers_.find({std::string(method), std::string(path)});
    if (it == answers_.end() || it->second.empty()) return With(404, "");
    std::vector<absl::StatusOr<Response>>& queue = it->second;
    absl::StatusOr<Response> answer = queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    return answer;
  }

  mutable std::mutex mu_;
  mutable std::map<std::pair<std::string, std::string>, std::vector<absl::StatusOr<Response>>>
      answers_;
  mutable std::vector<Request> requests_;
};

}  // namespace edoklady::testing
