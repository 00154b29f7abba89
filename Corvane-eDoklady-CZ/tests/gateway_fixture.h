// A running gateway for a test, on loopback with a temporary data root, called as a
// desktop application calls it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "support/loopback_gateway.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "tools/edoklady-sim/sim_testing.h"

namespace corvane::testing {

using Env = std::map<std::string, std::optional<std::string>>;

inline constexpr auto& kSpecimen = velmor::testing::kGatewaySpecimen;
inline constexpr auto& kDataDir = velmor::testing::kGatewayDataDir;

class GatewayFixture : public ::testing::Test {
 protected:
  // The eDoklady certificate and the stand-in are StartGateway's arguments; the options'
  // are replaced.
  using Options = velmor::testing::GatewayOptions;

  // Starts the gateway with `common_name` as its eDoklady certificate; `sim` (optional)
  // stands in for eDoklady.
  void StartGateway(const std::string& common_name, const edoklady::testing::EdokladySim* sim,
                    Options options) {
    options.common_name = common_name;
    options.stand_in = sim;
    gateway_.emplace(root_, std::move(options));
    gw_ = gateway_->Start();
    ASSERT_TRUE(gw_->WaitForStderr("Server listening at")) << gw_->Stderr();
    auto channel = grpc::CreateChannel(gateway_->target(), grpc::InsecureChannelCredentials());
    info_ = Info::NewStub(channel);
    ed_ = eDokladyCZ::NewStub(channel);
  }
  void StartGateway(const std::string& common_name, const edoklady::testing::EdokladySim* sim) {
    StartGateway(common_name, sim, Options());
  }
  // The specimen mode, with the specimen pictures in the data folder.
  void StartSpecimenGateway(Options options = Options()) {
    options.specimen_data = true;
    StartGateway(kSpecimen, nullptr, std::move(options));
  }
  void Heartbeat(const std::string& id, const std::string& host) {
    grpc::ClientContext ctx;
    Client req;
    req.set_clientid(id);
    req.set_hostname(host);
    HeartbeatResponse resp;
    ASSERT_TRUE(info_->Heartbeat(&ctx, req, &resp).ok());
  }
  Client Record(const std::string& id) {
    grpc::ClientContext ctx;
    Clients all;
    EXPECT_TRUE(info_->ListClients(&ctx, Empty(), &all).ok());
    for (const Client& c : all.clients()) {
      if (c.clientid() == id) return c;
    }
    return Client();
  }
  grpc::Status Start(const std::string& id, const DocumentRequest& doc, Transaction* tx) {
    grpc::ClientContext ctx;
    TransactionRequest req;
    req.set_clientid(id);
    *req.add_documents() = doc;
    return ed_->StartServerTransaction(&ctx, req, tx);
  }
  grpc::Status Poll(const std::string& id, Transaction* tx) {
    grpc::ClientContext ctx;
    ClientID req;
    req.set_clientid(id);
    return ed_->GetServerTransaction(&ctx, req, tx);
  }
  template <typename Call, typename Resp>
  grpc::Status ForClient(Call call, const std::string& id, Resp* resp) {
    grpc::ClientContext ctx;
    ClientID req;
    req.set_clientid(id);
    return (ed_.get()->*call)(&ctx, req, resp);
  }

  velmor::testing::TempRoot root_;
  std::optional<velmor::testing::LoopbackGateway> gateway_;
  std::unique_ptr<velmor::testing::Process> gw_;
  std::unique_ptr<Info::Stub> info_;
  std::unique_ptr<eDokladyCZ::Stub> ed_;
};

}  // namespace corvane::testing
