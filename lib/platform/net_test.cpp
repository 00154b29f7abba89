/*
 * Checks ResolveListenAddresses by rendering each address it returns as text and comparing that
 * with a table, then checks the error for a name that cannot be resolved. Only numeric hosts, the
 * wildcard and an invalid name are used, so no name server is needed.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velmor::platform {
namespace {

using ::testing::UnorderedElementsAreArray;

// "ADDRESS:PORT", an IPv6 address in brackets; the family, socket type and length checked.
std::string Text(const ListenAddress& a) {
  EXPECT_EQ(a.socktype, SOCK_STREAM);
  EXPECT_EQ(a.address.ss_family, a.family);
  // Large enough for the longest IPv6 text, and so for IPv4 too; the "?" remains if inet_ntop
  // fails.
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a.address);
    EXPECT_EQ(a.length, sizeof v4);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    // The port is stored in network byte order; without ntohs, 8085 would read as 38175 on a
    // little-endian machine.
    return absl::StrCat(text, ":", ntohs(v4.sin_port));
  }
  if (a.family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a.address);
    EXPECT_EQ(a.length, sizeof v6);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return absl::StrCat("[", text, "]:", ntohs(v6.sin6_port));
  }
  // An unexpected family becomes a text that matches no table row, so the comparison fails and
  // shows it.
  return absl::StrCat("family ", a.family);
}

TEST(ResolveListenAddressesTest, AddressesWithThePort) {
  const struct Case {
    std::string host;
    int port;
    std::vector<std::string> addresses;
  } cases[] = {
      {"", 50201, {"0.0.0.0:50201", "[::]:50201"}},
      {"127.0.0.1", 8085, {"127.0.0.1:8085"}},
      {"::1", 0, {"[::1]:0"}},
      {"0.0.0.0", 65535, {"0.0.0.0:65535"}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::vector<ListenAddress>> found = ResolveListenAddresses(c.host, c.port);
    ASSERT_TRUE(found.ok()) << c.host << ": " << found.status();
    std::vector<std::string> texts;
    for (const ListenAddress& a : *found) texts.push_back(Text(a));
    // Order is left out because the system decides whether IPv4 or IPv6 comes first.
    EXPECT_THAT(texts, UnorderedElementsAreArray(c.addresses)) << c.host;
  }
}

TEST(ResolveListenAddressesTest, ANameThatCannotBeResolvedGivesTheSystemsText) {
  // Not a host name at all: refused without asking a name server.
  absl::StatusOr<std::vector<ListenAddress>> found = ResolveListenAddresses("-x", 80);
  EXPECT_EQ(found.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(found.status().message(), gai_strerror(EAI_NONAME));
}

}  // namespace
}  // namespace velmor::platform
