// What the eDoklady road's event loop waits on: sockets to become readable or writable, a
// time limit, and a wake-up from another thread. The platform's own readiness interface
// (Linux: epoll and an eventfd), so that one wait costs the same with two calls in flight or
// two thousand.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"

namespace edoklady {

class SocketPoller {
 public:
  struct Event {
    int socket = -1;
    bool readable = false;
    bool writable = false;
    bool failed = false;  // an error or a hang-up on the socket
  };

  // Fails with the system's error when the poller cannot be set up.
  static absl::StatusOr<std::unique_ptr<SocketPoller>> Make();
  ~SocketPoller();
  SocketPoller(const SocketPoller&) = delete;
  SocketPoller& operator=(const SocketPoller&) = delete;

  // Watching: the loop's thread only. Watch adds `socket` or changes what it is watched for.
  void Watch(int socket, bool read, bool write);
  void Forget(int socket);

  // Waits until a watched socket is ready, Wake is called or `timeout` has passed (negative:
  // no limit), and replaces `events` by the sockets that are ready (a wake-up is not one).
  // The loop's thread only.
  void Wait(std::chrono::milliseconds timeout, std::vector<Event>* events);

  // Ends the current Wait, or the next one if none is running. Any thread.
  void Wake();

 private:
  struct Handles;
  explicit SocketPoller(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

}  // namespace edoklady
