// Test support for the desktop features that talk to the gateway: a temporary machine with
// the real gateway binary on loopback (specimen mode, or against the eDoklady stand-in) and
// an App connected to it. Header-only; for tests only.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/app.h"
#include "core/log.h"
#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "process.h"
#include "sim_testing.h"
#include "temp_root.h"

namespace mirvex::testing {

inline constexpr char kSpecimenName[] = "Velmor - SPECIMEN";
inline constexpr char kGatewayDir[] = "ProgramData/Velmor/Corvane-eDoklady-CZ";
inline constexpr char kClientID[] = "desk-0001";
inline constexpr char kDatasetUUID[] = "0d7c9f52-3a5e-4f4e-9b7a-1f2e3d4c5b6a";

inline std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GatewayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    app_.reset();
    resetLogger();
  }

  // Starts the gateway with `commonName` as its eDoklady certificate and `env` added;
  // `moreConfig` (", \"key\": value" ...) goes into its config.json.
  void startGateway(const std::string& commonName,
                    std::map<std::string, std::optional<std::string>> env = {},
                    const std::string& moreConfig = "") {
    port_ = velmor::testing::FreePort();
    root_.WriteFile(std::string(kGatewayDir) + "/config.json",
                    "{\"grpcServerAddress\": \"127.0.0.1\", \"grpcServerPort\": " +
                        std::to_string(port_) + ", \"eDoklady\": {\"certificateCommonName\": \"" +
                        commonName + "\"}" + moreConfig + "}");
    env["INVOCATION_ID"] = std::nullopt;
    gateway_ = std::make_unique<velmor::testing::Process>(
        std::vector<std::string>{
            velmor::testing::BuildPath("Corvane-eDoklady-CZ/Corvane-eDoklady-CZ")},
        env);
    ASSERT_TRUE(gateway_->WaitForStderr("Server listening at")) << gateway_->Stderr();
  }

  void startSpecimenGateway(const std::string& moreConfig = "") {
    for (const char* name :
         {"specimenPortrait-eDoklady-CZ.png", "specimenSignature-eDoklady-CZ.png"}) {
      root_.WriteFile(std::string(kGatewayDir) + "/" + name,
                      readSource(std::string("Corvane-eDoklady-CZ/data/") + name));
    }
    startGateway(kSpecimenName, {}, moreConfig);
  }

  // The gateway against the eDoklady stand-in, with a client certificate in the machine's
  // folder store.
  void startStandInGateway(const edoklady::testing::EdokladySim& sim) {
    mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                        "edoklady", "Velmor Test");
    startGateway("Velmor Test",
                 {{"CORVANE_EDOKLADY_URL", sim.BaseURL()}, {"CORVANE_EDOKLADY_CA", sim.CAFile()}});
  }

  // The settings of a usable workstation with one dataset asking for names (checking) and
  // the address (processing).
  tConfig settings(const std::string& qrOutput) const {
    tConfig cfg = configDefaults(dataDir());
    cfg.CZServerURL = "127.0.0.1:" + std::to_string(port_);
    cfg.CZServerTLS = "no";
    cfg.CZServerTimeout = 5;
    cfg.CZQrOutput = qrOutput;
    tCZDataset ds;
    ds.UUID = kDatasetUUID;
    ds.DatasetName = "Jméno a adresa";
    ds.DocumentName = "ID";
    ds.FamilyName = kModeCheck;
    ds.GivenName = kModeCheck;
    ds.ResidentAddress = kModeProcess;
    ds.AgeOver18 = kModeCheck;
    cfg.CZDatasets = {ds};
    return cfg;
  }

  std::string dataDir() const { return root_.Path("ProgramData/Velmor/Mirvex"); }

  // An App with its data folder, client identifier and settings, connected to the gateway.
  void makeApp(const std::string& qrOutput) {
    root_.WriteFile("ProgramData/Velmor/Mirvex/id.txt", kClientID);
    app_ = std::make_unique<App>(App::Options{});
    ASSERT_TRUE(app_->initDataDir().ok());
    ASSERT_TRUE(app_->initClientID().ok());
    ASSERT_TRUE(app_->setConfig(settings(qrOutput)).ok());
  }

  velmor::testing::TempRoot root_;
  int port_ = 0;
  std::unique_ptr<velmor::testing::Process> gateway_;
  std::unique_ptr<App> app_;
};

}  // namespace mirvex::testing
