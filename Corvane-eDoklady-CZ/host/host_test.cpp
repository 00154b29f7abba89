#include <optional>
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

// The revocation list is signed anew every day (at least every week) for 30 days: a renewal
// that runs never warns, one that stopped does while there is time to act. The health
// check's certificate warns as the gateway's own certificates do.
TEST(CertificatesInUseTest, EachWarnsWhenItsRenewalIsLate) {
  tConfig config = DefaultConfig(Instance(0));
  config.clientCAFile = "/ca.crt";
  config.clientCRLFile = "/ca.crl";
  config.healthCertFile = "/health.crt";
  const std::vector<WatchedCertificate> watched = CertificatesInUse(config, "");
  const auto find = [&](const std::string& label) -> const WatchedCertificate* {
    for (const WatchedCertificate& w : watched) {
      if (w.label == label) return &w;
    }
    return nullptr;
  };
  constexpr int64_t kDay = 86400, now = 1'800'000'000;
  struct Case {
    const char* label;
    int64_t left;
    std::optional<bool> error;  // nullopt: no notice
  } cases[] = {
      {"crl", 30 * kDay, std::nullopt},  // signed today
      {"crl", 23 * kDay, std::nullopt},  // signed a week ago
      {"crl", 15 * kDay, std::nullopt},    {"crl", 14 * kDay, false},    {"crl", 7 * kDay, true},
      {"health", 31 * kDay, std::nullopt}, {"health", 30 * kDay, false}, {"health", 7 * kDay, true},
  };
  for (const Case& c : cases) {
    const WatchedCertificate* w = find(c.label);
    ASSERT_NE(w, nullptr) << c.label;
    const std::optional<ExpiryNotice> notice = NoticeFor(*w, now + c.left, now);
    ASSERT_EQ(notice.has_value(), c.error.has_value()) << c.label << " " << c.left / kDay;
    if (notice) {
      EXPECT_EQ(notice->error, *c.error) << c.label << " " << c.left / kDay;
    }
  }
  EXPECT_NE(find("crl")->remedy.find("velmor-crl.timer"), std::string::npos);
  EXPECT_NE(find("health")->what.find("/health.crt"), std::string::npos);
}

}  // namespace
}  // namespace corvane
