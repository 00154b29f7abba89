// The Info service of a running gateway, called as a desktop application calls it.
#include <grpcpp/grpcpp.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "support/loopback_gateway.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "version/velmor_version.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using velmor::testing::LoopbackGateway;
using velmor::testing::Process;
using velmor::testing::TempRoot;

// GoogleTest builds a new fixture object for each test, so each one gets its own root folder and
// gateway, and the counts of registered clients below do not depend on the order of the tests.
class InfoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_ = gateway_.Start();
    // Waiting for this line keeps the first call from racing the start of the process. A fatal
    // failure in SetUp stops the test body from running, so stub_ is not used while null.
    ASSERT_TRUE(gw_->WaitForStderr("Server listening at")) << gw_->Stderr();
    stub_ =
        Info::NewStub(grpc::CreateChannel(gateway_.target(), grpc::InsecureChannelCredentials()));
  }
  // Returns the status instead of asserting it, since the refusal test needs the error. The ready
  // flag is checked only after success, as a failed call has no reply to judge.
  grpc::Status Heartbeat(const std::string& id, const std::string& host, const std::string& app) {
    grpc::ClientContext ctx;
    Client req;
    req.set_clientid(id);
    req.set_hostname(host);
    req.set_appname(app);
    req.set_appversion("2.1");
    // Sent so that HeartbeatRegistersAndRefreshes can see it dropped: the listed client must show
    // an empty value here.
    req.set_virtualserviceid("ignored");
    HeartbeatResponse resp;
    grpc::Status s = stub_->Heartbeat(&ctx, req, &resp);
    if (s.ok()) {
      EXPECT_TRUE(resp.ready());
    }
    return s;
  }
  Clients List() {
    grpc::ClientContext ctx;
    Clients resp;
    EXPECT_TRUE(stub_->ListClients(&ctx, Empty(), &resp).ok());
    return resp;
  }
  grpc::Status Delete(const std::string& id) {
    grpc::ClientContext ctx;
    Client req;
    req.set_clientid(id);
    Empty resp;
    return stub_->DeleteClient(&ctx, req, &resp);
  }
  TempRoot root_;
  // Initialised from root_, so root_ has to stay declared before it; destruction runs the other
  // way, and the folder goes last.
  LoopbackGateway gateway_{root_, {}};
  std::unique_ptr<Process> gw_;
  std::unique_ptr<Info::Stub> stub_;
};

TEST_F(InfoServiceTest, StatusIsFixed) {
  grpc::ClientContext ctx;
  StatusResponse resp;
  ASSERT_TRUE(stub_->GetStatus(&ctx, Empty(), &resp).ok());
  EXPECT_TRUE(resp.ready());
  EXPECT_EQ(resp.status(), "Service is ready");
  EXPECT_EQ(resp.appname(), "Corvane-eDoklady-CZ");
  EXPECT_EQ(resp.appversion(), velmor::kVersion);
  EXPECT_TRUE(gw_->WaitForStderr("GRPC-Info received: \n"));
}

TEST_F(InfoServiceTest, HeartbeatRegistersAndRefreshes) {
  ASSERT_TRUE(Heartbeat("b-client", "PC-B.example.cz", "Mirvex").ok());
  ASSERT_TRUE(Heartbeat("Z-client", "PC-Z", "Mirvex").ok());
  EXPECT_TRUE(gw_->WaitForStderr("Heartbeat from unregistered client"));
  Clients all = List();
  // Fatal, because the lines below index entries 0 and 1.
  ASSERT_EQ(all.clients_size(), 2);
  EXPECT_EQ(all.clients(0).clientid(), "Z-client") << "byte order: upper case first";
  // Refers into all and is no longer valid once all is assigned again, which is why the last
  // checks index all anew.
  const Client& b = all.clients(1);
  EXPECT_EQ(b.hostname(), "PC-B.example.cz");
  EXPECT_EQ(b.appname(), "Mirvex");
  EXPECT_EQ(b.appversion(), "2.1");
  EXPECT_EQ(b.virtualserviceid(), "") << "a heartbeat never sets the counter";
  EXPECT_EQ(b.qrcodevalidto(), "0001-01-01T00:00:00Z");
  EXPECT_THAT(
      b.timestamp(),
      MatchesRegex(
          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));

  // The same identifier updates the entry it already has, so b-client stays at index 1.
  ASSERT_TRUE(Heartbeat("b-client", "PC-B", "").ok());
  all = List();
  EXPECT_EQ(all.clients(1).hostname(), "PC-B");
  EXPECT_EQ(all.clients(1).appname(), "") << "an empty field empties the stored one";
}

TEST_F(InfoServiceTest, HeartbeatWithoutIdentifierIsRefused) {
  const grpc::Status s = Heartbeat("", "PC", "Mirvex");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "key required");
  EXPECT_TRUE(gw_->WaitForStderr("Client heartbeat error: key required"));
  EXPECT_EQ(List().clients_size(), 0);
}

TEST_F(InfoServiceTest, DeleteClient) {
  ASSERT_TRUE(Heartbeat("c1", "PC", "Mirvex").ok());
  // An empty identifier is an error and removes nothing, whereas an identifier that was not
  // registered is deleted with success.
  const grpc::Status empty = Delete("");
  EXPECT_EQ(empty.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(empty.error_message(), "client ID is required");
  EXPECT_EQ(List().clients_size(), 1);
  EXPECT_TRUE(Delete("never-seen").ok());
  ASSERT_TRUE(Delete("c1").ok());
  EXPECT_TRUE(gw_->WaitForStderr("Client c1 deleted successfully"));
  EXPECT_EQ(List().clients_size(), 0);
  ASSERT_TRUE(Heartbeat("c1", "PC", "Mirvex").ok()) << "a deleted client that runs on comes back";
  EXPECT_EQ(List().clients_size(), 1);
}

}  // namespace
