// The verification flow on a fake gateway: the start, the states sent to the pages, the
// counted poll failures, a refused QR check that starts nothing, and the heartbeats (through
// the App's real heartbeat task, to a fake Info service) that name the transaction and
// follow a poll that did not reach the gateway.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>

#include "core/errors.h"
#include "core/flow/flow.h"
#include "core/gateway/fake_calls.h"
#include "core/log.h"
#include "gmock/gmock.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "support/temp_root.h"

namespace mirvex {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

// The fixture stores its one dataset under this UUID and the tests start the flow with the same
// constant, so the start is asked for a dataset that is in the settings.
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
  void clear() {
    std::lock_guard lock(mu_);
    ended_ = false;
    states_.clear();
    lines_.clear();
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

// The gateway's calls in the order they arrived: "poll", and "beat:<CurrentTransaction>".
class Journal {
 public:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= count; });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The Info service of a gateway as the heartbeat meets it: journals each heartbeat and
// answers from a queue (the last answer repeats; OK when empty).
class InfoService final : public Info::Service {
 public:
  explicit InfoService(Journal* journal) : journal_(journal) {}
  void setAnswers(std::deque<grpc::Status> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  grpc::Status Heartbeat(grpc::ServerContext*, const Client* request, HeartbeatResponse*) override {
    journal_->add("beat:" + request->currenttransaction());
    std::lock_guard lock(mu_);
    if (answers_.empty()) return grpc::Status::OK;
    grpc::Status answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }

 private:
  Journal* journal_;
  std::mutex mu_;
  std::deque<grpc::Status> answers_;
};

// The flow's calls, journaled, answered by the fake.
class JournaledCalls final : public GatewayCalls {
 public:
  JournaledCalls(const GatewayCalls* calls, Journal* journal) : calls_(calls), journal_(journal) {}
  absl::StatusOr<velmor::QRCode> getQRCode(const std::string& id) const override {
    return calls_->getQRCode(id);
  }
  absl::StatusOr<velmor::QRCode> getNewQRCode(const std::string& id) const override {
    return calls_->getNewQRCode(id);
  }
  absl::StatusOr<velmor::Transaction> startServerTransaction(
      const velmor::Request& request) const override {
    return calls_->startServerTransaction(request);
  }
  absl::StatusOr<velmor::Transaction> getServerTransaction(const std::string& id) const override {
    journal_->add("poll");
    return calls_->getServerTransaction(id);
  }

 private:
  const GatewayCalls* calls_;
  Journal* journal_;
};

constexpr char kTransactionID[] = "tx-1";
const grpc::Status kDown(grpc::StatusCode::UNAVAILABLE, "connection refused");

absl::Status failure(ErrorKind kind) {
  return WithErrorKind(absl::UnavailableError("rpc error: lost"), kind);
}

velmor::Transaction inState(std::string state) {
  velmor::Transaction tx;
  tx.id = kTransactionID;
  tx.state = std::move(state);
  tx.qrCode.code = "https://edoklady.example/t/1";
  tx.qrCode.validTo = "2030-01-01T00:00:00Z";
  return tx;
}

class FlowUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&info_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    root_.WriteFile("ProgramData/Velmor/Mirvex/id.txt", "desk-0001");
    App::Options appOptions;
    appOptions.lockName = "mirvexFlowUnitTest" + std::to_string(getpid());
    appOptions.hostname = [] { return absl::StatusOr<std::string>("ws01"); };
    // Only the first heartbeat of its own: every later one in these tests is the flow's.
    appOptions.heartbeat = {std::chrono::hours(1), std::chrono::hours(1)};
    app_ = std::make_unique<App>(appOptions);
    ASSERT_TRUE(app_->initDataDir().ok());
    tConfig cfg = configDefaults(app_->dataDir());
    cfg.CZServerURL = "127.0.0.1:" + std::to_string(port);
    cfg.CZServerTLS = "no";
    cfg.CZQrOutput = "screen";
    tCZDataset ds;
    ds.UUID = kDatasetUUID;
    ds.DocumentName = "ID";
    cfg.CZDatasets = {ds};
    ASSERT_TRUE(app_->setConfig(cfg).ok());
    ASSERT_TRUE(app_->start().ok());
    ASSERT_TRUE(journal_.waitFor(1));
    ASSERT_THAT(journal_.take(), ElementsAre("beat:")) << "start-up's heartbeat names nothing";
    app_->setEventSink(&rec_);
    gateway_.setCodes({"COUNTER", "2030-01-01T00:00:00Z"}, {"RENEWED", "2030-01-01T00:00:00Z"});
    printQR_ = std::make_unique<PrintQR>(app_.get(), &gateway_);
    makeFlow();
  }
  // A new flow that polls every millisecond, its events and lines to rec_.
  void makeFlow() {
    flow_.reset();
    Flow::Options options;
    options.pollInterval = std::chrono::milliseconds(1);
    options.display = [this](std::string_view a, std::string_view, std::string_view) {
      return rec_.display(a);
    };
    options.out = [this](const std::string& l) { rec_.line(l); };
    flow_ = std::make_unique<Flow>(app_.get(), printQR_.get(), &journaled_, options);
  }
  void TearDown() override {
    flow_.reset();
    printQR_.reset();
    app_.reset();
    if (server_) server_->Shutdown();
    resetLogger();
  }
  void startVerification() {
    const absl::StatusOr<tEdokladyQR> started =
        flow_->eDokladyGRPCstartServerTransaction(kDatasetUUID);
    ASSERT_TRUE(started.ok()) << started.status();
  }

  velmor::testing::TempRoot root_;
  Recorder rec_;
  Journal journal_;
  InfoService info_{&journal_};
  std::unique_ptr<grpc::Server> server_;
  testing::FakeGatewayCalls gateway_;
  JournaledCalls journaled_{&gateway_, &journal_};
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
  // The single listed error serves all six polls.
  gateway_.setTransactions(inState("OPEN"), {absl::UnavailableError("rpc error: down")});
  const absl::StatusOr<tEdokladyQR> started =
      flow_->eDokladyGRPCstartServerTransaction(kDatasetUUID);
  ASSERT_TRUE(started.ok()) << started.status();
  ASSERT_TRUE(rec_.waitForEnd());
  EXPECT_EQ(gateway_.polls(), 6);
  std::vector<std::string> expected(6, "eDoklady response error: rpc error: down");
  expected.push_back("eDoklady response error: too many errors");
  EXPECT_EQ(rec_.lines(), expected);
  // One "OPEN" comes from the start, as in the test above, which leaves five for the six failed
  // polls.
  EXPECT_EQ(rec_.states(), std::vector<std::string>(6, "OPEN")) << "the state in hand, again";
  EXPECT_FALSE(flow_->transactionRunning());
}

TEST_F(FlowUnitTest, RefusedQRCheckStartsNothing) {
  gateway_.setFailure(absl::UnavailableError("no connection to the gateway"));
  // The prefix shows which step refused: the QR check before the start, so no transaction exists
  // and no poll follows.
  EXPECT_EQ(flow_->eDokladyGRPCstartServerTransaction(kDatasetUUID).status().message(),
            "could not get virtual service: no connection to the gateway");
  EXPECT_EQ(gateway_.polls(), 0);
  EXPECT_FALSE(flow_->transactionRunning());
  EXPECT_TRUE(rec_.states().empty());
}

// While the task polls, a heartbeat names its transaction; once the result has ended the
// task, heartbeats name none.
TEST_F(FlowUnitTest, HeartbeatNamesTheTransactionOnlyWhileItIsPolled) {
  gateway_.setTransactions(inState("OPEN"), {inState("WAITING_FOR_RESPONSE")});
  ASSERT_NO_FATAL_FAILURE(startVerification());
  ASSERT_TRUE(journal_.waitFor(2));
  ASSERT_TRUE(app_->heartbeat()->beatNow().ok());
  std::vector<std::string> calls = journal_.take();
  EXPECT_THAT(calls, ::testing::Contains("beat:tx-1"));
  EXPECT_EQ(app_->heartbeat()->currentTransaction(), kTransactionID);

  velmor::Transaction answered = inState("RESPONSE_RECEIVED");
  answered.result.status = "SUCCESS";
  answered.result.documents.push_back({});
  gateway_.setTransactions(inState("OPEN"), {answered});
  ASSERT_TRUE(rec_.waitForEnd());
  journal_.take();
  ASSERT_TRUE(app_->heartbeat()->beatNow().ok());
  EXPECT_THAT(journal_.take(), ElementsAre("beat:"));
  EXPECT_EQ(rec_.states().back(), "RESPONSE_RECEIVED");
}

// A poll that did not reach the gateway is followed at once by one heartbeat naming the
// transaction; while heartbeats do not get through either, each later turn's one call is
// the heartbeat, and the poll follows the first one that does. Failures that a gateway
// answered bring none. An answer for another transaction is not shown and brings a
// heartbeat too. The turns still count as failures, six ending the polling.
TEST_F(FlowUnitTest, APollThatMissedTheGatewayIsFollowedByOneHeartbeat) {
  // An answer that ends the task at once, without another poll.
  velmor::Transaction answered = inState("RESPONSE_RECEIVED");
  answered.result.status = "MISSING_DATA";
  const std::string beat = "beat:tx-1";
  // Another citizen's result: an earlier verification that another gateway's registry holds.
  velmor::Transaction earlier = inState("RESPONSE_RECEIVED");
  earlier.id = "tx-0";
  earlier.result.status = "SUCCESS";
  earlier.result.documents.push_back({});
  velmor::Transaction specimen = answered;
  specimen.id = "Velmor - SPECIMEN";
  struct Case {
    const char* name;
    std::deque<absl::StatusOr<velmor::Transaction>> polls;
    std::deque<grpc::Status> beats;
    std::vector<std::string> calls;  // after the start
    int failures;                    // lines "eDoklady response error: <text>"
    std::string last;                // the last state sent
  };
  const std::vector<Case> cases = {
      {"gateway down for good",
       {failure(ErrorKind::kGatewayUnreachable)},
       {kDown},
       {"poll", beat, beat, beat, beat, beat, beat},
       6,
       "OPEN"},
      {"standby answers the heartbeat at once",
       {failure(ErrorKind::kGatewayUnreachable), answered},
       {},
       {"poll", beat, "poll"},
       1,
       "RESPONSE_RECEIVED"},
      {"standby up after three turns",
       {failure(ErrorKind::kGatewayUnreachable), answered},
       {kDown, kDown, kDown, grpc::Status::OK},
       {"poll", beat, beat, beat, beat, "poll"},
       3,
       "RESPONSE_RECEIVED"},
      {"poll timed out",
       {failure(ErrorKind::kGatewayTimeout), answered},
       {},
       {"poll", beat, "poll"},
       1,
       "RESPONSE_RECEIVED"},
      {"connection rebuilt under the poll",
       {failure(ErrorKind::kGatewayInterrupted), answered},
       {},
       {"poll", beat, "poll"},
       1,
       "RESPONSE_RECEIVED"},
      {"heartbeat refused: the poll goes on",
       {failure(ErrorKind::kGatewayUnreachable), answered},
       {grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "certificate revoked")},
       {"poll", beat, "poll"},
       1,
       "RESPONSE_RECEIVED"},
      {"eDoklady's error",
       {failure(ErrorKind::kEDokladyFailed), answered},
       {},
       {"poll", "poll"},
       1,
       "RESPONSE_RECEIVED"},
      {"eDoklady held back",
       {failure(ErrorKind::kEDokladyUnavailable), answered},
       {},
       {"poll", "poll"},
       1,
       "RESPONSE_RECEIVED"},
      {"access refused",
       {failure(ErrorKind::kGatewayRefused), answered},
       {},
       {"poll", "poll"},
       1,
       "RESPONSE_RECEIVED"},
      {"answers for an earlier transaction: never shown",
       {earlier},
       {},
       {"poll", beat, "poll", beat, "poll", beat, "poll", beat, "poll", beat, "poll", beat},
       6,
       "OPEN"},
      {"answers for the earlier transaction, then adopts this one",
       {earlier, answered},
       {},
       {"poll", beat, "poll"},
       1,
       "RESPONSE_RECEIVED"},
      {"specimen gateway's identifier", {specimen}, {}, {"poll"}, 0, "RESPONSE_RECEIVED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flow_.reset();  // before the answers change under a running task
    rec_.clear();
    info_.setAnswers(c.beats);
    gateway_.setTransactions(inState("OPEN"), c.polls);
    makeFlow();
    ASSERT_NO_FATAL_FAILURE(startVerification());
    ASSERT_TRUE(rec_.waitForEnd());
    flow_->shutdown();  // the task has ended: nothing more arrives
    EXPECT_EQ(journal_.take(), c.calls);
    const std::vector<std::string> lines = rec_.lines();
    const auto failed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l != "eDoklady response error: too many errors";
    });
    EXPECT_EQ(failed, c.failures);
    EXPECT_EQ(lines.size() > size_t(c.failures), c.failures == 6) << "too many errors";
    EXPECT_EQ(rec_.states().back(), c.last);
    EXPECT_EQ(app_->heartbeat()->currentTransaction(), "") << "the ended task names nothing";
  }
}

}  // namespace
}  // namespace mirvex
