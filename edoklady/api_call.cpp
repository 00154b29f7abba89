// The one request routine under every operation: a fresh curl handle, and so a fresh
// connection and TLS handshake, per call; all calls of one API on one event loop over
// libcurl's multi interface (socket events from epoll, curl's timers), so that a call waiting
// for eDoklady holds no thread.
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
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "edoklady/call_verdict.h"
#include "edoklady/edoklady.h"
#include "edoklady/socket_poller.h"
#include "http/exchange.h"
#include "mTLS/tls_client_auth.h"
#include "velmor/openssl.h"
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
// The smallest upload buffer curl takes.
constexpr long kUploadBufferBytes = 16 * 1024;

struct CurlFree {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
  void operator()(CURLU* p) const { curl_url_cleanup(p); }
  void operator()(char* p) const { curl_free(p); }
};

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
  velmor::X509StorePtr store(X509_STORE_new());
  if (store == nullptr) return absl::InternalError("could not create a certificate store");
  for (const std::string& file : {system_file, extra_ca_file}) {
    if (file.empty()) continue;
    if (X509_STORE_load_file(store.get(), file.c_str()) != 1) {
      ERR_clear_error();
      return absl::FailedPreconditionError(absl::StrCat("could not load certificates from ", file));
    }
  }
  // Kept for the process's life, shared by every connection.
  X509_STORE* kept = store.release();
  (*stores)[extra_ca_file] = kept;
  return kept;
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

using Clock = std::chrono::steady_clock;

class Loop;

// One request from the moment it is sent until its answer has been handed over. Never moves:
// curl and OpenSSL hold pointers into it.
struct Call {
  std::shared_ptr<const Settings> settings;  // the ones current when it was sent
  CallBounds bounds;
  ResponseCallback done;
  absl::Status not_sent;  // a failure before sending: delivered without a connection

  velmor::http::Exchange exchange;

  // TLS: the link to the provider, the shared trust roots, and what the handshake told.
  mtls::ClientAuth auth;
  X509_STORE* roots = nullptr;  // process lifetime
  absl::Status setup_error;
  bool handshake_started = false;
  // While the handshake runs: its place among the loop's handshake deadlines.
  std::optional<Clock::time_point> handshake_deadline;
  // A fatal alert from the server (a refused client certificate shows only so in TLS 1.3,
  // after the client has finished its part of the handshake).
  std::string peer_alert;

  Loop* loop = nullptr;
};

// The handshake's start and end, for its own time limit (the connect limit does not give one:
// curl counts the handshake as part of connecting), and a fatal alert from the server. On the
// loop's thread. Later handshake messages of TLS 1.3 (session tickets) start and end again;
// only the first handshake counts.
void OnTLSInfo(const SSL* ssl, int where, int ret);

CURLcode SetupSSLContext(CURL*, void* ssl_ctx, void* arg) {
  auto* call = static_cast<Call*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, call->roots);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_app_data(ctx, call);
  SSL_CTX_set_info_callback(ctx, OnTLSInfo);
  if (absl::Status s = mtls::InstallClientAuth(ctx, &call->auth); !s.ok()) {
    call->setup_error = s;
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// The easy handle of `call` with every option but the time limit, which is set when the call
// is started. On the sending thread.
absl::Status Prepare(Call& call, std::string_view path, std::string_view query,
                     std::string_view method, const std::optional<std::string>& body) {
  auto url = BuildURL(call.settings->base_url, path, query);
  if (!url.ok()) return url.status();
  auto roots = TrustedRoots(call.settings->extra_ca_file);
  if (!roots.ok()) return roots.status();
  call.roots = *roots;
  call.auth.provider = call.settings->provider;

  velmor::http::Request request;
  request.url = *std::move(url);
  request.method = std::string(method);
  request.headers.assign(kRequestHeaders.begin(), kRequestHeaders.end());
  if (method == "POST" || method == "PUT") {
    request.headers.push_back(body ? "Content-Type: application/json" : "Content-Type:");
    request.body = body.value_or("");
  }
  request.user_agent = kUserAgent;
  request.connect_timeout = call.settings->timeouts.connect;
  request.max_body = kMaxBodyBytes;
  // TLS 1.3 only; the roots come from TrustedRoots, set on the SSL_CTX by SetupSSLContext.
  request.tls13_only = true;
  request.ca_file = "";
  if (absl::Status s = call.exchange.SetUp(request); !s.ok()) return s;
  CURL* h = call.exchange.handle();

  curl_easy_setopt(h, CURLOPT_PRIVATE, &call);
  // A connection of its own, closed after the call: the loop's connection cache must not
  // hand it to the next call.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // No resumption, the provider's certificate.
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, SetupSSLContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &call);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // curl allocates its upload buffer (64 KiB by default) with the request and holds it until
  // the answer has come; a body of this API is a few hundred bytes.
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  return absl::OkStatus();
}

// The answer of a call that curl has ended with `rc`.
absl::StatusOr<Response> Outcome(Call& call, CURLcode rc) {
  if (rc != CURLE_OK) {
    if (call.exchange.body_too_large()) {
      return absl::ResourceExhaustedError(
          absl::StrCat("response body too large (more than ", kMaxBodyBytes, " bytes)"));
    }
    if (!call.auth.error.ok()) return MarkLocalFailure(call.auth.error);
    if (!call.setup_error.ok()) return MarkLocalFailure(call.setup_error);
    if (!call.peer_alert.empty()) {
      // eDoklady is there and refused the connection, mostly the gateway's certificate.
      return MarkRefusal(
          absl::PermissionDeniedError(absl::StrCat("remote error: tls: ", call.peer_alert)));
    }
    return absl::UnavailableError(call.exchange.ErrorText(rc));
  }
  return call.exchange.TakeResponse();
}

// The event loop of one API: its own thread, libcurl's multi handle driven by socket events
// and curl's timer, the handshake deadlines, and the check whether callers went away.
// Everything but Submit, Stop, Join and the destructor runs on the loop's thread.
class Loop {
 public:
  Loop();
  ~Loop();  // Stop and Join

  // RefuseNew makes the loop refuse new calls (they end at once with kRoadClosed); Stop
  // also makes it end the calls still running with kRoadClosed; Join waits until it has.
  // Any thread but the loop's.
  void RefuseNew();
  void Stop();
  void Join();

  // Starts `call` on the loop; any thread. While the loop stops, `call` ends at once, here.
  void Submit(std::unique_ptr<Call> call);

  // From OnTLSInfo.
  void HandshakeStarted(Call& call);
  void HandshakeDone(Call& call);

 private:
  struct Ended {
    std::unique_ptr<Call> call;
    absl::StatusOr<Response> answer;
  };

  static int OnSocket(CURL*, curl_socket_t socket, int what, void* loop, void*);
  static int OnTimer(CURLM*, long timeout_ms, void* loop);

  void Run();
  void Start(std::unique_ptr<Call> call);
  // Takes `call` off the multi handle; its answer goes out with the others of this round.
  void End(Call& call, absl::StatusOr<Response> answer);
  void CollectFinished();
  void EndExpiredHandshakes(Clock::time_point now);
  void EndAbandoned();
  std::chrono::milliseconds NextWait(Clock::time_point now) const;
  void HandOver();

  std::unique_ptr<SocketPoller> poller_;
  absl::Status broken_;  // the poller or the multi handle could not be made
  CURLM* multi_ = nullptr;

  std::mutex mu_;
  std::vector<std::unique_ptr<Call>> submitted_;  // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_

  // The loop's thread only.
  std::unordered_map<Call*, std::unique_ptr<Call>> running_;
  std::set<std::pair<Clock::time_point, Call*>> handshakes_;  // deadlines of running ones
  std::optional<Clock::time_point> curl_timer_;
  Clock::time_point next_check_{};  // of callers that went away
  std::vector<Ended> ended_;        // answers not yet handed over
  std::vector<SocketPoller::Event> events_;

  std::thread thread_;  // last: starts when everything above is ready
};

void OnTLSInfo(const SSL* ssl, int where, int ret) {
  auto* call = static_cast<Call*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (call == nullptr) return;
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !call->handshake_started) {
    call->handshake_started = true;
    call->loop->HandshakeStarted(*call);
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) call->loop->HandshakeDone(*call);
  if ((where & SSL_CB_ALERT) != 0 && (where & SSL_CB_READ) != 0 && (ret >> 8) == SSL3_AL_FATAL &&
      call->peer_alert.empty()) {
    call->peer_alert = SSL_alert_desc_string_long(ret);
  }
}

Loop::Loop() {
  const absl::Status curl = velmor::http::InitCurl();
  auto poller = SocketPoller::Make();
  if (!curl.ok()) {
    broken_ = curl;
  } else if (!poller.ok()) {
    broken_ = poller.status();
  } else if ((multi_ = curl_multi_init()) == nullptr) {
    broken_ = absl::InternalError("could not create an HTTP client");
  }
  if (!broken_.ok()) return;  // every call fails with it, at once; no thread
  poller_ = *std::move(poller);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // One request per connection: no HTTP/2 stream of one call on another call's connection.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  thread_ = std::thread([this] { Run(); });
}

Loop::~Loop() {
  Stop();
  Join();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void Loop::RefuseNew() {
  std::lock_guard lock(mu_);
  stopping_ = true;
}

void Loop::Stop() {
  RefuseNew();
  if (poller_) poller_->Wake();
}

void Loop::Join() {
  if (thread_.joinable()) thread_.join();
}

void Loop::Submit(std::unique_ptr<Call> call) {
  call->loop = this;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && broken_.ok()) {
      wake = submitted_.empty();  // else a wake-up is already on its way
      submitted_.push_back(std::move(call));
    }
  }
  if (call) {
    std::move(call->done)(
        MarkLocalFailure(broken_.ok() ? absl::UnavailableError(kRoadClosed) : broken_));
    return;
  }
  if (wake) poller_->Wake();
}

int Loop::OnSocket(CURL*, curl_socket_t socket, int what, void* loop, void*) {
  SocketPoller& poller = *static_cast<Loop*>(loop)->poller_;
  if (what == CURL_POLL_REMOVE) {
    poller.Forget(socket);
  } else {
    poller.Watch(socket, (what & CURL_POLL_IN) != 0, (what & CURL_POLL_OUT) != 0);
  }
  return 0;
}

int Loop::OnTimer(CURLM*, long timeout_ms, void* loop) {
  auto* self = static_cast<Loop*>(loop);
  if (timeout_ms < 0) {
    self->curl_timer_.reset();
  } else {
    self->curl_timer_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void Loop::HandshakeStarted(Call& call) {
  call.handshake_deadline = Clock::now() + call.settings->timeouts.handshake;
  handshakes_.emplace(*call.handshake_deadline, &call);
}

void Loop::HandshakeDone(Call& call) {
  if (!call.handshake_deadline) return;
  handshakes_.erase({*call.handshake_deadline, &call});
  call.handshake_deadline.reset();
}

void Loop::Start(std::unique_ptr<Call> call) {
  if (absl::Status failed = call->not_sent; !failed.ok()) {
    ended_.push_back({std::move(call), std::move(failed)});
    return;
  }
  const Timeouts& limits = call->settings->timeouts;
  // The whole call ends by the caller's deadline when that comes before its own limit.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(call->bounds.deadline - Clock::now());
  if (left.count() <= 0) {
    ended_.push_back({std::move(call), absl::DeadlineExceededError(kCallerDeadline)});
    return;
  }
  call->exchange.SetTimeLimit(std::min(limits.request, left));
  if (const CURLMcode rc = curl_multi_add_handle(multi_, call->exchange.handle()); rc != CURLM_OK) {
    ended_.push_back(
        {std::move(call), MarkLocalFailure(absl::InternalError(curl_multi_strerror(rc)))});
    return;
  }
  Call* key = call.get();
  running_.emplace(key, std::move(call));
}

void Loop::End(Call& call, absl::StatusOr<Response> answer) {
  HandshakeDone(call);
  // The connection's TLS context must not call back into the call once it is gone.
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(call.exchange.handle(), CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK &&
      tls != nullptr && tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr) {
    SSL_CTX_set_app_data(SSL_get_SSL_CTX(static_cast<SSL*>(tls->internals)), nullptr);
  }
  curl_multi_remove_handle(multi_, call.exchange.handle());  // closes its connection
  auto it = running_.find(&call);
  ended_.push_back({std::move(it->second), std::move(answer)});
  running_.erase(it);
}

void Loop::CollectFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode rc = msg->data.result;
    Call* call = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&call));
    End(*call, Outcome(*call, rc));
  }
}

void Loop::EndExpiredHandshakes(Clock::time_point now) {
  while (!handshakes_.empty() && handshakes_.begin()->first <= now) {
    End(*handshakes_.begin()->second, absl::DeadlineExceededError(kHandshakeTimeout));
  }
}

void Loop::EndAbandoned() {
  std::vector<Call*> gone;
  for (const auto& [key, call] : running_) {
    if (call->bounds.gone && call->bounds.gone()) gone.push_back(key);
  }
  for (Call* call : gone) End(*call, absl::CancelledError(kCallerGone));
}

std::chrono::milliseconds Loop::NextWait(Clock::time_point now) const {
  if (!ended_.empty()) return std::chrono::milliseconds(0);
  std::optional<Clock::time_point> next = curl_timer_;
  const auto sooner = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
  if (!handshakes_.empty()) sooner(handshakes_.begin()->first);
  if (!running_.empty()) sooner(next_check_);
  if (!next) return std::chrono::milliseconds(-1);
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(*next - now),
                  std::chrono::milliseconds(0));
}

void Loop::HandOver() {
  std::vector<Ended> ended;
  ended.swap(ended_);
  for (Ended& e : ended) std::move(e.call->done)(std::move(e.answer));
}

void Loop::Run() {
  for (;;) {
    std::vector<std::unique_ptr<Call>> fresh;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      fresh.swap(submitted_);
    }
    for (std::unique_ptr<Call>& call : fresh) Start(std::move(call));
    HandOver();

    poller_->Wait(NextWait(Clock::now()), &events_);
    int still_running = 0;
    for (const SocketPoller::Event& e : events_) {
      const int flags = (e.readable ? CURL_CSELECT_IN : 0) | (e.writable ? CURL_CSELECT_OUT : 0) |
                        (e.failed ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi_, e.socket, flags, &still_running);
    }
    Clock::time_point now = Clock::now();
    if (curl_timer_ && *curl_timer_ <= now) {
      curl_timer_.reset();
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &still_running);
      now = Clock::now();
    }
    CollectFinished();
    EndExpiredHandshakes(now);
    if (now >= next_check_) {
      EndAbandoned();
      next_check_ = now + std::chrono::seconds(1);
    }
    HandOver();
  }
  // Stopping: nothing new is accepted; what runs or waits ends with kRoadClosed.
  std::vector<std::unique_ptr<Call>> waiting;
  {
    std::lock_guard lock(mu_);
    waiting.swap(submitted_);
  }
  while (!running_.empty())
    End(*running_.begin()->second, MarkLocalFailure(absl::UnavailableError(kRoadClosed)));
  for (std::unique_ptr<Call>& call : waiting) {
    ended_.push_back({std::move(call), MarkLocalFailure(absl::UnavailableError(kRoadClosed))});
  }
  HandOver();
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

class API::Loop : public edoklady::Loop {};

API::API(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {
  const unsigned processors = std::thread::hardware_concurrency();
  loops_.resize(std::clamp(processors, 1u, kMaxLoops));
  for (std::unique_ptr<Loop>& loop : loops_) loop = std::make_unique<Loop>();
}

API::~API() {
  // All loops refuse new calls before any ends its own: the callback of a call that one ends
  // may send to another, which must not start it. None goes away before all have stopped.
  for (const std::unique_ptr<Loop>& loop : loops_) loop->RefuseNew();
  for (const std::unique_ptr<Loop>& loop : loops_) loop->Stop();
  for (const std::unique_ptr<Loop>& loop : loops_) loop->Join();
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
  auto call = std::make_unique<Call>();
  call->settings = GetSettings();
  call->bounds = bounds;
  call->done = std::move(done);
  call->not_sent = MarkLocalFailure(Prepare(*call, path, query, method, body));
  loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->Submit(
      std::move(call));
}

}  // namespace edoklady
