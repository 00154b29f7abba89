// The socket poller on Linux: one epoll set, and an eventfd in it for the wake-up.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <unordered_set>

#include "absl/strings/str_cat.h"
#include "edoklady/socket_poller.h"

namespace edoklady {

// Both descriptors start at -1, so a Make that fails halfway closes only what it had opened. The
// set remembers which sockets were added to epoll.
struct SocketPoller::Handles {
  int epoll = -1;
  int wake = -1;
  std::unordered_set<int> watched;

  ~Handles() {
    if (wake >= 0) close(wake);
    if (epoll >= 0) close(epoll);
  }
};

namespace {

// Reads errno, so it belongs straight after the failing call. In Make the text is built before h
// is destroyed, so the closes there cannot change it.
absl::Status SystemError(const char* what) {
  return absl::InternalError(absl::StrCat(what, ": ", strerror(errno)));
}

}  // namespace

absl::StatusOr<std::unique_ptr<SocketPoller>> SocketPoller::Make() {
  auto h = std::make_unique<Handles>();
  h->epoll = epoll_create1(EPOLL_CLOEXEC);
  if (h->epoll < 0) return SystemError("epoll_create1");
  h->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (h->wake < 0) return SystemError("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = h->wake;
  if (epoll_ctl(h->epoll, EPOLL_CTL_ADD, h->wake, &ev) != 0) return SystemError("epoll_ctl");
  return std::unique_ptr<SocketPoller>(new SocketPoller(std::move(h)));
}

SocketPoller::SocketPoller(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
SocketPoller::~SocketPoller() = default;

void SocketPoller::Watch(int socket, bool read, bool write) {
  epoll_event ev{};
  ev.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.fd = socket;
  const bool known = handles_->watched.contains(socket);
  // epoll refuses to add a socket twice or to change one it does not hold, so the remembered set
  // picks the operation. With neither read nor write asked for, errors and hang-ups are still
  // reported.
  if (epoll_ctl(handles_->epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &ev) == 0) {
    handles_->watched.insert(socket);
  } else if (known && errno == ENOENT) {
    // The descriptor was closed and its number reused for a new socket.
    if (epoll_ctl(handles_->epoll, EPOLL_CTL_ADD, socket, &ev) != 0)
      handles_->watched.erase(socket);
  }
}

void SocketPoller::Forget(int socket) {
  if (handles_->watched.erase(socket) == 0) return;
  // Fails harmlessly when the socket is already closed (closing left the set by itself).
  epoll_ctl(handles_->epoll, EPOLL_CTL_DEL, socket, nullptr);
}

void SocketPoller::Wait(std::chrono::milliseconds timeout, std::vector<Event>* events) {
  events->clear();
  std::array<epoll_event, 64> ready;
  // A limit of 90000 ms is cut to 60000, so the wait can end with no events before the caller's
  // time has passed.
  const int ms =
      timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), 60000));
  // Sockets beyond the 64 stay ready for the next call, as the set is level-triggered. On an
  // error, such as an interrupting signal, n is -1 and the list stays empty.
  const int n = epoll_wait(handles_->epoll, ready.data(), static_cast<int>(ready.size()), ms);
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = ready[static_cast<size_t>(i)];
    if (e.data.fd == handles_->wake) {
      uint64_t count = 0;
      // Reading sets the counter back to 0; otherwise the eventfd would stay readable and later
      // waits would return at once. Three wakes before a Wait add up to 3 and are cleared
      // together.
      [[maybe_unused]] const ssize_t got = read(handles_->wake, &count, sizeof count);
      continue;
    }
    events->push_back({e.data.fd, (e.events & EPOLLIN) != 0, (e.events & EPOLLOUT) != 0,
                       (e.events & (EPOLLERR | EPOLLHUP)) != 0});
  }
}

void SocketPoller::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t put = write(handles_->wake, &one, sizeof one);
}

}  // namespace edoklady
