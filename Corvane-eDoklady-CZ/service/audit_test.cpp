// The audit trail: what reaches the log and the audit trail's own file.
#include "service/audit.h"

#include <string>
#include <vector>

#include "common/recording_logger.h"
#include "gtest/gtest.h"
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

}  // namespace
}  // namespace corvane
