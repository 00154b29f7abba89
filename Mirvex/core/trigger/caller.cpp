/*
 * Splits a request's Host value into a name and an optional port and compares both as text,
 * without any DNS lookup; callerRefusal in trigger.cpp turns a false result into a 400.
 */
#include "core/trigger/caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <string>

#include "absl/strings/match.h"

namespace mirvex {
namespace {

bool isLoopback(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool sameName(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

bool isWildcard(std::string_view address) {
  return address.empty() || address == "0.0.0.0" || address == "::";
}

}  // namespace

bool hostNamesServer(std::string_view host, std::string_view configured, int port,
                     std::string_view local) {
  std::string_view name = host;
  std::string_view portText;
  bool hasPort = false;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      hasPort = true;
      portText = rest.substr(1);
    }
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    // The first colon splits, so an unbracketed "::1" leaves an empty name and the port text ":1",
    // which fails below.
    name = host.substr(0, colon);
    hasPort = true;
    portText = host.substr(colon + 1);
  }
  if (hasPort) {
    int given = 0;
    const char* end = portText.data() + portText.size();
    const auto [stop, ec] = std::from_chars(portText.data(), end, given);
    // from_chars stops at the first non-digit: "80x" leaves stop before end and is refused, as is
    // "host:" with nothing after the colon.
    if (portText.empty() || ec != std::errc() || stop != end || given != port) return false;
  }
  if (name.empty()) return false;
  if (sameName(name, local)) return true;
  if (!isWildcard(configured) && sameName(name, configured)) return true;
  return sameName(name, "localhost") && isLoopback(local);
}

}  // namespace mirvex
