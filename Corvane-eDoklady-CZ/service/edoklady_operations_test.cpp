// The service layer without gRPC or sockets (eDoklady is a fake road): the refusal while no
// certificate is configured, the backend chosen afresh for every call, every failure logged
// once, and the audit trail of verifications, counters, clients and certificates.
#include "service/edoklady_operations.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/api_backend.h"
#include "backend/specimen_backend.h"
#include "backend/workstation_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "service/certificate_operations.h"
#include "service/info_operations.h"
#include "version/velmor_version.h"

namespace corvane {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Gives every test the same caller, so the expected audit text can be spelled out: Address()
// becomes the unquoted peer= field and the address in "client not found" errors, Name() the quoted
// caller= field.
class FixedCaller final : public Caller {
 public:
  std::string Address() const override { return "192.0.2.7:4000"; }
  std::string Name() const override { return "workstation ws-1"; }
};

// Builds the operations with both backends over one Context, one log and one registry. The tests
// call the operations, InfoOperations or CertificateOperations and then read the result from the
// answer, the log lines, the metrics page or the requests the transport received. The certificate
// is not set here, so a test that needs a backend sets one first.
class EDokladyOperationsTest : public testing::WorkstationFixture {
 protected:
  // Members are built in the order they are declared below, whatever the order of this list. site_
  // comes first, so the "gw" directory is made before api_ and specimen_ are given its path, and
  // the specimen's two closures have a site_ to read and write the QR validity in.
  EDokladyOperationsTest()
      : site_(Instance(0), log_, root_.MakeDir("gw"), velmor::Time::NowPlus(3600)),
        audit_(log_),
        api_(registry_, transport_, log_, root_.Path("gw")),
        specimen_(
            kSpecimenCommonName, root_.Path("gw"), [this] { return site_.specimen_qr_valid_to(); },
            [this](velmor::Time t) { site_.set_specimen_qr_valid_to(t); }),
        verifications_(metrics_),
        operations_(site_, audit_, verifications_, api_, specimen_) {
    // Any text will do as the two images, since no test here compares the portrait or the
    // signature.
    root_.WriteFile("gw/specimenPortrait-eDoklady-CZ.png", "portrait");
    root_.WriteFile("gw/specimenSignature-eDoklady-CZ.png", "signature");
    // The service classes reach the registry through site_, so records written straight to
    // registry_ in a test are the ones the operations see.
    site_.set_registry(&registry_);
  }

  // Changes the name in a copy of the current configuration and sets the copy as a whole, so the
  // other settings stay as they were and the next call finds the new name. An empty name means
  // that no certificate is configured.
  void SetCertificate(const std::string& name) {
    tConfig config = *site_.config();
    config.eDoklady.certificateCommonName = name;
    site_.set_config(config);
  }

  // Returns the matching lines in log order. The text is looked for anywhere in a line, not just
  // at its start, so a short one such as "E " must not occur in other lines that a test logs.
  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The name has to be the one the service logs, because the tests build the expected line "E
  // GRPC-<name> error: ..." from it. The call runs the operation, waits for its Done and returns
  // the status passed to it.
  struct Operation {
    const char* name;
    std::function<absl::Status()> call;
  };
  // One call of every operation, for client c1 or the counters named "Corvane-PC1".
  std::vector<Operation> EveryOperation() {
    // The requests are fixture members because the closures returned here run after this function
    // has ended; a local request would be gone by then.
    start_.set_clientid("c1");
    by_name_.set_virtualservicename("Corvane-PC1");
    return {
        {"StartServerTransaction",
         [this] {
           return testing::WaitFor([&](Done done) {
             operations_.StartServerTransaction(start_, caller_, &transaction_, std::move(done));
           });
         }},
        {"GetServerTransaction",
         [this] {
           return testing::WaitFor([this](Done done) {
             operations_.GetServerTransaction(Id("c1"), caller_, &transaction_, std::move(done));
           });
         }},
        {"GetQRCode",
         [this] {
           return testing::WaitFor(
               [&](Done done) { operations_.GetQRCode(Id("c1"), caller_, &qr_, std::move(done)); });
         }},
        {"GetNewQRCode",
         [this] {
           return testing::WaitFor([&](Done done) {
             operations_.GetNewQRCode(Id("c1"), caller_, &qr_, std::move(done));
           });
         }},
        {"ListVirtualServices",
         [this] {
           return testing::WaitFor([this](Done done) {
             operations_.ListVirtualServices(caller_, &counters_, std::move(done));
           });
         }},
        {"CreateVirtualService",
         [this] {
           return testing::WaitFor([this](Done done) {
             operations_.CreateVirtualService(by_name_, caller_, &counter_, std::move(done));
           });
         }},
        {"DeleteVirtualService",
         [this] {
           // An empty request, with neither an identifier nor a name, has to fail in the same
           // logged form as the one by name that follows.
           return testing::WaitFor([this](Done done) {
             operations_.DeleteVirtualService(VirtualService(), caller_, std::move(done));
           });
         }},
        {"DeleteVirtualService",
         [this] {
           return testing::WaitFor([this](Done done) {
             operations_.DeleteVirtualService(by_name_, caller_, std::move(done));
           });
         }},
        {"GetVirtualService",
         [this] {
           return testing::WaitFor([this](Done done) {
             operations_.GetVirtualService(Id("c1"), caller_, &counter_, std::move(done));
           });
         }},
        {"UpdateVirtualService",
         [this] {
           return testing::WaitFor([this](Done done) {
             operations_.UpdateVirtualService(Id("c1"), caller_, &counter_, std::move(done));
           });
         }},
    };
  }

  // Order matters from here to operations_: each object is declared after those its constructor is
  // given, as verifications_ after metrics_, and destruction runs the other way, so operations_
  // goes before everything it was built from.
  Context site_;
  FixedCaller caller_;
  Audit audit_;
  ApiBackend api_;
  SpecimenBackend specimen_;
  Metrics metrics_;
  VerificationMetrics verifications_;
  EDokladyOperations operations_;
  TransactionRequest start_;
  VirtualService by_name_;
  // These answers are reused from call to call and may hold leftovers. A test that compares an
  // answer's contents declares its own instead.
  Transaction transaction_;
  QRCode qr_;
  VirtualService counter_;
  VirtualServices counters_;
};

// No certificate is set, and the log is cleared before each call, so comparing the whole log
// proves that the refusal is its single line, with no audit line beside it. For GetQRCode that is
// "E GRPC-GetQRCode error: CertificateCommonName not set". Comparing whole statuses checks the
// code as well as the text.
TEST_F(EDokladyOperationsTest, EveryOperationIsRefusedWithoutCertificate) {
  for (const Operation& c : EveryOperation()) {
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
  Transaction answer;
  // Shared by both start cases, so each closure sets the client itself just before its call. Set
  // while the table is built, the last value would apply to both.
  TransactionRequest start;
  const struct {
    const char* operation;
    std::string client;
    std::function<absl::Status()> call;
    std::string error;
    // Kept apart from the error because the two differ for an unknown client: the caller hears the
    // identifier and its own address, while the log line has neither.
    std::string logged;
  } cases[] = {
      {"StartServerTransaction", "ghost",
       [&] {
         start.set_clientid("ghost");
         return testing::WaitFor([&](Done done) {
           operations_.StartServerTransaction(start, caller_, &answer, std::move(done));
         });
       },
       "client ghost not found in system database (IP: 192.0.2.7:4000)",
       "client not found in system database"},
      {"StartServerTransaction", "c1",
       [&] {
         start.set_clientid("c1");
         return testing::WaitFor([&](Done done) {
           operations_.StartServerTransaction(start, caller_, &answer, std::move(done));
         });
       },
       "CertificateCommonName not set", "CertificateCommonName not set"},
      {"GetServerTransaction", "ghost",
       [&] {
         return testing::WaitFor([&](Done done) {
           operations_.GetServerTransaction(Id("ghost"), caller_, &answer, std::move(done));
         });
       },
       "client ghost not found in system database (IP: 192.0.2.7:4000)",
       "client not found in system database"},
      {"GetServerTransaction", "c1",
       [&] {
         return testing::WaitFor([&](Done done) {
           operations_.GetServerTransaction(Id("c1"), caller_, &answer, std::move(done));
         });
       },
       "CertificateCommonName not set", "CertificateCommonName not set"},
  };
  for (const auto& c : cases) {
    log_.clear();
    const absl::Status s = c.call();
    EXPECT_EQ(s.message(), c.error) << c.operation << " " << c.client;
    // Contains rather than equality: the line has to be there, but this test leaves room for
    // others beside it.
    EXPECT_THAT(log_.lines(),
                Contains(std::string("E GRPC-") + c.operation + " error: " + c.logged))
        << c.operation << " " << c.client;
    EXPECT_THAT(LinesWith("AUDIT "), IsEmpty()) << "a failed call is not audited";
  }
}

// The certificate configured when a call begins chooses its backend: the specimen person
// for the reserved name, the eDoklady API for any other.
TEST_F(EDokladyOperationsTest, BackendIsChosenAfreshForEveryCall) {
  // Each row asks for the same unregistered client, which tells the backends apart: the specimen
  // answers without knowing the client and gives its reserved name as the QR text, while the API
  // backend refuses. The last row repeats the first to show that the specimen comes back after a
  // refusal.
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
  // operations_ stays the same object through all rows, so a backend remembered from an earlier
  // call would show up as a wrong answer in the next row.
  for (const auto& c : cases) {
    SetCertificate(c.certificate);
    QRCode qr;
    const absl::Status s = testing::WaitFor(
        [&](Done done) { operations_.GetQRCode(Id("ghost"), caller_, &qr, std::move(done)); });
    EXPECT_EQ(s.message(), c.error) << c.certificate;
    EXPECT_EQ(qr.qrcode(), c.qr_code) << c.certificate;
  }
}

TEST_F(EDokladyOperationsTest, AuditNamesTheCallerOnceForRepeatedPolls) {
  SetCertificate(kSpecimenCommonName);
  TransactionRequest start;
  start.set_clientid("c1");
  start.add_documents()->set_documentname("ID");
  Transaction started;
  ASSERT_TRUE(testing::WaitFor([&](Done done) {
                operations_.StartServerTransaction(start, caller_, &started, std::move(done));
              }).ok());

  const std::vector<std::string> starts = LinesWith("AUDIT verification started");
  ASSERT_EQ(starts.size(), 1u) << ::testing::PrintToString(log_.lines());
  // The transaction in the line must be the identifier the caller was given, so that the audit
  // trail can be matched with the answer. The host comes from the client's record, since the
  // request carries only "c1".
  EXPECT_THAT(starts[0], HasSubstr(" client=\"c1\" host=\"PC1\" peer=192.0.2.7:4000 "
                                   "caller=\"workstation ws-1\" transaction=\"" +
                                   started.id() + "\""));

  // The specimen gives the same answer to each poll, so three polls must leave one state line.
  // Without that rule a workstation polling in a loop would fill the audit trail.
  for (int poll = 0; poll < 3; ++poll) {
    Transaction polled;
    ASSERT_TRUE(testing::WaitFor([&](Done done) {
                  operations_.GetServerTransaction(Id("c1"), caller_, &polled, std::move(done));
                }).ok());
  }
  const std::vector<std::string> states = LinesWith("AUDIT verification state");
  ASSERT_EQ(states.size(), 1u) << "the same answer is audited once";
  EXPECT_THAT(states[0], HasSubstr(" peer=192.0.2.7:4000 caller=\"workstation ws-1\" "));
}

// Whatever fails below, the caller hears the error and the log holds it once, in the same
// form for every operation. eDoklady answers 404 to everything here.
TEST_F(EDokladyOperationsTest, EveryFailureIsLoggedOnceAsTheCallerHearsIt) {
  // Any name but the reserved one leads to the API backend, so the calls get past the certificate
  // check and fail further down.
  SetCertificate("Velmor Test");
  for (const Operation& c : EveryOperation()) {
    log_.clear();
    const absl::Status s = c.call();
    ASSERT_FALSE(s.ok()) << c.name;
    // Only error lines are compared, as a call may log at other levels on its way. The expected
    // text is taken from the returned status, so each operation can fail with its own message as
    // long as the log repeats it word for word.
    EXPECT_EQ(LinesWith("E "), std::vector<std::string>{std::string("E GRPC-") + c.name +
                                                        " error: " + std::string(s.message())})
        << c.name;
    EXPECT_THAT(LinesWith("AUDIT "), IsEmpty()) << c.name;
  }
}

// A counter that the gateway makes or adopts for a workstation while serving its call is
// audited with the workstation's host name and without a caller; one that a caller renews
// names the caller.
TEST_F(EDokladyOperationsTest, CountersChangedOnTheWayAreAudited) {
  SetCertificate("Velmor Test");
  // c2 needs a record of its own with host PC2, because the counter is looked for by host name:
  // "Corvane-" and "PC2" give "Corvane-PC2", the name of the counter k9 below.
  ASSERT_TRUE(registry_.RecordHeartbeat({"c2", "PC2", "Mirvex", "1.0.0"}).ok());
  const std::string held = R"({"id": "k9", "name": "Corvane-PC2", "qrCode": )"
                           R"({"data": "qr-9", "validTo": "2030-01-05T00:00:00Z"}})";
  // The list holds only k9. So c2 finds a counter with its name and adopts it, while c1, looking
  // for "Corvane-PC1", finds none and has one created by the POST below as k1.
  transport_.Answer("GET", "/integration/virtualServiceCounters",
                    {transport_.With(200, R"({"total": 1, "items": [)" + held + "]}")});
  transport_.Answer("GET", "/integration/virtualServiceCounters/k9", {transport_.With(200, held)});
  transport_.Answer(
      "POST", "/integration/virtualServiceCounters",
      {transport_.With(201, R"({"id": "k1", "name": "Corvane-PC1", "qrCode": )"
                            R"({"data": "qr-1", "validTo": "2030-01-02T03:04:05Z"}})")});
  transport_.Answer(
      "POST", "/integration/virtualServiceCounters/k1/generateQrCode",
      {transport_.With(200, R"({"data": "qr-2", "validTo": "2030-02-02T03:04:05Z"})")});
  // The QR text tells which way each call went: qr-1 comes with the creation of k1, qr-2 from
  // renewing k1, and qr-9 from the counter that already existed.
  QRCode qr;
  ASSERT_TRUE(testing::WaitFor([&](Done done) {
                operations_.GetQRCode(Id("c1"), caller_, &qr, std::move(done));
              }).ok());
  EXPECT_EQ(qr.qrcode(), "qr-1");
  ASSERT_TRUE(testing::WaitFor([&](Done done) {
                operations_.GetNewQRCode(Id("c1"), caller_, &qr, std::move(done));
              }).ok());
  EXPECT_EQ(qr.qrcode(), "qr-2");
  ASSERT_TRUE(testing::WaitFor([&](Done done) {
                operations_.GetQRCode(Id("c2"), caller_, &qr, std::move(done));
              }).ok());
  EXPECT_EQ(qr.qrcode(), "qr-9");

  // The caller asked for a QR code, not for a counter, so creation and adoption carry peer=- and
  // caller="-". The renewal was the caller's own request and carries its address and name.
  const struct {
    const char* event;
    const char* fields;
  } audited[] = {
      {"AUDIT counter created",
       " client=\"c1\" host=\"PC1\" peer=- caller=\"-\" counter=\"k1\" name=\"Corvane-PC1\" "
       "qr_valid_to=2030-01-02T03:04:05Z"},
      {"AUDIT counter QR renewed",
       " client=\"c1\" host=\"PC1\" peer=192.0.2.7:4000 caller=\"workstation ws-1\" "
       "counter=\"k1\""},
      {"AUDIT counter adopted",
       " client=\"c2\" host=\"PC2\" peer=- caller=\"-\" counter=\"k9\" name=\"Corvane-PC2\" "
       "qr_valid_to=2030-01-05T00:00:00Z"},
  };
  for (const auto& a : audited) {
    const std::vector<std::string> lines = LinesWith(a.event);
    // Exactly one line for each event also shows that the renewal used k1 again: had it created
    // another counter for c1, there would be two "counter created" lines.
    ASSERT_EQ(lines.size(), 1u) << a.event << ::testing::PrintToString(log_.lines());
    EXPECT_THAT(lines[0], HasSubstr(a.fields));
  }
}

// A verification is counted when it starts and once when it ends (the specimen's polls
// all repeat the end); a start that fails is not counted.
TEST_F(EDokladyOperationsTest, VerificationsAreCountedInTheMetrics) {
  SetCertificate("Velmor Test");
  // No record exists for this client, so the start fails before there is a verification to count.
  start_.set_clientid("unknown");
  ASSERT_FALSE(testing::WaitFor([&](Done done) {
                 operations_.StartServerTransaction(start_, caller_, &transaction_,
                                                    std::move(done));
               }).ok());
  // The opening brace matches only a sample with labels, so header lines that mention the metric's
  // bare name would not fail the check.
  EXPECT_THAT(metrics_.Page(), Not(HasSubstr("corvane_verifications_total{")));

  SetCertificate(kSpecimenCommonName);
  start_.set_clientid("c1");
  ASSERT_TRUE(testing::WaitFor([&](Done done) {
                operations_.StartServerTransaction(start_, caller_, &transaction_, std::move(done));
              }).ok());
  // The first poll reports the end and the second repeats it; the finished count below must still
  // be 1.
  for (int poll = 0; poll < 2; ++poll) {
    ASSERT_TRUE(testing::WaitFor([&](Done done) {
                  operations_.GetServerTransaction(Id("c1"), caller_, &transaction_,
                                                   std::move(done));
                }).ok());
  }
  // The line break after the value is part of the match: without it, " 1" would also match 10 or
  // 12.
  const std::string page = metrics_.Page();
  EXPECT_THAT(page, HasSubstr("corvane_verifications_total{event=\"started\",result=\"none\","
                              "state=\"OPEN\"} 1\n"));
  EXPECT_THAT(page, HasSubstr("corvane_verifications_total{event=\"finished\",result=\"SUCCESS\","
                              "state=\"RESPONSE_RECEIVED\"} 1\n"));
}

TEST_F(EDokladyOperationsTest, ClientDeletionIsAuditedWithItsHost) {
  InfoOperations info(site_, audit_);
  Client ghost_less;
  // A request without an identifier is turned down before the registry is touched, so there is
  // nothing to audit.
  EXPECT_EQ(testing::WaitFor([&](Done done) {
              info.DeleteClient(ghost_less, caller_, std::move(done));
            }).message(),
            "client ID is required");
  EXPECT_THAT(LinesWith("AUDIT "), IsEmpty());

  Client c1;
  c1.set_clientid("c1");
  ASSERT_TRUE(
      testing::WaitFor([&](Done done) { info.DeleteClient(c1, caller_, std::move(done)); }).ok());
  const std::vector<std::string> deleted = LinesWith("AUDIT client deleted");
  ASSERT_EQ(deleted.size(), 1u);
  // The record is gone by the time this line is written, so host="PC1" is right only because the
  // name was read before the deletion.
  EXPECT_THAT(deleted[0], HasSubstr(" client=\"c1\" host=\"PC1\" peer=192.0.2.7:4000 "
                                    "caller=\"workstation ws-1\""));
  Clients left;
  ASSERT_TRUE(info.ListClients(&left).ok());
  EXPECT_EQ(left.clients_size(), 0);
}

// A verification started at another gateway (before a failover) goes on when the
// workstation's heartbeat names it: a record without a transaction adopts it, and polls
// read it within its validity. What a hostile workstation names is refused with the answer
// a client without a transaction gets, and without asking eDoklady where the registry
// alone knows: another client's transaction, one a second client names after the first
// took it, one past its validity; a record that holds another transaction takes the named
// one. Each adoption and refusal is an audit line.
TEST_F(EDokladyOperationsTest, HeartbeatResumesANamedVerificationOnlyForItsOwnClient) {
  SetCertificate("Velmor Test");
  InfoOperations info(site_, audit_);
  // Sends a heartbeat with host name "PC-" plus the client, so c1 is PC-c1 from its first beat on.
  // The request is a local that the heartbeat's completion still reads; WaitFor keeps it alive
  // until then.
  const auto beat = [&](const std::string& client, const std::string& transaction) {
    Client request;
    request.set_clientid(client);
    request.set_hostname("PC-" + client);
    request.set_currenttransaction(transaction);
    HeartbeatResponse answer;
    return testing::WaitFor(
        [&](Done done) { info.Heartbeat(request, caller_, &answer, std::move(done)); });
  };
  // Returns the status and fills the answer given. Callers pass a fresh Transaction, so an empty
  // id afterwards means that nothing was written.
  const auto poll = [&](const std::string& client, Transaction* answer) {
    return testing::WaitFor([&](Done done) {
      operations_.GetServerTransaction(Id(client), caller_, answer, std::move(done));
    });
  };
  // Prepares eDoklady's answer for one transaction. Validity is the only thing that varies: the
  // year 2999 keeps an adopted transaction readable, 2001 makes it expired on the first read.
  const auto at_edoklady = [&](const std::string& id, const std::string& valid_to) {
    transport_.Answer("GET", "/integration/presentation/server/transactions/" + id,
                      {transport_.With(200, R"({"id": ")" + id +
                                                R"(", "state": "WAITING_FOR_RESPONSE", )"
                                                R"("validTo": ")" +
                                                valid_to + R"("})")});
  };
  at_edoklady("tx-a", "2999-01-01T00:00:00Z");
  at_edoklady("tx-own", "2999-01-01T00:00:00Z");
  at_edoklady("tx-b", "2999-01-01T00:00:00Z");
  at_edoklady("tx-old", "2001-01-01T00:00:00Z");
  // Records that hold a transaction started here.
  for (const auto& held :
       {std::pair<std::string, std::string>{"other", "tx-other"}, {"busy", "tx-own"}}) {
    // Written straight to the registry, with no heartbeat naming them, so these two count as the
    // clients' own transactions and not as adopted ones.
    ASSERT_TRUE(registry_
                    .UpdateClient(held.first,
                                  [&](tDatabaseClient& c) {
                                    c.ClientID = held.first;
                                    c.CurrentTransaction = held.second;
                                  })
                    .ok());
  }

  struct Case {
    const char* what;
    std::string client, named;
    bool answered;             // the poll reads the transaction at eDoklady
    std::string polled;        // the transaction the poll answers
    const char* audit;         // the audit line's event, or nullptr for none
    const char* reason;        // the refusal's reason, or nullptr
    size_t edoklady_requests;  // of the poll
  };
  constexpr char kHeld[] = "held by another client";
  constexpr char kNotAnId[] = "not a transaction identifier";
  // The rows build on each other and must keep their order. c1 has to come through all its
  // refusals without a transaction before it adopts tx-a; c2 is refused because c1 holds tx-a by
  // then; busy goes from tx-own to tx-b in one row and names tx-b again in the next. An expired
  // transaction is still adopted, as only eDoklady's answer to the poll tells its validity.
  const Case cases[] = {
      {"another client's transaction", "c1", "tx-other", false, "", "refused", kHeld, 0},
      // Names that would make the request to eDoklady another path, a query or a new line.
      {"another resource", "c1", "../../virtualServiceCounters/k1", false, "", "refused", kNotAnId,
       0},
      {"a path", "c1", "tx-a/result", false, "", "refused", kNotAnId, 0},
      {"a query", "c1", "tx-a?x=1", false, "", "refused", kNotAnId, 0},
      {"a header", "c1", "tx-a\r\nHost: x", false, "", "refused", kNotAnId, 0},
      {"an escape", "c1", "tx%2Fa", false, "", "refused", kNotAnId, 0},
      {"a dot segment", "c1", "..", false, "", "refused", kNotAnId, 0},
      {"its own verification", "c1", "tx-a", true, "tx-a", "adopted", nullptr, 1},
      {"a second client names the same", "c2", "tx-a", false, "", "refused", kHeld, 0},
      // A record that still holds the verification before (a gateway the site fails back
      // to) takes the one the workstation polls now; named again, nothing changes.
      {"a record with another takes it", "busy", "tx-b", true, "tx-b", "adopted", nullptr, 1},
      {"the one it holds", "busy", "tx-b", true, "tx-b", nullptr, nullptr, 1},
      {"past its validity", "c3", "tx-old", false, "", "adopted", nullptr, 1},
      {"nothing named", "c4", "", false, "", nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log and the request list grow through all rows, so each row notes both counts first and
    // looks only at what it added.
    const size_t audited_before = LinesWith("AUDIT transaction").size();
    const size_t asked_before = transport_.requests().size();
    // The heartbeat succeeds even when the name is refused: the refusal shows in the audit line
    // and in the later poll, not in the heartbeat's answer.
    ASSERT_TRUE(beat(c.client, c.named).ok());
    std::vector<std::string> audited = LinesWith("AUDIT transaction");
    audited.erase(audited.begin(), audited.begin() + static_cast<long>(audited_before));
    if (c.audit == nullptr) {
      EXPECT_THAT(audited, IsEmpty());
    } else {
      ASSERT_EQ(audited.size(), 1u);
      EXPECT_THAT(audited[0], HasSubstr(std::string("AUDIT transaction ") + c.audit + " "));
      EXPECT_THAT(audited[0], HasSubstr(" client=\"" + c.client + "\" host=\"PC-" + c.client +
                                        "\" peer=192.0.2.7:4000 caller=\"workstation ws-1\" "
                                        "transaction=\""));
      // Matters for the row whose name holds a line break, which must not split the audit line.
      EXPECT_EQ(audited[0].find('\n'), std::string::npos) << "one line";
      if (c.reason != nullptr) {
        EXPECT_THAT(audited[0], HasSubstr(std::string(" reason=\"") + c.reason + "\""));
      } else {
        // The plain name is compared only for an adoption, where it consists of harmless
        // characters; a refused one may appear escaped, like the one with the line break.
        EXPECT_THAT(audited[0], HasSubstr("transaction=\"" + c.named + "\""));
        EXPECT_THAT(audited[0], Not(HasSubstr(" reason=")));
      }
    }
    Transaction answer;
    const absl::Status polled = poll(c.client, &answer);
    // Counted from before the heartbeat, so the heartbeat must not ask eDoklady either. A refused
    // name gives 0 because the record is left without a transaction to ask about.
    EXPECT_EQ(transport_.requests().size() - asked_before, c.edoklady_requests);
    if (c.answered) {
      ASSERT_TRUE(polled.ok()) << polled;
      EXPECT_EQ(answer.id(), c.polled);
      EXPECT_EQ(answer.state(), "WAITING_FOR_RESPONSE");
    } else {
      // A refused name, an expired transaction and no name at all give the same answer, so a
      // workstation cannot learn from it that another client holds the transaction. The 404 is
      // given even where no request was sent, as for c4.
      EXPECT_EQ(polled.message(), "unexpected response code: 404");
      EXPECT_EQ(answer.id(), "");
    }
  }
  // The expired one is let go: later polls ask eDoklady nothing, and a heartbeat that
  // names it again is refused at the poll once more.
  absl::StatusOr<tDatabaseClient> expired = registry_.GetClient("c3");
  ASSERT_TRUE(expired.ok());
  // The transaction may be dropped from the record only after the poll has been answered, so the
  // test looks again every 10 ms, up to 50 times or about half a second, and the checks below
  // decide.
  for (int i = 0; i < 50 && !expired->CurrentTransaction.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    expired = registry_.GetClient("c3");
  }
  EXPECT_EQ(expired->CurrentTransaction, "");
  EXPECT_FALSE(expired->TransactionAdopted);
  // Taken once the record is empty, so the next poll must give the 404 from the registry alone.
  const size_t asked = transport_.requests().size();
  Transaction none;
  EXPECT_EQ(poll("c3", &none).message(), "unexpected response code: 404");
  EXPECT_EQ(transport_.requests().size(), asked);
  // The standby makes or finds the client's counter after the adoption: the named
  // verification stays.
  transport_.Answer("GET", "/integration/virtualServiceCounters",
                    {transport_.With(200, R"({"total": 0, "items": []})")});
  transport_.Answer(
      "POST", "/integration/virtualServiceCounters",
      {transport_.With(201, R"({"id": "k1", "name": "Corvane-PC-c1", "qrCode": )"
                            R"({"data": "qr-1", "validTo": "2030-01-02T03:04:05Z"}})")});
  // With an empty list, c1's counter is created and its identifier stored in the same record that
  // holds the adopted transaction. The checks below show that storing the counter left tx-a and
  // its adopted mark alone.
  ASSERT_TRUE(testing::WaitFor([&](Done done) {
                operations_.GetQRCode(Id("c1"), caller_, &qr_, std::move(done));
              }).ok());
  EXPECT_EQ(registry_.GetClient("c1")->VirtualServiceID, "k1");
  // A verification the client starts here is its own again: no validity check.
  absl::StatusOr<tDatabaseClient> adopted = registry_.GetClient("c1");
  EXPECT_EQ(adopted->CurrentTransaction, "tx-a");
  ASSERT_TRUE(adopted.ok());
  EXPECT_TRUE(adopted->TransactionAdopted);
  {
    // The record is stored under the client's hold, which StoreCounter takes as an argument. The
    // inner block ends the hold before the record is read back and polled.
    const absl::StatusOr<ClientLocks::Held> held = registry_.HoldClient("c1");
    ASSERT_TRUE(held.ok());
    // The copy still has its adopted mark set, so the false read back below comes from
    // StoreCounter, which clears the mark when the transaction changes.
    adopted->CurrentTransaction = "tx-old";
    ASSERT_TRUE(registry_.StoreCounter(*held, *adopted).ok());
  }
  EXPECT_FALSE(registry_.GetClient("c1")->TransactionAdopted);
  Transaction own;
  // The same tx-old that was refused to c3 as expired is answered here, because the validity is
  // checked only for an adopted transaction.
  ASSERT_TRUE(poll("c1", &own).ok());
  EXPECT_EQ(own.id(), "tx-old");
}

// The status is ready although no certificate is configured in this test.
TEST_F(EDokladyOperationsTest, StatusNamesTheBuiltVersion) {
  InfoOperations info(site_, audit_);
  StatusResponse status;
  ASSERT_TRUE(info.GetStatus(&status).ok());
  EXPECT_TRUE(status.ready());
  EXPECT_EQ(status.appname(), kAppName);
  EXPECT_EQ(status.appversion(), velmor::kVersion);
}

// Goes through the service call instead of the fixture's helper, as the helper writes no audit
// line. The literal in the expected line also pins the text of the reserved specimen name.
TEST_F(EDokladyOperationsTest, CertificateSwitchIsAuditedAndTakesEffect) {
  CertificateOperations certificates(site_, audit_);
  Certificate request;
  request.set_commonname(kSpecimenCommonName);
  ASSERT_TRUE(certificates.SetCertificate(request, caller_).ok());
  const std::vector<std::string> set = LinesWith("AUDIT certificate set");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_THAT(set[0], HasSubstr(" peer=192.0.2.7:4000 caller=\"workstation ws-1\" "
                                "certificate=\"Velmor - SPECIMEN\""));
  Certificate got;
  ASSERT_TRUE(certificates.GetCertificate(&got).ok());
  EXPECT_EQ(got.commonname(), kSpecimenCommonName);
  // operations_ was built before the switch. Getting the specimen's QR text from it shows that the
  // new name reached it through the shared site_, without building it anew.
  QRCode qr;
  ASSERT_TRUE(testing::WaitFor([&](Done done) {
                operations_.GetQRCode(Id("c1"), caller_, &qr, std::move(done));
              }).ok());
  EXPECT_EQ(qr.qrcode(), kSpecimenCommonName);
}

// A caller's text in an audit line stays in its quoted field: a line break or quote in a
// certificate name or client identifier cannot start a line of its own or end the field.
TEST_F(EDokladyOperationsTest, HostileTextsStayInTheirAuditField) {
  // The quote would end the field and add a second caller, and the line break would start a line
  // that looks like a genuine "I AUDIT" entry.
  const std::string hostile = "x\" caller=\"admin\nI AUDIT client deleted";
  CertificateOperations certificates(site_, audit_);
  Certificate request;
  request.set_commonname(hostile);
  ASSERT_TRUE(certificates.SetCertificate(request, caller_).ok());
  InfoOperations info(site_, audit_);
  Client client;
  client.set_clientid(hostile);
  // No record has this identifier, yet the deletion succeeds and is audited; with no host name to
  // read, the line has host="" as checked below.
  ASSERT_TRUE(testing::WaitFor([&](Done done) {
                info.DeleteClient(client, caller_, std::move(done));
              }).ok());

  std::vector<std::string> audit;
  for (const std::string& line : log_.lines()) {
    // Keeps only lines that start with the prefix. A forged line standing on its own would pass
    // too and raise the count above the two that are expected.
    if (line.rfind("I AUDIT ", 0) == 0) audit.push_back(line);
  }
  ASSERT_EQ(audit.size(), 2u) << ::testing::PrintToString(log_.lines());
  // In the log the quote becomes a backslash and a quote, and the line break a backslash and the
  // letter n, so the whole text stays between the field's own quotes.
  const std::string escaped = "\"x\\\" caller=\\\"admin\\nI AUDIT client deleted\"";
  EXPECT_THAT(audit[0], HasSubstr(" certificate=" + escaped));
  EXPECT_THAT(audit[1], HasSubstr(" client=" + escaped + " host=\"\""));
  for (const std::string& line : audit) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_THAT(line, HasSubstr(" caller=\"workstation ws-1\""));
  }
}

}  // namespace
}  // namespace corvane
