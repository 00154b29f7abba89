// Network addresses: the local addresses a server listens on. One implementation per
// platform (platform/linux/ now).
//
//   absl::StatusOr<std::vector<ListenAddress>> found = ResolveListenAddresses("", 8085);
//   if (!found.ok()) ...  // the system's text, for example "Name or service not known"
//   for (const ListenAddress& a : *found) socket(a.family, a.socktype, a.protocol) ...
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace velmor::platform {

// One address to bind a TCP socket to, with the values its socket is made with.
struct ListenAddress {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  int socktype = SOCK_STREAM;
  int protocol = 0;
  sockaddr_storage address{};  // with the port
  socklen_t length = 0;        // of `address`
};

// The addresses for a TCP server on `host` (a name or a numeric address; empty: every
// address of the machine, the IPv4 and IPv6 wildcards) and `port` (0: any free port), in the
// system's order. Errors (Unavailable) when the name cannot be resolved, the text being the
// system's own; callers name the address.
absl::StatusOr<std::vector<ListenAddress>> ResolveListenAddresses(const std::string& host,
                                                                  int port);

}  // namespace velmor::platform
