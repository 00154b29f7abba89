// The audit trail over the service layer with the specimen backend: what reaches the log
// and the audit trail's own file.
#include "service/audit.h"

#include <string>
#include <vector>

#include "backend/api_backend.h"
#include "backend/specimen_backend.h"
#include "backend/workstation_fixture.h"
#include "gtest/gtest.h"
#include "service/edoklady_operations.h"

namespace corvane {
namespace {

class FixedCaller final : public Caller {
 public:
  std::string Address() const override { return "192.0.2.7:4000"; }
  std::string Name() const override { return "workstation ws-1"; }
};

class AuditTest : public testing::WorkstationFixture {
 protected:
  AuditTest()
      : site_(Instance(0), log_, root_.MakeDir("gw"), velmor::Time::NowPlus(3600)),
        file_(root_.Path("gw/audit.log"), log_),
        audit_(log_, &file_),
        api_(registry_, transport_, log_, root_.Path("gw")),
        specimen_(
            kSpecimenCommonName, root_.Path("gw"), [this] { return site_.specimen_qr_valid_to(); },
            [this](velmor::Time t) { site_.set_specimen_qr_valid_to(t); }),
        operations_(site_, audit_, api_, specimen_) {
    root_.WriteFile("gw/specimenPortrait-eDoklady-CZ.png", "portrait");
    root_.WriteFile("gw/specimenSignature-eDoklady-CZ.png", "signature");
    site_.set_registry(&registry_);
    tConfig config = *site_.config();
    config.eDoklady.certificateCommonName = kSpecimenCommonName;
    site_.set_config(config);
  }

  // One verification at workstation c1: its start and `polls` polls.
  void Verify(int polls) {
    TransactionRequest start;
    start.set_clientid("c1");
    start.add_documents()->set_documentname("ID");
    Transaction answer;
    ASSERT_TRUE(operations_.StartServerTransaction(start, caller_, &answer).ok());
    for (int i = 0; i < polls; ++i) {
      ASSERT_TRUE(operations_.GetServerTransaction(Id("c1"), caller_, &answer).ok());
    }
  }

  // The AUDIT lines of the log, without the level.
  std::vector<std::string> AuditLines(const std::string& event) const {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      if (line.rfind("I AUDIT " + event, 0) == 0) out.push_back(line.substr(2));
    }
    return out;
  }

  Context site_;
  FixedCaller caller_;
  AuditFile file_;
  Audit audit_;
  ApiBackend api_;
  SpecimenBackend specimen_;
  EDokladyOperations operations_;
};

// The specimen mode answers every verification with the same transaction and state: each
// verification still gets its state line, and repeated polls within one still do not.
TEST_F(AuditTest, EveryVerificationAtOneWorkstationGetsItsStateLine) {
  for (const int polls : {1, 3}) {
    SCOPED_TRACE(polls);
    log_.clear();
    for (int verification = 0; verification < 2; ++verification) Verify(polls);
    EXPECT_EQ(AuditLines("verification started").size(), 2u);
    EXPECT_EQ(AuditLines("verification state").size(), 2u)
        << ::testing::PrintToString(log_.lines());
  }
}

// The file holds exactly the AUDIT lines of the log, in their order.
TEST_F(AuditTest, TheFileHoldsEveryAuditLine) {
  Verify(2);
  log_.Info("GRPC-GetServerTransaction received: clientID: \"c1\"");
  Verify(1);
  const std::vector<std::string> logged = AuditLines("");
  ASSERT_EQ(logged.size(), 4u) << ::testing::PrintToString(log_.lines());
  std::string expected;
  for (const std::string& line : logged) expected += line + "\n";
  EXPECT_EQ(root_.ReadFile("gw/audit.log"), expected);
}

}  // namespace
}  // namespace corvane
