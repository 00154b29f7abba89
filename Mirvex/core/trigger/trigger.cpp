#include "core/trigger/trigger.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "absl/strings/str_format.h"
#include "core/log.h"
#include "core/trigger/caller.h"
#include "template/format.h"

namespace mirvex {
namespace {

struct ListenAddress {
  std::string host;
  int port = 0;
};

// "host:port" with an IPv6 host in brackets; an empty host means every interface.
absl::StatusOr<ListenAddress> parseListen(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrFormat("listen tcp: address %s: missing port in address", listen));
  }
  ListenAddress out;
  out.host = listen.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  } else if (out.host.find(':') != std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrFormat("listen tcp: address %s: too many colons in address", listen));
  }
  if (out.host.empty()) out.host = "0.0.0.0";
  const std::string port = listen.substr(colon + 1);
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 ||
      out.port > 65535) {
    return absl::InvalidArgumentError(
        absl::StrFormat("listen tcp: address %s: invalid port", listen));
  }
  return out;
}

// The routes take no body: anything longer than this is refused before it is read.
constexpr size_t kMaxBody = 1024;
constexpr size_t kMaxTriggerID = 256;

// Why a caller's identifier cannot go into results and exports, or empty when it can: it
// must be UTF-8 of at most kMaxTriggerID bytes without control characters, so that every
// template that quotes it still writes what its format expects.
std::string triggerIDFault(std::string_view id) {
  if (id.size() > kMaxTriggerID) return absl::StrFormat("longer than %d bytes", kMaxTriggerID);
  for (size_t i = 0; i < id.size();) {
    size_t width = 0;
    const int32_t r = tmpl::DecodeRune(id, i, &width);
    if (r == 0xFFFD && width == 1) return "not UTF-8";
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return "holds a control character";
    i += width;
  }
  return "";
}

// True when the request announces a body longer than kMaxBody, or one whose length the
// headers do not give plainly (chunked, several or unclear lengths, or a method that would
// read to the end of the connection).
bool bodyTooLarge(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (req.has_header("Content-Length")) {
    const std::optional<size_t> length = parseContentLength(req.get_header_value("Content-Length"));
    return req.get_header_value_count("Content-Length") != 1 || !length || *length > kMaxBody;
  }
  return req.method != "GET" && req.method != "HEAD";
}

// Why the request does not come from a program that names this server, or empty when it
// does. Browsers add "Origin" to cross-origin and to every non-GET request and
// "Sec-Fetch-Site" to every request; a case-handling system sends neither. Of the latter's
// values only "none" (the clerk typed the address or chose a bookmark: no page is
// involved) and "same-origin" (a page of this server, which serves none) pass;
// "same-site" is a page of any other server on this machine, which any web page can load
// or drive as well. The Host must name this server: a page whose name a rebinding DNS
// server points at this machine sends its own.
struct Refusal {
  int status = 0;      // 0: accepted
  std::string answer;  // the answer's text
  std::string why;     // for the log
};
Refusal callerRefusal(const httplib::Request& req, const std::string& configured, int port) {
  const auto fromPage = [](std::string why) {
    return Refusal{403, "request refused: sent by a web page", std::move(why)};
  };
  const auto wrongHost = [](std::string why) {
    return Refusal{400, "request refused: Host does not name this server", std::move(why)};
  };
  if (req.has_header("Origin")) return fromPage("it carries an Origin");
  if (req.has_header("Sec-Fetch-Site")) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "none" && site != "same-origin") {
      return fromPage(absl::StrFormat("Sec-Fetch-Site: %s", site));
    }
  }
  if (req.get_header_value_count("Host") > 1) return wrongHost("several Host headers");
  if (!req.has_header("Host")) {
    // HTTP/1.0 has no Host header; HTTP/1.1 requires it.
    return req.version == "HTTP/1.0" ? Refusal{} : wrongHost("no Host header");
  }
  if (!hostNamesServer(req.get_header_value("Host"), configured, port, req.local_addr)) {
    return wrongHost(absl::StrFormat("Host %s", req.get_header_value("Host")));
  }
  return {};
}

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The numeric address of a socket's end; an IPv4 peer of a dual-stack socket as IPv4.
void addressOf(int fd, bool local, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  port = 0;
  auto* any = reinterpret_cast<sockaddr*>(&addr);
  if ((local ? getsockname(fd, any, &len) : getpeername(fd, any, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// One request that the listener has read whole, as the router's input; the answer goes to
// the connection. Reading past the request gives the end of input, so the router never
// waits for the client.
class BufferedConnection : public httplib::Stream {
 public:
  BufferedConnection(int fd, std::string_view request) : fd_(fd), request_(request) {}

  bool is_readable() const override { return read_ < request_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, request_.size() - read_);
    std::memcpy(ptr, request_.data() + read_, n);
    read_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    return send(fd_, ptr, size, MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, false, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, true, ip, port);
  }
  int socket() const override { return fd_; }

 private:
  int fd_;
  std::string_view request_;
  size_t read_ = 0;
};

// One line per request on standard output.
void logRequest(const httplib::Request& req, const httplib::Response& res) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &local);
  const std::string line = absl::StrFormat("[TRIGGER] %s | %3d | %15s | %-7s \"%s\"\n", stamp,
                                           res.status, req.remote_addr, req.method, req.target);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// httplib's router and request parser, fed one request at a time by the listener.
class TriggerServer::Router : public httplib::Server {
 public:
  void serve(int fd, const std::string& request) {
    BufferedConnection connection(fd, request);
    bool closed = false;
    process_request(connection, /*close_connection=*/true, closed, nullptr);
  }
};

TriggerServer::TriggerServer(Shell* shell, Store store, BoundedListener::Limits limits)
    : shell_(shell),
      store_(std::move(store)),
      router_(std::make_unique<Router>()),
      listener_(limits,
                [this](int fd, const std::string& request) { router_->serve(fd, request); }) {
  router_->set_logger(logRequest);
  // Refusals come before any route and before a byte of a body is read; the listener has
  // read no more of the request than a body within kMaxBody.
  router_->set_payload_max_length(kMaxBody);
  router_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (bodyTooLarge(req)) {
      LogWarn("trigger API: %s %s refused: request body too large", req.method, req.path);
      refuse(res, 400, "request body too large");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (const Refusal refusal = callerRefusal(req, listenHost_, listenPort_); refusal.status != 0) {
      LogWarn("trigger API: %s %s refused: %s", req.method, req.path, refusal.why);
      refuse(res, refusal.status, refusal.answer);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  router_->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown fault";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        LogError("trigger API: %s %s: %s", req.method, req.path, what);
        res.status = 500;
      });
  router_->Get("/triggernewdocument", [this](const httplib::Request& req, httplib::Response& res) {
    std::string triggerID = req.get_param_value("trigger_id");
    if (const std::string fault = triggerIDFault(triggerID); !fault.empty()) {
      LogWarn("trigger API: trigger_id refused: %s", fault);
      return refuse(res, 400, "invalid trigger_id");
    }
    store_(std::move(triggerID), req.get_param_value("start_transaction"));
    if (shell_ != nullptr) shell_->windowTransactionShow(true);
  });
  router_->Get("/cancelnewdocument", [this](const httplib::Request&, httplib::Response&) {
    if (shell_ != nullptr && shell_->windowTransactionVisible()) shell_->windowTransactionClose();
  });
}

TriggerServer::~TriggerServer() { stop(); }

void TriggerServer::start(const std::string& listen) {
  thread_ = std::thread([this, listen] { serverGIN(listen); });
}

void TriggerServer::finished(bool listening) {
  std::lock_guard lock(mu_);
  phase_ = listening ? Phase::kListening : Phase::kEnded;
  cv_.notify_all();
}

void TriggerServer::serverGIN(const std::string& listen) {
  const auto fail = [this](const std::string& reason) {
    LogError("geinErr: %s\n", reason);
    finished(false);
  };
  absl::StatusOr<ListenAddress> address = parseListen(listen);
  if (!address.ok()) return fail(std::string(address.status().message()));
  listenHost_ = address->host;
  listenPort_ = address->port;
  if (absl::Status bound = listener_.bind(address->host, address->port, listen); !bound.ok()) {
    return fail(std::string(bound.message()));
  }
  finished(true);
  listener_.serve();
  finished(false);
}

bool TriggerServer::waitListening() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return phase_ != Phase::kIdle; });
  return phase_ == Phase::kListening;
}

void TriggerServer::stop() {
  if (!thread_.joinable()) return;
  // Also heard when the server has not begun serving yet.
  listener_.stop();
  thread_.join();
}

}  // namespace mirvex
