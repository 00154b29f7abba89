// The verification flow against the real gateway: in specimen mode to the specimen person,
// and against the eDoklady stand-in for the states, the failures and the QR checks.
#include "core/flow/flow.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/errors.h"
#include "core/flow/test_gateway.h"
#include "core/qr/qr.h"
#include "gmock/gmock.h"
#include "velmor/datadir.h"
#include "velmor/files.h"

namespace mirvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// Records events and display calls; tests wait for them by content, never by time.
class Recorder : public EventSink {
 public:
  void emit(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  absl::Status display(std::string_view action, std::string_view text, std::string_view validTo) {
    std::lock_guard lock(mu_);
    displays_.push_back(
        absl::StrCat(std::string(action), "|", std::string(text), "|", std::string(validTo)));
    cv_.notify_all();
    return displayError_;
  }
  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    lines_.push_back(text);
  }
  // Waits until the polling task has reset the display: it has ended.
  bool waitForEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] {
      return !displays_.empty() && absl::StartsWith(displays_.back(), "setImage|");
    });
  }
  // Waits for a "tranState" event whose state is `state`.
  bool waitForState(const std::string& state) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& [name, payload] : events_) {
        if (name == kEventTranState && Json::parse(payload)[0]["tranState"] == state) return true;
      }
      return false;
    });
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) {
      if (name == kEventTranState) out.push_back(Json::parse(payload)[0]["tranState"]);
    }
    return out;
  }
  std::vector<std::string> displays() {
    std::lock_guard lock(mu_);
    return displays_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  absl::Status displayError_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> displays_;
  std::vector<std::string> lines_;
};

// The gateway calls of the flow, passed through; a poll answer in the state that hold()
// names is kept from the flow until release(), so that a test orders what happens meanwhile.
class HoldingCalls final : public GatewayCalls {
 public:
  explicit HoldingCalls(const GatewayCalls* calls) : calls_(calls) {}

  absl::StatusOr<velmor::QRCode> getQRCode(const std::string& clientID) const override {
    return calls_->getQRCode(clientID);
  }
  absl::StatusOr<velmor::QRCode> getNewQRCode(const std::string& clientID) const override {
    return calls_->getNewQRCode(clientID);
  }
  absl::StatusOr<velmor::Transaction> startServerTransaction(
      const velmor::Request& request) const override {
    return calls_->startServerTransaction(request);
  }
  absl::StatusOr<velmor::Transaction> getServerTransaction(
      const std::string& clientID) const override {
    absl::StatusOr<velmor::Transaction> reply = calls_->getServerTransaction(clientID);
    std::unique_lock lock(mu_);
    ++polls_;
    if (reply.ok() && !holdState_.empty() && reply->state == holdState_) {
      holdState_.clear();
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    cv_.notify_all();
    return reply;
  }

  // Holds the next poll answer in `state`.
  void hold(std::string state) {
    std::lock_guard lock(mu_);
    holdState_ = std::move(state);
  }
  // Waits until a poll answer is held.
  bool waitUntilHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
  }
  // Gives the held answer to the flow; later ones pass at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The poll answers received so far.
  int polls() const {
    std::lock_guard lock(mu_);
    return polls_;
  }
  // Waits until `count` poll answers have been received.
  bool waitForPolls(int count) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return polls_ >= count; });
  }

 private:
  const GatewayCalls* calls_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::string holdState_;
  mutable bool held_ = false;
  bool released_ = false;
  mutable int polls_ = 0;
};

class FlowTest : public testing::GatewayTest {
 protected:
  void TearDown() override {
    if (flowCalls_) flowCalls_->release();  // a failed test may leave a poll held
    flow_.reset();
    printQR_.reset();
    GatewayTest::TearDown();
  }
  void makeFlow(const std::string& qrOutput,
                std::function<velmor::Time()> now = velmor::Time::Now) {
    makeApp(qrOutput);
    app_->setEventSink(&rec_);
    calls_ = std::make_unique<ConnectionGatewayCalls>(&app_->gateway());
    printQR_ = std::make_unique<PrintQR>(app_.get(), calls_.get());
    ASSERT_TRUE(printQR_->Get().ok());
    Flow::Options options;
    options.pollInterval = std::chrono::milliseconds(20);
    options.display = [this](std::string_view a, std::string_view t, std::string_view v) {
      return rec_.display(a, t, v);
    };
    options.out = [this](const std::string& l) { rec_.line(l); };
    options.now = std::move(now);
    flowCalls_ = std::make_unique<HoldingCalls>(calls_.get());
    flow_ = std::make_unique<Flow>(app_.get(), printQR_.get(), flowCalls_.get(), options);
  }
  std::string dataFile(const std::string& name) { return velmor::JoinPath({dataDir(), name}); }

  Recorder rec_;
  std::unique_ptr<ConnectionGatewayCalls> calls_;
  std::unique_ptr<PrintQR> printQR_;
  std::unique_ptr<HoldingCalls> flowCalls_;
  std::unique_ptr<Flow> flow_;
};

TEST_F(FlowTest, SpecimenVerificationRunsToTheCitizensData) {
  startSpecimenGateway();
  makeFlow("screen");
  flow_->setTriggerID("T-42");
  EXPECT_EQ(flow_->eDokladyGRPCstartServerTransaction("no-such-dataset").status().message(),
            "dataset not found");
  EXPECT_FALSE(flow_->currentDataset().has_value());
  EXPECT_FALSE(velmor::FileExists(dataFile("qr.yaml")));

  const int64_t before = velmor::Time::Now().Unix();
  absl::StatusOr<tEdokladyQR> qr = flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID);
  ASSERT_TRUE(qr.ok()) << qr.status();
  EXPECT_EQ(qr->Code, *qrTextToDataURL(testing::kSpecimenName));
  EXPECT_FALSE(qr->ValidTo.IsZero());
  EXPECT_TRUE(velmor::FileExists(dataFile("qr.yaml"))) << "written before the checks";
  EXPECT_TRUE(velmor::FileExists(dataFile("qr.png")));
  ASSERT_TRUE(rec_.waitForEnd());
  const int64_t after = velmor::Time::Now().Unix();

  // Specimen mode answers the person at the first poll.
  EXPECT_THAT(rec_.states(), ElementsAre("OPEN", "RESPONSE_RECEIVED"));
  const auto events = rec_.events();
  EXPECT_EQ(events[0].second, R"([{"tranState":"OPEN","resultState":"","results":{}}])");
  Json received = Json::parse(events[1].second);
  ASSERT_EQ(received.size(), 1u);
  Json results = received[0]["results"];
  EXPECT_EQ(received[0]["resultState"], "SUCCESS");
  EXPECT_EQ(results["family_name"], "Vzorný");
  EXPECT_EQ(results["resident_address"], "Lipová 512/27, Lhotka, Kladno 2");
  EXPECT_EQ(results["issuing_state_code"], "CZE");
  EXPECT_EQ(results["document_class_code"], "ID");
  EXPECT_EQ(results["trigger_id"], "T-42");
  EXPECT_FALSE(results.contains("portrait")) << "not requested, left out";
  EXPECT_FALSE(results.contains("action"));
  const int64_t stamp = results["timestamp"];
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  const tEdokladyState state = flow_->transactionState();
  EXPECT_EQ(stateToJson(state), received[0]) << "the state record is the last event";
  EXPECT_EQ(state.Results.Action, "confirm");
  EXPECT_FALSE(flow_->transactionRunning());
  EXPECT_EQ(rec_.displays(),
            (std::vector<std::string>{
                absl::StrCat("setQR|", testing::kSpecimenName, "|", qr->ValidTo.Format()),
                "setImage||"}));
  EXPECT_TRUE(rec_.lines().empty());

  // A later unknown identifier: refused, the dataset of the last lookup stays.
  EXPECT_EQ(flow_->eDokladyGRPCstartServerTransaction("other").status().message(),
            "dataset not found");
  ASSERT_TRUE(flow_->currentDataset().has_value());
  EXPECT_EQ(flow_->currentDataset()->UUID, testing::kDatasetUUID);
}

// The authenticated set-up made by Selvig: the gateway serves TLS only and takes calls only
// from certificates of the site CA. Mirvex with its workstation certificate verifies the
// specimen person; without one (the handshake fails), or with its key open to others, it does
// not get through.
TEST_F(FlowTest, SpecimenVerificationWithAWorkstationCertificateFromSelvig) {
  const auto selvig = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), velmor::testing::BuildPath("Selvig/Selvig"));
    const velmor::testing::RunResult r = velmor::testing::Run(args, input);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  };
  const std::string certs = root_.MakeDir("ProgramData/Velmor/certs");  // made by the package
  selvig({}, "1\n0\n");  // the gateway's server.crt and server.key
  selvig({"site-ca"});
  const std::string pki = root_.MakeDir("pki");
  selvig({"workstation", testing::kClientID, pki});
  startSpecimenGateway(", \"clientCAFile\": \"" + certs + "/site-ca.crt\"");
  makeFlow("screen");

  const std::string cert = pki + "/workstation-" + testing::kClientID + ".crt";
  const std::string key = pki + "/workstation-" + testing::kClientID + ".key";
  const auto connect = [&](const std::string& certFile, const std::string& keyFile) {
    tConfig c = *app_->config();
    c.CZServerTLS = "yes";
    c.CZClientCertFile = certFile;
    c.CZClientKeyFile = keyFile;
    return app_->setConfig(c);
  };

  ASSERT_TRUE(connect("", "").ok());
  EXPECT_THAT(
      std::string(
          flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).status().message()),
      HasSubstr("code = Unavailable desc = "))
      << "no certificate: the handshake fails";

  chmod(key.c_str(), 0644);
  EXPECT_THAT(std::string(connect(cert, key).message()),
              HasSubstr("cz_client_key_file: " + key + " is readable by group or others"));
  chmod(key.c_str(), 0600);

  ASSERT_TRUE(connect(cert, key).ok());
  absl::StatusOr<tEdokladyQR> qr = flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID);
  ASSERT_TRUE(qr.ok()) << qr.status() << gateway_->Stderr();
  ASSERT_TRUE(rec_.waitForEnd());
  EXPECT_THAT(rec_.states(), ElementsAre("OPEN", "RESPONSE_RECEIVED"));
  EXPECT_EQ(flow_->transactionState().Results.FamilyName, "Vzorný");
}

// The program's end: a running verification's task is stopped and joined, and a start that
// arrives afterwards (a page call still running) starts no task.
TEST_F(FlowTest, ShutdownStopsPollingAndRefusesLaterStarts) {
  startSpecimenGateway();
  makeFlow("screen");
  ASSERT_TRUE(flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).ok());
  flow_->shutdown();
  EXPECT_FALSE(flow_->transactionRunning());
  ASSERT_TRUE(rec_.waitForEnd()) << "the task put the default picture back";
  const size_t events = rec_.events().size();
  EXPECT_EQ(flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).status().message(),
            "application is closing");
  EXPECT_FALSE(flow_->transactionRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rec_.events().size(), events) << "no task runs after the end";
  flow_->shutdown();  // idempotent
}

TEST_F(FlowTest, DisplayFailureIsReportedAndPollingGoesOn) {
  startSpecimenGateway();
  makeFlow("display");
  rec_.displayError_ = WithErrorKind(absl::NotFoundError("no device"), ErrorKind::kDisplayMissing);
  ASSERT_TRUE(flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).ok());
  ASSERT_TRUE(rec_.waitForEnd());
  const auto events = rec_.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].first, "backendError");
  // The event's text, then what the pages tell the clerk about the display's kind of failure.
  const velmor::OrderedJson payload = velmor::OrderedJson::parse(events[0].second);
  EXPECT_EQ(payload[0], "epdControl: no device");
  EXPECT_EQ(payload[1]["kind"], "displayMissing");
  EXPECT_EQ(payload[1]["summary"], AdviceFor(ErrorKind::kDisplayMissing).summary);
  EXPECT_THAT(rec_.states(), ElementsAre("OPEN", "RESPONSE_RECEIVED"));
}

TEST_F(FlowTest, PrinterModeRefusesAMismatchedOrExpiredCode) {
  startSpecimenGateway();
  velmor::Time clock = velmor::Time::Now();
  makeFlow("printer", [&clock] { return clock; });
  absl::StatusOr<velmor::QRCode> current = printQR_->eDokladyGetQRcode();
  ASSERT_TRUE(current.ok());

  EXPECT_EQ(flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).status().message(),
            "QRmismatch")
      << "nothing printed yet";
  ASSERT_TRUE(printQR_->eDokladyGetNewQRcodePrinter().ok());
  const std::string printedValidTo = printQR_->record().ValidTo;
  clock = velmor::Time::Parse(printedValidTo)->AddSeconds(60);
  EXPECT_EQ(flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).status().message(),
            "QRexpired");
  EXPECT_EQ(printQR_->eDokladyGetQRcode()->validTo, printedValidTo)
      << "neither refusal asks for a new code";
  EXPECT_TRUE(rec_.events().empty());

  clock = velmor::Time::Parse(printedValidTo)->AddSeconds(-60);
  ASSERT_TRUE(flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).ok());
  EXPECT_TRUE(rec_.waitForEnd());
}

// ---- against the eDoklady stand-in ----

class StandInFlowTest : public FlowTest {
 protected:
  void start(std::vector<std::string> simArgs = {}) {
    sim_ = std::make_unique<edoklady::testing::EdokladySim>(std::move(simArgs));
    startStandInGateway(*sim_);
    makeFlow("screen");
    ASSERT_TRUE(app_->gateway().heartbeat(testing::kClientID, "PC1").ok());
  }
  std::string transactionID() {
    const absl::StatusOr<std::vector<GatewayClient>> clients =
        app_->gateway().eDokladyListClients();
    if (!clients.ok()) return "";
    for (const GatewayClient& c : *clients) {
      if (c.ClientID == testing::kClientID) return c.CurrentTransaction;
    }
    return "";
  }
  // GetServerTransaction calls the gateway has received: a call for an unknown client marks
  // the end of its log so far.
  int polls() {
    EXPECT_FALSE(ConnectionGatewayCalls(&app_->gateway()).getQRCode("log-mark").ok());
    EXPECT_TRUE(gateway_->WaitForStderr("log-mark"));
    const std::string log = gateway_->Stderr();
    int n = 0;
    for (size_t at = log.find("GRPC-GetServerTransaction received"); at != std::string::npos;
         at = log.find("GRPC-GetServerTransaction received", at + 1)) {
      ++n;
    }
    return n;
  }
  int requests(const std::string& op) {
    int n = 0;
    for (const auto& r : sim_->Requests()) n += r["op"] == op;
    return n;
  }
  std::unique_ptr<edoklady::testing::EdokladySim> sim_;
};

TEST_F(StandInFlowTest, StatesUnknownStateAndMissingDataEndingAtOnce) {
  start();
  ASSERT_TRUE(flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).ok());
  const Json request = sim_->Transaction(transactionID());
  EXPECT_THAT(request.dump(), HasSubstr("ID")) << request.dump();
  ASSERT_TRUE(rec_.waitForState("OPEN"));
  sim_->Scan(transactionID());
  ASSERT_TRUE(rec_.waitForState("WAITING_FOR_RESPONSE"));
  sim_->SetState(transactionID(), "PENDING");
  ASSERT_TRUE(rec_.waitForState("UNKNOWN_STATE"));
  sim_->Answer(transactionID(),
               {{"presentationResult", "MISSING_DATA"}, {"obtainedDocuments", Json::array()}});
  ASSERT_TRUE(rec_.waitForEnd());

  const auto events = rec_.events();
  EXPECT_EQ(events.back().second,
            R"([{"tranState":"RESPONSE_RECEIVED","resultState":"MISSING_DATA","results":{}}])");
  // Every event after the first followed one poll; MISSING_DATA ends without another.
  EXPECT_EQ(polls(), int(events.size()) - 1);
  EXPECT_FALSE(flow_->transactionRunning());
}

TEST_F(StandInFlowTest, FinalStateEndsAfterOneMorePoll) {
  start();
  ASSERT_TRUE(flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).ok());
  ASSERT_TRUE(rec_.waitForState("OPEN"));
  sim_->SetState(transactionID(), "CANCELED");
  ASSERT_TRUE(rec_.waitForEnd());
  const std::vector<std::string> states = rec_.states();
  EXPECT_EQ(states.back(), "CANCELED");
  EXPECT_EQ(std::count(states.begin(), states.end(), "CANCELED"), 1);
  EXPECT_EQ(polls(), int(states.size())) << "one more poll after the state";
}

TEST_F(StandInFlowTest, SixthFailedPollEndsPollingSuccessesDoNotResetTheCount) {
  start();
  // The start reads its transaction once; then three failed polls, one success, three failed.
  sim_->AddFault({{"op", "transaction"}, {"delayMs", 1}, {"times", 1}});
  sim_->AddFault({{"op", "transaction"}, {"status", 500}, {"times", 3}});
  sim_->AddFault({{"op", "transaction"}, {"delayMs", 1}, {"times", 1}});
  sim_->AddFault({{"op", "transaction"}, {"status", 500}, {"times", 3}});
  ASSERT_TRUE(flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).ok());
  ASSERT_TRUE(rec_.waitForEnd());
  // The state in hand is sent again after every poll, failed or not; nothing after the
  // sixth failure.
  EXPECT_EQ(rec_.states(), std::vector<std::string>(7, "OPEN"));
  EXPECT_EQ(polls(), 7);
  const std::vector<std::string> lines = rec_.lines();
  ASSERT_EQ(lines.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_THAT(lines[i], StartsWith("eDoklady response error: rpc error: code = Unknown desc = "));
  }
  EXPECT_EQ(lines[6], "eDoklady response error: too many errors");
  EXPECT_FALSE(flow_->transactionRunning());
}

struct Renewal {
  int hours;  // validity of the counter's code
  int renewals;
};

class RenewalTest : public StandInFlowTest, public ::testing::WithParamInterface<Renewal> {};

TEST_P(RenewalTest, CodeRenewedWhenItExpiresWithin48Hours) {
  root_.WriteFile("ProgramData/Velmor/Mirvex/qr.yaml", "stale");  // present: not rewritten
  start({"--qr-ttl", std::to_string(GetParam().hours * 3600)});
  const auto started = flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID);
  ASSERT_TRUE(started.ok()) << started.status();
  EXPECT_EQ(requests("renew"), GetParam().renewals);
  const std::string yaml = *velmor::ReadFile(dataFile("qr.yaml"));
  if (GetParam().renewals == 1) {
    EXPECT_THAT(yaml, HasSubstr(sim_->Counters()[0]["qrCode"]["data"].get<std::string>()))
        << "the new code is saved";
  } else {
    EXPECT_EQ(yaml, "stale");
  }
  flow_->stopTransaction();
  ASSERT_TRUE(rec_.waitForEnd());
}

INSTANTIATE_TEST_SUITE_P(ValidFor, RenewalTest, ::testing::Values(Renewal{47, 1}, Renewal{49, 0}),
                         [](const auto& info) { return std::to_string(info.param.hours) + "h"; });

TEST_F(StandInFlowTest, EarlierTaskSendsNothingOnceALaterStartHasBegun) {
  start();
  // The first task's next poll answers FAILED, and that answer is held until the stop and
  // the second start have happened.
  flowCalls_->hold("FAILED");
  ASSERT_TRUE(flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).ok());
  const std::string first = transactionID();
  sim_->AddFault({{"op", "transaction"},
                  {"match", first},
                  {"status", 200},
                  {"body", Json{{"id", first}, {"state", "FAILED"}}.dump()},
                  {"times", 1}});
  ASSERT_TRUE(flowCalls_->waitUntilHeld());
  // The window clears the flag and a new start sets it again before the first task looked.
  flow_->stopTransaction();
  ASSERT_TRUE(flow_->eDokladyGRPCstartServerTransaction(testing::kDatasetUUID).ok());
  ASSERT_NE(transactionID(), first);
  const int answered = flowCalls_->polls();
  flowCalls_->release();
  // Only the second task polls now; it goes on.
  EXPECT_TRUE(flowCalls_->waitForPolls(answered + 3));
  EXPECT_TRUE(flow_->transactionRunning()) << "the first task's final answer did not stop it";
  flow_->stopTransaction();
  ASSERT_TRUE(rec_.waitForEnd());
  flow_.reset();  // waits for every task

  const std::vector<std::string> states = rec_.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "FAILED"), 0)
      << "the first task's last answer was never sent";
  const std::vector<std::string> displays = rec_.displays();
  EXPECT_EQ(std::count_if(displays.begin(), displays.end(),
                          [](const std::string& d) { return absl::StartsWith(d, "setImage|"); }),
            1)
      << "only the current task resets the display";
}

}  // namespace
}  // namespace mirvex
