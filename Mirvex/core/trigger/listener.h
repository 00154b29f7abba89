// The trigger API's listening socket and its connections, bounded so that slow or hostile
// clients cannot hold it: an HTTP request must arrive whole within a deadline and a size,
// only so many connections wait for theirs at once, and nothing the server refuses is read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"

namespace mirvex {

// How many bytes of `head` make up the whole request: the head up to its empty line plus
// the body that one valid "Content-Length" of at most `maxBody` announces; nullopt while
// the head's end has not arrived. Any other body (chunked, larger, unclear) counts as none:
// the router refuses such a request from its headers.
std::optional<size_t> requestSize(std::string_view head, size_t maxBody);

// The value of a "Content-Length" header as a size, or nullopt when it is not a plain
// decimal number.
std::optional<size_t> parseContentLength(std::string_view value);

// Accepts connections on one address and hands every complete request, one per
// connection, to `serve` on a few worker threads, with the connection (blocking, sending
// for at most 5 s) on which to answer it; the connection is closed after it.
// Thread safety: bind and serve from one thread; stop from any thread.
class BoundedListener {
 public:
  struct Limits {
    // Time from a connection's acceptance until its request must be complete.
    std::chrono::milliseconds requestDeadline{5000};
    // Connections waiting for their request at once; a new one closes the longest waiting.
    size_t maxWaiting = 32;
    // A request's head, and its body.
    size_t maxHead = 16 * 1024;
    size_t maxBody = 1024;
    // Threads that serve complete requests, and the requests that may wait for them.
    size_t workers = 4;
    size_t maxQueued = 16;
  };
  using Serve = std::function<void(int fd, const std::string& request)>;

  BoundedListener(Limits limits, Serve serve);
  ~BoundedListener();
  BoundedListener(const BoundedListener&) = delete;
  BoundedListener& operator=(const BoundedListener&) = delete;

  // Listens on `host` (a name or address; empty or "0.0.0.0" for every IPv4 interface) and
  // `port`. Errors: "listen tcp <host:port>: <reason>".
  absl::Status bind(const std::string& host, int port, const std::string& shown);
  // Serves until stop(), then closes the connections still waiting for their request and
  // joins the workers once they have answered the requests they were given. Returns at once when
  // not bound or already stopped.
  void serve();
  // Makes serve() return; also before serve() has begun. Idempotent.
  void stop();

 private:
  struct Waiting {
    int fd;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
  };

  void acceptAll();
  // Reads what `w` has sent; true when the connection is done with (served or dropped).
  bool readFrom(Waiting& w);
  void dispatch(Waiting& w);
  void work();

  const Limits limits_;
  const Serve serve_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::vector<Waiting> waiting_;  // in the order accepted

  std::mutex mu_;
  std::condition_variable cv_;
  struct Complete {
    int fd;
    std::string request;
  };
  std::deque<Complete> queue_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace mirvex
