// The verification flow on a fake gateway: the start, the states sent to the pages, the
// counted poll failures and a refused QR check that starts nothing.
#include <chrono>
#include <condition_variable>

#include "core/flow/flow.h"
#include "core/gateway/fake_calls.h"
#include "core/log.h"
#include "gmock/gmock.h"
#include "support/temp_root.h"

namespace mirvex {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

constexpr char kDatasetUUID[] = "0d7c9f52-3a5e-4f4e-9b7a-1f2e3d4c5b6a";

// Records the events and the failed-poll lines; the end is the display's reset.
class Recorder : public EventSink {
 public:
  void emit(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    if (name == kEventTranState) states_.push_back(Json::parse(payload)[0]["tranState"]);
  }
  absl::Status display(std::string_view action) {
    std::lock_guard lock(mu_);
    ended_ = action == "setImage";
    cv_.notify_all();
    return absl::OkStatus();
  }
  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    lines_.push_back(text);
  }
  bool waitForEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return ended_; });
  }
  std::vector<std::string> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::vector<std::string> states_;
  std::vector<std::string> lines_;
};

velmor::Transaction inState(std::string state) {
  velmor::Transaction tx;
  tx.state = std::move(state);
  tx.qrCode.code = "https://edoklady.example/t/1";
  tx.qrCode.validTo = "2030-01-01T00:00:00Z";
  return tx;
}

class FlowUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<App>(App::Options{});
    ASSERT_TRUE(app_->initDataDir().ok());
    tConfig cfg = configDefaults(app_->dataDir());
    cfg.CZQrOutput = "screen";
    tCZDataset ds;
    ds.UUID = kDatasetUUID;
    ds.DocumentName = "ID";
    cfg.CZDatasets = {ds};
    ASSERT_TRUE(app_->setConfig(cfg).ok());
    app_->setEventSink(&rec_);
    gateway_.setCodes({"COUNTER", "2030-01-01T00:00:00Z"}, {"RENEWED", "2030-01-01T00:00:00Z"});
    printQR_ = std::make_unique<PrintQR>(app_.get(), &gateway_);
    Flow::Options options;
    options.pollInterval = std::chrono::milliseconds(1);
    options.display = [this](std::string_view a, std::string_view, std::string_view) {
      return rec_.display(a);
    };
    options.out = [this](const std::string& l) { rec_.line(l); };
    flow_ = std::make_unique<Flow>(app_.get(), printQR_.get(), &gateway_, options);
  }
  void TearDown() override {
    flow_.reset();
    printQR_.reset();
    app_.reset();
    resetLogger();
  }

  velmor::testing::TempRoot root_;
  Recorder rec_;
  testing::FakeGatewayCalls gateway_;
  std::unique_ptr<App> app_;
  std::unique_ptr<PrintQR> printQR_;
  std::unique_ptr<Flow> flow_;
};

TEST_F(FlowUnitTest, AnsweredDocumentEndsThePolling) {
  velmor::Transaction answered = inState("RESPONSE_RECEIVED");
  answered.result.status = "SUCCESS";
  answered.result.documents.push_back({});
  answered.result.documents[0].values[0] = "Vzorný";
  gateway_.setTransactions(inState("OPEN"), {inState("WAITING_FOR_RESPONSE"), answered});
  flow_->setTriggerID("T-1");
  const absl::StatusOr<tEdokladyQR> started =
      flow_->eDokladyGRPCstartServerTransaction(kDatasetUUID);
  ASSERT_TRUE(started.ok()) << started.status();
  ASSERT_TRUE(rec_.waitForEnd());
  EXPECT_THAT(rec_.states(), ElementsAre("OPEN", "WAITING_FOR_RESPONSE", "RESPONSE_RECEIVED"));
  const tEdokladyState state = flow_->transactionState();
  EXPECT_EQ(state.ResultState, "SUCCESS");
  EXPECT_EQ(state.Results.*kResultAttributes[0], "Vzorný");
  EXPECT_EQ(state.Results.TriggerID, "T-1");
  EXPECT_FALSE(flow_->transactionRunning());
  EXPECT_TRUE(rec_.lines().empty());
}

TEST_F(FlowUnitTest, SixthFailedPollEndsThePolling) {
  gateway_.setTransactions(inState("OPEN"), {absl::UnavailableError("rpc error: down")});
  const absl::StatusOr<tEdokladyQR> started =
      flow_->eDokladyGRPCstartServerTransaction(kDatasetUUID);
  ASSERT_TRUE(started.ok()) << started.status();
  ASSERT_TRUE(rec_.waitForEnd());
  EXPECT_EQ(gateway_.polls(), 6);
  std::vector<std::string> expected(6, "eDoklady response error: rpc error: down");
  expected.push_back("eDoklady response error: too many errors");
  EXPECT_EQ(rec_.lines(), expected);
  EXPECT_EQ(rec_.states(), std::vector<std::string>(6, "OPEN")) << "the state in hand, again";
  EXPECT_FALSE(flow_->transactionRunning());
}

TEST_F(FlowUnitTest, RefusedQRCheckStartsNothing) {
  gateway_.setFailure(absl::UnavailableError("no connection to the gateway"));
  EXPECT_EQ(flow_->eDokladyGRPCstartServerTransaction(kDatasetUUID).status().message(),
            "could not get virtual service: no connection to the gateway");
  EXPECT_EQ(gateway_.polls(), 0);
  EXPECT_FALSE(flow_->transactionRunning());
  EXPECT_TRUE(rec_.states().empty());
}

}  // namespace
}  // namespace mirvex
