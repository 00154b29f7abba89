// The audit trail: what reaches the log and the audit trail's own file.
#include "service/audit.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/recording_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "monitor/metrics.h"
#include "site/config.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

struct Workstation final : Caller {
  std::string Address() const override { return "192.0.2.9:5000"; }
  std::string Name() const override { return "workstation ws-2"; }
};

class AuditTest : public ::testing::Test {
 protected:
  AuditTest() {
    request_.set_clientid("c1");
    request_.add_documents()->set_documentname("ID");
    // What the specimen mode answers to every verification: the start with a new id, every
    // poll with the same transaction and state.
    started_.set_id("first");
    started_.set_state("OPEN");
    polled_.set_id(kSpecimenCommonName);
    polled_.set_state("RESPONSE_RECEIVED");
    polled_.set_resultstatus("SUCCESS");
  }

  // The AUDIT lines of the log that begin with `event`, without the level.
  std::vector<std::string> AuditLines(const std::string& event) const {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      if (line.rfind("I AUDIT " + event, 0) == 0) out.push_back(line.substr(2));
    }
    return out;
  }

  velmor::testing::TempRoot root_;
  RecordingLogger log_;
  AuditFile file_{root_.Path(AuditFile::kFileName), log_};
  Audit audit_{log_, &file_};
  Workstation caller_;
  TransactionRequest request_;
  Transaction started_, polled_;
};

// Each verification at a workstation gets its state line, even when its answers repeat the
// last verification's; repeated polls within one verification still add nothing.
TEST_F(AuditTest, EveryVerificationAtOneWorkstationGetsItsStateLine) {
  for (const int polls : {1, 3}) {
    SCOPED_TRACE(polls);
    log_.clear();
    for (int verification = 0; verification < 2; ++verification) {
      audit_.VerificationStarted(caller_, "PC1", request_, started_);
      for (int i = 0; i < polls; ++i) audit_.VerificationPolled(caller_, "c1", "PC1", polled_);
    }
    EXPECT_EQ(AuditLines("verification started").size(), 2u);
    EXPECT_EQ(AuditLines("verification state").size(), 2u)
        << ::testing::PrintToString(log_.lines());
  }
}

// Another workstation's verification does not reset this one's memory.
TEST_F(AuditTest, AnotherWorkstationsStartKeepsThePollsMemory) {
  audit_.VerificationStarted(caller_, "PC1", request_, started_);
  audit_.VerificationPolled(caller_, "c1", "PC1", polled_);
  request_.set_clientid("c2");
  audit_.VerificationStarted(caller_, "PC2", request_, started_);
  audit_.VerificationPolled(caller_, "c1", "PC1", polled_);
  EXPECT_EQ(AuditLines("verification state").size(), 1u);
}

// The file holds exactly the AUDIT lines of the log, of every kind, in their order.
TEST_F(AuditTest, TheFileHoldsEveryAuditLine) {
  audit_.VerificationStarted(caller_, "PC1", request_, started_);
  log_.Info("GRPC-GetServerTransaction received: ClientID: \"c1\"");
  audit_.VerificationPolled(caller_, "c1", "PC1", polled_);
  CounterChange change;
  change.change = "created";
  change.client_id = "c1";
  change.host = "PC1";
  audit_.CounterChanged(nullptr, change);
  log_.Warning("something else");
  audit_.ClientDeleted(caller_, "c1", "PC1");
  audit_.CertificateSet(caller_, kSpecimenCommonName);
  const std::vector<std::string> logged = AuditLines("");
  ASSERT_EQ(logged.size(), 5u) << ::testing::PrintToString(log_.lines());
  std::string expected;
  for (const std::string& line : logged) expected += line + "\n";
  EXPECT_EQ(root_.ReadFile(AuditFile::kFileName), expected);
}

struct NamedWorkstation final : Caller {
  explicit NamedWorkstation(std::string n) : name(std::move(n)) {}
  std::string Address() const override { return "192.0.2.9:5000"; }
  std::string Name() const override { return name; }
  std::string name;
};

// A rate of `burst` lines at once and `per_second` after that, on the clock `now`.
Audit::Limits Limits(const std::chrono::steady_clock::time_point& now, double burst,
                     double per_second) {
  Audit::Limits limits;
  limits.burst = burst;
  limits.per_second = per_second;
  limits.now = [&now] { return now; };
  return limits;
}

// One workstation writing far beyond its rate loses its own lines only: another's line is
// written, the flood's drops are told by one line once the flooder has room again, and no
// line is longer than the bound.
TEST(AuditRateTest, AFloodingWorkstationLosesOnlyItsOwnLines) {
  RecordingLogger log;
  Metrics metrics;
  std::chrono::steady_clock::time_point now{};
  Audit::Limits limits = Limits(now, 5, 1);
  limits.max_line_bytes = 300;
  Audit audit(log, nullptr, &metrics, limits);
  const NamedWorkstation flooder("workstation flood"), other("workstation other");
  for (int i = 0; i < 1000; ++i) audit.ClientDeleted(flooder, "flood", std::string(255, '\x01'));
  audit.ClientDeleted(other, "other", "PC-OTHER");
  now += std::chrono::seconds(2);
  audit.ClientDeleted(other, "other", "PC-OTHER");

  int flood_lines = 0, other_lines = 0;
  std::vector<std::string> summaries;
  for (const std::string& line : log.lines()) {
    EXPECT_LE(line.size(), 2 + limits.max_line_bytes + 20) << line;
    if (line.find("client=\"flood\"") != std::string::npos) ++flood_lines;
    if (line.find("client=\"other\"") != std::string::npos) ++other_lines;
    if (line.rfind("I AUDIT lines dropped", 0) == 0) summaries.push_back(line);
  }
  EXPECT_EQ(flood_lines, 5);
  EXPECT_EQ(other_lines, 2);
  ASSERT_EQ(summaries.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_THAT(summaries[0], ::testing::HasSubstr("source=\"workstation flood\" dropped=995 "));
  EXPECT_THAT(metrics.Page(), ::testing::HasSubstr("corvane_audit_lines_dropped_total 995"));
}

// Without certificates each client id counts on its own; past the number of sources kept,
// the newcomers share one bucket and cannot grow the audit's memory.
TEST(AuditRateTest, SourcesBeyondTheLimitShareOneBucket) {
  RecordingLogger log;
  std::chrono::steady_clock::time_point now{};
  Audit::Limits limits = Limits(now, 2, 0.001);
  limits.max_sources = 10;
  Audit audit(log, nullptr, nullptr, limits);
  const NamedWorkstation anonymous("-");
  for (int i = 0; i < 1000; ++i) audit.ClientDeleted(anonymous, "c" + std::to_string(i), "PC");
  size_t written = 0;
  for (const std::string& line : log.lines()) written += line.rfind("I AUDIT client", 0) == 0;
  // The first ten sources take their own bucket, all the rest the shared one.
  EXPECT_EQ(written, 10u + 2u);
}
}  // namespace
}  // namespace corvane
