// A counter system drives a whole verification through the trigger API against the real
// gateway in specimen mode: the approved result reaches its HTTP endpoint and the export
// file with its trigger identifier; a rejected one sends only the "cancel" export.
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "absl/strings/str_format.h"
#include "core/export/export.h"
#include "core/flow/flow.h"
#include "core/flow/test_gateway.h"
#include "core/trigger/trigger.h"
#include "gmock/gmock.h"
#include "velmor/files.h"

namespace mirvex {
namespace {

using Json = nlohmann::json;

// The receiving system: keeps every posted body.
class Receiver {
 public:
  // The port is bound before the thread starts, so port() is valid once the constructor returns,
  // and an early connection waits in the listen queue.
  Receiver() {
    server_.Post("/in", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return, so that join can finish; a std::thread still joinable
  // when destroyed would end the process.
  ~Receiver() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// The desktop shell and the transaction page as far as this road needs them: opening the
// window makes the page take the start request and start; closing runs the closing export.
class CounterShell : public Shell, public EventSink {
 public:
  // Runs on a server thread inside the /triggernewdocument handler, so the start status is
  // recorded before the counter gets its reply. An empty dataset opens the window without a
  // transaction. While the start call holds mu_, events emitted from other threads wait in emit.
  void windowTransactionShow(bool show) override {
    flow->stopTransaction();
    std::lock_guard lock(mu_);
    visible_ = show;
    const std::string dataset = flow->StartTransactionRequested();
    if (!dataset.empty())
      started_.push_back(flow->eDokladyGRPCstartServerTransaction(dataset).status());
  }
  // The test counts exports as soon as /cancelnewdocument answers, so the closing export must
  // finish inside this call. The mutex is taken after the flow and exporter calls because emit
  // needs it too and it is not recursive.
  void windowTransactionClose() override {
    exporter->exportEmpty();
    flow->stopTransaction();
    std::lock_guard lock(mu_);
    visible_ = false;
  }
  bool windowTransactionVisible() override {
    std::lock_guard lock(mu_);
    return visible_;
  }
  void windowConfigShow() override {}
  void windowConfigClose() override {}
  void windowPrintShow() override {}
  void windowCacheCreate() override {}
  void messageBox(std::string_view, std::string_view, int) override {}

  // The name is checked before parsing because other events carry other payloads: "[null]" for
  // transactionClose has no state text to store.
  void emit(std::string_view name, const std::string& payload) override {
    if (name != kEventTranState) return;
    std::lock_guard lock(mu_);
    states_.push_back(Json::parse(payload)[0]["tranState"]);
    cv_.notify_all();
  }
  // Searches the whole history, not just the latest state, so a state that came and went before
  // the call still counts. Returns false after 30 seconds.
  bool waitForState(const std::string& state) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(states_.begin(), states_.end(), state) != states_.end();
    });
  }
  // Needed between two verifications: otherwise waitForState would be satisfied by the
  // RESPONSE_RECEIVED of the first one.
  void clearStates() {
    std::lock_guard lock(mu_);
    states_.clear();
  }
  std::vector<absl::Status> started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  // Neither pointer is owned. The handlers use both without a null check, so they must be set
  // before the trigger server starts.
  Flow* flow = nullptr;
  ResultExport* exporter = nullptr;

 private:
  // Guards the window flag, the states and the start results, which server threads and event
  // callers write while the test thread reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  bool visible_ = false;
  std::vector<std::string> states_;
  std::vector<absl::Status> started_;
};

class TriggerEndToEndTest : public testing::GatewayTest {
 protected:
  // Users go before what they use: first the server, so that no handler can still reach the flow
  // or the exporter, then the exporter, whose callbacks hold a raw Flow pointer, then the flow and
  // the PrintQR it was given.
  void TearDown() override {
    trigger_.reset();
    exporter_.reset();
    flow_.reset();
    printQR_.reset();
    GatewayTest::TearDown();
  }

  std::unique_ptr<ConnectionGatewayCalls> calls_;
  std::unique_ptr<PrintQR> printQR_;
  std::unique_ptr<Flow> flow_;
  std::unique_ptr<ResultExport> exporter_;
  std::unique_ptr<TriggerServer> trigger_;
  CounterShell shell_;
  Receiver receiver_;
};

TEST_F(TriggerEndToEndTest, ApprovedAndRejectedVerifications) {
  startSpecimenGateway();
  makeApp("screen");
  tConfig config = *app_->config();
  config.CZDefaultDataSet = testing::kDatasetUUID;
  config.APIClient = true;
  config.APIClientURL = absl::StrFormat("http://127.0.0.1:%d/in", receiver_.port());
  config.APIClientExportEmpty = true;
  config.FileExport = true;
  config.FileExternalApp.clear();
  ASSERT_TRUE(app_->setConfig(config).ok());
  for (const char* name : {"templateAPI.tmpl", "templateFile.tmpl"}) {
    root_.WriteFile(std::string("ProgramData/Velmor/Mirvex/") + name,
                    testing::readSource(std::string("Mirvex/data/") + name));
  }

  app_->setShell(&shell_);
  app_->setEventSink(&shell_);
  calls_ = std::make_unique<ConnectionGatewayCalls>(&app_->gateway());
  printQR_ = std::make_unique<PrintQR>(app_.get(), calls_.get());
  ASSERT_TRUE(printQR_->Get().ok());
  Flow::Options options;
  options.pollInterval = std::chrono::milliseconds(20);
  flow_ = std::make_unique<Flow>(app_.get(), printQR_.get(), calls_.get(), options);
  Flow* flow = flow_.get();
  exporter_ = std::make_unique<ResultExport>(
      app_.get(), ResultExport::Source{[flow] {
                                         return std::make_pair(
                                             flow->transactionState().Results,
                                             flow->currentDataset().value_or(tCZDataset{}));
                                       },
                                       [flow](const tCZeDokladyResult& results) {
                                         flow->setTransactionState({"", "", results});
                                       },
                                       [flow] { return flow->triggerID(); }});
  shell_.flow = flow;
  shell_.exporter = exporter_.get();
  trigger_ = std::make_unique<TriggerServer>(&shell_, [flow](std::string id, std::string req) {
    flow->setTriggerID(std::move(id));
    flow->setStartRequest(std::move(req));
  });
  const int port = velmor::testing::FreePort();
  trigger_->start(absl::StrFormat("127.0.0.1:%d", port));
  ASSERT_TRUE(trigger_->waitListening());
  httplib::Client counter("127.0.0.1", port);
  const std::string exportFile = app_->config()->FileExportPath;

  // Approved: the clerk's approval exports the result; closing the window adds nothing.
  auto res = counter.Get("/triggernewdocument?trigger_id=abc123&start_transaction=default");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(shell_.started().size(), 1u);
  ASSERT_TRUE(shell_.started()[0].ok()) << shell_.started()[0];
  ASSERT_TRUE(shell_.waitForState("RESPONSE_RECEIVED"));

  // While the citizen's data are on screen, web pages try to reset the verification and
  // re-tag it: a page whose name a rebinding DNS server points here, a cross-origin fetch
  // and an <img>. Each is refused; the window does not reload, nothing starts, and the
  // verification keeps its caller's identifier.
  const httplib::Headers fromPages[] = {
      {{"Host", absl::StrFormat("rebind.example:%d", port)}},
      {{"Origin", "https://rebind.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
  };
  for (const httplib::Headers& headers : fromPages) {
    for (const char* path : {"/triggernewdocument?trigger_id=attacker&start_transaction=default",
                             "/cancelnewdocument"}) {
      res = counter.Get(path, headers);
      ASSERT_TRUE(res) << path;
      EXPECT_THAT(res->status, ::testing::AnyOf(400, 403)) << headers.begin()->first;
    }
  }
  EXPECT_EQ(shell_.started().size(), 1u);
  EXPECT_TRUE(shell_.windowTransactionVisible());
  EXPECT_EQ(flow_->triggerID(), "abc123");
  EXPECT_EQ(flow_->transactionState().TranState, "RESPONSE_RECEIVED");
  ASSERT_TRUE(exporter_->ExportData().ok());

  ASSERT_EQ(receiver_.bodies().size(), 1u);
  const Json approved = Json::parse(receiver_.bodies()[0]);
  EXPECT_EQ(approved["action"], "confirm");
  EXPECT_EQ(approved["trigger_id"], "abc123");
  EXPECT_EQ(approved["resident_address"], "Lipová 512/27, Lhotka, Kladno 2");
  EXPECT_EQ(approved["family_name"], "") << "requested for checking only";
  const Json file = Json::parse(root_.ReadFile(exportFile.substr(root_.path().size() + 1)));
  EXPECT_EQ(file["trigger_id"], "abc123");
  EXPECT_EQ(file["action"], "confirm");
  EXPECT_EQ(file["person"]["resident_address"], "Lipová 512/27, Lhotka, Kladno 2");

  res = counter.Get("/cancelnewdocument");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(receiver_.bodies().size(), 1u);
  EXPECT_FALSE(exporter_->dataExported());

  // Rejected: the clerk does not approve; closing sends only the cancel export.
  shell_.clearStates();
  res = counter.Get("/triggernewdocument?trigger_id=rej-7&start_transaction=default");
  ASSERT_TRUE(res);
  ASSERT_EQ(shell_.started().size(), 2u);
  ASSERT_TRUE(shell_.waitForState("RESPONSE_RECEIVED"));
  res = counter.Get("/cancelnewdocument");
  ASSERT_TRUE(res);
  ASSERT_EQ(receiver_.bodies().size(), 2u);
  const Json cancelled = Json::parse(receiver_.bodies()[1]);
  EXPECT_EQ(cancelled["action"], "cancel");
  EXPECT_EQ(cancelled["trigger_id"], "rej-7");
  EXPECT_EQ(cancelled["resident_address"], "");
  const Json cancelFile = Json::parse(root_.ReadFile(exportFile.substr(root_.path().size() + 1)));
  EXPECT_EQ(cancelFile["action"], "cancel");
  EXPECT_EQ(cancelFile["trigger_id"], "rej-7");
  EXPECT_EQ(flow_->transactionState().Results.Action, "cancel");

  // An identifier with a control character is refused and kept out of later exports,
  // which stay JSON.
  res = counter.Get("/triggernewdocument?trigger_id=%07");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  exporter_->exportEmpty();
  const Json afterRefusal = Json::parse(root_.ReadFile(exportFile.substr(root_.path().size() + 1)));
  EXPECT_EQ(afterRefusal["trigger_id"], "rej-7");
}

}  // namespace
}  // namespace mirvex
