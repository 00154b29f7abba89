// One HTTP request on a libcurl easy handle: what the family's HTTP clients share (the eDoklady
// client on its event loop, the desktop's result export on its own thread). The exchange sets
// up the handle and collects the answer; the client adds its own options (HTTP version,
// proxies, connection reuse, its TLS context) on `handle()` and runs the transfer as it runs
// transfers (curl_easy_perform, or a multi handle).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "http/response.h"

namespace velmor::http {

struct Request {
  std::string url;     // http or https; other schemes fail with CURLE_UNSUPPORTED_PROTOCOL
  std::string method;  // "GET", "POST", ...
  std::vector<std::string> headers;              // whole lines ("Accept: application/json")
  std::optional<std::string> body;               // sent with its length (copied into the handle)
  std::string user_agent;                        // empty: none
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's own
  std::chrono::milliseconds time_limit{0};       // the whole transfer; 0: none (SetTimeLimit)
  // The longest answer body kept; a longer one ends the transfer (body_too_large). 0: the
  // answer's header fields and body are read and dropped.
  size_t max_body = 0;
  // The trust anchors for the server's certificate: nullopt, the system's; a file, only the
  // certificates in it; "", none from curl (the client's TLS context brings its own).
  std::optional<std::string> ca_file;
  bool tls13_only = false;
};

// Curl's process-wide set-up, done once; its error when it failed. Any thread.
absl::Status InitCurl();

// Owns the handle and what curl writes into: it never moves, and outlives the transfer.
// One thread at a time.
class Exchange {
 public:
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Makes the handle for `request`; an error when curl cannot make one (nothing is set up).
  absl::Status SetUp(const Request& request);

  CURL* handle() const { return easy_.get(); }
  void SetTimeLimit(std::chrono::milliseconds limit);

  // After curl ended the transfer: whether the answer's body passed max_body (the transfer
  // was cut off there), and the text of a failure `rc` (this transfer's own message, else
  // the code's).
  bool body_too_large() const { return too_large_; }
  std::string ErrorText(CURLcode rc) const;

  // The answer, once curl ended the transfer with CURLE_OK.
  Response TakeResponse();

 private:
  struct CurlFree {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
  };
  static size_t OnBody(char* data, size_t size, size_t n, void* exchange);
  static size_t OnHeader(char* data, size_t size, size_t n, void* exchange);

  std::unique_ptr<curl_slist, CurlFree> headers_;  // used by easy_: goes after it
  std::unique_ptr<CURL, CurlFree> easy_;
  std::string url_, method_, user_agent_, ca_file_;
  char errbuf_[CURL_ERROR_SIZE] = "";
  size_t max_body_ = 0;
  bool too_large_ = false;
  Response response_;
};

}  // namespace velmor::http
