// -health's question against a real gateway that serves TLS and asks for site
// certificates: only a certificate of the site CA gets an answer, and only a gateway that
// presents the expected certificate is believed.
#include <signal.h>

#include <grpcpp/grpcpp.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/health_probe.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using velmor::testing::BuildPath;
using velmor::testing::FreePort;
using velmor::testing::Process;
using velmor::testing::TempRoot;

constexpr char kDataDir[] = "ProgramData/Velmor/Corvane-eDoklady-CZ";

// Both sides share config_: the gateway reads it from config.json and the probe gets it directly,
// so they agree on the port and the site CA. Certificates and keys are made anew for each test.
class HealthProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = root_.MakeDir("ProgramData/Velmor/certs");
    MakeCA("site-ca", "Site CA");
    MakeCA("other-ca", "Other CA");
    // The name differs from the address the probe connects to, so the probe succeeds only by
    // expecting gateway.test, as the certificate says.
    Issue("site-ca", "server", "/CN=gateway.test", "subjectAltName=DNS:gateway.test");
    Issue("site-ca", "desk", "/OU=Workstation/CN=desk-1", "");
    // Same subject as desk but another issuer, so its refusal shows that the issuer counts and not
    // just the name.
    Issue("other-ca", "stranger", "/OU=Workstation/CN=desk-1", "");
    port_ = FreePort();
    config_.grpcServerAddress = "0.0.0.0";
    config_.grpcServerPort = port_;
    config_.clientCAFile = certs_ + "/site-ca.crt";
    // A gateway that can serve verifications (here the specimen person's).
    config_.eDoklady.certificateCommonName = kSpecimenCommonName;
    // Written once config_ is complete, before the test starts the gateway.
    root_.WriteFile(std::string(kDataDir) + "/config.json", EncodeConfig(config_));
  }

  void Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const velmor::testing::RunResult r = velmor::testing::Run(argv);
    // A failed ASSERT_EQ leaves only this helper, so SetUp runs on, but the fatal failure still
    // keeps the test body from running.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void MakeCA(const std::string& name, const std::string& common_name) {
    // Self-signed, with the key left unencrypted (-nodes) so that openssl asks for no passphrase.
    // Issue reads both files, so the CA has to be made first.
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=" + common_name, "-keyout", certs_ + "/" + name + ".key",
             "-out", certs_ + "/" + name + ".crt"});
  }

  void Issue(const std::string& ca, const std::string& name, const std::string& subject,
             const std::string& extension) {
    const std::string base = certs_ + "/" + name;
    // With -CA and -CAkey, req -x509 has that CA sign the certificate for the new key in one step;
    // without them it would be self-signed.
    std::vector<std::string> args = {"req",
                                     "-new",
                                     "-newkey",
                                     "ec",
                                     "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1",
                                     "-nodes",
                                     "-days",
                                     "2",
                                     "-subj",
                                     subject,
                                     "-keyout",
                                     base + ".key",
                                     "-out",
                                     base + ".crt",
                                     "-CA",
                                     certs_ + "/" + ca + ".crt",
                                     "-CAkey",
                                     certs_ + "/" + ca + ".key",
                                     "-x509"};
    if (!extension.empty()) {
      args.push_back("-addext");
      args.push_back(extension);
    }
    Openssl(args);
  }

  ProbeCredentials Credentials(const std::string& client) const {
    ProbeCredentials c{certs_ + "/server.crt", "", ""};
    // An empty name leaves both paths empty, and the probe then presents no certificate.
    if (!client.empty()) {
      c.client_cert_path = certs_ + "/" + client + ".crt";
      c.client_key_path = certs_ + "/" + client + ".key";
    }
    return c;
  }

  TempRoot root_;
  std::string certs_;
  int port_ = 0;
  tConfig config_;
};

TEST_F(HealthProbeTest, OnlyASiteCertificateGetsTheAnswer) {
  Process gw({BuildPath("Corvane-eDoklady-CZ/Corvane-eDoklady-CZ")},
             {{"INVOCATION_ID", std::nullopt}});
  // The probe asks once and does not retry, so the listener has to be up first.
  ASSERT_TRUE(gw.WaitForStderr("Server listening at")) << gw.Stderr();

  const absl::Status served = ProbeHealth(config_, Credentials("desk"));
  EXPECT_TRUE(served.ok()) << served;
  // Only the question without a certificate is told that it needs one.
  for (const auto& [refused, hint] : std::map<std::string, bool>{{"", true}, {"stranger", false}}) {
    const absl::Status s = ProbeHealth(config_, Credentials(refused));
    EXPECT_FALSE(s.ok()) << refused;
    EXPECT_EQ(absl::StrContains(s.message(), "needs a certificate of the site CA"), hint) << s;
  }
  // A gateway that presents another certificate than the installation's is not believed.
  ProbeCredentials pinned = Credentials("desk");
  // Neither this file nor other-ca vouches for the gateway's certificate, and the expected name
  // becomes desk-1 instead of gateway.test. The client certificate is still desk's, which the
  // gateway accepted above, so the refusal comes from the probe's side.
  pinned.server_cert_path = certs_ + "/stranger.crt";
  tConfig other_ca = config_;
  other_ca.clientCAFile = certs_ + "/other-ca.crt";
  EXPECT_FALSE(ProbeHealth(other_ca, pinned).ok());

  gw.Signal(SIGTERM);
  // Once the process has ended, nothing listens on the port and the last probe must fail.
  EXPECT_EQ(gw.Wait(), 0);
  const absl::Status stopped = ProbeHealth(config_, Credentials("desk"));
  EXPECT_FALSE(stopped.ok());
  EXPECT_THAT(std::string(stopped.message()), HasSubstr("127.0.0.1:" + std::to_string(port_)));
}

}  // namespace
}  // namespace corvane
