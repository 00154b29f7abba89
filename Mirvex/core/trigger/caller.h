// Who may drive the trigger API: a program that names this server in its requests, not a
// web page that the clerk's browser has loaded (from another site, or from a name that a
// rebinding DNS server points at this machine).
#pragma once

#include <string_view>

namespace mirvex {

// Whether `host`, the value of a request's Host header, names the server that listens on
// `configured` (the host part of api_server_listen: a name or address, empty or a wildcard
// address for every interface) and `port`, reached at `local` (the numeric address of the
// connection's own end). Accepted names: that address, the configured name, and
// "localhost" when the address is a loopback address; compared without regard to case,
// IPv6 addresses in brackets, each with that port or none.
bool hostNamesServer(std::string_view host, std::string_view configured, int port,
                     std::string_view local);

}  // namespace mirvex
