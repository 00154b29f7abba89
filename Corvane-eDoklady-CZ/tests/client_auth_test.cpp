// Workstation certificates over real TLS: the gateway configured with a site CA made by
// Selvig takes calls only from certificates of that CA, lets a workstation act only as
// itself and keeps administration for listed administrators; its audit lines name the
// verification but never the citizen's data.
#include <grpcpp/grpcpp.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bn.h>
#include <openssl/pem.h>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/openssl_util.h"
#include "mTLS/testing/test_certs.h"
#include "monitor/health.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "proto/health.grpc.pb.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "tests/gateway_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::BuildPath;
using velmor::testing::FreePort;
using velmor::testing::Process;

constexpr char kCerts[] = "ProgramData/Velmor/certs";
constexpr char kNone[] = "";                            // no client certificate
// Not a file name like the constants below it: ChannelAs treats this value as a case of its own
// and reads the pair from issued/foreign.
constexpr char kForeign[] = "foreign";                  // ws-a, but from another site's CA
// This and the names below are file stems: ChannelAs turns "workstation-ws-a" into
// issued/workstation-ws-a.crt and .key, so they have to match what Selvig writes for the commands
// in MakeCertificates.
constexpr char kWsA[] = "workstation-ws-a";             // client ws-a
constexpr char kWsB[] = "workstation-ws-b";             // client ws-b
constexpr char kAdmin[] = "administrator-admin-1";      // listed in administrators
constexpr char kNotListed[] = "administrator-admin-2";  // issued, but not listed
constexpr char kHealth[] = "health-gw-a";               // a standby's health check

// One call of the gateway's API, made for client `id` where the request names a client.
struct Stubs {
  // As() creates all four stubs on one channel, so whichever service a call goes to, it presents
  // the same certificate.
  std::unique_ptr<Info::Stub> info;
  std::unique_ptr<CertificateStore::Stub> store;
  std::unique_ptr<eDokladyCZ::Stub> ed;
  std::unique_ptr<grpc::health::v1::Health::Stub> health;
};
using Call = std::function<grpc::Status(Stubs&, grpc::ClientContext*, const std::string& id)>;

// Maps a method's name to a function that makes the call and hands back only its status; the
// response is dropped, so a test that needs the answer uses a stub directly. Entries whose request
// names no client ignore `id`. The map is built once. StrangersFailTheHandshakeAndReachNoMethod
// walks the whole map, so a method added here is covered there at once, while
// WhatEachCertificateMayDo needs its own rows for it.
const std::map<std::string, Call>& Calls() {
  static const std::map<std::string, Call> calls = {
      {"HealthCheck",
       [](Stubs& s, grpc::ClientContext* c, const std::string&) {
         grpc::health::v1::HealthCheckRequest req;
         grpc::health::v1::HealthCheckResponse r;
         return s.health->Check(c, req, &r);
       }},
      {"GetStatus",
       [](Stubs& s, grpc::ClientContext* c, const std::string&) {
         StatusResponse r;
         return s.info->GetStatus(c, Empty(), &r);
       }},
      {"Heartbeat",
       [](Stubs& s, grpc::ClientContext* c, const std::string& id) {
         Client req;
         req.set_clientid(id);
         req.set_hostname("PC-" + id);
         HeartbeatResponse r;
         return s.info->Heartbeat(c, req, &r);
       }},
      {"ListClients",
       [](Stubs& s, grpc::ClientContext* c, const std::string&) {
         Clients r;
         return s.info->ListClients(c, Empty(), &r);
       }},
      {"DeleteClient",
       [](Stubs& s, grpc::ClientContext* c, const std::string& id) {
         Client req;
         req.set_clientid(id);
         Empty r;
         return s.info->DeleteClient(c, req, &r);
       }},
      {"ListCertificates",
       [](Stubs& s, grpc::ClientContext* c, const std::string&) {
         Certificates r;
         return s.store->ListCertificates(c, Empty(), &r);
       }},
      {"SetCertificate",
       [](Stubs& s, grpc::ClientContext* c, const std::string&) {
         Certificate req;
         // The same common name StartWith configures, so an administrator's SetCertificate in the
         // middle of a table of calls does not switch the gateway to another certificate.
         req.set_commonname(corvane::testing::kSpecimen);
         Empty r;
         return s.store->SetCertificate(c, req, &r);
       }},
      {"GetCertificate",
       [](Stubs& s, grpc::ClientContext* c, const std::string&) {
         Certificate r;
         return s.store->GetCertificate(c, Empty(), &r);
       }},
      {"ListVirtualServices",
       [](Stubs& s, grpc::ClientContext* c, const std::string&) {
         VirtualServices r;
         return s.ed->ListVirtualServices(c, Empty(), &r);
       }},
      {"CreateVirtualService",
       [](Stubs& s, grpc::ClientContext* c, const std::string&) {
         VirtualService req;
         req.set_virtualservicename("Counter");
         VirtualService r;
         return s.ed->CreateVirtualService(c, req, &r);
       }},
      {"DeleteVirtualService",
       [](Stubs& s, grpc::ClientContext* c, const std::string&) {
         VirtualService req;
         // A fixed id, not one returned by CreateVirtualService; on the specimen gateway an
         // administrator's deletion of it is still expected to return OK.
         req.set_virtualserviceid("counter-id");
         Empty r;
         return s.ed->DeleteVirtualService(c, req, &r);
       }},
      {"GetVirtualService",
       [](Stubs& s, grpc::ClientContext* c, const std::string& id) {
         ClientID req;
         req.set_clientid(id);
         VirtualService r;
         return s.ed->GetVirtualService(c, req, &r);
       }},
      {"UpdateVirtualService",
       [](Stubs& s, grpc::ClientContext* c, const std::string& id) {
         ClientID req;
         req.set_clientid(id);
         VirtualService r;
         return s.ed->UpdateVirtualService(c, req, &r);
       }},
      {"GetQRCode",
       [](Stubs& s, grpc::ClientContext* c, const std::string& id) {
         ClientID req;
         req.set_clientid(id);
         QRCode r;
         return s.ed->GetQRCode(c, req, &r);
       }},
      {"GetNewQRCode",
       [](Stubs& s, grpc::ClientContext* c, const std::string& id) {
         ClientID req;
         req.set_clientid(id);
         QRCode r;
         return s.ed->GetNewQRCode(c, req, &r);
       }},
      {"StartServerTransaction",
       [](Stubs& s, grpc::ClientContext* c, const std::string& id) {
         TransactionRequest req;
         req.set_clientid(id);
         // Asks for the family name alone, which is the value
         // AWorkstationReadsOnlyItsOwnTransaction later reads back.
         req.add_documents()->set_familyname(1);
         Transaction r;
         return s.ed->StartServerTransaction(c, req, &r);
       }},
      {"GetServerTransaction",
       [](Stubs& s, grpc::ClientContext* c, const std::string& id) {
         ClientID req;
         req.set_clientid(id);
         Transaction r;
         return s.ed->GetServerTransaction(c, req, &r);
       }},
  };
  return calls;
}

class ClientAuthTest : public corvane::testing::GatewayFixture {
 protected:
  // Runs Selvig with `args`; `data_root` replaces ProgramData when not empty.
  void Selvig(std::vector<std::string> args, const std::string& data_root = "") {
    // `args` is taken by value because the program's path is put in front of it. The size test
    // below counts that path: Selvig({}) gives size 1 and passes "1\n", while Selvig({"site-ca"})
    // gives size 2 and passes an empty text.
    args.insert(args.begin(), BuildPath("Selvig/Selvig"));
    std::map<std::string, std::optional<std::string>> env;
    if (!data_root.empty()) env["ProgramData"] = data_root;
    const velmor::testing::RunResult r =
        velmor::testing::Run(args, args.size() == 1 ? "1\n" : "", env);
    // ASSERT_ macros return without a value, so they can stand only in functions returning void.
    // That is why this helper and the Start… ones return nothing, and why StartWith, which returns
    // the process, leaves the waiting to its caller.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // The site's certificates as an administrator makes them, and one from another site.
  void MakeCertificates() {
    // The order matters: the data folder comes first, and the site CA has to exist before Selvig
    // can issue workstation, administrator and health certificates from it.
    root_.MakeDir("ProgramData/Velmor");
    Selvig({});  // the gateway's own TLS certificate
    Selvig({"site-ca"});
    const std::string issued = root_.MakeDir("issued");
    Selvig({"workstation", "ws-a", issued});
    Selvig({"workstation", "ws-b", issued});
    Selvig({"administrator", "admin-1", issued});
    Selvig({"administrator", "admin-2", issued});
    Selvig({"health", "gw-a", issued});
    // A second data folder gets a CA of its own. The certificate issued from it also names ws-a,
    // so when it is refused the reason can only be its issuer, not its name. The pair is written
    // below issued/foreign, where ChannelAs looks for it.
    root_.MakeDir("elsewhere/Velmor");
    Selvig({"site-ca"}, root_.Path("elsewhere"));
    Selvig({"workstation", "ws-a", root_.Path("issued/foreign")}, root_.Path("elsewhere"));
  }

  // Writes the specimen gateway's data folder with `more` in its config.json and starts it;
  // the caller waits for it.
  std::unique_ptr<Process> StartWith(const std::string& more) {
    Options options;
    options.common_name = corvane::testing::kSpecimen;
    options.specimen_data = true;
    // `more` continues a JSON object that already has members, so a text that is not empty has to
    // begin with a comma, as in ", \"clientCAFile\": ...".
    options.more_config = more;
    // Replaces the gateway of an earlier call, so target() refers to the one started last;
    // AFifoOrALinkInPlaceOfTheListIsRefusedAtOnce relies on this when it starts one gateway per
    // case.
    gateway_.emplace(root_, std::move(options));
    return gateway_->Start();
  }

  void StartAuthenticated() {
    MakeCertificates();
    // admin-2 holds an administrator certificate but is left out of the list on purpose; the
    // kNotListed rows depend on that.
    gw_ = StartWith(", \"clientCAFile\": \"" + root_.Path(kCerts) +
                    "/site-ca.crt\", \"administrators\": [\"admin-1\"]");
    // Without this wait a call could arrive before the port is open and end as UNAVAILABLE, the
    // very code a refused handshake gives, and the strangers' test would pass for the wrong
    // reason.
    ASSERT_TRUE(gw_->WaitForStderr("Server listening at")) << gw_->Stderr();
  }

  // Stubs over TLS presenting the certificate `who` (issued/<who>.crt), none for kNone.
  Stubs As(const std::string& who) {
    auto channel = ChannelAs(who);
    return Stubs{Info::NewStub(channel), CertificateStore::NewStub(channel),
                 eDokladyCZ::NewStub(channel), grpc::health::v1::Health::NewStub(channel)};
  }
  std::shared_ptr<grpc::Channel> ChannelAs(const std::string& who) {
    grpc::SslCredentialsOptions tls;
    // The client trusts the gateway's own certificate as its root, so the site CA plays no part in
    // checking the server; it matters only for the certificate the client presents.
    tls.pem_root_certs = root_.ReadFile(std::string(kCerts) + "/server.crt");
    if (who == kForeign) {
      tls.pem_cert_chain = root_.ReadFile("issued/foreign/workstation-ws-a.crt");
      tls.pem_private_key = root_.ReadFile("issued/foreign/workstation-ws-a.key");
    } else if (!std::string(who).empty()) {
      tls.pem_cert_chain = root_.ReadFile("issued/" + who + ".crt");
      tls.pem_private_key = root_.ReadFile("issued/" + who + ".key");
    }
    // Creating a channel does not connect yet. The handshake runs with the first call, so a
    // refused certificate shows up as that call's status and not here.
    return grpc::CreateChannel(gateway_->target(), grpc::SslCredentials(tls));
  }

  // Reads the certificate files anew and builds a fresh channel for each call, so calls made as
  // different holders can be mixed freely in one test. `method` has to be a key of Calls(); at()
  // throws for an unknown one.
  grpc::Status CallAs(const std::string& who, const std::string& method, const std::string& id) {
    Stubs stubs = As(who);
    grpc::ClientContext ctx;
    // Keeps a gateway that does not answer from hanging the test: the call then ends as
    // DEADLINE_EXCEEDED, which none of the tests accept as a refusal.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return Calls().at(method)(stubs, &ctx, id);
  }

  // Searches what the gateway has written so far and does not wait for more, so a test that counts
  // lines first waits for a text known to come after them or for the line itself. Matches are
  // copied into strings, since the views are valid only while the split text lives. The result is
  // empty when nothing matches.
  std::vector<std::string> LogLines(const std::string& containing) {
    std::vector<std::string> out;
    for (absl::string_view line : absl::StrSplit(gw_->Stderr(), '\n')) {
      if (absl::StrContains(line, containing)) out.emplace_back(line);
    }
    return out;
  }
};

TEST_F(ClientAuthTest, StrangersFailTheHandshakeAndReachNoMethod) {
  StartAuthenticated();
  for (const char* who : {kNone, kForeign}) {
    for (const auto& [method, call] : Calls()) {
      // The id is the one the foreign certificate names, so the call would be in order if the
      // certificate were of the site's CA.
      const grpc::Status s = CallAs(who, method, "ws-a");
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE)
          << who << " " << method << ": " << s.error_message();
    }
  }
  // Nothing reached the call layer; a workstation of the site still gets through.
  EXPECT_TRUE(CallAs(kWsA, "GetStatus", "").ok());
  // A refusal made after the handshake writes a line starting "Refused " with the method's path,
  // as the other tests show. Having none after all these calls tells that they ended in the
  // handshake.
  EXPECT_TRUE(LogLines("Refused ").empty()) << gw_->Stderr();

  // Plain gRPC finds no listener that speaks it.
  auto plain =
      Info::NewStub(grpc::CreateChannel(gateway_->target(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  StatusResponse r;
  EXPECT_EQ(plain->GetStatus(&ctx, Empty(), &r).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(ClientAuthTest, RepeatedRefusalsOfOnePeerAreLoggedOnce) {
  StartAuthenticated();
  for (int i = 0; i < 5; ++i) {
    // Two different refusals per round: one for the missing administrator role, one for acting as
    // another client. Five rounds make ten refused calls.
    EXPECT_EQ(CallAs(kWsA, "ListClients", "").error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(CallAs(kWsA, "Heartbeat", "ws-b").error_code(), grpc::StatusCode::PERMISSION_DENIED);
  }
  // A call that succeeds after them is logged after their lines, if any were written.
  ASSERT_TRUE(CallAs(kAdmin, "ListClients", "").ok());
  ASSERT_TRUE(gw_->WaitForStderr("GRPC-ListClients received")) << gw_->Stderr();
  // Ten refusals leave two lines, one for each kind. Every single call is still answered with
  // PERMISSION_DENIED; only the logging is folded.
  EXPECT_EQ(LogLines("Refused /Info/ListClients").size(), 1u) << gw_->Stderr();
  EXPECT_EQ(LogLines("may not act as client \"ws-b\"").size(), 1u) << gw_->Stderr();
}

TEST_F(ClientAuthTest, WhatEachCertificateMayDo) {
  StartAuthenticated();
  const grpc::StatusCode ok = grpc::StatusCode::OK, denied = grpc::StatusCode::PERMISSION_DENIED;
  // The rows run from top to bottom against one gateway, so order counts: ws-a's
  // StartServerTransaction stands before its GetServerTransaction, which needs a transaction to
  // read. The admin-2 rows show that a missing entry in the list takes away administration but not
  // acting as itself, and the health rows that such a certificate gets HealthCheck and is refused
  // the other methods tried.
  struct Case {
    const char* who;
    const char* method;
    const char* id;
    grpc::StatusCode code;
    const char* message;  // part of the refusal's message
  } cases[] = {
      {kWsA, "GetStatus", "", ok, ""},
      {kWsA, "GetCertificate", "", ok, ""},
      {kWsA, "Heartbeat", "ws-a", ok, ""},
      {kWsA, "Heartbeat", "ws-b", denied,
       "the certificate of client ws-a may not act as client \"ws-b\""},
      {kWsA, "Heartbeat", "", denied, "may not act as client \"\""},
      {kWsA, "GetQRCode", "ws-a", ok, ""},
      {kWsA, "GetNewQRCode", "ws-a", ok, ""},
      {kWsA, "UpdateVirtualService", "ws-a", ok, ""},
      {kWsA, "GetNewQRCode", "ws-b", denied, "may not act as client \"ws-b\""},
      {kWsA, "GetVirtualService", "ws-a", ok, ""},
      {kWsA, "UpdateVirtualService", "ws-b", denied, "may not act as client"},
      {kWsA, "StartServerTransaction", "ws-a", ok, ""},
      {kWsA, "StartServerTransaction", "ws-b", denied, "may not act as client \"ws-b\""},
      {kWsA, "GetServerTransaction", "ws-a", ok, ""},
      {kWsA, "ListClients", "", denied,
       "ListClients needs an administrator certificate; this is the certificate of workstation "
       "ws-a"},
      {kWsA, "DeleteClient", "ws-a", denied, "DeleteClient needs an administrator certificate"},
      {kWsA, "SetCertificate", "", denied, "SetCertificate needs an administrator certificate"},
      {kWsA, "ListCertificates", "", denied, "needs an administrator certificate"},
      {kWsA, "ListVirtualServices", "", denied, "needs an administrator certificate"},
      {kWsA, "CreateVirtualService", "", denied, "needs an administrator certificate"},
      {kWsA, "DeleteVirtualService", "", denied, "needs an administrator certificate"},
      {kAdmin, "ListClients", "", ok, ""},
      {kAdmin, "DeleteClient", "ws-b", ok, ""},
      {kAdmin, "SetCertificate", "", ok, ""},
      {kAdmin, "ListCertificates", "", ok, ""},
      {kAdmin, "ListVirtualServices", "", ok, ""},
      {kAdmin, "CreateVirtualService", "", ok, ""},
      {kAdmin, "DeleteVirtualService", "", ok, ""},
      {kAdmin, "Heartbeat", "admin-1", ok, ""},
      {kAdmin, "GetServerTransaction", "ws-a", denied,
       "the certificate of client admin-1 may not act as client \"ws-a\""},
      {kNotListed, "ListClients", "", denied,
       "needs an administrator listed in the gateway's administrators; admin-2 is not listed"},
      {kNotListed, "Heartbeat", "admin-2", ok, ""},
      {kWsA, "HealthCheck", "", ok, ""},
      {kHealth, "HealthCheck", "", ok, ""},
      {kHealth, "GetStatus", "", denied,
       "GetStatus needs a workstation or administrator certificate; this is the health "
       "certificate gw-a"},
      {kHealth, "GetCertificate", "", denied, "needs a workstation or administrator"},
      {kHealth, "Heartbeat", "gw-a", denied, "needs a workstation or administrator"},
      {kHealth, "StartServerTransaction", "gw-a", denied, "needs a workstation or administrator"},
      {kHealth, "ListClients", "", denied, "needs a workstation or administrator"},
  };
  for (const Case& c : cases) {
    const grpc::Status s = CallAs(c.who, c.method, c.id);
    EXPECT_EQ(s.error_code(), c.code)
        << c.who << " " << c.method << " " << c.id << ": " << s.error_message();
    // An empty `message` is part of any text, so for the OK rows this check passes whatever the
    // status says, and the code alone decides.
    EXPECT_THAT(s.error_message(), HasSubstr(c.message)) << c.who << " " << c.method;
  }
  // Ends at the colon because the client's port differs from run to run.
  EXPECT_THAT(gw_->Stderr(), HasSubstr("Refused /Info/ListClients from 127.0.0.1:"));
  EXPECT_THAT(gw_->Stderr(), HasSubstr(" (workstation ws-a): ListClients needs an administrator"));
  EXPECT_THAT(gw_->Stderr(), HasSubstr(" (administrator admin-2): ListClients needs"));
}

TEST_F(ClientAuthTest, AWorkstationReadsOnlyItsOwnTransaction) {
  StartAuthenticated();
  // ws-b's transaction has to exist before ws-a asks for it; otherwise the refusal could not be
  // told from there being nothing to read.
  ASSERT_TRUE(CallAs(kWsB, "StartServerTransaction", "ws-b").ok());
  const grpc::Status theft = CallAs(kWsA, "GetServerTransaction", "ws-b");
  EXPECT_EQ(theft.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // ASSERT rather than EXPECT, since the next statement takes element 0 of the same search.
  ASSERT_EQ(LogLines("Refused /eDokladyCZ/GetServerTransaction").size(), 1u) << gw_->Stderr();
  EXPECT_THAT(LogLines("Refused /eDokladyCZ/GetServerTransaction")[0],
              HasSubstr(" (workstation ws-a): the certificate of client ws-a may not act as "
                        "client \"ws-b\""));

  // Uses a stub directly because CallAs drops the response, and here the document in it is what
  // counts.
  Stubs b = As(kWsB);
  grpc::ClientContext ctx;
  ClientID req;
  req.set_clientid("ws-b");
  Transaction tx;
  ASSERT_TRUE(b.ed->GetServerTransaction(&ctx, req, &tx).ok());
  ASSERT_EQ(tx.documents_size(), 1);
  EXPECT_EQ(tx.documents(0).familyname(), "Vzorný") << "the owner reads its result";
}

TEST_F(ClientAuthTest, AuditLinesOfAVerificationCarryNoPersonalValue) {
  StartAuthenticated();
  Stubs a = As(kWsA);
  {
    grpc::ClientContext ctx;
    Client hb;
    hb.set_clientid("ws-a");
    // The host name is given only here. Both audit lines are expected to show host="PC-A", so the
    // gateway has to carry it over from the heartbeat to the later calls.
    hb.set_hostname("PC-A");
    HeartbeatResponse r;
    ASSERT_TRUE(a.info->Heartbeat(&ctx, hb, &r).ok());
  }
  TransactionRequest start;
  start.set_clientid("ws-a");
  DocumentRequest* all = start.add_documents();
  all->set_documentname("ID");
  const auto* desc = DocumentRequest::descriptor();
  // Sets every field after the document name through reflection, so fields added later are
  // requested too. Index 0 is the name, already set above; the rest have to be int32, or SetInt32
  // aborts. The values alternate: i = 1 gives 1 % 2 + 1 = 2 and i = 2 gives 1, which is the
  // portrait=2 family_name=1 given_name=2 expected in the audit line below.
  for (int i = 1; i < desc->field_count(); ++i) {
    DocumentRequest::GetReflection()->SetInt32(all, desc->field(i), i % 2 + 1);
  }
  Transaction started, result;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(a.ed->StartServerTransaction(&ctx, start, &started).ok());
  }
  // The three polls get the same answer and should leave a single state line. A ClientContext
  // serves one call only, hence a new one in each round.
  for (int poll = 0; poll < 3; ++poll) {
    grpc::ClientContext ctx;
    ClientID req;
    req.set_clientid("ws-a");
    ASSERT_TRUE(a.ed->GetServerTransaction(&ctx, req, &result).ok());
  }
  // The log is read from another process, so the state line may arrive after the last poll has
  // returned; the counts below are taken only once it is there.
  ASSERT_TRUE(gw_->WaitForStderr("AUDIT verification state")) << gw_->Stderr();

  const std::vector<std::string> starts = LogLines("AUDIT verification started");
  ASSERT_EQ(starts.size(), 1u) << gw_->Stderr();
  EXPECT_THAT(starts[0], HasSubstr(" client=\"ws-a\" host=\"PC-A\" peer=127.0.0.1:"));
  // Ties the line to the call: the id is the one returned to the workstation, so an audit entry
  // can be matched with its transaction.
  EXPECT_THAT(starts[0], HasSubstr(" caller=\"workstation ws-a\" transaction=\"" + started.id() +
                                   "\" state=\"OPEN\""));
  EXPECT_THAT(starts[0], HasSubstr(" request=[\"ID\": portrait=2 family_name=1 given_name=2 "));
  EXPECT_THAT(starts[0], HasSubstr(" age_over_65=2]"));
  EXPECT_THAT(starts[0], testing::ContainsRegex(" time=[0-9]{4}-[0-9]{2}-[0-9]{2}T"));
  const std::vector<std::string> states = LogLines("AUDIT verification state");
  ASSERT_EQ(states.size(), 1u) << "three polls with one answer: one line";
  EXPECT_THAT(states[0], HasSubstr(" client=\"ws-a\" host=\"PC-A\""));
  EXPECT_THAT(states[0], HasSubstr(" state=\"RESPONSE_RECEIVED\" result=\"SUCCESS\" documents=1"));

  // Every value of the specimen person that came back is nowhere in the log; one-letter
  // and flag values ("M", "1") would match any text, so they are looked for as the
  // quoted values of the audit lines.
  ASSERT_EQ(result.documents_size(), 1);
  const DocumentResponse& person = result.documents(0);
  const auto* rd = DocumentResponse::descriptor();
  int checked = 0;
  for (int i = 0; i < rd->field_count(); ++i) {
    // The audit lines print the transaction id on purpose, so looking for this field's value would
    // always find it.
    if (rd->field(i)->name() == "DocumentName") continue;  // the transaction id, no person's
    const std::string value = DocumentResponse::GetReflection()->GetString(person, rd->field(i));
    // An empty text is contained in every string, so a field that came back empty would fail the
    // check without anything having leaked.
    if (value.empty()) continue;
    ++checked;
    // The size is in bytes. A value of three or more is searched for in the whole log; a shorter
    // one, such as M, only as "M" with its quotes and only in audit lines.
    if (value.size() >= 3) {
      EXPECT_THAT(gw_->Stderr(), Not(HasSubstr(value))) << rd->field(i)->name();
    } else {
      for (const std::string& line : LogLines("AUDIT ")) {
        EXPECT_THAT(line, Not(HasSubstr("\"" + value + "\""))) << rd->field(i)->name();
      }
    }
  }
  // Guards the loop itself: if the answer came back nearly empty, the checks above would be
  // skipped and the test would pass without having tested anything.
  EXPECT_GE(checked, 15) << "the person's values came back to be checked";
}

TEST_F(ClientAuthTest, StartRefusedWithoutWhatAuthenticationNeeds) {
  MakeCertificates();
  const std::string ca = root_.Path(kCerts) + "/site-ca.crt";
  // Each case starts its own gateway on the same folder. The one that removes the server key has
  // to stay last, because the key is not put back and the cases before it should fail for their
  // own reason. The second file is a valid certificate but no CA, and the third is PEM but holds a
  // key.
  struct Case {
    std::string ca_file;
    bool remove_server_key;
    std::string message;
  } cases[] = {
      {root_.Path("missing.crt"), false,
       "Failed to load client CA: clientCAFile " + root_.Path("missing.crt") + ": open "},
      {root_.Path("issued/workstation-ws-a.crt"), false,
       "the certificate in it is no certificate authority"},
      {root_.Path("issued/workstation-ws-a.key"), false, "no PEM certificate in it"},
      {ca, true,
       "Failed to generate server TLS credentials: clientCAFile is set, so the gateway serves "
       "TLS only, but "},
  };
  for (const Case& c : cases) {
    if (c.remove_server_key) unlink(root_.Path(std::string(kCerts) + "/server.key").c_str());
    auto gw = StartWith(", \"clientCAFile\": \"" + c.ca_file + "\"");
    // The gateway has to end by itself with exit code 1, so nothing waits for the listening line
    // and the process is kept in a local variable.
    EXPECT_EQ(gw->Wait(), 1) << c.ca_file;
    EXPECT_THAT(gw->Stderr(), HasSubstr(c.message)) << gw->Stderr();
  }
}

TEST_F(ClientAuthTest, WithoutASiteCAEveryCallIsTakenAndTheStartSaysSo) {
  // No certificates are made and no clientCAFile is set, so the gateway is reached over a plain
  // channel.
  gw_ = StartWith("");
  ASSERT_TRUE(gw_->WaitForStderr("Server listening at")) << gw_->Stderr();
  ASSERT_EQ(LogLines("Calls are not authenticated").size(), 1u) << gw_->Stderr();
  EXPECT_THAT(LogLines("Calls are not authenticated")[0], testing::StartsWith("W: "));
  auto info =
      Info::NewStub(grpc::CreateChannel(gateway_->target(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  Clients clients;
  // ListClients is a call that needs a listed administrator when a site CA is configured; here it
  // succeeds for a client without any certificate.
  EXPECT_TRUE(info->ListClients(&ctx, Empty(), &clients).ok());
  EXPECT_TRUE(LogLines("Refused").empty());
}

// The site CA's revocation list, signed by Selvig as an administrator does, checked at
// every call without a restart of the gateway.
class RevocationTest : public ClientAuthTest {
 protected:
  // The list is made after the CA that signs it and before the gateway starts. No administrators
  // are configured, so tests built on this use methods a workstation may call.
  void StartWithList() {
    MakeCertificates();
    Selvig({"crl"});
    gw_ = StartWith(", \"clientCAFile\": \"" + root_.Path(kCerts) +
                    "/site-ca.crt\", \"clientCRLFile\": \"" + List() + "\"");
    ASSERT_TRUE(gw_->WaitForStderr("Server listening at")) << gw_->Stderr();
  }
  // Used for the file itself, for the gateway's config and for the expected messages, which quote
  // the path exactly as configured.
  std::string List() { return root_.Path(kCerts) + "/site-ca.crl"; }
};

TEST_F(RevocationTest, ARevokedWorkstationIsRefusedFromItsNextCall) {
  StartWithList();
  EXPECT_THAT(gw_->Stderr(), HasSubstr("Certificates withdrawn in " + List() + " are refused"));
  // Shows that ws-a is accepted under the list as first signed, so the refusal after the
  // revocation comes from that step alone.
  ASSERT_TRUE(CallAs(kWsA, "Heartbeat", "ws-a").ok());
  Selvig({"revoke", root_.Path("issued/workstation-ws-a.crt")});
  const grpc::Status s = CallAs(kWsA, "Heartbeat", "ws-a");
  // UNAUTHENTICATED stands for a certificate known to be withdrawn; a list that cannot be used
  // gives UNAVAILABLE instead, as the next test checks.
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(s.error_message(), "certificate revoked");
  EXPECT_TRUE(CallAs(kWsB, "Heartbeat", "ws-b").ok()) << "the others keep working";
  EXPECT_EQ(CallAs(kWsA, "GetStatus", "").error_message(), "certificate revoked");
  ASSERT_TRUE(gw_->WaitForStderr("certificate revoked")) << gw_->Stderr();
  // The line names the withdrawn certificate, as it claims to be and by its serial number.
  const std::string serial = [&] {
    const std::string pem = root_.ReadFile("issued/workstation-ws-a.crt");
    // The BIO reads straight from the text's memory and does not copy it, so `pem` has to outlive
    // it.
    velmor::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    velmor::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // The serial number still belongs to the certificate and is not freed, while the BIGNUM made
    // from it and the hex text are the caller's. The text is copied into `out` before OPENSSL_free
    // releases it.
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
  }();
  // ElementsAre with a single matcher also demands that there is exactly one such line. The
  // refused GetStatus is not counted, since the search names the Heartbeat method.
  EXPECT_THAT(LogLines("Refused /Info/Heartbeat from 127.0.0.1:"),
              testing::ElementsAre(HasSubstr("(certificate OU=Workstation CN=ws-a serial " +
                                             serial + "): certificate revoked")));
}

TEST_F(RevocationTest, AnUnusableListRefusesEveryCallUntilItIsSignedAnew) {
  StartWithList();
  root_.MakeDir("elsewhere/Velmor");
  // Signed by the CA that MakeCertificates set up in the second folder: a well-formed list whose
  // only defect is its signer.
  Selvig({"crl"}, root_.Path("elsewhere"));
  const std::string foreign = root_.ReadFile("elsewhere/Velmor/certs/site-ca.crl");
  // A list signed long ago by this site's CA, expired since.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Puts the current list aside, because the next command writes to the same path and the good one
  // is needed again at the end.
  std::rename(List().c_str(), (List() + ".good").c_str());
  // Runs Selvig with its clock set to 1 June 2024, noon. The list it signs then runs out 30 days
  // later, which is the "Jul  1 12:00:00 2024" in the expected message. faketime works by
  // preloading a library, which AddressSanitizer's link order check would reject, so that check is
  // switched off after any options already set.
  const velmor::testing::RunResult old = velmor::testing::Run(
      {"/usr/bin/faketime", "2024-06-01 12:00:00", BuildPath("Selvig/Selvig"), "crl"}, "",
      {{"ASAN_OPTIONS", std::string(asan == nullptr ? "" : asan) + ":verify_asan_link_order=0"}});
  ASSERT_EQ(old.exit_code, 0) << old.err;
  const std::string expired = root_.ReadFile(std::string(kCerts) + "/site-ca.crl");
  const std::string good = root_.ReadFile(std::string(kCerts) + "/site-ca.crl.good");

  struct Case {
    const char* what;
    std::optional<std::string> list;  // nullopt: no file
    std::string message;
  } cases[] = {
      {"missing", std::nullopt, List() + ": open: No such file or directory"},
      {"foreign", foreign, List() + ": not signed by the site CA (clientCAFile)"},
      {"expired", expired,
       List() + ": expired at Jul  1 12:00:00 2024 GMT (sign it anew: Selvig crl)"},
      {"garbage", "not a list", List() + ": no PEM certificate revocation list in it"},
  };
  for (const Case& c : cases) {
    // Every case begins with no file at the path, and "missing" simply leaves it so. The gateway
    // is the same throughout, so each change has to be noticed while it runs.
    unlink(List().c_str());
    if (c.list) root_.WriteFile(std::string(kCerts) + "/site-ca.crl", *c.list);
    // An administrator gets no exception: when revocation cannot be checked, every certificate is
    // turned away alike.
    for (const char* who : {kWsA, kAdmin}) {
      const grpc::Status s = CallAs(who, "GetStatus", "");
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << c.what << " " << who;
      EXPECT_EQ(s.error_message(),
                "certificate revocation cannot be checked: clientCRLFile " + c.message)
          << c.what;
    }
    ASSERT_TRUE(gw_->WaitForStderr(c.message)) << c.what << gw_->Stderr();
    // The client's message alone would not alert the site, so the same reason also has to appear
    // in the gateway's log as an error line.
    EXPECT_THAT(LogLines(c.message), testing::Contains(testing::StartsWith("E: "))) << c.what;
  }
  // Signed anew: taken from the next call on.
  unlink(List().c_str());
  // Puts back the list saved before the cases. The same gateway then has to accept calls again
  // without a restart.
  root_.WriteFile(std::string(kCerts) + "/site-ca.crl", good);
  EXPECT_TRUE(CallAs(kWsA, "GetStatus", "").ok());
}

// A FIFO or a link put where the list goes is refused at once, at the start and at every
// call, and never waited on: the gateway still stops at SIGTERM.
TEST_F(RevocationTest, AFifoOrALinkInPlaceOfTheListIsRefusedAtOnce) {
  // Opening a FIFO for reading normally blocks until somebody writes to it, and here nobody does,
  // so a plain open would hang. The link points to the good list, so it is refused for being a
  // link and not for what it leads to.
  const struct {
    const char* what;
    std::function<void(const std::string& list, const std::string& good)> make;
    std::string reason;
  } cases[] = {
      {"fifo", [](const std::string& list, const std::string&) { mkfifo(list.c_str(), 0600); },
       "not a regular file"},
      {"link",
       [](const std::string& list, const std::string& good) {
         ASSERT_EQ(symlink(good.c_str(), list.c_str()), 0);
       },
       "is a symbolic link"},
  };
  MakeCertificates();
  Selvig({"crl"});
  const std::string good = List() + ".good";
  ASSERT_EQ(std::rename(List().c_str(), good.c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left. For the link this removes only the link, so the good
    // list behind it stays. In the first round there is nothing to remove and the failure is
    // ignored.
    unlink(List().c_str());
    c.make(List(), good);
    gw_ = StartWith(", \"clientCAFile\": \"" + root_.Path(kCerts) +
                    "/site-ca.crt\", \"clientCRLFile\": \"" + List() + "\"");
    // A list that cannot be used does not keep the gateway from starting; it listens and refuses
    // the calls, in contrast to the bad clientCAFile cases, where it exits.
    ASSERT_TRUE(gw_->WaitForStderr("Server listening at", std::chrono::seconds(10)))
        << gw_->Stderr();
    const std::string message = List() + ": open: " + c.reason;
    EXPECT_THAT(gw_->Stderr(),
                HasSubstr("Every call is refused until the revocation list is usable: "
                          "clientCRLFile " +
                          message));
    const auto asked = std::chrono::steady_clock::now();
    const grpc::Status s = CallAs(kWsA, "Heartbeat", "ws-a");
    // Five seconds is below the ten-second deadline in CallAs, so a call that was held up until
    // its deadline fails here as well.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message(),
              "certificate revocation cannot be checked: clientCRLFile " + message);
    // A thread stuck on the FIFO would keep the gateway from ending; exit code 0 within ten
    // seconds shows that the shutdown ran through.
    gw_->Signal(SIGTERM);
    EXPECT_EQ(gw_->Wait(std::chrono::seconds(10)), 0) << gw_->Stderr();
  }
}

// A health Watch stream opened before its certificate was revoked ends with the refusal
// within the re-check period; one certificate cannot take the watchers' slots of another.
TEST_F(RevocationTest, WatchStreamsEndOnRevocationAndAreCappedPerCertificate) {
  StartWithList();
  using corvane::HealthService;
  using grpc::health::v1::Health;
  using grpc::health::v1::HealthCheckRequest;
  using grpc::health::v1::HealthCheckResponse;
  // Stubs are made directly so that all of a certificate's streams run over one channel that stays
  // open for the whole test.
  const std::unique_ptr<Health::Stub> a = Health::NewStub(ChannelAs(kWsA));
  const std::unique_ptr<Health::Stub> b = Health::NewStub(ChannelAs(kWsB));
  // The context has to outlive its reader, which the order of the members ensures, as they are
  // destroyed from last to first. Each Stream is held by pointer because a ClientContext cannot be
  // moved when the vector grows.
  struct Stream {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader;
  };
  std::vector<std::unique_ptr<Stream>> streams;
  HealthCheckResponse response;
  // Opens one more stream, adds it to `streams` and waits for its first message. False means that
  // the stream ended without one, and Finish then tells why.
  const auto watch = [&](Health::Stub& stub) {
    streams.push_back(std::make_unique<Stream>());
    streams.back()->reader = stub.Watch(&streams.back()->context, HealthCheckRequest());
    return streams.back()->reader->Read(&response);
  };
  // Fills ws-a's share exactly; the next stream is the first one over the limit.
  for (int i = 0; i < HealthService::kMaxWatchersPerCaller; ++i) ASSERT_TRUE(watch(*a)) << i;
  EXPECT_FALSE(watch(*a));
  EXPECT_EQ(streams.back()->reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // Drops the refused stream, so that the ws-a streams are at indices 0 to kMaxWatchersPerCaller -
  // 1 and ws-b's, added next, is the last element. The loop and `kept` below count on this layout.
  streams.pop_back();
  ASSERT_TRUE(watch(*b)) << "another certificate still gets a slot";

  Selvig({"revoke", root_.Path("issued/workstation-ws-a.crt")});
  const auto revoked = std::chrono::steady_clock::now();
  for (int i = 0; i < HealthService::kMaxWatchersPerCaller; ++i) {
    Stream& s = *streams[i];
    // Health updates may still arrive before the end; Read returns false only when the stream is
    // over. No call is made here that could set off the check, so the gateway has to end the
    // streams by itself.
    while (s.reader->Read(&response)) {
    }
    const grpc::Status ended = s.reader->Finish();
    EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAUTHENTICATED) << i;
    EXPECT_EQ(ended.error_message(), "certificate revoked") << i;
  }
  // The re-check period is the longest a withdrawn certificate may keep its stream; the five
  // seconds are slack for the test's own running time.
  EXPECT_LT(std::chrono::steady_clock::now() - revoked,
            HealthService::kRecheckEvery + std::chrono::seconds(5));
  // ws-b's stream goes on.
  Stream& kept = *streams.back();
  // Ending it from this side has to give CANCELLED. UNAUTHENTICATED would mean that the gateway
  // had closed ws-b's stream along with those of ws-a.
  kept.context.TryCancel();
  EXPECT_EQ(kept.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(RevocationTest, AListNeedsTheSiteCA) {
  MakeCertificates();
  Selvig({"crl"});
  // The list exists and is properly signed, so the missing clientCAFile is the only reason left
  // for the gateway to stop.
  auto gw = StartWith(", \"clientCRLFile\": \"" + List() + "\"");
  EXPECT_EQ(gw->Wait(), 1);
  EXPECT_THAT(gw->Stderr(), HasSubstr("clientCRLFile is set without clientCAFile"));
}

// Against the eDoklady stand-in: counters are created, renewed and deleted, and the citizen
// shares data; the audit trail follows each change, with none of the citizen's values.
class AuditTrailTest : public corvane::testing::GatewayFixture {
 protected:
  void SetUp() override {
    // The certificate has to be in the store before the gateway starts. Its common name, "Velmor
    // Test", is the one passed to StartGateway below.
    mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                        "edoklady", "Velmor Test");
    StartGateway("Velmor Test", &sim_);
    // Makes c1 known with its host name, which is where the host="PC1" and the counter name
    // Corvane-PC1 in the expected lines come from.
    Heartbeat("c1", "PC1");
  }
  // Does the work of ClientAuthTest::LogLines for the audit lines; this class derives from the
  // common fixture and does not have that helper.
  std::vector<std::string> AuditLines() {
    std::vector<std::string> out;
    for (absl::string_view line : absl::StrSplit(gw_->Stderr(), '\n')) {
      if (absl::StrContains(line, "AUDIT ")) out.emplace_back(line);
    }
    return out;
  }
  // Plays the remote service for the gateway: the transaction stays open until the test calls
  // Answer with its id.
  edoklady::testing::EdokladySim sim_;
};

TEST_F(AuditTrailTest, EveryChangeIsOneLineWithoutTheCitizensValues) {
  DocumentRequest doc;
  doc.set_documentname("ID");
  doc.set_familyname(2);
  doc.set_givenname(1);
  doc.set_residentaddress(1);
  doc.set_personalnumber(2);
  Transaction started, waiting, done;
  ASSERT_TRUE(Start("c1", doc, &started).ok()) << gw_->Stderr();
  // Two polls before the answer and two after it, four in all, should give two state lines: one
  // for OPEN and one for RESPONSE_RECEIVED.
  ASSERT_TRUE(Poll("c1", &waiting).ok());
  ASSERT_TRUE(Poll("c1", &waiting).ok());
  sim_.Answer(started.id());
  ASSERT_TRUE(Poll("c1", &done).ok());
  ASSERT_TRUE(Poll("c1", &done).ok());
  ASSERT_EQ(done.documents_size(), 1);
  QRCode renewed;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetNewQRCode, "c1", &renewed).ok());
  {
    grpc::ClientContext ctx;
    VirtualService req;
    // Deletes by id with no name in the request, and the expected audit line accordingly has an
    // empty name. The deletion further down gives only the name, and its line has to show the id
    // that belongs to it.
    req.set_virtualserviceid(Record("c1").virtualserviceid());
    Empty r;
    ASSERT_TRUE(ed_->DeleteVirtualService(&ctx, req, &r).ok());
  }
  VirtualService made;
  {
    grpc::ClientContext ctx;
    VirtualService req;
    req.set_virtualservicename("Counter A");
    ASSERT_TRUE(ed_->CreateVirtualService(&ctx, req, &made).ok());
  }
  {
    grpc::ClientContext ctx;
    VirtualService req;
    req.set_virtualservicename("Counter A");
    Empty r;
    ASSERT_TRUE(ed_->DeleteVirtualService(&ctx, req, &r).ok());
  }
  // The deletion by name is the last line: nothing follows its name.
  ASSERT_TRUE(gw_->WaitForStderr("name=\"Counter A\"\n")) << gw_->Stderr();

  const std::vector<std::string> lines = AuditLines();
  // Read after the deletion, when c1's record still holds the id. The created, renewed and deleted
  // lines are all expected to carry it, so renewing the QR code has to keep the counter.
  const std::string counter = Record("c1").virtualserviceid();
  // Listed in the order in which the changes were made and compared by position, so a change that
  // is logged late, twice or not at all fails the test.
  struct Want {
    const char* event;
    std::vector<std::string> parts;
  } wants[] = {
      {"AUDIT counter created ",
       {" client=\"c1\" host=\"PC1\" peer=- caller=\"-\" counter=\"" + counter + "\"",
        " name=\"Corvane-PC1\" qr_valid_to="}},
      {"AUDIT verification started ",
       {" client=\"c1\" host=\"PC1\" peer=127.0.0.1:", " caller=\"-\"",
        " transaction=\"" + started.id() + "\" state=\"OPEN\"",
        " request=[\"ID\": family_name=2 given_name=1 resident_address=1 personal_number=2]"}},
      {"AUDIT verification state ", {" state=\"OPEN\" result=\"\" documents=0"}},
      {"AUDIT verification state ",
       {" state=\"RESPONSE_RECEIVED\" result=\"SUCCESS\" documents=1"}},
      {"AUDIT counter QR renewed ",
       {" client=\"c1\" host=\"PC1\"", " counter=\"" + counter + "\""}},
      {"AUDIT counter deleted ",
       {" client=\"\" host=\"\"", " caller=\"-\" counter=\"" + counter + "\" name=\"\"\n"}},
      {"AUDIT counter created ",
       {" client=\"\" host=\"\"",
        " counter=\"" + made.virtualserviceid() + "\" name=\"Counter A\" qr_valid_to="}},
      {"AUDIT counter deleted ",
       {" counter=\"" + made.virtualserviceid() + "\" name=\"Counter A\"\n"}},
  };
  ASSERT_EQ(lines.size(), std::size(wants)) << gw_->Stderr();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr(wants[i].event)) << i;
    for (const std::string& part : wants[i].parts) {
      // Splitting took the line break away; it is added again so that a part ending in \n matches
      // only at the very end of the line.
      EXPECT_THAT(lines[i] + "\n", HasSubstr(part)) << i;
    }
  }
  const DocumentResponse& citizen = done.documents(0);
  // These are the four fields requested above. Each has to be filled, since an empty value would
  // be found in any log.
  for (const std::string& value : {citizen.familyname(), citizen.givenname(),
                                   citizen.personalnumber(), citizen.residentaddressline1()}) {
    ASSERT_FALSE(value.empty());
    EXPECT_THAT(gw_->Stderr(), Not(HasSubstr(value)));
  }
}

// The total size of the audit trail's files in the data folder.
off_t AuditBytes(const velmor::testing::TempRoot& root) {
  off_t total = 0;
  // Adds up the current file and the two older ones, so lines that have moved out of audit.log
  // still count. A file that does not exist adds nothing.
  for (const char* suffix : {"", ".1", ".2"}) {
    struct stat st;
    const std::string name =
        root.Path(std::string(corvane::testing::kDataDir) + "/audit.log" + suffix);
    if (stat(name.c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

// One workstation floods with long host and document names: the 15 KiB ones are refused
// before they reach a line, and the longest accepted ones fill the trail only up to its own
// rate, so that the other workstation's verification line is written and the trail stays
// small.
TEST_F(ClientAuthTest, AFloodingWorkstationCannotWashOutAnothersLines) {
  StartAuthenticated();
  Stubs flood = As(kWsA);
  // 255 bytes is the longest host name accepted. Written out it takes 255 * 4 = 1020 bytes, so
  // host and document name together fill about 2 KiB of a line that may have 4.
  const std::string control(255, '\x01');  // each written as 4 bytes
  {
    grpc::ClientContext ctx;
    Client req;
    req.set_clientid("ws-a");
    // 15 << 10 is 15360, the size the refusal has to quote.
    req.set_hostname(std::string(15 << 10, '\x01'));
    HeartbeatResponse r;
    const grpc::Status s = flood.info->Heartbeat(&ctx, req, &r);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
    EXPECT_EQ(s.error_message(), "Hostname is too long: 15360 bytes, at most 255 are taken");
  }
  {
    grpc::ClientContext ctx;
    Client req;
    req.set_clientid("ws-a");
    req.set_hostname(control);
    HeartbeatResponse r;
    ASSERT_TRUE(flood.info->Heartbeat(&ctx, req, &r).ok());
  }
  ASSERT_TRUE(CallAs(kWsB, "Heartbeat", "ws-b").ok());
  // Measured after both heartbeats, so the growth below comes from the verifications.
  const off_t before = AuditBytes(root_);
  // Keeps the largest size seen during the flood, because the total can shrink again when an old
  // file is dropped.
  off_t most = before;
  for (int i = 0; i < 600; ++i) {
    grpc::ClientContext ctx;
    TransactionRequest req;
    req.set_clientid("ws-a");
    req.add_documents()->set_documentname(control);
    Transaction r;
    // Every start still has to succeed: the limit holds back audit lines, not the workstation's
    // verifications.
    ASSERT_TRUE(flood.ed->StartServerTransaction(&ctx, req, &r).ok());
    most = std::max(most, AuditBytes(root_));
  }
  ASSERT_TRUE(CallAs(kWsB, "StartServerTransaction", "ws-b").ok());
  // 60 lines of at most 4 KiB from the flood, and a few from the other workstation.
  EXPECT_LE(most - before, 300 << 10);
  EXPECT_LE(AuditBytes(root_) - before, 300 << 10);
  // Reads only the current file: ws-b's start came last, so its line has to be found here and not
  // in an older one.
  const std::string trail = root_.ReadFile(std::string(corvane::testing::kDataDir) + "/audit.log");
  EXPECT_THAT(trail, HasSubstr("AUDIT verification started"));
  bool other_started = false;
  for (absl::string_view line : absl::StrSplit(trail, '\n')) {
    other_started = other_started || (absl::StartsWith(line, "AUDIT verification started") &&
                                      absl::StrContains(line, " client=\"ws-b\" "));
    // A line is cut at about 4 KiB; the 20 bytes leave some room above that limit.
    EXPECT_LE(line.size(), 4096u + 20) << line.substr(0, 100);
  }
  EXPECT_TRUE(other_started);
  // Accepted names have at most 255 of these bytes in a row, so a run of 1024 could come only from
  // the refused host name, which must not reach the log in its raw form.
  EXPECT_THAT(gw_->Stderr(), Not(HasSubstr(std::string(1024, '\x01'))));
  std::cout << "audit trail grew by " << AuditBytes(root_) - before << " bytes under 600 "
            << "verification starts of one workstation\n";
}

}  // namespace
