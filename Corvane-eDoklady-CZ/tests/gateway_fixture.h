// A running gateway for a test, on loopback with a temporary data root, called as a
// desktop application calls it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Corvane-eDoklady-CZ.grpc.pb.h"
#include "gtest/gtest.h"
#include "process.h"
#include "sim_testing.h"
#include "temp_root.h"

namespace corvane::testing {

using Env = std::map<std::string, std::optional<std::string>>;

inline constexpr char kSpecimen[] = "Velmor - SPECIMEN";
inline constexpr char kDataDir[] = "ProgramData/Velmor/Corvane-eDoklady-CZ";

class GatewayFixture : public ::testing::Test {
 protected:
  struct Options {
    std::string prefix = "Corvane-";
    std::string address = "127.0.0.1";  // an IPv6 address is written without brackets
    // Added to (or, nullopt, removed from) the gateway's environment.
    Env env;
  };

  // Starts the gateway with `common_name` as its eDoklady certificate; `sim` (optional)
  // stands in for eDoklady.
  void StartGateway(const std::string& common_name, const edoklady::testing::EdokladySim* sim,
                    const Options& options) {
    const int port = velmor::testing::FreePort();
    root_.WriteFile(std::string(kDataDir) + "/config.json",
                    "{\"grpcServerAddress\": \"" + options.address + "\", \"grpcServerPort\": " +
                        std::to_string(port) + ", \"eDoklady\": {\"certificateCommonName\": \"" +
                        common_name + "\", \"virtualServicePrefix\": \"" + options.prefix + "\"}}");
    Env env = {{"INVOCATION_ID", std::nullopt}};
    if (sim != nullptr) {
      env["CORVANE_EDOKLADY_URL"] = sim->BaseURL();
      env["CORVANE_EDOKLADY_CA"] = sim->CAFile();
    }
    for (const auto& [name, value] : options.env) env[name] = value;
    gw_ = std::make_unique<velmor::testing::Process>(
        std::vector<std::string>{
            velmor::testing::BuildPath("Corvane-eDoklady-CZ/Corvane-eDoklady-CZ")},
        env);
    ASSERT_TRUE(gw_->WaitForStderr("Server listening at")) << gw_->Stderr();
    const std::string host = options.address.find(':') != std::string::npos
                                 ? "[" + options.address + "]"
                                 : options.address;
    auto channel =
        grpc::CreateChannel(host + ":" + std::to_string(port), grpc::InsecureChannelCredentials());
    info_ = Info::NewStub(channel);
    ed_ = eDokladyCZ::NewStub(channel);
  }
  void StartGateway(const std::string& common_name, const edoklady::testing::EdokladySim* sim) {
    StartGateway(common_name, sim, Options());
  }
  void CopyDataFile(const std::string& name) {
    root_.WriteFile(std::string(kDataDir) + "/" + name,
                    ReadSource("Corvane-eDoklady-CZ/data/" + name));
  }
  static std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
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
  std::unique_ptr<velmor::testing::Process> gw_;
  std::unique_ptr<Info::Stub> info_;
  std::unique_ptr<eDokladyCZ::Stub> ed_;
};

}  // namespace corvane::testing
