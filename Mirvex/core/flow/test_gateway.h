// Test support for the end-to-end tests of the desktop features: a temporary machine with
// the real gateway program on loopback (the shared loopback gateway, in specimen mode or
// against the eDoklady stand-in) and an App connected to it. Header-only; for tests only.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/app.h"
#include "core/log.h"
#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "support/loopback_gateway.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "tools/edoklady-sim/sim_testing.h"

namespace mirvex::testing {

inline constexpr const char* kSpecimenName = velmor::testing::kGatewaySpecimen;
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

  // Starts the gateway as `options` ask and waits until it listens.
  void startGateway(velmor::testing::GatewayOptions options) {
    loopback_ = std::make_unique<velmor::testing::LoopbackGateway>(root_, std::move(options));
    port_ = loopback_->port();
    gateway_ = loopback_->Start();
    ASSERT_TRUE(gateway_->WaitForStderr("Server listening at")) << gateway_->Stderr();
  }

  // Specimen mode; `moreConfig` (", \"key\": value" ...) goes into its config.json.
  void startSpecimenGateway(const std::string& moreConfig = "") {
    velmor::testing::GatewayOptions options;
    options.common_name = velmor::testing::kGatewaySpecimen;
    options.specimen_data = true;
    options.more_config = moreConfig;
    startGateway(std::move(options));
  }

  // The gateway against the eDoklady stand-in, with a client certificate in the machine's
  // folder store.
  void startStandInGateway(const edoklady::testing::EdokladySim& sim) {
    mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                        "edoklady", "Velmor Test");
    velmor::testing::GatewayOptions options;
    options.common_name = "Velmor Test";
    options.stand_in = &sim;
    startGateway(std::move(options));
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
  std::unique_ptr<velmor::testing::LoopbackGateway> loopback_;
  int port_ = 0;
  std::unique_ptr<velmor::testing::Process> gateway_;
  std::unique_ptr<App> app_;
};

}  // namespace mirvex::testing
