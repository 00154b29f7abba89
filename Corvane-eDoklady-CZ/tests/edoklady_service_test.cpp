// The eDokladyCZ service of a running gateway, against the eDoklady stand-in over mutual
// TLS and in specimen mode, called as a desktop application calls it.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "tests/gateway_fixture.h"

namespace {

using corvane::testing::GatewayFixture;
using corvane::testing::kDataDir;
using corvane::testing::kSpecimen;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// ---- specimen mode ----

class SpecimenTest : public GatewayFixture {
 protected:
  // No heartbeat follows the start, so these tests call with client IDs the gateway has never
  // registered. Specimen mode must answer them all the same.
  void SetUp() override { StartSpecimenGateway(); }
};

TEST_F(SpecimenTest, StartThenEveryPollAnswersTheSpecimenPerson) {
  Transaction tx;
  // Comes before any start on purpose: this client has no result yet, and the poll must fail with
  // this text instead of returning an empty transaction.
  const grpc::Status before = Poll("c1", &tx);
  EXPECT_EQ(before.error_message(), "specimen not found in map");

  // A single attribute is requested so that the answer shows what is filled in unasked: the family
  // name comes back, while portrait and given name must stay empty.
  DocumentRequest only_name;
  only_name.set_familyname(1);
  Transaction started;
  ASSERT_TRUE(Start("c1", only_name, &started).ok()) << "no registration needed";
  EXPECT_THAT(started.id(), MatchesRegex("[a-zA-Z0-9]{32}"));
  EXPECT_EQ(started.state(), "OPEN");
  EXPECT_EQ(started.qrcode(), kSpecimen);
  EXPECT_EQ(started.documents_size(), 0);

  // Two rounds show that reading a result does not use it up. The very first poll already reports
  // the response, as nobody has to scan or answer in specimen mode.
  for (int poll = 0; poll < 2; ++poll) {
    Transaction got;
    ASSERT_TRUE(Poll("c1", &got).ok());
    EXPECT_EQ(got.id(), kSpecimen);
    EXPECT_EQ(got.state(), "RESPONSE_RECEIVED");
    EXPECT_EQ(got.resultstatus(), "SUCCESS");
    ASSERT_EQ(got.documents_size(), 1);
    const DocumentResponse& d = got.documents(0);
    // The polled transaction carries the fixed specimen ID, so the random ID handed out by the
    // start is found only here, in the document's name.
    EXPECT_EQ(d.documentname(), started.id());
    EXPECT_EQ(d.familyname(), "Vzorný");
    EXPECT_EQ(d.portait(), "") << "specimen mode does not force the portrait";
    EXPECT_EQ(d.givenname(), "");
  }
  EXPECT_FALSE(Poll("other-client", &tx).ok()) << "results are kept per client";
}

TEST_F(SpecimenTest, EveryRequestedAttributeOfThePerson) {
  DocumentRequest all;
  const auto* desc = DocumentRequest::descriptor();
  // Sets the attributes through reflection, leaving out the field at index 0. The value i % 2 + 1
  // alternates between the two non-zero settings: index 1 gets 2, index 2 gets 1. SetInt32 aborts
  // on a field of another type, so a non-int32 field added to the message after the first one
  // would stop this test.
  for (int i = 1; i < desc->field_count(); ++i) {
    DocumentRequest::GetReflection()->SetInt32(&all, desc->field(i), i % 2 + 1);
  }
  Transaction started, got;
  ASSERT_TRUE(Start("c2", all, &started).ok());
  ASSERT_TRUE(Poll("c2", &got).ok());
  const DocumentResponse& d = got.documents(0);
  EXPECT_EQ(d.portait(), absl::Base64Escape(
                             velmor::testing::GatewayDataFile("specimenPortrait-eDoklady-CZ.png")));
  EXPECT_EQ(
      d.signature(),
      absl::Base64Escape(velmor::testing::GatewayDataFile("specimenSignature-eDoklady-CZ.png")));
  EXPECT_EQ(d.residentaddress(), "Lipová 512/27, Lhotka, Kladno 2");
  EXPECT_EQ(d.residentaddressline1(), "");
  EXPECT_EQ(d.birthdate(), "12.1.1993");
  EXPECT_EQ(d.issuingauthority(), "Městský úřad Praha 6");
  EXPECT_EQ(d.title(), "") << "empty even when requested";
  // Age flags are text: "1" for yes and "0" for no. An empty string is a third outcome, meaning
  // the flag was not requested, so it must not be read as "0".
  EXPECT_EQ(d.ageover18(), "1");
  EXPECT_EQ(d.ageover65(), "0");
}

// The validity is state shared by the calls, so order matters: each read is compared with the call
// that moved it last. GetNewQRCode, UpdateVirtualService and CreateVirtualService move it;
// GetQRCode, GetVirtualService, ListVirtualServices and a start report it.
TEST_F(SpecimenTest, RenewalsMoveTheValidityEveryAnswerReports) {
  QRCode renewed;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetNewQRCode, "c1", &renewed).ok());
  EXPECT_EQ(renewed.qrcode(), kSpecimen);
  QRCode code;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &code).ok());
  EXPECT_EQ(code.qrcodevalidto(), renewed.qrcodevalidto());
  VirtualService updated;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::UpdateVirtualService, "c1", &updated).ok());
  VirtualService read;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetVirtualService, "c1", &read).ok());
  EXPECT_EQ(read.virtualservicename(), kSpecimen);
  EXPECT_EQ(read.qrcodevalidto(), updated.qrcodevalidto());

  // A ClientContext serves one call only, which is why the creation and the listing below each
  // have their own.
  grpc::ClientContext cctx;
  VirtualService create_req, created;
  create_req.set_virtualservicename("anything");
  ASSERT_TRUE(ed_->CreateVirtualService(&cctx, create_req, &created).ok());
  EXPECT_EQ(created.virtualserviceid(), kSpecimen);
  EXPECT_EQ(created.virtualservicename(), "");
  grpc::ClientContext lctx;
  VirtualServices list;
  ASSERT_TRUE(ed_->ListVirtualServices(&lctx, Empty(), &list).ok());
  ASSERT_EQ(list.virtualservices_size(), 1);
  EXPECT_EQ(list.virtualservices(0).qrcodevalidto(), created.qrcodevalidto());
  Transaction started;
  ASSERT_TRUE(Start("c1", DocumentRequest(), &started).ok());
  EXPECT_EQ(started.qrcodevalidto(), created.qrcodevalidto());
}

// Built on the plain fixture, since SpecimenTest would already have started its own gateway in
// SetUp. The missing pictures do not keep the gateway from coming up; the error appears only when
// a verification is started.
TEST_F(GatewayFixture, SpecimenStartNeedsItsPictures) {
  StartGateway(kSpecimen, nullptr);
  Transaction tx;
  const grpc::Status s = Start("c1", DocumentRequest(), &tx);
  EXPECT_THAT(s.error_message(), HasSubstr("specimenPortrait-eDoklady-CZ.png"));
  EXPECT_TRUE(gw_->WaitForStderr("GRPC-StartServerTransaction error: open "));
}

TEST_F(GatewayFixture, WithoutCertificateNothingIsAsked) {
  StartGateway("", nullptr);
  // Registers the client first, so that the refusals below are about the certificate name and not
  // about an unknown client.
  Heartbeat("c1", "PC1");
  Transaction tx;
  EXPECT_EQ(Start("c1", DocumentRequest(), &tx).error_message(), "CertificateCommonName not set");
  QRCode code;
  EXPECT_EQ(ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &code).error_message(),
            "CertificateCommonName not set");
  EXPECT_TRUE(gw_->WaitForStderr("GRPC-GetQRCode error: CertificateCommonName not set"));
}

// ---- against the eDoklady stand-in ----

class StandInTest : public GatewayFixture {
 protected:
  // The order matters: the client certificate is in the store before the gateway starts, under the
  // same name the gateway is given, and the heartbeat needs a running gateway. The host name PC1
  // sent here is what makes the counter "Corvane-PC1" in the tests below.
  void SetUp() override {
    mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                        "edoklady", "Velmor Test");
    StartGateway("Velmor Test", &sim_);
    Heartbeat("c1", "PC1");
  }
  std::vector<nlohmann::json> CountersNamed(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& c : sim_.Counters()) {
      if (c.value("name", "") == name) out.push_back(c);
    }
    return out;
  }
  // GoogleTest builds a new fixture for each test, so counters, faults and recorded requests do
  // not carry over from one test to the next.
  edoklady::testing::EdokladySim sim_;
};

TEST_F(StandInTest, VerificationRunsToTheCitizensData) {
  // Written while the gateway is already running, yet the "F" of the answer must come out
  // translated below, so the table cannot have been read only at startup.
  root_.WriteFile(std::string(kDataDir) + "/translateSex.json", R"([{"From":"F","To":"žena"}])");
  DocumentRequest doc;
  doc.set_documentname("ID");
  doc.set_familyname(2);
  doc.set_residentaddress(1);
  doc.set_sex(1);
  doc.set_ageover18(1);
  doc.set_ageover65(1);
  Transaction started;
  ASSERT_TRUE(Start("c1", doc, &started).ok()) << gw_->Stderr();
  EXPECT_EQ(started.state(), "OPEN");
  const auto counters = CountersNamed("Corvane-PC1");
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(started.qrcode(), counters[0]["qrCode"]["data"].get<std::string>());
  // A poll names only the client, so the start has to leave the transaction ID in the client's
  // record. The counter ID is kept there as well, for the next start.
  const Client rec = Record("c1");
  EXPECT_EQ(rec.virtualserviceid(), counters[0]["id"].get<std::string>());
  EXPECT_EQ(rec.currenttransaction(), started.id());

  Transaction waiting;
  ASSERT_TRUE(Poll("c1", &waiting).ok());
  EXPECT_EQ(waiting.state(), "OPEN");
  EXPECT_EQ(waiting.documents_size(), 0);
  // Until this call the transaction stays open and has no documents; the poll after it is the one
  // that carries the citizen's data.
  sim_.Answer(started.id());
  Transaction done;
  ASSERT_TRUE(Poll("c1", &done).ok());
  EXPECT_EQ(done.state(), "RESPONSE_RECEIVED");
  ASSERT_EQ(done.documents_size(), 1);
  const DocumentResponse& d = done.documents(0);
  EXPECT_EQ(d.familyname(), "Nováková");
  // The expected text holds a backslash followed by the letter n, two characters and not a line
  // break. Only the address itself was requested, yet the first address line is filled with the
  // same text.
  EXPECT_EQ(d.residentaddress(), "Dlouhá 12\\nPraha 1");
  EXPECT_EQ(d.residentaddressline1(), "Dlouhá 12\\nPraha 1");
  EXPECT_EQ(d.sex(), "žena");
  EXPECT_EQ(d.portait().empty(), false) << "the portrait is always requested";
  EXPECT_EQ(d.ageover18(), "1");
  EXPECT_EQ(d.ageover65(), "0");
  EXPECT_EQ(d.ageover21(), "") << "not requested, not shared";
  EXPECT_TRUE(gw_->WaitForStderr("GRPC-GetServerTransaction received: ClientID: \"c1\""));
}

TEST_F(StandInTest, UnregisteredClientIsRefused) {
  Transaction tx;
  const grpc::Status start = Start("nobody", DocumentRequest(), &tx);
  // MatchesRegex has to match the whole message, and the caller's port differs from run to run,
  // hence the digit pattern. The gateway's own log line is worded differently and names neither
  // client nor address.
  EXPECT_THAT(
      start.error_message(),
      MatchesRegex("client nobody not found in system database \\(IP: 127\\.0\\.0\\.1:[0-9]+\\)"));
  EXPECT_TRUE(
      gw_->WaitForStderr("GRPC-StartServerTransaction error: client not found in system database"));
  EXPECT_THAT(Poll("nobody", &tx).error_message(), HasSubstr("not found in system database"));
  QRCode code;
  EXPECT_THAT(ForClient(&eDokladyCZ::Stub::GetQRCode, "nobody", &code).error_message(),
              HasSubstr("client nobody not found in system database"));
  EXPECT_THAT(ForClient(&eDokladyCZ::Stub::GetNewQRCode, "nobody", &code).error_message(),
              HasSubstr("client nobody not found in system database"));
  EXPECT_TRUE(sim_.Counters().empty()) << "no counter for a client nobody knows";
}

// A desktop that polls before any start (after a failover, or a lost registry) gets the
// same error as for a transaction eDoklady does not know, and eDoklady hears nothing of it.
TEST_F(StandInTest, PollWithoutTransactionAsksEDokladyNothing) {
  // Empties the record of requests so that the final check covers nothing but the poll.
  sim_.ClearRequests();
  // A request would fail in its handshake (the stand-in records only requests it routes).
  sim_.AddFault({{"op", "handshake"}, {"drop", true}});
  Transaction tx;
  const grpc::Status s = Poll("c1", &tx);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "unexpected response code: 404");
  EXPECT_TRUE(gw_->WaitForStderr("GRPC-GetServerTransaction error: unexpected response code: 404"));
  EXPECT_TRUE(sim_.Requests().empty()) << sim_.Requests().dump();
}

TEST_F(StandInTest, ForgottenCounterIsReplacedTransparently) {
  Transaction first;
  ASSERT_TRUE(Start("c1", DocumentRequest(), &first).ok());
  const std::string old_counter = Record("c1").virtualserviceid();
  grpc::ClientContext dctx;
  VirtualService del;
  // When both are given the ID decides, so the unrelated name below must neither select a counter
  // nor cause an error.
  del.set_virtualserviceid(old_counter);
  del.set_virtualservicename("ignored when an ID is given");
  Empty none;
  ASSERT_TRUE(ed_->DeleteVirtualService(&dctx, del, &none).ok());

  Transaction second;
  ASSERT_TRUE(Start("c1", DocumentRequest(), &second).ok()) << gw_->Stderr();
  const Client rec = Record("c1");
  EXPECT_NE(rec.virtualserviceid(), old_counter);
  const auto counters = CountersNamed("Corvane-PC1");
  // One counter again: the old one was deleted and its replacement carries the same name, so only
  // the ID tells them apart.
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(second.qrcode(), counters[0]["qrCode"]["data"].get<std::string>());
  EXPECT_EQ(rec.currenttransaction(), second.id());
}

TEST_F(StandInTest, FourNotFoundAnswersEndTheStart) {
  // The count pins the number of attempts. A fifth attempt would find the fault used up and
  // succeed, while giving up earlier would leave fewer than four counters. The first attempt makes
  // a counter because the client has none, and each later one replaces the counter that was
  // answered with 404.
  sim_.AddFault({{"op", "request"}, {"status", 404}, {"times", 4}});
  Transaction tx;
  EXPECT_EQ(Start("c1", DocumentRequest(), &tx).error_message(), "unexpected response code: 404");
  EXPECT_EQ(CountersNamed("Corvane-PC1").size(), 4u) << "one counter made per attempt";
}

TEST_F(StandInTest, HostNameTooLongForACounterName) {
  // The heartbeat registers this host name regardless; the limit is met only once a counter is
  // needed. A host name of 32 bytes would still fit, as 8 + 32 = 40.
  Heartbeat("c2", std::string(33, 'h'));  // "Corvane-" + 33 bytes = 41
  Transaction tx;
  EXPECT_EQ(Start("c2", DocumentRequest(), &tx).error_message(), "name invalid length 1-40");
  QRCode code;
  EXPECT_EQ(ForClient(&eDokladyCZ::Stub::GetQRCode, "c2", &code).error_message(),
            "name invalid length 1-40");
}

TEST_F(StandInTest, QRCodeOnDemandThenFromTheRegistry) {
  QRCode first;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &first).ok());
  const auto counters = CountersNamed("Corvane-PC1");
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(first.qrcode(), counters[0]["qrCode"]["data"].get<std::string>());
  // Forgets the requests that created the counter, so that an empty list after the second call
  // proves it never left the gateway.
  sim_.ClearRequests();
  QRCode second;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &second).ok());
  EXPECT_EQ(second.qrcode(), first.qrcode());
  EXPECT_TRUE(sim_.Requests().empty()) << "answered from the registry";

  VirtualService updated;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::UpdateVirtualService, "c1", &updated).ok());
  // The update yields a new code at eDoklady but leaves the stored one alone, so GetQRCode goes on
  // returning the first. GetNewQRCode further down does store its code, and the last read follows
  // it.
  EXPECT_NE(updated.qrcode(), first.qrcode());
  EXPECT_EQ(updated.virtualservicename(), "");
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &second).ok());
  EXPECT_EQ(second.qrcode(), first.qrcode()) << "an update does not touch the registry";

  QRCode renewed;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetNewQRCode, "c1", &renewed).ok());
  EXPECT_EQ(renewed.qrcode(), CountersNamed("Corvane-PC1")[0]["qrCode"]["data"].get<std::string>());
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &second).ok());
  EXPECT_EQ(second.qrcode(), renewed.qrcode());
}

TEST_F(StandInTest, NewQRCodeForAForgottenCounterMakesANewOne) {
  QRCode first;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &first).ok());
  const std::string old_counter = Record("c1").virtualserviceid();
  sim_.AddFault({{"op", "renew"}, {"status", 404}, {"times", 1}});
  QRCode renewed;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetNewQRCode, "c1", &renewed).ok());
  const Client rec = Record("c1");
  EXPECT_NE(rec.virtualserviceid(), old_counter);
  EXPECT_EQ(CountersNamed("Corvane-PC1").size(), 2u);
}

// A lost registry is rebuilt from the heartbeats; the workstation's counter is then the one
// eDoklady holds under its name, so the QR code printed before the loss still leads to a
// verification, and no second counter is made.
TEST_F(StandInTest, LostRegistryKeepsThePrintedCode) {
  QRCode printed;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &printed).ok()) << gw_->Stderr();
  const std::string counter = Record("c1").virtualserviceid();
  ASSERT_FALSE(counter.empty());
  // The running gateway is told to end before its database is removed, and a new one then starts
  // with an empty registry. Removing a file that does not exist is no error here, so the lock file
  // may be absent.
  gw_->Signal(SIGINT);
  for (const char* file : {"/system.db", "/system.db-lock"}) {
    std::filesystem::remove(root_.Path(std::string(kDataDir) + file));
  }
  StartGateway("Velmor Test", &sim_);
  // Without this heartbeat the client would be refused as unknown. It restores the registration
  // but not the counter ID, which the next line confirms.
  Heartbeat("c1", "PC1");
  ASSERT_EQ(Record("c1").virtualserviceid(), "") << "the registry was lost";
  sim_.ClearRequests();

  QRCode after;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &after).ok()) << gw_->Stderr();
  EXPECT_EQ(Record("c1").virtualserviceid(), counter);
  const auto counters = CountersNamed("Corvane-PC1");
  ASSERT_EQ(counters.size(), 1u) << "no second counter";
  EXPECT_EQ(after.qrcode(), printed.qrcode());
  EXPECT_EQ(after.qrcode(), counters[0]["qrCode"]["data"].get<std::string>())
      << "the code eDoklady holds for the counter";
  // The requests were cleared after the restart, so a creation found here could only come from the
  // call that should have adopted the existing counter.
  for (const auto& request : sim_.Requests()) EXPECT_NE(request.value("op", ""), "create");
  EXPECT_TRUE(gw_->WaitForStderr("AUDIT counter adopted "));

  Transaction started;
  ASSERT_TRUE(Start("c1", DocumentRequest(), &started).ok()) << gw_->Stderr();
  EXPECT_EQ(started.qrcode(), printed.qrcode());
  // The new transaction has to hang on the old counter, otherwise scanning the printed code would
  // not lead to it.
  EXPECT_EQ(sim_.Transaction(started.id()).value("virtualServiceCounterId", ""), counter);
  sim_.Scan(started.id());
  sim_.Answer(started.id());
  Transaction done;
  ASSERT_TRUE(Poll("c1", &done).ok());
  EXPECT_EQ(done.state(), "RESPONSE_RECEIVED");
  EXPECT_EQ(done.resultstatus(), "SUCCESS");
}

TEST_F(StandInTest, CountersCreatedListedAndDeletedByName) {
  // Creating the same name twice is allowed and gives two separate counters. The deletion by name
  // further down has to remove both with one call.
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    VirtualService req, resp;
    req.set_virtualservicename("Counter A");
    ASSERT_TRUE(ed_->CreateVirtualService(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.virtualservicename(), "Counter A") << "no prefix for a created counter";
  }
  {
    grpc::ClientContext ctx;
    VirtualService req, resp;
    // One byte over the limit of 40.
    req.set_virtualservicename(std::string(41, 'n'));
    EXPECT_EQ(ed_->CreateVirtualService(&ctx, req, &resp).error_message(),
              "name invalid length 1-40");
    EXPECT_TRUE(gw_->WaitForStderr("GRPC-CreateVirtualService error: name invalid length 1-40"));
  }
  grpc::ClientContext lctx;
  VirtualServices list;
  ASSERT_TRUE(ed_->ListVirtualServices(&lctx, Empty(), &list).ok());
  EXPECT_EQ(list.virtualservices_size(), 2);

  grpc::ClientContext dctx;
  VirtualService by_name;
  by_name.set_virtualservicename("Counter A");
  Empty none;
  ASSERT_TRUE(ed_->DeleteVirtualService(&dctx, by_name, &none).ok());
  EXPECT_TRUE(CountersNamed("Counter A").empty());
  // With neither ID nor name the request is refused instead of matching something by an empty
  // name.
  grpc::ClientContext ectx;
  EXPECT_EQ(ed_->DeleteVirtualService(&ectx, VirtualService(), &none).error_message(),
            "no ID or Name provided");
}

TEST_F(StandInTest, ConcurrentCallsForOneClientLeaveAConsistentRecord) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Six threads make eight calls each, 48 in all, for the same client. Threads 0 and 3 send
  // heartbeats, 1 and 4 start verifications, 2 and 5 alternate between renewing the code (even i)
  // and reading it (odd i).
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        grpc::Status s;
        if (t % 3 == 0) {
          grpc::ClientContext ctx;
          Client req;
          req.set_clientid("c1");
          req.set_hostname("PC1");
          req.set_appname("Mirvex");
          HeartbeatResponse resp;
          s = info_->Heartbeat(&ctx, req, &resp);
        } else if (t % 3 == 1) {
          Transaction tx;
          s = Start("c1", DocumentRequest(), &tx);
        } else {
          QRCode code;
          s = ForClient(i % 2 ? &eDokladyCZ::Stub::GetQRCode : &eDokladyCZ::Stub::GetNewQRCode,
                        "c1", &code);
        }
        // Failures are only counted in the threads, through an atomic, and judged once after the
        // join.
        if (!s.ok()) ++failures;
      }
    });
  }
  // The record and the counters are final only when every thread has ended; the checks below
  // compare the two and would otherwise see them in the middle of a change.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto counters = CountersNamed("Corvane-PC1");
  // No counter exists when the threads begin, so several calls may find it missing at once; only
  // one of them may create it.
  ASSERT_EQ(counters.size(), 1u) << "one counter for one client";
  const Client rec = Record("c1");
  EXPECT_EQ(rec.virtualserviceid(), counters[0]["id"].get<std::string>());
  // Starts and code renewals write the same record as the heartbeats. If one of them wrote back a
  // copy read earlier, it could wipe the application name a heartbeat had stored in between.
  EXPECT_EQ(rec.appname(), "Mirvex") << "heartbeats are never undone";
  QRCode code;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, "c1", &code).ok());
  EXPECT_EQ(code.qrcode(), counters[0]["qrCode"]["data"].get<std::string>())
      << "the stored code is the counter's current one";
  // Whichever start was recorded last, its transaction must belong to the counter recorded beside
  // it.
  const nlohmann::json tx = sim_.Transaction(rec.currenttransaction());
  EXPECT_EQ(tx.value("virtualServiceCounterId", ""), rec.virtualserviceid());
}

}  // namespace
