// The health check of the gateway as a whole, as keepalived and -health ask it: a gateway
// that cannot reach eDoklady with its certificate is NOT_SERVING, so that it never takes
// over the floating address; a site without an eDoklady certificate may say so.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "monitor/health.h"
#include "proto/health.grpc.pb.h"
#include "tests/gateway_fixture.h"

namespace {

using corvane::testing::GatewayFixture;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

constexpr char kCertName[] = "Velmor Test";

class WholeGatewayHealthTest : public GatewayFixture {
 protected:
  HealthCheckResponse::ServingStatus Health(const std::string& service = "") {
    auto stub = grpc::health::v1::Health::NewStub(
        grpc::CreateChannel(gateway_->target(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse resp;
    const grpc::Status s = stub->Check(&ctx, req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return resp.status();
  }
  void AddCertificate() {
    mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                        "edoklady", kCertName);
  }

  edoklady::testing::EdokladySim sim_;
};

TEST_F(WholeGatewayHealthTest, FollowsTheEDokladyCertificateUnlessTheSiteIgnoresIt) {
  const struct {
    std::string name;
    bool certificate;  // in the machine's store
    std::string common_name;
    std::string more_config;
    HealthCheckResponse::ServingStatus expected;
  } cases[] = {
      {"certificate missing", false, kCertName, "", HealthCheckResponse::NOT_SERVING},
      {"certificate missing, ignored", false, kCertName, ", \"healthIgnoresEDoklady\": true",
       HealthCheckResponse::SERVING},
      {"none configured", false, "", "", HealthCheckResponse::NOT_SERVING},
      {"specimen", false, corvane::testing::kSpecimen, "", HealthCheckResponse::SERVING},
      {"certificate present", true, kCertName, "", HealthCheckResponse::SERVING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.certificate) AddCertificate();
    Options options;
    options.more_config = c.more_config;
    StartGateway(c.common_name, &sim_, options);
    EXPECT_EQ(Health(), c.expected) << gw_->Stderr();
    gw_->Signal(SIGTERM);
    ASSERT_EQ(gw_->Wait(), 0) << gw_->Stderr();
  }
}

// eDoklady failing: after the failed calls in a row the gateway is NOT_SERVING, until a call
// succeeds.
TEST_F(WholeGatewayHealthTest, FollowsTheEDokladySideFailing) {
  AddCertificate();
  StartGateway(kCertName, &sim_);
  ASSERT_EQ(Health(), HealthCheckResponse::SERVING);
  Heartbeat("c1", "PC1");
  sim_.AddFault({{"op", "*"}, {"status", 503}});
  for (int i = 0; i < corvane::EDokladyHealth::kFailuresInARow; ++i) {
    QRCode code;
    EXPECT_FALSE(ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &code).ok());
  }
  EXPECT_EQ(Health(corvane::kEDokladyHealthName), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(Health(), HealthCheckResponse::NOT_SERVING);
  sim_.ClearFaults();
  // The failures may also have opened the circuit in front of eDoklady: calls are held back
  // until its test request goes through, within its longest back-off.
  QRCode code;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  grpc::Status answered;
  do {
    answered = ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &code);
    if (!answered.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (!answered.ok() && std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(answered.ok()) << answered.error_message() << "\n" << gw_->Stderr();
  EXPECT_EQ(Health(), HealthCheckResponse::SERVING);
}

}  // namespace
