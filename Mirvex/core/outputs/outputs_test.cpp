// The outputs of the desktop: the walk's order and failures over test outputs, and a test
// output registered beside the site's real ones through a start-up, a verification on the
// fake gateway, an approval and two closings.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "core/epd/epd.h"
#include "core/export/export.h"
#include "core/flow/flow.h"
#include "core/gateway/fake_calls.h"
#include "core/log.h"
#include "core/outputs/site.h"
#include "gmock/gmock.h"
#include "support/temp_root.h"
#include "velmor/files.h"

namespace mirvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDatasetUUID[] = "0d7c9f52-3a5e-4f4e-9b7a-1f2e3d4c5b6a";

// Tells every event it hears to a shared journal as "NAME event [argument] [what `probe`
// saw then]"; fails the events named in `failing`.
class TestOutput : public Output {
 public:
  // The shared record of all outputs in one test. The lines stand in the order of the calls, so
  // comparing the whole list checks order and absence together.
  struct Journal {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    // Notifies while the lock is held; a waiter wakes, takes the lock and counts the lines again.
    void add(std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
      cv.notify_all();
    }
    // Returns a copy made under the lock, so a test can compare it while another thread may still
    // be adding lines.
    std::vector<std::string> get() {
      std::lock_guard lock(mu);
      return lines;
    }
    // Waits until the journal holds at least n lines in total, counting those added before the
    // call. Gives false after 30 seconds, so a missing event fails the test instead of hanging it.
    bool waitFor(size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= n; });
    }
  };

  TestOutput(std::string name, Journal* journal, std::vector<std::string> failing = {},
             std::function<std::string()> probe = {})
      : name_(std::move(name)),
        journal_(journal),
        failing_(std::move(failing)),
        probe_(std::move(probe)) {}

  std::string_view name() const override { return name_; }
  absl::Status load() override { return hear("load", ""); }
  absl::Status idle() override { return hear("idle", ""); }
  absl::Status started(std::string_view qr, std::string_view validTo) override {
    return hear("started", absl::StrCat(std::string(qr), " ", std::string(validTo)));
  }
  // An empty Action leaves the argument out, so a default result is told as just "receiver
  // approved". Otherwise both names are told around a bar: "confirm Jana|" shows that the family
  // name arrived empty.
  absl::Status approved(const tConfig&, const tCZeDokladyResult& r) override {
    return hear("approved", r.Action.empty()
                                ? ""
                                : absl::StrCat(r.Action, " ", r.GivenName, "|", r.FamilyName));
  }
  absl::Status closing(const tConfig&, const tCZeDokladyResult& r) override {
    return hear("closing", r.Action);
  }

 private:
  // The line is added before the failure is decided, so a refused event still stands in the
  // journal. The probe runs first and without the journal's lock, so its text describes the moment
  // at which this output was called.
  absl::Status hear(const std::string& event, const std::string& argument) {
    std::string line = absl::StrCat(name_, " ", event);
    if (!argument.empty()) absl::StrAppend(&line, " ", argument);
    if (probe_) absl::StrAppend(&line, " [", probe_(), "]");
    journal_->add(line);
    // The event name must match exactly. The error text carries the output's name, as in "files
    // refused approved", which lets a test tell whose error came back.
    for (const std::string& f : failing_) {
      if (f == event) return absl::UnavailableError(absl::StrCat(name_, " refused ", event));
    }
    return absl::OkStatus();
  }

  std::string name_;
  // Not owned: the journal must outlive the output, so the tests declare it before the Outputs
  // that holds the output.
  Journal* journal_;
  std::vector<std::string> failing_;
  std::function<std::string()> probe_;
};

// Each case runs an approval and then a closing on the same outputs. An approval is expected to
// stop at the first failure, across all routes. A closing is expected to lose only the rest of the
// failing route: when "files" fails, "program" is skipped, but "receiver" and "device" still hear
// it.
TEST(Outputs, RoutesOrderTheExportsAndFailuresEndThem) {
  struct Case {
    const char* what;
    std::vector<std::string> failing;  // "ROUTE:EVENT" of the output that fails
    std::vector<std::string> approved;
    // Empty stands for success, because an OK status has an empty message.
    std::string approvalError;
    std::vector<std::string> closing;
    // Text expected on stderr from the closing; empty means that no refusal may be logged there.
    std::string logged;
  };
  const Case cases[] = {
      {"all succeed",
       {},
       {"receiver approved", "files approved", "program approved", "device approved"},
       "",
       {"files closing", "program closing", "receiver closing", "device closing"},
       ""},
      {"the receiver fails: nothing is written; the closing still writes",
       {"receiver:approved", "receiver:closing"},
       {"receiver approved"},
       "receiver refused approved",
       {"files closing", "program closing", "receiver closing", "device closing"},
       "receiver: receiver refused closing"},
      {"the files fail: the program after them hears nothing, the receiver still does",
       {"files:approved", "files:closing"},
       {"receiver approved", "files approved"},
       "files refused approved",
       {"files closing", "receiver closing", "device closing"},
       "files: files refused closing"},
  };
  for (const Case& c : cases) {
    TestOutput::Journal journal;
    Outputs outputs;
    // Added out of route order: the routes, not the additions, order the exports.
    const std::pair<Route, const char*> added[] = {{Route::kDevice, "device"},
                                                   {Route::kFiles, "files"},
                                                   {Route::kReceiver, "receiver"},
                                                   {Route::kFiles, "program"}};
    for (const auto& [route, name] : added) {
      std::vector<std::string> failing;
      for (const std::string& f : c.failing) {
        // Keeps the events meant for this output: for "files", the entry "files:approved" gives
        // "approved" and "receiver:approved" is passed over. The colon is part of the compared
        // prefix, so a name cannot match a longer one that begins with it.
        if (f.rfind(absl::StrCat(name, ":"), 0) == 0) failing.push_back(f.substr(f.find(':') + 1));
      }
      outputs.add(route, std::make_unique<TestOutput>(name, &journal, failing));
    }
    const absl::Status approval = outputs.approved(tConfig{}, tCZeDokladyResult{});
    EXPECT_EQ(approval.message(), c.approvalError) << c.what;
    EXPECT_EQ(journal.get(), c.approved) << c.what;

    // Cleared so that the closing is compared alone. No lock is needed, as this test starts no
    // other thread.
    journal.lines.clear();
    ::testing::internal::CaptureStderr();
    // The failures of a closing are looked for in the captured log, not in a returned status.
    outputs.closing(tConfig{}, tCZeDokladyResult{});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(journal.get(), c.closing) << c.what;
    if (c.logged.empty()) {
      EXPECT_THAT(logged, Not(HasSubstr("refused"))) << c.what;
    } else {
      EXPECT_THAT(logged, HasSubstr(c.logged)) << c.what;
    }
  }
}

TEST(Outputs, EveryOutputHearsTheDisplayEventsAndTheFirstErrorIsReturned) {
  TestOutput::Journal journal;
  Outputs outputs;
  outputs.add(Route::kDevice, std::make_unique<TestOutput>(
                                  "first", &journal, std::vector<std::string>{"started", "idle"}));
  outputs.add(Route::kReceiver, std::make_unique<TestOutput>("second", &journal,
                                                             std::vector<std::string>{"started"}));
  // Both outputs refuse "started", yet both must hear it, and the error of the one added first is
  // returned.
  EXPECT_EQ(outputs.display("setQR", "QR", "2030-01-01T00:00:00Z").message(),
            "first refused started");
  EXPECT_EQ(outputs.display("setImage", "", "").message(), "first refused idle");
  // An unknown action is refused before any output hears it: the journal below has no line for it.
  EXPECT_EQ(outputs.display("setRotation", "", "").message(), "invalid action");
  EXPECT_THAT(journal.get(),
              ElementsAre("first started QR 2030-01-01T00:00:00Z",
                          "second started QR 2030-01-01T00:00:00Z", "first idle", "second idle"));
  // Start-up: the first failing load ends it.
  journal.lines.clear();
  Outputs loading;
  loading.add(Route::kFiles,
              std::make_unique<TestOutput>("broken", &journal, std::vector<std::string>{"load"}));
  loading.add(Route::kFiles, std::make_unique<TestOutput>("later", &journal));
  EXPECT_EQ(loading.load().message(), "broken refused load");
  EXPECT_THAT(journal.get(), ElementsAre("broken load"));
}

TEST(SiteOutputs, ATestOutputBesideTheRealOnesHearsAVerificationInOrder) {
  velmor::testing::TempRoot root;
  App app(App::Options{});
  ASSERT_TRUE(app.initDataDir().ok());
  for (const auto& [name, text] : {std::pair{kTemplateAPI, "{{.Action}} {{.GivenName}}"},
                                   std::pair{kTemplateFile, "{{.Action}};{{.TriggerID}}"}}) {
    ASSERT_TRUE(velmor::WriteFileAtomic(absl::StrCat(app.dataDir(), "/", name), text, 0644).ok());
  }
  tConfig cfg = configDefaults(app.dataDir());
  cfg.CZQrOutput = "screen";
  // The HTTP export's order is the export tests' (ResultExport builds siteOutputs itself).
  cfg.APIClient = false;
  cfg.FileExport = true;
  cfg.FileExportPath = root.Path("out/result.txt");
  cfg.FileExternalApp.clear();
  tCZDataset ds;
  ds.UUID = kDatasetUUID;
  ds.DocumentName = "ID";
  ds.GivenName = kModeProcess;
  ds.FamilyName = kModeCheck;
  cfg.CZDatasets = {ds};
  ASSERT_TRUE(app.setConfig(cfg).ok());

  // What the real outputs have done when the test output hears an event.
  const std::string exportFile = cfg.FileExportPath;
  // Reads the export file anew at each event, so the bracketed text in the journal tells whether
  // the file route has already acted. "file none" means that it could not be read.
  const auto seen = [&] {
    const absl::StatusOr<std::string> file = velmor::ReadFile(exportFile);
    return absl::StrCat("file ", file.ok() ? *file : std::string("none"));
  };
  TestOutput::Journal journal;
  Epd epd(app.dataDir(), [&app] { return app.config()->CZQrOutput; });
  // The outputs keep pointers to the app and the display, so both are declared earlier and
  // destroyed later.
  Outputs outputs = siteOutputs({&app, &epd});
  // Added to the receiver route, which comes before the files on an approval and after them on a
  // closing. The expected lines below rely on this.
  outputs.add(Route::kReceiver,
              std::make_unique<TestOutput>("test", &journal, std::vector<std::string>{}, seen));

  // Start-up.
  ASSERT_TRUE(outputs.load().ok());
  EXPECT_TRUE(velmor::FileExists(absl::StrCat(app.dataDir(), "/epdConfig.json")))
      << "the display's settings, made by its load";
  ASSERT_TRUE(outputs.idle().ok());

  // A verification that the citizen answers.
  testing::FakeGatewayCalls gateway;
  gateway.setCodes({"COUNTER", "2030-01-01T00:00:00Z"}, {"RENEWED", "2030-01-01T00:00:00Z"});
  velmor::Transaction open;
  open.state = "OPEN";
  open.qrCode.code = "https://edoklady.example/t/1";
  open.qrCode.validTo = "2030-01-01T00:00:00Z";
  velmor::Transaction answered = open;
  answered.state = "RESPONSE_RECEIVED";
  answered.result.status = "SUCCESS";
  answered.result.documents.push_back({});
  // Values are stored by the attribute's position in the table, so the position is found by key
  // and not written as a fixed number.
  for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
    const std::string_view key = velmor::kAttributes[i].key;
    if (key == "given_name") answered.result.documents[0].values[i] = "Jana";
    if (key == "family_name") answered.result.documents[0].values[i] = "Vzorná";
  }
  gateway.setTransactions(open, {answered});
  PrintQR printQR(&app, &gateway);
  Flow::Options options;
  options.pollInterval = std::chrono::milliseconds(1);
  // Holds the outputs by reference; they are declared before the flow and so outlive it.
  options.display = [&outputs](std::string_view a, std::string_view t, std::string_view v) {
    return outputs.display(a, t, v);
  };
  Flow flow(&app, &printQR, &gateway, options);
  // The exporter reaches the flow through three functions: one reads the results with the current
  // dataset, one stores a result back, one gives the trigger's identifier. The outputs it tells
  // are the ones the flow displays on.
  ResultExport exporter(&app,
                        {[&flow] {
                           return std::make_pair(flow.transactionState().Results,
                                                 flow.currentDataset().value_or(tCZDataset{}));
                         },
                         [&flow](const tCZeDokladyResult& r) {
                           flow.setTransactionState({"", "", r});
                         },
                         [&flow] { return flow.triggerID(); }},
                        &outputs);
  flow.setTriggerID("T-1");
  ASSERT_TRUE(flow.eDokladyGRPCstartServerTransaction(kDatasetUUID).ok());
  // The four lines are load, idle, started and the idle that follows the answer. Exporting earlier
  // could find no result yet.
  ASSERT_TRUE(journal.waitFor(4)) << "the end of the polling";

  // The clerk approves, the window closes; closed again with no approval, the closing is told.
  ASSERT_TRUE(exporter.ExportData().ok());
  // The first call follows an approval and adds no line; the second has no approval before it and
  // adds the "cancel" line. Two calls therefore leave one closing in the journal.
  exporter.exportEmpty();
  exporter.exportEmpty();
  flow.shutdown();

  EXPECT_THAT(journal.get(),
              ElementsAre("test load [file none]", "test idle [file none]",
                          "test started https://edoklady.example/t/1 2030-01-01T00:00:00Z "
                          "[file none]",
                          "test idle [file none]",
                          // before the file route
                          "test approved confirm Jana| [file none]",
                          // after the file route
                          "test closing cancel [file cancel;T-1]"));
  // The file template joins action and trigger with a semicolon. The whole content is the
  // closing's text, so nothing written for the approval remains in front of it.
  EXPECT_EQ(*velmor::ReadFile(exportFile), "cancel;T-1");
}

}  // namespace
}  // namespace mirvex
