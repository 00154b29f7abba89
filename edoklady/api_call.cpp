// The one request routine under every operation: a fresh curl handle, and so a fresh
// connection and TLS handshake, per call.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "edoklady/edoklady.h"
#include "mTLS/tls_client_auth.h"
#include "velmor/percent.h"

namespace edoklady {
namespace {

constexpr char kUserAgent[] = "Corvane-eDoklady-client/1.0 (Velmor)";

constexpr long kKeepAliveSeconds = 30;
constexpr char kHandshakeTimeout[] = "TLS handshake timeout";
constexpr char kCallerDeadline[] = "caller's deadline passed";
constexpr char kCallerGone[] = "call abandoned: the caller went away";
// No answer of the API comes near this (a result with portrait and signature is well under
// a megabyte); a peer that sends more is cut off instead of filling the memory.
constexpr size_t kMaxBodyBytes = size_t{16} << 20;

struct CurlFree {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
  void operator()(CURLU* p) const { curl_url_cleanup(p); }
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
  void operator()(char* p) const { curl_free(p); }
};

// What the TLS set-up callback needs for one call.
struct CallTLS {
  mtls::ClientAuth auth;
  X509_STORE* roots = nullptr;  // process lifetime
  absl::Status setup_error;
  void* handshake_watch = nullptr;  // HandshakeWatch
};

// What OpenSSL tells of a call's handshake: when it starts and ends, for the handshake's
// own time limit (the connect limit does not give one: curl counts the handshake as part
// of connecting), and a fatal alert from the server; and whether the caller went away.
// curl's progress calls, which come at least once a second while a call waits, check the
// limit and the caller. All on the calling thread.
struct HandshakeWatch {
  std::chrono::milliseconds limit{0};
  std::optional<std::chrono::steady_clock::time_point> started;
  bool done = false;
  bool expired = false;
  // A fatal alert from the server (a refused client certificate shows only so in TLS 1.3,
  // after the client has finished its part of the handshake).
  std::string peer_alert;
  const CallBounds* bounds = nullptr;
  bool caller_gone = false;
};

// Later handshake messages of TLS 1.3 (session tickets) start and end again; only the
// first handshake counts.
void OnTLSInfo(const SSL* ssl, int where, int ret) {
  auto* watch = static_cast<HandshakeWatch*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (watch == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !watch->started) {
    watch->started = std::chrono::steady_clock::now();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) watch->done = true;
  if ((where & SSL_CB_ALERT) != 0 && (where & SSL_CB_READ) != 0 && (ret >> 8) == SSL3_AL_FATAL &&
      watch->peer_alert.empty()) {
    watch->peer_alert = SSL_alert_desc_string_long(ret);
  }
}

int CheckProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* watch = static_cast<HandshakeWatch*>(arg);
  if (watch->bounds->gone && watch->bounds->gone()) {
    watch->caller_gone = true;
    return 1;  // ends the call
  }
  if (!watch->started || watch->done) return 0;
  if (std::chrono::steady_clock::now() - *watch->started <= watch->limit) return 0;
  watch->expired = true;
  return 1;  // ends the call
}

// The system's certificate pool plus `extra_ca_file`, loaded once per process (per extra
// file) and shared read-only by every connection: parsing the system bundle costs more
// than the whole handshake.
absl::StatusOr<X509_STORE*> TrustedRoots(const std::string& extra_ca_file) {
  static std::mutex mu;
  static auto* stores = new std::map<std::string, X509_STORE*>;
  std::lock_guard lock(mu);
  if (auto it = stores->find(extra_ca_file); it != stores->end()) return it->second;
  std::string system_file = X509_get_default_cert_file();
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr) {
    system_file = env;
  } else if (std::unique_ptr<CURL, CurlFree> probe(curl_easy_init()); probe) {
    char* curl_default = nullptr;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &curl_default) == CURLE_OK &&
        curl_default != nullptr) {
      system_file = curl_default;
    }
  }
  X509_STORE* store = X509_STORE_new();
  for (const std::string& file : {system_file, extra_ca_file}) {
    if (file.empty()) continue;
    if (X509_STORE_load_file(store, file.c_str()) != 1) {
      ERR_clear_error();
      X509_STORE_free(store);
      return absl::UnknownError(absl::StrCat("could not load certificates from ", file));
    }
  }
  (*stores)[extra_ca_file] = store;
  return store;
}

CURLcode SetupSSLContext(CURL*, void* ssl_ctx, void* arg) {
  auto* tls = static_cast<CallTLS*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, tls->roots);
  SSL_CTX_set_app_data(ctx, tls->handshake_watch);
  SSL_CTX_set_info_callback(ctx, OnTLSInfo);
  if (absl::Status s = mtls::InstallClientAuth(ctx, &tls->auth); !s.ok()) {
    tls->setup_error = s;
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

struct Body {
  std::string* text;
  bool too_large = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<Body*>(out);
  if (body->text->size() + size * n > kMaxBodyBytes) {
    body->too_large = true;
    return 0;  // ends the call
  }
  body->text->append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* out) {
  const std::string_view line(data, size * n);
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    static_cast<Response*>(out)->headers.emplace_back(
        std::string(absl::StripAsciiWhitespace(std::string(line.substr(0, colon)))),
        std::string(absl::StripAsciiWhitespace(std::string(line.substr(colon + 1)))));
  } else if (line.starts_with("HTTP/")) {
    static_cast<Response*>(out)->headers.clear();  // a new response (after 1xx) starts
  }
  return size * n;
}

// Path bytes that may stand in a URL path as they are besides letters and digits; others
// are percent-encoded so that an identifier cannot end the path.
constexpr char kPathSafe[] = "-._~$&+,/:;=@!*'()";

absl::StatusOr<std::string> BuildURL(const std::string& base, std::string_view path,
                                     std::string_view query) {
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK)
    rc = curl_url_set(url.get(), CURLUPART_PATH, velmor::PercentEncode(path, kPathSafe).c_str(), 0);
  if (rc == CURLUE_OK) {
    const std::string q(query);
    rc = curl_url_set(url.get(), CURLUPART_QUERY, q.empty() ? nullptr : q.c_str(), 0);
  }
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
  if (rc != CURLUE_OK) {
    return absl::InvalidArgumentError(
        absl::StrCat("parse \"", base, "\": ", curl_url_strerror(rc)));
  }
  std::unique_ptr<char, CurlFree> owned(text);
  return std::string(text);
}

}  // namespace

std::shared_ptr<const Settings> SettingsFromEnvironment(
    std::shared_ptr<const mtls::ClientCertificateProvider> provider) {
  auto s = std::make_shared<Settings>();
  if (const char* url = std::getenv("CORVANE_EDOKLADY_URL"); url != nullptr && *url != '\0') {
    s->base_url = url;
  }
  if (const char* ca = std::getenv("CORVANE_EDOKLADY_CA"); ca != nullptr) s->extra_ca_file = ca;
  if (const char* limits = std::getenv("CORVANE_EDOKLADY_TIMEOUTS_MS"); limits != nullptr) {
    const std::vector<std::string> parts = absl::StrSplit(limits, ',');
    int64_t ms[3];
    if (parts.size() == 3 && absl::SimpleAtoi(parts[0], &ms[0]) &&
        absl::SimpleAtoi(parts[1], &ms[1]) && absl::SimpleAtoi(parts[2], &ms[2]) && ms[0] > 0 &&
        ms[1] > 0 && ms[2] > 0) {
      s->timeouts = {std::chrono::milliseconds(ms[0]), std::chrono::milliseconds(ms[1]),
                     std::chrono::milliseconds(ms[2])};
    }
  }
  s->provider = std::move(provider);
  return s;
}

void API::SetSettings(std::shared_ptr<const Settings> settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

std::shared_ptr<const Settings> API::GetSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void API::apiCall(std::string_view path, std::string_view query, std::string_view method,
                  const std::optional<std::string>& body, const CallBounds& bounds,
                  ResponseCallback done) const {
  std::move(done)(Send(path, query, method, body, bounds));
}

absl::StatusOr<Response> API::Send(std::string_view path, std::string_view query,
                                   std::string_view method, const std::optional<std::string>& body,
                                   const CallBounds& bounds) const {
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global_init != CURLE_OK) return absl::InternalError(curl_easy_strerror(global_init));
  const std::shared_ptr<const Settings> settings = GetSettings();
  auto url = BuildURL(settings->base_url, path, query);
  if (!url.ok()) return url.status();

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return absl::InternalError("could not create an HTTP client");
  CURL* h = curl.get();
  auto roots = TrustedRoots(settings->extra_ca_file);
  if (!roots.ok()) return roots.status();
  CallTLS tls;
  tls.auth.provider = settings->provider;
  tls.roots = *roots;
  Response response;
  char errbuf[CURL_ERROR_SIZE] = "";

  curl_slist* raw_headers = nullptr;
  for (const char* line : kRequestHeaders) raw_headers = curl_slist_append(raw_headers, line);
  const bool with_body = method == "POST" || method == "PUT";
  if (with_body) {
    raw_headers =
        curl_slist_append(raw_headers, body ? "Content-Type: application/json" : "Content-Type:");
  }
  std::unique_ptr<curl_slist, CurlFree> headers(raw_headers);
  const std::string method_text(method);

  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  if (with_body) {
    const std::string& data = body ? *body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, data.c_str());
  }
  // TLS 1.3 only, the system's trust store, no resumption, the provider's certificate.
  curl_easy_setopt(
      h, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // The roots come from TrustedRoots, set on the SSL_CTX below.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, SetupSSLContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls);
  // Time-outs and keep-alive probes of the connection.
  // The whole call ends by the caller's deadline when that comes before its own limit.
  const Timeouts& limits = settings->timeouts;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(bounds.deadline -
                                                                 std::chrono::steady_clock::now());
  if (left.count() <= 0) return absl::DeadlineExceededError(kCallerDeadline);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::min(limits.request, left).count()));
  HandshakeWatch watch;
  watch.limit = limits.handshake;
  watch.bounds = &bounds;
  tls.handshake_watch = &watch;
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CheckProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  Body body_sink{&response.body};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (watch.caller_gone) return absl::CancelledError(kCallerGone);
    if (watch.expired) return absl::DeadlineExceededError(kHandshakeTimeout);
    if (body_sink.too_large) {
      return absl::ResourceExhaustedError(
          absl::StrCat("response body too large (more than ", kMaxBodyBytes, " bytes)"));
    }
    if (!tls.auth.error.ok()) return tls.auth.error;
    if (!tls.setup_error.ok()) return tls.setup_error;
    if (!watch.peer_alert.empty()) {
      return absl::UnavailableError(absl::StrCat("remote error: tls: ", watch.peer_alert));
    }
    return absl::UnavailableError(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace edoklady
