/*
 * Checks that ListenAddress brackets hosts containing colons, zone suffix included, and leaves
 * IPv4 and empty hosts as they are.
 */
#include <string>

#include "gtest/gtest.h"
#include "host/gateway.h"

namespace corvane {
namespace {

TEST(ListenAddressTest, Forms) {
  EXPECT_EQ(ListenAddress("::1", 50201), "[::1]:50201");
  EXPECT_EQ(ListenAddress("127.0.0.1", 50201), "127.0.0.1:50201");
  EXPECT_EQ(ListenAddress("", 50202), ":50202");
  EXPECT_EQ(ListenAddress("fe80::1%eth0", 1), "[fe80::1%eth0]:1");
}

}  // namespace
}  // namespace corvane
