// The gateway's TCP listener. Its own accept loop hands every connection to the gRPC server
// (as an external connection), so that it bounds the connections held at once in total and
// per peer address, closing the excess as it arrives, and keeps accepting when the process
// runs out of descriptors; gRPC's own listener stops for good after one failed accept.
#pragma once

#include <grpcpp/grpcpp.h>

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "common/logger.h"

namespace corvane {

// Descriptors the listener leaves for everything but the connections: the registry, the log,
// gRPC's own, the sockets of the eDoklady calls under way.
inline constexpr int64_t kDescriptorsBesideConnections = 512;

// Raises the soft limit of open files to the hard limit; returns the soft limit in force.
uint64_t RaiseOpenFileLimit();

// The connections held from each peer address: the accept loop's account. A connection
// counts from its admission until the gRPC server closes its descriptor; the account learns
// of the close when it looks (Admit at a bound), by whether the descriptor still names the
// same socket. Not thread-safe: the accept loop alone uses it.
class ConnectionAccount {
 public:
  ConnectionAccount(int64_t max_total, int64_t max_per_peer);

  // Counts the accepted socket `fd` from `peer` (the address's bytes) when both bounds
  // leave room; false: the caller closes it.
  bool Admit(const std::string& peer, int fd);
  // The connections counted now (closed ones included until the account looks again).
  int64_t counted() const { return total_; }

 private:
  struct Held {
    int fd;
    dev_t dev;
    ino_t ino;
  };
  using Clock = std::chrono::steady_clock;
  // Forgets the connections of `held` whose descriptors the server has closed.
  void Forget(std::vector<Held>& held);
  void ForgetAll();

  const int64_t max_total_;
  const int64_t max_per_peer_;
  std::map<std::string, std::vector<Held>> by_peer_;
  int64_t total_ = 0;
  // A bound that stays full is looked at again only after a pause: a peer that keeps
  // knocking at its bound costs one look per pause, not one per connection.
  std::map<std::string, Clock::time_point> peer_full_until_;
  Clock::time_point total_full_until_{};
};

class Listener {
 public:
  // Binds every address of `host` at `port` (`address` names them in errors, as in
  // "listen tcp ADDRESS: bind: ..."). `max_total` is lowered, with a warning, to what the
  // open-file limit leaves room for.
  static absl::StatusOr<std::unique_ptr<Listener>> Open(const std::string& host, int64_t port,
                                                        const std::string& address,
                                                        int64_t max_total, int64_t max_per_peer,
                                                        Logger& logger);
  ~Listener();  // Stop
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port bound (the first address's).
  int port() const { return port_; }

  // Before the server is built: the desktops' connections go to the server with
  // `credentials`, the self-check's (Connect) to it without TLS.
  void AttachTo(grpc::ServerBuilder& builder,
                const std::shared_ptr<grpc::ServerCredentials>& credentials);
  // Why a connection was closed at once.
  enum class Refusal {
    kBound,        // maxConnections in all or maxConnectionsPerPeer from one address
    kDescriptors,  // no file descriptor free
  };
  // Before Start: `refused` runs on the accept thread for every connection closed at once.
  void set_refusal_observer(std::function<void(Refusal)> refused) {
    refused_observer_ = std::move(refused);
  }

  // After the server has started: accepts until Stop.
  void Start();
  // Before the server shuts down: stops accepting and closes the listening sockets.
  // Idempotent.
  void Stop();

  // A channel over a new connection through the listening socket, as a desktop makes one
  // (the gateway's own health check); it fails when the connection cannot be made by
  // `deadline`. The accept loop recognises this one connection by its local address and port,
  // counts it against no bound and gives it to the server without TLS, so that the check
  // needs no client certificate of the site; what it may call is the health service's affair.
  absl::StatusOr<std::shared_ptr<grpc::Channel>> Connect(
      std::chrono::system_clock::time_point deadline);

 private:
  Listener(std::vector<int> fds, int port, sockaddr_storage self, socklen_t self_len,
           int64_t max_total, int64_t max_per_peer, Logger& logger);
  void Loop();
  // Takes one connection from `fd`; false when nothing waits there any more.
  bool AcceptOne(int fd);
  // Accepts and closes one connection while no descriptor is free, with the one held in
  // reserve for this; false when even that failed.
  bool ShedOne(int fd);
  // Logs a failed accept, at most once a minute.
  void AcceptFailed(int err);
  // Resets the connection `fd` from `peer` (an address's bytes, or empty).
  void Refuse(int fd, const std::string& peer, Refusal reason, const char* why);

  const std::vector<int> fds_;
  const int port_;
  sockaddr_storage self_;  // where Connect connects from and to (port 0: any)
  socklen_t self_len_;
  Logger& logger_;
  ConnectionAccount account_;
  int reserve_fd_ = -1;
  int wake_fd_ = -1;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> desktops_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> self_check_;
  std::thread thread_;
  std::mutex mu_;
  // Guarded by mu_: Connect's local endpoint, until its deadline.
  std::optional<std::string> expected_self_;
  std::chrono::system_clock::time_point expected_until_{};
  bool stopped_ = false;  // guarded by mu_
  // Refusals are logged at most once a minute, with how many there were; failed accepts
  // at most once a minute.
  std::chrono::steady_clock::time_point next_refusal_line_{};
  std::chrono::steady_clock::time_point next_failure_line_{};
  int64_t refused_ = 0;
  std::function<void(Refusal)> refused_observer_;
};

}  // namespace corvane
