#include "core/trigger/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "core/log.h"
#include "platform/net.h"

namespace mirvex {
namespace {

using Clock = std::chrono::steady_clock;

// A short answer of the listener itself, sent without waiting (it fits any socket buffer),
// then the connection is closed. Whatever the client still sends stays unread.
void answerAndClose(int fd, int status, std::string_view reason, std::string_view text) {
  const std::string reply = absl::StrFormat(
      "HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: %d\r\n\r\n%s\n",
      status, reason, text.size() + 1, text);
  (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace

std::optional<size_t> parseContentLength(std::string_view value) {
  size_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return n;
}

std::optional<size_t> requestSize(std::string_view head, size_t maxBody) {
  const size_t blank = head.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::nullopt;
  const size_t headSize = blank + 4;
  // The header lines after the request line: one "Content-Length" with a length in bounds
  // means that much body follows; two, or one the router would refuse, mean none.
  std::optional<size_t> body;
  int lengths = 0;
  for (size_t at = head.find("\r\n") + 2; at < blank + 2;) {
    const size_t eol = head.find("\r\n", at);
    const std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !absl::EqualsIgnoreCase(absl::string_view(line.data(), colon), "Content-Length")) {
      continue;
    }
    ++lengths;
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    body = parseContentLength(value);
  }
  if (lengths != 1 || !body || *body > maxBody) return headSize;
  return headSize + *body;
}

BoundedListener::BoundedListener(Limits limits, Serve serve)
    : limits_(limits), serve_(std::move(serve)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BoundedListener::~BoundedListener() {
  stop();
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

absl::Status BoundedListener::bind(const std::string& host, int port, const std::string& shown) {
  const absl::StatusOr<std::vector<velmor::platform::ListenAddress>> found =
      velmor::platform::ResolveListenAddresses(host, port);
  if (!found.ok()) {
    return absl::UnavailableError(
        absl::StrFormat("listen tcp %s: %s", shown, found.status().message()));
  }
  int err = 0;
  // The first address that binds, in the system's order.
  for (const velmor::platform::ListenAddress& a : *found) {
    if (listenFd_ >= 0) break;
    const int fd = ::socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR allows a quick restart; SO_REUSEPORT, which would let this server share
    // a port another program listens on, stays off.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
      err = errno;
      close(fd);
      continue;
    }
    listenFd_ = fd;
  }
  if (listenFd_ < 0) {
    return absl::UnavailableError(absl::StrFormat("listen tcp %s: %s", shown, std::strerror(err)));
  }
  return absl::OkStatus();
}

void BoundedListener::stop() {
  stopping_ = true;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void BoundedListener::serve() {
  if (listenFd_ < 0) return;
  for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { work(); });
  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.assign({{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
    Clock::time_point next = Clock::time_point::max();
    for (const Waiting& w : waiting_) {
      fds.push_back({w.fd, POLLIN, 0});
      next = std::min(next, w.deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      LogError("trigger API: poll: %s", std::strerror(errno));
      break;
    }
    // fds[2 + i] belongs to waiting_[i] as it was when polled; connections accepted below
    // come after those.
    size_t kept = 0;
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < waiting_.size(); ++i) {
      Waiting& w = waiting_[i];
      bool done = false;
      if (i + 2 < fds.size() && fds[i + 2].revents != 0) {
        done = readFrom(w);
      } else if (w.deadline <= now) {
        LogDebug("trigger API: connection closed: no whole request within %d ms",
                 limits_.requestDeadline.count());
        close(w.fd);
        done = true;
      }
      if (done) continue;
      if (kept != i) waiting_[kept] = std::move(w);
      ++kept;
    }
    waiting_.resize(kept);
    if (fds[1].revents != 0) acceptAll();
  }
  for (const Waiting& w : waiting_) close(w.fd);
  waiting_.clear();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  close(listenFd_);
  listenFd_ = -1;
}

void BoundedListener::acceptAll() {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EAGAIN: all taken. Out of descriptors or memory: the next round tries again.
      return;
    }
    if (waiting_.size() >= limits_.maxWaiting) {
      // The longest waiting has had the most time to send its request.
      LogDebug("trigger API: connection closed: %d others wait for their request", waiting_.size());
      close(waiting_.front().fd);
      waiting_.erase(waiting_.begin());
    }
    waiting_.push_back({fd, {}, Clock::now() + limits_.requestDeadline});
  }
}

bool BoundedListener::readFrom(Waiting& w) {
  const size_t cap = limits_.maxHead + limits_.maxBody;
  char buf[4096];
  const ssize_t n = recv(w.fd, buf, std::min(sizeof buf, cap - w.bytes.size()), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (n <= 0) {
    close(w.fd);
    return true;
  }
  w.bytes.append(buf, static_cast<size_t>(n));
  const std::optional<size_t> size = requestSize(w.bytes, limits_.maxBody);
  // Without its end the head may still arrive; a whole request longer than the head's and
  // the body's limits has a longer head.
  if (size ? *size > cap : w.bytes.size() >= limits_.maxHead) {
    LogWarn("trigger API: request refused: its head is longer than %d bytes", limits_.maxHead);
    answerAndClose(w.fd, 431, "Request Header Fields Too Large", "request head too large");
    return true;
  }
  if (!size || w.bytes.size() < *size) return false;
  // Bytes after the request (a body announced otherwise, another request) are not served.
  w.bytes.resize(*size);
  dispatch(w);
  return true;
}

void BoundedListener::dispatch(Waiting& w) {
  std::unique_lock lock(mu_);
  if (queue_.size() >= limits_.maxQueued) {
    lock.unlock();
    LogWarn("trigger API: request refused: %d requests wait to be served", limits_.maxQueued);
    answerAndClose(w.fd, 503, "Service Unavailable", "server busy");
    return;
  }
  queue_.push_back({w.fd, std::move(w.bytes)});
  lock.unlock();
  cv_.notify_one();
}

void BoundedListener::work() {
  for (;;) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and every request taken is answered
    const Complete job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // The answer is written blocking, for at most a few seconds to a client that reads
    // nothing.
    fcntl(job.fd, F_SETFL, fcntl(job.fd, F_GETFL) & ~O_NONBLOCK);
    const timeval limit{5, 0};
    setsockopt(job.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serve_(job.fd, job.request);
    shutdown(job.fd, SHUT_WR);
    close(job.fd);
  }
}

}  // namespace mirvex
