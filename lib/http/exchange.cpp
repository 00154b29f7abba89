/*
 * Prepares a libcurl easy handle for one request and gathers what the server sends back. SetUp
 * fills the handle and registers the callbacks with the object's own address, so curl delivers
 * into response_ while the client runs the transfer. A body over the limit sets too_large_ and
 * stops it. Afterwards the client takes the response or asks for the error text.
 */
#include "http/exchange.h"

#include <string_view>
#include <utility>

#include "absl/strings/ascii.h"

namespace velmor::http {

// The static runs curl_global_init once even when several threads arrive together, and keeps its
// code, so later callers get the same failure without a retry.
absl::Status InitCurl() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return absl::InternalError(curl_easy_strerror(rc));
  return absl::OkStatus();
}

absl::Status Exchange::SetUp(const Request& request) {
  if (absl::Status s = InitCurl(); !s.ok()) return s;
  easy_.reset(curl_easy_init());
  if (!easy_) return absl::InternalError("could not create an HTTP client");
  CURL* h = easy_.get();
  // curl keeps pointers to these texts: they live as long as the handle.
  url_ = request.url;
  method_ = request.method;
  user_agent_ = request.user_agent;
  max_body_ = request.max_body;

  curl_slist* lines = nullptr;
  for (const std::string& line : request.headers) lines = curl_slist_append(lines, line.c_str());
  headers_.reset(lines);

  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  if (!method_.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  if (!user_agent_.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  if (request.body.has_value()) {
    // The size is set first because COPYPOSTFIELDS copies at once and relies on it; without it
    // curl would use strlen and cut a body at its first zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
  }
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  if (request.time_limit.count() > 0) SetTimeLimit(request.time_limit);
  if (request.ca_file.has_value()) {
    ca_file_ = *request.ca_file;
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.empty() ? nullptr : ca_file_.c_str());
    // The certificate directory is cleared too, or its anchors would count beside those in
    // ca_file_.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (request.tls13_only) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_3) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  if (max_body_ > 0) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  }
  return absl::OkStatus();
}

// Needs the handle that a successful SetUp made.
void Exchange::SetTimeLimit(std::chrono::milliseconds limit) {
  curl_easy_setopt(easy_.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
}

// With max_body_ 10 and 8 bytes held, a chunk of 2 fits; a chunk of 3 is dropped whole and the
// body stays at 8. Curl takes the short return as a write error.
size_t Exchange::OnBody(char* data, size_t size, size_t n, void* exchange) {
  auto* self = static_cast<Exchange*>(exchange);
  if (self->max_body_ == 0) return size * n;  // read and dropped
  if (self->response_.body.size() + size * n > self->max_body_) {
    self->too_large_ = true;
    return 0;  // ends the transfer
  }
  self->response_.body.append(data, size * n);
  return size * n;
}

// Curl passes one header line per call. Splitting at the first colon turns "A: b:c" into "A" and
// "b:c"; the blank line that ends the headers matches neither branch.
size_t Exchange::OnHeader(char* data, size_t size, size_t n, void* exchange) {
  auto* self = static_cast<Exchange*>(exchange);
  const std::string_view line(data, size * n);
  const auto trimmed = [](std::string_view text) {
    return std::string(absl::StripAsciiWhitespace(absl::string_view(text.data(), text.size())));
  };
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    self->response_.headers.emplace_back(trimmed(line.substr(0, colon)),
                                         trimmed(line.substr(colon + 1)));
  } else if (line.starts_with("HTTP/")) {
    self->response_.headers.clear();  // a new response (after 1xx) starts
  }
  return size * n;
}

std::string Exchange::ErrorText(CURLcode rc) const {
  return errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc);
}

// Moves the collected answer out, so call it once per transfer.
Response Exchange::TakeResponse() {
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &response_.status);
  return std::move(response_);
}

}  // namespace velmor::http
