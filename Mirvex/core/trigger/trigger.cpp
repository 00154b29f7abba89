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
  server_->Get("/triggernewdocument", [this](const httplib::Request& req, httplib::Response&) {
    store_(req.get_param_value("trigger_id"), req.get_param_value("start_transaction"));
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
