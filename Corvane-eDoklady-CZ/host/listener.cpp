#include "host/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "platform/net.h"

namespace corvane {
namespace {

// A desktop's TLS handshake on a site's network takes milliseconds; a connection that has
// not finished it (or sent HTTP/2's preface) by then is closed. gRPC would wait 120 s.
constexpr int kHandshakeTimeoutMs = 10000;
// How long a full bound or a failing accept pauses the loop before it looks again.
constexpr auto kPause = std::chrono::milliseconds(100);
constexpr auto kRefusalLineEvery = std::chrono::minutes(1);
// Connections taken from one listening socket before the others get their turn.
constexpr int kAcceptsPerTurn = 64;

// The address's bytes, an IPv4 address in IPv6 form as the IPv4 address; `port` (when not
// null) receives the port.
std::string AddressKey(const sockaddr_storage& a, int* port = nullptr) {
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    if (port != nullptr) *port = ntohs(v4.sin_port);
    return std::string(reinterpret_cast<const char*>(&v4.sin_addr), 4);
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (port != nullptr) *port = ntohs(v6.sin6_port);
    const auto* bytes = reinterpret_cast<const char*>(&v6.sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return std::string(bytes + 12, 4);
    return std::string(bytes, 16);
  }
  if (port != nullptr) *port = 0;
  return std::string(reinterpret_cast<const char*>(&a), sizeof a.ss_family);
}

std::string AddressText(const std::string& key) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (key.size() == 4) inet_ntop(AF_INET, key.data(), text, sizeof text);
  if (key.size() == 16) inet_ntop(AF_INET6, key.data(), text, sizeof text);
  return text;
}

std::string EndpointKey(const sockaddr_storage& a) {
  int port = 0;
  std::string key = AddressKey(a, &port);
  return absl::StrCat(key, ":", port);
}

void SetPort(sockaddr_storage& a, int port) {
  if (a.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port);
  if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port);
}

// Where the gateway reaches its own listener bound at `a`: the address itself, or the
// loopback address for a wildcard one.
void ToReachable(sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (a.ss_family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) v6.sin6_addr = in6addr_loopback;
  }
}

std::string ErrnoText(const char* what, int err) {
  return absl::StrCat(what, ": ", std::strerror(err));
}

}  // namespace

uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// ---- ConnectionAccount ----

ConnectionAccount::ConnectionAccount(int64_t max_total, int64_t max_per_peer)
    : max_total_(max_total), max_per_peer_(max_per_peer) {}

void ConnectionAccount::Forget(std::vector<Held>& held) {
  const auto closed = [](const Held& h) {
    struct stat st;
    // Closed, or the number now names another file: the connection has ended.
    return fstat(h.fd, &st) != 0 || st.st_dev != h.dev || st.st_ino != h.ino;
  };
  const auto end = std::remove_if(held.begin(), held.end(), closed);
  total_ -= held.end() - end;
  held.erase(end, held.end());
}

void ConnectionAccount::ForgetAll() {
  for (auto it = by_peer_.begin(); it != by_peer_.end();) {
    Forget(it->second);
    it = it->second.empty() ? by_peer_.erase(it) : std::next(it);
  }
  for (auto it = peer_full_until_.begin(); it != peer_full_until_.end();) {
    it = it->second <= Clock::now() ? peer_full_until_.erase(it) : std::next(it);
  }
}

bool ConnectionAccount::Admit(const std::string& peer, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const Clock::time_point now = Clock::now();
  if (total_ >= max_total_) {
    if (now < total_full_until_) return false;
    ForgetAll();
    if (total_ >= max_total_) {
      total_full_until_ = now + kPause;
      return false;
    }
  }
  std::vector<Held>& held = by_peer_[peer];
  if (static_cast<int64_t>(held.size()) >= max_per_peer_) {
    const auto full = peer_full_until_.find(peer);
    if (full != peer_full_until_.end() && now < full->second) return false;
    Forget(held);
    if (static_cast<int64_t>(held.size()) >= max_per_peer_) {
      peer_full_until_[peer] = now + kPause;
      return false;
    }
  }
  held.push_back(Held{fd, st.st_dev, st.st_ino});
  ++total_;
  return true;
}

// ---- Listener ----

absl::StatusOr<std::unique_ptr<Listener>> Listener::Open(const std::string& host, int64_t port,
                                                         const std::string& address,
                                                         int64_t max_total, int64_t max_per_peer,
                                                         Logger& logger) {
  const auto fail = [&](const std::string& why) {
    return absl::UnavailableError(absl::StrCat("listen tcp ", address, ": ", why));
  };
  if (port < 0 || port > 65535) return fail("address " + std::to_string(port) + ": invalid port");
  absl::StatusOr<std::vector<velmor::platform::ListenAddress>> found =
      velmor::platform::ResolveListenAddresses(host, static_cast<int>(port));
  if (!found.ok()) return fail("lookup " + host + ": " + std::string(found.status().message()));
  absl::Status last = fail("no usable address");
  std::vector<int> fds;
  int bound_port = static_cast<int>(port);
  sockaddr_storage self{};
  socklen_t self_len = 0;
  // IPv6 first: a wildcard address then listens for both families on one socket, and the
  // IPv4 wildcard that would clash with it is left out.
  std::stable_partition(found->begin(), found->end(),
                        [](const auto& a) { return a.family == AF_INET6; });
  for (const velmor::platform::ListenAddress& ai : *found) {
    const int fd = socket(ai.family, ai.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.protocol);
    if (fd < 0) {
      last = fail(ErrnoText("socket", errno));
      continue;
    }
    const int one = 1;
    const int zero = 0;
    // Address reuse as gRPC sets it, no port sharing: a second gateway on the port fails.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai.family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_storage a = ai.address;
    SetPort(a, bound_port);  // every address of the name on the port the first one got
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), ai.length) != 0 || listen(fd, SOMAXCONN) != 0) {
      last = fail(ErrnoText("bind", errno));
      close(fd);
      continue;
    }
    if (fds.empty()) {
      self_len = sizeof self;
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len);
      AddressKey(self, &bound_port);
    }
    fds.push_back(fd);
  }
  if (fds.empty()) return last;

  const rlimit limit = [] {
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    return l;
  }();
  const int64_t room =
      std::max<int64_t>(1, static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 30)) -
                               kDescriptorsBesideConnections);
  if (max_total > room) {
    logger.Warning(absl::StrCat("maxConnections lowered from ", max_total, " to ", room,
                                ": the open-file limit is ", limit.rlim_cur,
                                " (LimitNOFILE= in the gateway's unit)"));
    max_total = room;
  }
  ToReachable(self);
  SetPort(self, 0);
  return std::unique_ptr<Listener>(
      new Listener(std::move(fds), bound_port, self, self_len, max_total, max_per_peer, logger));
}

Listener::Listener(std::vector<int> fds, int port, sockaddr_storage self, socklen_t self_len,
                   int64_t max_total, int64_t max_per_peer, Logger& logger)
    : fds_(std::move(fds)),
      port_(port),
      self_(self),
      self_len_(self_len),
      logger_(logger),
      account_(max_total, max_per_peer),
      reserve_fd_(open("/dev/null", O_RDONLY | O_CLOEXEC)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Listener::~Listener() {
  Stop();
  if (reserve_fd_ >= 0) close(reserve_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Listener::AttachTo(grpc::ServerBuilder& builder,
                        const std::shared_ptr<grpc::ServerCredentials>& credentials) {
  using Type = grpc::ServerBuilder::experimental_type::ExternalConnectionType;
  desktops_ = builder.experimental().AddExternalConnectionAcceptor(Type::FROM_FD, credentials);
  self_check_ = builder.experimental().AddExternalConnectionAcceptor(
      Type::FROM_FD, grpc::InsecureServerCredentials());
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kHandshakeTimeoutMs);
}

void Listener::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

void Listener::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // The loop also ends at its next wake-up; nothing else to do.
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : fds_) close(fd);
}

void Listener::Loop() {
  std::vector<pollfd> polled;
  for (int fd : fds_) polled.push_back(pollfd{fd, POLLIN, 0});
  polled.push_back(pollfd{wake_fd_, POLLIN, 0});
  bool pause = false;
  for (;;) {
    // Taken by the last time descriptors ran out, and not to be had again then.
    if (reserve_fd_ < 0) reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (pause) {
      // The listening sockets stay ready while accepting fails: wait on the stop alone.
      pollfd wake{wake_fd_, POLLIN, 0};
      const int woken = poll(&wake, 1, static_cast<int>(kPause.count()));
      if (woken > 0) return;
      // Even poll fails while no descriptor is allowed (its count exceeds the limit).
      if (woken < 0 && errno != EINTR) std::this_thread::sleep_for(kPause);
      pause = false;
    }
    if (poll(polled.data(), polled.size(), -1) < 0) {
      pause = errno != EINTR;
      continue;
    }
    if (polled.back().revents != 0) return;
    for (size_t i = 0; i + 1 < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      int taken = 0;
      while (taken < kAcceptsPerTurn && AcceptOne(polled[i].fd)) ++taken;
      // Nothing taken although the socket is ready: accepting fails for now.
      if (taken == 0) pause = true;
    }
  }
}

bool Listener::AcceptOne(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const int conn =
      accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (conn < 0) {
    switch (errno) {
      case EAGAIN:
        return false;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        return true;  // that connection is gone; the next one may be fine
      case EMFILE:
      case ENFILE:
        return ShedOne(fd);
      default:  // ENOBUFS, ENOMEM and the like: the loop pauses and tries again
        AcceptFailed(errno);
        return false;
    }
  }
  const std::string key = AddressKey(peer);
  bool self = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (expected_self_ && std::chrono::system_clock::now() < expected_until_ &&
        *expected_self_ == EndpointKey(peer)) {
      self = true;
    }
    if (self || std::chrono::system_clock::now() >= expected_until_) expected_self_.reset();
  }
  grpc::experimental::ExternalConnectionAcceptor* to = self_check_.get();
  if (!self) {
    if (!account_.Admit(key, conn)) {
      Refuse(conn, key, Refusal::kBound,
             "more than maxConnections in all or maxConnectionsPerPeer from one address");
      return true;
    }
    const int one = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    to = desktops_.get();
  }
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
  params.listener_fd = fd;
  params.fd = conn;
  to->HandleNewConnection(&params);
  return true;
}

bool Listener::ShedOne(int fd) {
  // Out of descriptors: the connection waiting first is taken with the reserved one and
  // closed, so that the backlog does not hold desktops waiting for nothing; the accept
  // loop itself goes on and takes connections again once descriptors are free.
  if (reserve_fd_ >= 0) {
    close(reserve_fd_);
    reserve_fd_ = -1;
  }
  const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  const int err = errno;
  if (conn >= 0) Refuse(conn, "", Refusal::kDescriptors, "out of file descriptors");
  reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (conn < 0 && err != EAGAIN) AcceptFailed(err);
  return conn >= 0 && reserve_fd_ >= 0;
}

void Listener::AcceptFailed(int err) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_failure_line_) return;
  next_failure_line_ = now + kRefusalLineEvery;
  logger_.Warning(absl::StrCat("Accepting connections failed: ", std::strerror(err),
                               " (the gateway tries again every ",
                               std::chrono::milliseconds(kPause).count(), " ms)"));
}

void Listener::Refuse(int fd, const std::string& peer, Refusal reason, const char* why) {
  // Reset, not an orderly close: the gateway keeps nothing of a refused connection.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  if (refused_observer_) refused_observer_(reason);
  ++refused_;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_refusal_line_) return;
  next_refusal_line_ = now + kRefusalLineEvery;
  logger_.Warning(absl::StrCat(
      "Closed ", refused_, " new connection(s) at once",
      peer.empty() ? "" : absl::StrCat(" (the latest from ", AddressText(peer), ")"), ": ", why));
  refused_ = 0;
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> Listener::Connect(
    std::chrono::system_clock::time_point deadline) {
  const int fd = socket(self_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return absl::UnavailableError(ErrnoText("socket", errno));
  const auto fail = [fd](const char* what, int err) {
    close(fd);
    return absl::UnavailableError(ErrnoText(what, err));
  };
  sockaddr_storage local = self_;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), self_len_) != 0) return fail("bind", errno);
  socklen_t local_len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  {
    std::lock_guard<std::mutex> lock(mu_);
    expected_self_ = EndpointKey(local);
    expected_until_ = deadline;
  }
  sockaddr_storage target = self_;
  SetPort(target, port_);
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), self_len_) != 0 && errno != EINPROGRESS) {
    return fail("connect", errno);
  }
  pollfd p{fd, POLLOUT, 0};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::system_clock::now());
  if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) != 1) {
    return fail("connect", ETIMEDOUT);
  }
  int err = 0;
  socklen_t err_len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
  if (err != 0) return fail("connect", err);
  return grpc::CreateInsecureChannelFromFd("self-check", fd);
}

}  // namespace corvane
