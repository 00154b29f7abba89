// libFuzzer target: requests to the local trigger API, on loopback as another program on
// the workstation sends them. The input is the request target's query (and whatever else
// it holds: the server sees the raw bytes). The server must stay up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/trigger/trigger.h"

namespace {

// A loopback port that was free a moment ago.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    abort();
  }
  close(fd);
  return ntohs(addr.sin_port);
}

int Port() {
  static const int port = [] {
    const int free_port = FreePort();
    std::string root = "/tmp/fuzz-trigger-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) abort();
    setenv("ProgramData", root.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    // No shell: the window operations are skipped, the request is parsed all the same.
    auto* server = new mirvex::TriggerServer(nullptr, [](std::string, std::string) {});
    server->start("127.0.0.1:" + std::to_string(free_port));
    if (!server->waitListening()) abort();
    return free_port;
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const int port = Port();
  const std::string request = "GET /triggernewdocument?" +
                              std::string(reinterpret_cast<const char*>(bytes), size) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closed with a reset: thousands of runs a second would otherwise use up the loopback
  // ports in TIME_WAIT. Only a refused connection means the server is gone.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED) abort();
    close(fd);
    return 0;
  }
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on a bad request
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);  // the request ends here, whatever its bytes announced
  const timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[4096];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
  return 0;
}
