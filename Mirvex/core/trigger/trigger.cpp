#include "core/trigger/trigger.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "absl/strings/str_format.h"
#include "core/log.h"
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
// headers do not give (chunked, or a method that reads to the end of the connection).
bool bodyTooLarge(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (req.has_header("Content-Length")) {
    return req.get_header_value<uint64_t>("Content-Length") > kMaxBody;
  }
  return req.method != "GET" && req.method != "HEAD";
}

void refuse(httplib::Response& res, const std::string& text) {
  res.status = 400;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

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

TriggerServer::TriggerServer(Shell* shell, Store store)
    : shell_(shell), store_(std::move(store)), server_(std::make_unique<httplib::Server>()) {
  // The library's default SO_REUSEPORT would let the server share a port that another
  // program already listens on; SO_REUSEADDR alone still allows a quick restart.
  server_->set_socket_options([](int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_logger(logRequest);
  // A body is refused from its headers, before a byte of it is read; the library's own
  // limit backs that up.
  server_->set_payload_max_length(kMaxBody);
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!bodyTooLarge(req)) return httplib::Server::HandlerResponse::Unhandled;
    LogWarn("trigger API: %s %s refused: request body too large", req.method, req.path);
    refuse(res, "request body too large");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->set_exception_handler(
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
  server_->Get("/triggernewdocument", [this](const httplib::Request& req, httplib::Response& res) {
    std::string triggerID = req.get_param_value("trigger_id");
    if (const std::string fault = triggerIDFault(triggerID); !fault.empty()) {
      LogWarn("trigger API: trigger_id refused: %s", fault);
      return refuse(res, "invalid trigger_id");
    }
    store_(std::move(triggerID), req.get_param_value("start_transaction"));
    if (shell_ != nullptr) shell_->windowTransactionShow(true);
  });
  server_->Get("/cancelnewdocument", [this](const httplib::Request&, httplib::Response&) {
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
  errno = 0;
  if (!server_->bind_to_port(address->host, address->port)) {
    const int err = errno;
    return fail(absl::StrFormat("listen tcp %s: %s", listen,
                                err != 0 ? std::strerror(err) : "cannot listen on the address"));
  }
  finished(true);
  if (!server_->listen_after_bind()) fail(absl::StrFormat("serve tcp %s: server ended", listen));
  finished(false);
}

bool TriggerServer::waitListening() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return phase_ != Phase::kIdle; });
  return phase_ == Phase::kListening;
}

void TriggerServer::stop() {
  if (!thread_.joinable()) return;
  // The server may be between binding and serving, where a stop request would be lost:
  // repeat it until serving has ended.
  std::unique_lock lock(mu_);
  while (phase_ != Phase::kEnded) {
    lock.unlock();
    server_->stop();
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return phase_ == Phase::kEnded; });
  }
  lock.unlock();
  thread_.join();
}

}  // namespace mirvex
