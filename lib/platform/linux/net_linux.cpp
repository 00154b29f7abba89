/*
 * Turns a host and port into addresses a TCP server can bind, by asking getaddrinfo and copying
 * its linked list into a vector.
 */
#include <netdb.h>

#include <cstring>

#include "platform/net.h"

namespace velmor::platform {

absl::StatusOr<std::vector<ListenAddress>> ResolveListenAddresses(const std::string& host,
                                                                  int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE makes the null host mean the wildcard addresses instead of loopback.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return absl::UnavailableError(gai_strerror(rc));
  }
  std::vector<ListenAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    ListenAddress a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    // Copied by value because freeaddrinfo below releases what ai_addr points to; sockaddr_storage
    // has room for either IP family.
    std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace velmor::platform
