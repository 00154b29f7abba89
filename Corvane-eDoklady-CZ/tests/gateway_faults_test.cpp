// The gateway under bad peers and awkward circumstances: eDoklady refusing, stalling or
// answering nonsense, clients calling at the same time, IPv6 callers, daylight-saving
// changes. Each case runs the real gateway against the eDoklady stand-in.
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "tests/gateway_fixture.h"
#include "velmor/gojson.h"
#include "velmor/rfc3339.h"

namespace {

using corvane::testing::Env;
using corvane::testing::GatewayFixture;
using corvane::testing::kSpecimen;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kCertName[] = "Velmor Test";
// Short limits towards eDoklady (connect, handshake, whole request) so that a stalled
// stand-in shows its effect in a second or two instead of 30 s.
constexpr char kShortLimits[] = "2000,500,2000";

class StandInFixture : public GatewayFixture {
 protected:
  void AddClientCertificate() {
    mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                        "edoklady", kCertName);
  }
  grpc::Status GetStatus() {
    grpc::ClientContext ctx;
    StatusResponse resp;
    return info_->GetStatus(&ctx, Empty(), &resp);
  }
  grpc::Status HeartbeatStatus(const std::string& id, const std::string& host) {
    grpc::ClientContext ctx;
    Client req;
    req.set_clientid(id);
    req.set_hostname(host);
    HeartbeatResponse resp;
    return info_->Heartbeat(&ctx, req, &resp);
  }
};

// ---- the eDoklady fault matrix ----

struct MatrixCase {
  std::string name;
  std::vector<std::string> sim_args;
  // The gateway's environment beyond the stand-in's address and CA.
  std::function<Env(const edoklady::testing::EdokladySim&, const velmor::testing::TempRoot&)> env;
  // Set on the stand-in after the verification has started; null: eDoklady is unusable from
  // the start and the poll is the first call that reaches it.
  json fault;
  std::string error;   // the exact text the desktop application receives, or
  std::string substr;  // a part of the transport's own text
  // The stand-in accepts only client certificates of a CA that did not issue the gateway's.
  bool foreign_client_ca = false;
};

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

Env NoEnv(const edoklady::testing::EdokladySim&, const velmor::testing::TempRoot&) { return {}; }

std::vector<MatrixCase> MatrixCases() {
  const std::string malformed = R"({"id":"t","state":)";
  return {
      {"ConnectionRefused",
       {},
       [](const auto&, const auto&) {
         return Env{{"CORVANE_EDOKLADY_URL",
                     "https://127.0.0.1:" + std::to_string(velmor::testing::FreePort())}};
       },
       nullptr,
       "",
       "connect"},
      {"UntrustedServerCA",
       {},
       [](const auto&, const auto&) {
         return Env{{"CORVANE_EDOKLADY_CA", std::nullopt}};
       },
       nullptr,
       "",
       "certificate"},
      // The server's alert arrives after the client's part of the handshake; whether the
      // client reads it or finds the connection gone first decides the text.
      {"ClientCertificateRefused", {}, NoEnv, nullptr, "", "", true},
      {"ExpiredServerCertificate", {"--expired-cert"}, NoEnv, nullptr, "", "expired"},
      {"StalledHandshake",
       {},
       NoEnv,
       {{"op", "handshake"}, {"delayMs", 4000}, {"times", 1}},
       "TLS handshake timeout",
       ""},
      {"SlowAnswer",
       {},
       NoEnv,
       {{"op", "transaction"}, {"delayMs", 4000}, {"times", 1}},
       "",
       "timed out"},
      {"NotFound",
       {},
       NoEnv,
       {{"op", "transaction"}, {"status", 404}},
       "unexpected response code: 404",
       ""},
      {"ServerError",
       {},
       NoEnv,
       {{"op", "transaction"}, {"status", 500}},
       "unexpected response code: 500",
       ""},
      {"MalformedJson",
       {},
       NoEnv,
       {{"op", "transaction"}, {"status", 200}, {"body", malformed}},
       std::string(velmor::JsonReadAll(malformed).status().message()),
       ""},
      // Nothing stalls here, so the whole request keeps the gateway's own 30 s limit: 20 MiB
      // over TLS take longer than the short 2 s when both programs run instrumented.
      {"HugeBody",
       {},
       [](const auto&, const auto&) {
         return Env{{"CORVANE_EDOKLADY_TIMEOUTS_MS", "2000,500,30000"}};
       },
       {{"op", "transaction"}, {"status", 200}, {"bodyBytes", 20 << 20}},
       "response body too large (more than 16777216 bytes)",
       ""},
      {"ClosedMidBody",
       {},
       NoEnv,
       {{"op", "transaction"},
        {"status", 200},
        {"body", R"({"id":"t","state":"OPEN","validTo":"2030-01-01T10:00:00Z"})"},
        {"truncate", true}},
       "",
       "transfer closed"},
      {"ClosedBeforeAnswer", {}, NoEnv, {{"op", "transaction"}, {"drop", true}}, "", "server"},
  };
}

class FaultMatrixTest : public StandInFixture, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(FaultMatrixTest, DesktopGetsTheErrorAndOthersAreServed) {
  const MatrixCase& c = GetParam();
  AddClientCertificate();
  std::vector<std::string> sim_args = c.sim_args;
  if (c.foreign_client_ca) {
    velmor::EvpPkeyPtr key = mtls::testing::MakeECKey();
    mtls::testing::CertSpec spec = mtls::testing::Spec({"Another CA"});
    spec.ca = true;
    velmor::X509Ptr ca = mtls::testing::MakeCert(spec, key.get());
    root_.WriteFile("other-ca.crt", mtls::testing::CertPem(ca.get()));
    sim_args.insert(sim_args.end(), {"--client-ca", root_.Path("other-ca.crt")});
  }
  edoklady::testing::EdokladySim sim(sim_args);
  Options options;
  options.env = c.env(sim, root_);
  options.env.emplace("CORVANE_EDOKLADY_TIMEOUTS_MS", kShortLimits);  // unless the case sets them
  StartGateway(kCertName, &sim, options);
  ASSERT_TRUE(HeartbeatStatus("c1", "PC1").ok());
  ASSERT_TRUE(HeartbeatStatus("c2", "PC2").ok());

  if (!c.fault.is_null()) {
    Transaction started;
    ASSERT_TRUE(Start("c1", DocumentRequest(), &started).ok()) << gw_->Stderr();
    json fault = c.fault;
    if (fault["op"] != "handshake") fault["match"] = started.id();  // c1's calls only
    sim.AddFault(fault);
  }
  // The poll meets a fault of the transaction's requests; where every request fails, no
  // transaction can exist (and a poll without one asks eDoklady nothing), so the start meets
  // it.
  const bool polled = !c.fault.is_null();
  auto poll = std::async(std::launch::async, [&] {
    Transaction tx;
    return polled ? Poll("c1", &tx) : Start("c1", DocumentRequest(), &tx);
  });
  // Meanwhile the gateway serves other callers.
  EXPECT_TRUE(GetStatus().ok());
  EXPECT_TRUE(HeartbeatStatus("c2", "PC2").ok());
  if (!c.fault.is_null() && c.fault["op"] != "handshake") {
    Transaction other;
    EXPECT_TRUE(Start("c2", DocumentRequest(), &other).ok()) << "c2's eDoklady calls go through";
  }
  const grpc::Status failed = poll.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_FALSE(failed.error_message().empty());
  if (!c.error.empty()) {
    EXPECT_EQ(failed.error_message(), c.error);
  } else if (!c.substr.empty()) {
    EXPECT_THAT(failed.error_message(), HasSubstr(c.substr));
  }
  EXPECT_TRUE(gw_->WaitForStderr(
      absl::StrCat("GRPC-", polled ? "GetServerTransaction" : "StartServerTransaction",
                   " error: ", failed.error_message(), "\n")))
      << gw_->Stderr();
  EXPECT_TRUE(GetStatus().ok()) << "still running";
  EXPECT_THAT(gw_->Stderr(), Not(HasSubstr("fatal error"))) << gw_->Stderr();
}

INSTANTIATE_TEST_SUITE_P(EDoklady, FaultMatrixTest, ::testing::ValuesIn(MatrixCases()),
                         [](const auto& info) { return info.param.name; });

// ---- clients at the same time ----

// Two client identifiers whose hashes agree modulo 64: a fixed set of hashed locks would put
// them under one lock.
std::pair<std::string, std::string> IdsSharingAStripe() {
  const std::string first = "workstation-0";
  const size_t stripe = std::hash<std::string>{}(first) % 64;
  for (int i = 1;; ++i) {
    const std::string other = "workstation-" + std::to_string(i);
    if (std::hash<std::string>{}(other) % 64 == stripe) return {first, other};
  }
}

TEST_F(StandInFixture, AClientWaitingForEDokladyHoldsNoOtherClientUp) {
  AddClientCertificate();
  edoklady::testing::EdokladySim sim;
  StartGateway(kCertName, &sim);
  const auto [slow, quick] = IdsSharingAStripe();
  ASSERT_TRUE(HeartbeatStatus(slow, "PC-SLOW").ok());
  ASSERT_TRUE(HeartbeatStatus(quick, "PC-QUICK").ok());
  QRCode code;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, slow, &code).ok());
  const std::string slow_counter = Record(slow).virtualserviceid();

  // eDoklady answers the slow client's presentation request after a while.
  sim.AddFault({{"op", "request"}, {"delayMs", 3000}, {"match", slow_counter}, {"times", 1}});
  std::atomic<bool> slow_done{false};
  auto slow_start = std::async(std::launch::async, [&, slow = slow] {
    Transaction tx;
    const grpc::Status s = Start(slow, DocumentRequest(), &tx);
    slow_done = true;
    return s;
  });
  // Wait until the slow call is inside eDoklady, holding its client's lock.
  for (bool inside = false; !inside;) {
    for (const json& r : sim.Requests()) {
      inside = inside || (r["op"] == "request" &&
                          r["body"].get<std::string>().find(slow_counter) != std::string::npos);
    }
    ASSERT_FALSE(slow_done.load()) << "the slow start ended before it was seen";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Transaction tx;
  const grpc::Status quick_start = Start(quick, DocumentRequest(), &tx);
  EXPECT_TRUE(quick_start.ok()) << quick_start.error_message();
  EXPECT_FALSE(slow_done.load()) << "the other client's start waited for the slow one";
  EXPECT_TRUE(slow_start.get().ok());
}

// ---- callers and clocks ----

TEST_F(StandInFixture, IPv6CallerIsNamedAsItIsWritten) {
  AddClientCertificate();
  edoklady::testing::EdokladySim sim;
  Options options;
  options.address = "::1";
  StartGateway(kCertName, &sim, options);
  Transaction tx;
  const grpc::Status s = Start("nobody", DocumentRequest(), &tx);
  EXPECT_THAT(
      s.error_message(),
      MatchesRegex("client nobody not found in system database \\(IP: \\[::1\\]:[0-9]+\\)"));
}

// A zone one hour east of UTC whose summer time (two hours east) begins `seconds` from now,
// so that every moment the gateway computes ahead lies in summer time while now does not.
std::string ZoneWithSummerTimeIn(int64_t seconds) {
  const time_t change = time(nullptr) + seconds + 3600;  // the rule counts local winter time
  struct tm start;
  gmtime_r(&change, &start);
  return absl::StrFormat("TST-1TDT,%d/%02d:%02d:%02d,%d/0", start.tm_yday, start.tm_hour,
                         start.tm_min, start.tm_sec, (start.tm_yday + 100) % 365);
}

TEST_F(StandInFixture, LaterMomentsCarryTheirOwnOffset) {
  Options options;
  options.env["TZ"] = ZoneWithSummerTimeIn(120);
  StartSpecimenGateway(options);
  const int64_t now = time(nullptr);

  Transaction started;
  ASSERT_TRUE(Start("c1", DocumentRequest(), &started).ok());
  QRCode renewed;
  ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetNewQRCode, "c1", &renewed).ok());
  struct Moment {
    const char* what;
    std::string text;
    int64_t ahead;
  } moments[] = {
      {"transaction validity", started.validto(), 300},
      {"QR validity from the start", started.qrcodevalidto(), 7 * 86400},
      {"renewed QR validity", renewed.qrcodevalidto(), 7 * 86400},
  };
  for (const Moment& m : moments) {
    EXPECT_THAT(m.text, EndsWith("+02:00")) << m.what;
    absl::StatusOr<velmor::Time> t = velmor::Time::Parse(m.text);
    ASSERT_TRUE(t.ok()) << m.text;
    EXPECT_NEAR(static_cast<double>(t->Unix() - now), static_cast<double>(m.ahead), 60) << m.what;
  }
}

}  // namespace
