// The eDoklady operations without gRPC: the refusal while no certificate is configured, the
// backend chosen afresh for every call, and the caller as the backends and the audit trail
// name it.
#include "service/edoklady_operations.h"

#include <functional>
#include <string>
#include <vector>

#include "common/recording_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "registry/registry.h"
#include "temp_root.h"

namespace corvane {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FixedCaller final : public Caller {
 public:
  std::string Address() const override { return "192.0.2.7:4000"; }
  std::string Name() const override { return "workstation ws-1"; }
};

class EDokladyOperationsTest : public ::testing::Test {
 protected:
  EDokladyOperationsTest()
      : site_(Instance(0), log_, root_.MakeDir("gw"), velmor::Time::NowPlus(3600)),
        registry_(
            root_.Path("gw/system.db"), log_,
            [](const std::string&) -> absl::StatusOr<CounterQR> {
              return absl::UnavailableError("no eDoklady in this test");
            },
            [] { return velmor::Time::Now(); }) {
    root_.WriteFile("gw/specimenPortrait-eDoklady-CZ.png", "portrait");
    root_.WriteFile("gw/specimenSignature-eDoklady-CZ.png", "signature");
    EXPECT_TRUE(registry_.Open().ok());
    EXPECT_TRUE(registry_.RecordHeartbeat({"c1", "PC1", "Mirvex", "1.0.0"}).ok());
    site_.set_registry(&registry_);
  }

  void SetCertificate(const std::string& name) {
    tConfig config = *site_.config();
    config.eDoklady.certificateCommonName = name;
    site_.set_config(config);
  }

  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  static ClientID Id(const std::string& id) {
    ClientID request;
    request.set_clientid(id);
    return request;
  }

  velmor::testing::TempRoot root_;
  RecordingLogger log_;
  Context site_;
  tDatabase registry_;
  FixedCaller caller_;
};

TEST_F(EDokladyOperationsTest, EveryCounterOperationIsRefusedWithoutCertificate) {
  EDokladyOperations operations(site_);
  QRCode qr;
  VirtualService counter;
  VirtualServices counters;
  const struct {
    const char* name;
    std::function<absl::Status()> call;
  } cases[] = {
      {"GetQRCode", [&] { return operations.GetQRCode(Id("c1"), caller_, &qr); }},
      {"GetNewQRCode", [&] { return operations.GetNewQRCode(Id("c1"), caller_, &qr); }},
      {"ListVirtualServices", [&] { return operations.ListVirtualServices(caller_, &counters); }},
      {"CreateVirtualService",
       [&] { return operations.CreateVirtualService(VirtualService(), caller_, &counter); }},
      {"DeleteVirtualService",
       [&] { return operations.DeleteVirtualService(VirtualService(), caller_); }},
      {"GetVirtualService",
       [&] { return operations.GetVirtualService(Id("c1"), caller_, &counter); }},
      {"UpdateVirtualService",
       [&] { return operations.UpdateVirtualService(Id("c1"), caller_, &counter); }},
  };
  for (const auto& c : cases) {
    log_.clear();
    const absl::Status s = c.call();
    EXPECT_EQ(s, absl::FailedPreconditionError("CertificateCommonName not set")) << c.name;
    EXPECT_EQ(log_.lines(), std::vector<std::string>{std::string("E GRPC-") + c.name +
                                                     " error: CertificateCommonName not set"})
        << c.name;
  }
}

// A verification call looks its client up first: an unknown client hears so (with the
// caller's address) even while no certificate is configured.
TEST_F(EDokladyOperationsTest, VerificationChecksTheClientBeforeTheCertificate) {
  EDokladyOperations operations(site_);
  Transaction answer;
  TransactionRequest start;
  const struct {
    const char* operation;
    std::string client;
    std::function<absl::Status()> call;
    std::string error;
    std::string logged;
  } cases[] = {
      {"StartServerTransaction", "ghost",
       [&] {
         start.set_clientid("ghost");
         return operations.StartServerTransaction(start, caller_, &answer);
       },
       "client ghost not found in system database (IP: 192.0.2.7:4000)",
       "client not found in system database"},
      {"StartServerTransaction", "c1",
       [&] {
         start.set_clientid("c1");
         return operations.StartServerTransaction(start, caller_, &answer);
       },
       "CertificateCommonName not set", "CertificateCommonName not set"},
      {"GetServerTransaction", "ghost",
       [&] { return operations.GetServerTransaction(Id("ghost"), caller_, &answer); },
       "client ghost not found in system database (IP: 192.0.2.7:4000)",
       "client not found in system database"},
      {"GetServerTransaction", "c1",
       [&] { return operations.GetServerTransaction(Id("c1"), caller_, &answer); },
       "CertificateCommonName not set", "CertificateCommonName not set"},
  };
  for (const auto& c : cases) {
    log_.clear();
    const absl::Status s = c.call();
    EXPECT_EQ(s.message(), c.error) << c.operation << " " << c.client;
    EXPECT_THAT(log_.lines(),
                Contains(std::string("E GRPC-") + c.operation + " error: " + c.logged))
        << c.operation << " " << c.client;
    EXPECT_THAT(LinesWith("AUDIT "), IsEmpty()) << "a failed call is not audited";
  }
}

// The certificate configured when a call begins chooses its backend: the specimen person
// for the reserved name, the eDoklady API for any other.
TEST_F(EDokladyOperationsTest, BackendIsChosenAfreshForEveryCall) {
  EDokladyOperations operations(site_);
  const struct {
    std::string certificate;
    std::string qr_code;  // the specimen's answer; empty for a failure
    std::string error;
  } cases[] = {
      {kSpecimenCommonName, kSpecimenCommonName, ""},
      {"Velmor Test", "", "client ghost not found in system database (IP: 192.0.2.7:4000)"},
      {"", "", "CertificateCommonName not set"},
      {kSpecimenCommonName, kSpecimenCommonName, ""},
  };
  for (const auto& c : cases) {
    SetCertificate(c.certificate);
    QRCode qr;
    const absl::Status s = operations.GetQRCode(Id("ghost"), caller_, &qr);
    EXPECT_EQ(s.message(), c.error) << c.certificate;
    EXPECT_EQ(qr.qrcode(), c.qr_code) << c.certificate;
  }
}

TEST_F(EDokladyOperationsTest, AuditNamesTheCallerOnceForRepeatedPolls) {
  SetCertificate(kSpecimenCommonName);
  EDokladyOperations operations(site_);
  TransactionRequest start;
  start.set_clientid("c1");
  start.add_documents()->set_documentname("ID");
  Transaction started;
  ASSERT_TRUE(operations.StartServerTransaction(start, caller_, &started).ok());

  const std::vector<std::string> starts = LinesWith("AUDIT verification started");
  ASSERT_EQ(starts.size(), 1u) << ::testing::PrintToString(log_.lines());
  EXPECT_THAT(starts[0], HasSubstr(" client=\"c1\" host=\"PC1\" peer=192.0.2.7:4000 "
                                   "caller=\"workstation ws-1\" transaction=\"" +
                                   started.id() + "\""));

  for (int poll = 0; poll < 3; ++poll) {
    Transaction polled;
    ASSERT_TRUE(operations.GetServerTransaction(Id("c1"), caller_, &polled).ok());
  }
  const std::vector<std::string> states = LinesWith("AUDIT verification state");
  ASSERT_EQ(states.size(), 1u) << "the same answer is audited once";
  EXPECT_THAT(states[0], HasSubstr(" peer=192.0.2.7:4000 caller=\"workstation ws-1\" "));
}

}  // namespace
}  // namespace corvane
