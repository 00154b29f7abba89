// Failures of the real gateway as the desktop receives them: the status code and text as
// they always were, the kind the gateway names beside them, and the Czech kind the desktop
// makes of it. An answer that names no kind (an older gateway) or names it in a way no
// gateway does (a hostile peer) is judged by its code and text alone.
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/errors.h"
#include "core/gateway/clients.h"
#include "core/gateway/connection.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "support/loopback_gateway.h"
#include "support/memory.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "tools/edoklady-sim/sim_testing.h"
#include "velmor/call_error_kind.h"

namespace mirvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Invoke = std::function<grpc::Status(const GatewayClients&, grpc::ClientContext*)>;

// One call as the desktop makes it, and what came over the wire.
struct Received {
  grpc::Status status;
  std::vector<std::string> kinds;  // every kind entry of the trailing metadata
  absl::Status error;              // the desktop's error, with its kind
};

Received callAndWatch(const GatewayConnection& conn, const Invoke& invoke) {
  Received r;
  r.error = callGateway(conn.current(), conn.timeoutSeconds(), "",
                        [&](const GatewayClients& c, grpc::ClientContext* ctx) {
                          r.status = invoke(c, ctx);
                          const auto [first, last] = ctx->GetServerTrailingMetadata().equal_range(
                              velmor::kCallErrorKindKey);
                          for (auto it = first; it != last; ++it) {
                            r.kinds.emplace_back(it->second.data(), it->second.size());
                          }
                          return r.status;
                        });
  return r;
}

Invoke startFor(const std::string& clientID) {
  return [clientID](const GatewayClients& c, grpc::ClientContext* ctx) {
    TransactionRequest req;
    req.set_clientid(clientID);
    req.add_documents()->set_familyname(2);
    Transaction reply;
    return c.eDoklady->StartServerTransaction(ctx, req, &reply);
  };
}

grpc::Status listCounters(const GatewayClients& c, grpc::ClientContext* ctx) {
  VirtualServices reply;
  return c.eDoklady->ListVirtualServices(ctx, Empty(), &reply);
}

// The gateway in front of the eDoklady stand-in, with the client c1 registered.
class GatewayErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                        "edoklady", "Velmor Test");
    velmor::testing::GatewayOptions options;
    options.common_name = "Velmor Test";
    options.stand_in = &sim_;
    gateway_.emplace(root_, options);
    process_ = gateway_->Start();
    ASSERT_TRUE(process_->WaitForStderr("Server listening at")) << process_->Stderr();
    ASSERT_TRUE(conn_.startCZGRPC(gateway_->target(), "no").ok());
    ASSERT_TRUE(conn_.heartbeat("c1", "PC1").ok());
  }

  velmor::testing::TempRoot root_;
  edoklady::testing::EdokladySim sim_;
  std::optional<velmor::testing::LoopbackGateway> gateway_;
  std::unique_ptr<velmor::testing::Process> process_;
  GatewayConnection conn_{[] { return 10; }};
};

TEST_F(GatewayErrors, EachFailureArrivesWithItsKindAndTheClerkIsToldThatKind) {
  const struct Case {
    const char* name;
    nlohmann::json fault;  // for the stand-in; null: none
    Invoke invoke;
    grpc::StatusCode code;
    std::string text;  // part of the status message
    const char* wireKind;
    ErrorKind kind;
  } cases[] = {
      {"unregistered client", nullptr, startFor("nobody"), grpc::StatusCode::UNKNOWN,
       "client nobody not found in system database (IP: 127.0.0.1:", "unregistered-client",
       ErrorKind::kGatewayUnregistered},
      {"eDoklady knows no such counter",
       {{"op", "request"}, {"status", 404}, {"times", 4}},
       startFor("c1"),
       grpc::StatusCode::UNKNOWN,
       "unexpected response code: 404",
       "not-found",
       ErrorKind::kEDokladyFailed},
      {"eDoklady out of service once",
       {{"op", "list"}, {"status", 503}, {"times", 1}},
       listCounters,
       grpc::StatusCode::UNKNOWN,
       "unexpected response code: 503",
       "unavailable",
       ErrorKind::kEDokladyFailed},
      {"eDoklady refuses the request",
       {{"op", "list"}, {"status", 400}, {"times", 1}},
       listCounters,
       grpc::StatusCode::UNKNOWN,
       "unexpected response code: 400",
       "invalid-argument",
       ErrorKind::kEDokladyFailed},
      {"eDoklady refuses the gateway",
       {{"op", "list"}, {"status", 403}, {"times", 1}},
       listCounters,
       grpc::StatusCode::UNKNOWN,
       "unexpected response code: 403",
       "permission-denied",
       ErrorKind::kEDokladyFailed},
      {"a bad argument", nullptr,
       [](const GatewayClients& c, grpc::ClientContext* ctx) {
         Empty reply;
         return c.info->DeleteClient(ctx, Client(), &reply);
       },
       grpc::StatusCode::UNKNOWN, "client ID is required", "invalid-argument",
       ErrorKind::kEDokladyFailed},
      // Refused before any handler runs, with its own code.
      {"a text beyond its bound", nullptr,
       [](const GatewayClients& c, grpc::ClientContext* ctx) {
         Client req;
         req.set_clientid("c1");
         req.set_hostname(std::string(300, 'h'));
         HeartbeatResponse reply;
         return c.info->Heartbeat(ctx, req, &reply);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Hostname is too long: 300 bytes", "invalid-argument",
       ErrorKind::kEDokladyFailed},
  };
  for (const Case& c : cases) {
    sim_.ClearFaults();
    if (!c.fault.is_null()) sim_.AddFault(c.fault);
    const Received r = callAndWatch(conn_, c.invoke);
    EXPECT_EQ(r.status.error_code(), c.code) << c.name;
    EXPECT_THAT(r.status.error_message(), HasSubstr(c.text)) << c.name;
    EXPECT_THAT(r.kinds, ElementsAre(c.wireKind)) << c.name;
    EXPECT_EQ(ErrorKindOf(r.error), c.kind) << c.name << ": " << r.error;
    EXPECT_THAT(std::string(r.error.message()), HasSubstr(c.text)) << c.name;
  }
  // A call that succeeds names no kind.
  sim_.ClearFaults();
  const Received ok = callAndWatch(conn_, listCounters);
  EXPECT_TRUE(ok.status.ok()) << ok.status.error_message();
  EXPECT_THAT(ok.kinds, IsEmpty());
}

// While eDoklady fails, the circuit breaker holds calls back; the clerk hears that eDoklady is
// slow or down, not that the gateway failed.
TEST_F(GatewayErrors, CallsHeldBackByTheCircuitBreakerAreToldAsEDokladyUnavailable) {
  sim_.AddFault({{"op", "list"}, {"status", 500}, {"times", 100}});
  Received r;
  for (int i = 0; i < 30 && r.kinds != std::vector<std::string>{"edoklady-unavailable"}; ++i) {
    r = callAndWatch(conn_, listCounters);
    ASSERT_FALSE(r.status.ok());
    if (r.kinds != std::vector<std::string>{"edoklady-unavailable"}) {
      EXPECT_THAT(r.kinds, ElementsAre("unavailable")) << r.status.error_message();
    }
  }
  ASSERT_THAT(r.kinds, ElementsAre("edoklady-unavailable"));
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(r.status.error_message(), HasSubstr(kEDokladyUnavailableText));
  EXPECT_EQ(ErrorKindOf(r.error), ErrorKind::kEDokladyUnavailable);
}

// A gateway that takes calls only from workstation certificates of its site CA refuses a
// certificate of that CA that names no workstation.
TEST(GatewayRefusal, ARefusedCallArrivesAsAccessRefused) {
  velmor::testing::TempRoot root;
  const std::string certs = root.MakeDir("ProgramData/Velmor/certs");
  const auto writePair = [&](const std::string& name, X509* cert, EVP_PKEY* key) {
    root.WriteFile(name + ".crt", mtls::testing::CertPem(cert));
    root.WriteFile(name + ".key", mtls::testing::KeyPem(key));
    chmod(root.Path(name + ".key").c_str(), 0600);
  };
  velmor::EvpPkeyPtr caKey = mtls::testing::MakeECKey();
  mtls::testing::CertSpec caSpec = mtls::testing::Spec({"Site CA"});
  caSpec.ca = true;
  const velmor::X509Ptr ca = mtls::testing::MakeCert(caSpec, caKey.get());
  root.WriteFile("ProgramData/Velmor/certs/site-ca.crt", mtls::testing::CertPem(ca.get()));
  velmor::EvpPkeyPtr serverKey = mtls::testing::MakeECKey();
  mtls::testing::CertSpec serverSpec = mtls::testing::Spec({"Corvane-eDoklady-CZ"});
  serverSpec.ip_addresses = {"127.0.0.1"};
  writePair("ProgramData/Velmor/certs/server",
            mtls::testing::MakeCert(serverSpec, serverKey.get(), ca.get(), caKey.get()).get(),
            serverKey.get());
  velmor::EvpPkeyPtr key = mtls::testing::MakeECKey();
  writePair(
      "ws",
      mtls::testing::MakeCert(mtls::testing::Spec({"c1"}), key.get(), ca.get(), caKey.get()).get(),
      key.get());

  velmor::testing::GatewayOptions options;
  options.common_name = velmor::testing::kGatewaySpecimen;
  options.more_config = ", \"clientCAFile\": \"" + certs + "/site-ca.crt\"";
  const velmor::testing::LoopbackGateway gateway(root, options);
  const std::unique_ptr<velmor::testing::Process> process = gateway.Start();
  ASSERT_TRUE(process->WaitForStderr("Server listening at")) << process->Stderr();

  GatewayConnection conn([] { return 10; });
  ASSERT_TRUE(
      conn.startCZGRPC(gateway.target(), "yes", {root.Path("ws.crt"), root.Path("ws.key"), ""})
          .ok());
  const Received r = callAndWatch(conn, startFor("c1"));
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_THAT(r.status.error_message(), HasSubstr("names no workstation"));
  EXPECT_THAT(r.kinds, ElementsAre("access-refused"));
  EXPECT_EQ(ErrorKindOf(r.error), ErrorKind::kGatewayRefused);
}

// A stand-in gateway whose Info.GetStatus fails with `text` and the trailing metadata that a
// test sets: what an older or a hostile gateway sends.
class StandInGateway : public Info::Service {
 public:
  StandInGateway() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~StandInGateway() override { server_->Shutdown(); }

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string text;
  std::vector<std::pair<std::string, std::string>> trailers;

 private:
  grpc::Status GetStatus(grpc::ServerContext* context, const Empty*, StatusResponse*) override {
    for (const auto& [key, value] : trailers) context->AddTrailingMetadata(key, value);
    return grpc::Status(grpc::StatusCode::UNKNOWN, text);
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

Invoke getStatus() {
  return [](const GatewayClients& c, grpc::ClientContext* ctx) {
    StatusResponse reply;
    return c.info->GetStatus(ctx, Empty(), &reply);
  };
}

TEST(GatewayErrorKind, WithoutAKindTheTextAndCodeDecideAsBefore) {
  StandInGateway older;
  GatewayConnection conn([] { return 5; });
  ASSERT_TRUE(conn.startCZGRPC(older.target(), "no").ok());
  const struct {
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {"client c1 not found in system database (IP: 127.0.0.1:4000)", ErrorKind::kEDokladyFailed},
      {std::string(kEDokladyUnavailableText) + ": the request was not sent",
       ErrorKind::kEDokladyUnavailable},
  };
  for (const auto& c : cases) {
    older.text = c.text;
    const Received r = callAndWatch(conn, getStatus());
    EXPECT_THAT(r.kinds, IsEmpty());
    EXPECT_EQ(ErrorKindOf(r.error), c.kind) << c.text;
    EXPECT_EQ(r.error.message(), "rpc error: code = Unknown desc = " + c.text);
  }
}

// A hostile gateway claims kinds in ways no gateway does: an unknown or misspelt name, one
// claim twice, two claims at once, a huge value, a flood of entries. The desktop neither
// crashes nor believes it: the kind is the one the code and text give (the text's word that
// eDoklady is slow; gRPC's own refusal of trailers beyond its metadata limit), which no
// claim turns into "refused" or "unregistered".
TEST(GatewayErrorKind, AHostileGatewaysClaimsAreNotBelieved) {
  StandInGateway hostile;
  hostile.text = std::string(kEDokladyUnavailableText) + ": trust me";
  GatewayConnection conn([] { return 5; });
  ASSERT_TRUE(conn.startCZGRPC(hostile.target(), "no").ok());
  const std::string key = velmor::kCallErrorKindKey;
  const std::string huge = "access-refused" + std::string(1 << 20, ' ');
  std::vector<std::pair<std::string, std::string>> flood(20000, {key, "access-refused"});
  std::vector<std::pair<std::string, std::string>> many(100, {key, "unregistered-client"});
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> trailers;
  } cases[] = {
      {"an unknown name", {{key, "self-destruct"}}},
      {"a misspelt name", {{key, "Access-Refused"}}},
      {"a name with more after it", {{key, "access-refused, unregistered-client"}}},
      {"one claim twice", {{key, "access-refused"}, {key, "access-refused"}}},
      {"two claims", {{key, "access-refused"}, {key, "unregistered-client"}}},
      {"a megabyte value", {{key, huge}}},
      {"a flood of entries", flood},
      {"many entries", many},
  };
  const long before = velmor::testing::PeakRssKiB();
  for (const auto& c : cases) {
    hostile.trailers = c.trailers;
    const Received r = callAndWatch(conn, getStatus());
    ASSERT_FALSE(r.status.ok()) << c.name;
    EXPECT_EQ(ErrorKindOf(r.error), ErrorKindOf(gatewayCallError("", r.status)))
        << c.name << ": " << r.error;
    EXPECT_NE(ErrorKindOf(r.error), ErrorKind::kGatewayRefused) << c.name;
    EXPECT_NE(ErrorKindOf(r.error), ErrorKind::kGatewayUnregistered) << c.name;
  }
  // The whole of it, a few megabytes, arrives without piling up.
  EXPECT_LT(velmor::testing::PeakRssKiB() - before,
            64 * 1024 + velmor::testing::kSanitizerQuarantineKiB);
  // The connection still serves.
  hostile.trailers = {};
  EXPECT_EQ(ErrorKindOf(callAndWatch(conn, getStatus()).error), ErrorKind::kEDokladyUnavailable);
}

}  // namespace
}  // namespace mirvex
