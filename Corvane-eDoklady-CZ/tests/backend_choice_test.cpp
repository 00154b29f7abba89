// Which backend answers the eDokladyCZ service: decided by the configured certificate name
// for every call, so that a certificate change takes effect without a restart, and back.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "tests/gateway_fixture.h"

namespace {

using corvane::testing::GatewayFixture;
using corvane::testing::kSpecimen;

class BackendChoiceTest : public GatewayFixture {
 protected:
  // Both backends are made ready before the start: a client certificate under the name the
  // simulator is reached with, and the specimen's data. A later change of name alone then decides
  // which of them answers.
  void SetUp() override {
    mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                        "edoklady", "Velmor Test");
    Options options;
    options.specimen_data = true;
    StartGateway("Velmor Test", &sim_, options);
    Heartbeat("c1", "PC1");
    store_ = CertificateStore::NewStub(
        grpc::CreateChannel(gateway_->target(), grpc::InsecureChannelCredentials()));
  }
  // ASSERT_TRUE leaves only this helper when it fails; the calling test runs on.
  void SetCertificate(const std::string& common_name) {
    grpc::ClientContext ctx;
    Certificate request;
    request.set_commonname(common_name);
    Empty empty;
    ASSERT_TRUE(store_->SetCertificate(&ctx, request, &empty).ok());
  }
  // EXPECT_TRUE, since the ASSERT macros need a function returning void.
  std::string QRCodeOf(const std::string& id) {
    QRCode code;
    EXPECT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, id, &code).ok());
    return code.qrcode();
  }

  edoklady::testing::EdokladySim sim_;
  std::unique_ptr<CertificateStore::Stub> store_;
};

TEST_F(BackendChoiceTest, CertificateChangeSwitchesBetweenEDokladyAndTheSpecimen) {
  // Taken first, as the value that must come back once the certificate has been switched to the
  // specimen and back.
  const std::string counter_qr = QRCodeOf("c1");
  ASSERT_FALSE(counter_qr.empty());
  ASSERT_NE(counter_qr, kSpecimen);

  SetCertificate(kSpecimen);
  // Cleared after the switch, so that the requests that made the counter do not count against the
  // specimen.
  sim_.ClearRequests();
  EXPECT_EQ(QRCodeOf("c1"), kSpecimen);
  DocumentRequest only_name;
  only_name.set_familyname(1);
  Transaction started, polled;
  ASSERT_TRUE(Start("c1", only_name, &started).ok());
  ASSERT_TRUE(Poll("c1", &polled).ok());
  ASSERT_EQ(polled.documents_size(), 1);
  EXPECT_EQ(polled.documents(0).familyname(), "Vzorný");
  EXPECT_TRUE(sim_.Requests().empty()) << "the specimen never asks eDoklady";

  SetCertificate("Velmor Test");
  EXPECT_EQ(QRCodeOf("c1"), counter_qr) << "the client's counter, from the registry";
  Transaction real;
  ASSERT_TRUE(Start("c1", only_name, &real).ok());
  EXPECT_EQ(real.qrcode(), counter_qr);
  // The list was empty before the certificate was set back, so whatever it holds now came from the
  // calls since then.
  EXPECT_FALSE(sim_.Requests().empty());
}

}  // namespace
