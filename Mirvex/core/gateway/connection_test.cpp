// The gateway connection: its errors without a gateway, deadlines against a listener that
// never answers, the workstation certificate against a TLS server that demands one, and
// the real gateway binary in plain and TLS mode.
#include "core/gateway/connection.h"

#include "core/gateway/calls.h"
#include "core/gateway/clients.h"

#include <grpcpp/security/server_credentials.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/app.h"
#include "core/errors.h"
#include "core/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace mirvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::BuildPath;
using velmor::testing::FreePort;
using velmor::testing::Process;
using velmor::testing::TempRoot;

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Calls `list` until it finds a client with `id`, for a bounded number of tries.
std::optional<GatewayClient> waitForClient(GatewayConnection& conn, const std::string& id) {
  // 200 tries with a 50 ms pause make about ten seconds of waiting, plus the time the calls
  // themselves take. A failed list call counts as "not yet", like a list without the id, so the
  // caller only learns that the client never showed up, not why.
  for (int i = 0; i < 200; ++i) {
    absl::StatusOr<std::vector<GatewayClient>> clients = conn.eDokladyListClients();
    if (clients.ok()) {
      for (const GatewayClient& c : *clients) {
        if (c.ClientID == id) return c;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The mode is matched exactly: "Yes" and "STRICT" show that case counts, "no " that a trailing
// blank is not trimmed, and "" that there is no default at this level. The last row has a valid
// mode, so the empty address is what gets refused. After a refusal current() is still null.
TEST(GatewayConnection, RefusesUnknownSecurityModesAndEmptyAddress) {
  struct Case {
    const char* url;
    const char* tls;
    const char* error;
  } cases[] = {
      {"127.0.0.1:1", "Yes", "CZServerTLSNotDefined"},
      {"127.0.0.1:1", "", "CZServerTLSNotDefined"},
      {"127.0.0.1:1", "STRICT", "CZServerTLSNotDefined"},
      {"127.0.0.1:1", "no ", "CZServerTLSNotDefined"},
      {"", "no", "CZServerURLNotDefined"},
  };
  for (const Case& tc : cases) {
    GatewayConnection conn([] { return 1; });
    EXPECT_EQ(conn.startCZGRPC(tc.url, tc.tls).message(), tc.error) << tc.tls;
    EXPECT_EQ(conn.current(), nullptr);
  }
}

// Without a connection the administrative calls put their own "could not ..." prefix before
// kNoGatewayConnection, while the status call and the heartbeat return the bare text. The kind is
// still found behind a prefix, as the check on the list call shows.
TEST(GatewayConnection, OperationsBeforeAnyConnection) {
  GatewayConnection conn([] { return 1; });
  const std::string none = kNoGatewayConnection;
  EXPECT_EQ(conn.eDokladyGRPCGetStatus().status().message(), none);
  EXPECT_EQ(conn.eDokladyListClients().status().message(), "could not list clients: " + none);
  EXPECT_EQ(conn.eDokladyDeleteClient("x").message(), "could not delete client: " + none);
  EXPECT_EQ(conn.eDokladyGRPCsetCertificate("x").message(), "could not set certificate: " + none);
  EXPECT_EQ(conn.eDokladyGRPClistCertificates().status().message(),
            "could not list certificates: " + none);
  EXPECT_EQ(conn.eDokladyGRPClistVirtualServices().status().message(),
            "could not list virtual services: " + none);
  EXPECT_EQ(conn.eDokladyGRPCVirtualService("x").message(),
            "could not delete virtual service: " + none);
  EXPECT_EQ(conn.heartbeat("id", "host").message(), none);
  EXPECT_EQ(ErrorKindOf(conn.eDokladyListClients().status()), ErrorKind::kGatewayUnreachable);
  // Reading the certificate is the exception here: with no connection it succeeds with an empty
  // name. An ok result from this call is therefore no proof that a gateway answered.
  absl::StatusOr<std::string> cert = conn.eDokladyGRPCgetCertificate();
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(*cert, "");
}

// A stopped connection differs from one that was never started: current() stays non-null, so calls
// get past the "no connection" answer and fail with Canceled instead. A caller must not take a
// non-null current() as a sign that calls can succeed.
TEST(GatewayConnection, StoppedConnectionFailsEveryCall) {
  GatewayConnection conn([] { return 1; });
  // No gateway was started on this port, yet the start succeeds: it sets up the channel without
  // waiting for a peer. An unreachable gateway shows only in the first call.
  ASSERT_TRUE(conn.startCZGRPC(loopback(FreePort()), "no").ok());
  conn.stopCZGRPC();
  ASSERT_NE(conn.current(), nullptr);
  EXPECT_EQ(conn.eDokladyListClients().status().message(),
            "could not list clients: rpc error: code = Canceled desc = grpc: the client "
            "connection is closing");
  // The certificate call, which gives an empty success before any start, does report an error once
  // the connection was started and stopped.
  EXPECT_THAT(std::string(conn.eDokladyGRPCgetCertificate().status().message()),
              HasSubstr("could not get certificate: rpc error: code = Canceled"));
  EXPECT_EQ(ErrorKindOf(conn.eDokladyListClients().status()), ErrorKind::kGatewayInterrupted);
}

// gatewayCallError turns a gRPC status into an absl one that carries an ErrorKind. Two codes share
// kGatewayRefused, and Unknown and Internal both end as kEDokladyFailed, meaning the gateway was
// reached but the work behind it failed.
TEST(GatewayConnection, AFailedCallCarriesTheKindItsCodeNames) {
  struct Case {
    grpc::StatusCode code;
    ErrorKind kind;
    const char* name;
  };
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, ErrorKind::kGatewayUnreachable, "Unavailable"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, ErrorKind::kGatewayTimeout, "DeadlineExceeded"},
      {grpc::StatusCode::UNAUTHENTICATED, ErrorKind::kGatewayRefused, "Unauthenticated"},
      {grpc::StatusCode::PERMISSION_DENIED, ErrorKind::kGatewayRefused, "PermissionDenied"},
      {grpc::StatusCode::CANCELLED, ErrorKind::kGatewayInterrupted, "Canceled"},
      {grpc::StatusCode::UNKNOWN, ErrorKind::kEDokladyFailed, "Unknown"},
      {grpc::StatusCode::INTERNAL, ErrorKind::kEDokladyFailed, "Internal"},
  };
  for (const Case& c : cases) {
    const absl::Status s = gatewayCallError("could not x", grpc::Status(c.code, "why"));
    EXPECT_EQ(ErrorKindOf(s), c.kind) << c.name;
    // absl and gRPC number their canonical codes alike, so the code must come through with its
    // value unchanged, for example 14 for UNAVAILABLE on both sides.
    EXPECT_EQ(static_cast<int>(s.code()), static_cast<int>(c.code)) << c.name;
    // The code is spelled by name and not by number: UNAVAILABLE with "why" gives "could not x:
    // rpc error: code = Unavailable desc = why". CANCELLED becomes "Canceled" with one l, so the
    // enum's spelling cannot simply be reused.
    EXPECT_EQ(s.message(), absl::StrCat("could not x: rpc error: code = ", c.name, " desc = why"));
  }
}

// The gateway's word that the state's eDoklady system is slow or down, under any prefix of the
// handlers, is no failure of the gateway's.
TEST(GatewayConnection, ASlowEDokladyIsToldApartFromTheGateway) {
  // Both statuses in this test have the code UNKNOWN, so the text alone decides the kind. The
  // first carries "eDoklady error: " in front of the phrase and is still recognised; the second
  // shares only the opening words "eDoklady is slow" and stays an ordinary kEDokladyFailed.
  const absl::Status s = gatewayCallError(
      "could not get transaction",
      grpc::Status(grpc::StatusCode::UNKNOWN,
                   "eDoklady error: eDoklady is slow or unavailable right now: most of the latest "
                   "requests failed or timed out; the request was not sent"));
  EXPECT_EQ(ErrorKindOf(s), ErrorKind::kEDokladyUnavailable);
  EXPECT_EQ(ErrorKindOf(gatewayCallError(
                "x", grpc::Status(grpc::StatusCode::UNKNOWN, "eDoklady is slow to answer"))),
            ErrorKind::kEDokladyFailed);
}

// A TCP listener that takes connections into its backlog and never reads from them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, which makes bind pick a free port. getsockname
    // below reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot use the ASSERT macros, because they return from the function they stand
    // in. Throwing makes the test fail at once instead of running against a port nobody holds.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      throw std::runtime_error("silent listener");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The port arrives in network byte order and has to be turned round before loopback() prints
    // it.
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(GatewayConnection, CallsEndAtTheirDeadlineAgainstASilentPeer) {
  SilentListener silent;
  // The kernel completes the TCP connection from the backlog, so the connect itself succeeds and
  // the call does not end as Unavailable. In plain mode the client then waits for the HTTP/2
  // exchange, in TLS mode for the handshake; the deadline has to cover both waits.
  for (const char* tls : {"no", "yes"}) {
    GatewayConnection conn([] { return 1; });
    ASSERT_TRUE(conn.startCZGRPC(loopback(silent.port()), tls).ok());
    EXPECT_THAT(std::string(conn.eDokladyGRPCGetStatus().status().message()),
                HasSubstr("rpc error: code = DeadlineExceeded desc = "))
        << tls;
    // The heartbeat has to end at a deadline as well, otherwise a silent peer would hold up the
    // task that sends it.
    const absl::Status heartbeat = conn.heartbeat("desk-01", "ws01");
    EXPECT_THAT(std::string(heartbeat.message()), HasSubstr("code = DeadlineExceeded")) << tls;
    EXPECT_EQ(ErrorKindOf(heartbeat), ErrorKind::kGatewayTimeout) << tls;
  }
}

// The site CA of the certificate tests. "strict" verifies the gateway against the system's
// roots, which gRPC reads once per process, at its first TLS channel: the CA stands in for
// them from the program's start.
struct SiteCA {
  // The key is made first because the certificate is signed with it; no issuer is passed, so the
  // CA certificate stands on its own. Its PEM text then goes to a temporary file, since gRPC takes
  // its default roots as a path and not as data.
  SiteCA() : key(mtls::testing::MakeECKey()) {
    mtls::testing::CertSpec spec = mtls::testing::Spec({"Velmor Site CA"});
    spec.ca = true;
    cert = mtls::testing::MakeCert(spec, key.get());
    char path[] = "/tmp/mirvex-site-ca-XXXXXX";
    const int fd = mkstemp(path);
    const std::string pem = mtls::testing::CertPem(cert.get());
    // A short write counts as a failure too: a truncated PEM file would surface much later, as
    // strict connections that fail for no visible reason.
    if (fd < 0 || write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) {
      throw std::runtime_error("site CA file");
    }
    close(fd);
    file = path;
    // The final 1 overwrites a value inherited from the environment, so the tests do not depend on
    // how they were launched.
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", file.c_str(), 1);
  }
  // The only object is a function-local static, so the file goes away at normal process exit,
  // after the tests that may still need it.
  ~SiteCA() { unlink(file.c_str()); }

  velmor::EvpPkeyPtr key;
  velmor::X509Ptr cert;
  std::string file;
};

const SiteCA& siteCA() {
  // One CA serves the whole process. A second one, made for each test, would not match the roots
  // gRPC has already read, and strict connections to servers it certified would fail.
  static const SiteCA ca;
  return ca;
}
// Binding this reference runs siteCA() during static initialisation, before main and so before a
// test can open a TLS channel. Nothing reads the reference, hence maybe_unused; removing it would
// leave the time of the setenv to whichever test first asks for the CA.
[[maybe_unused]] const SiteCA& kSiteCAFromTheStart = siteCA();

// A site CA with its workstation certificates, and a TLS gRPC server on loopback that
// accepts only clients with a certificate of that CA. Info.GetStatus answers the common
// name of the certificate the client presented as its status text.
class ClientCertificateServer : public ::testing::Test {
 protected:
  class StatusService final : public Info::Service {
    grpc::Status GetStatus(grpc::ServerContext* context, const Empty*,
                           StatusResponse* reply) override {
      reply->set_ready(true);
      // The echoed name lets a test see which certificate reached the server, not merely that a
      // call got through. If a certificate had several common names the last would win; without
      // one the status text stays empty. A string_ref carries no terminating zero, so the copy
      // takes its size along.
      for (const grpc::string_ref& cn :
           context->auth_context()->FindPropertyValues("x509_common_name")) {
        reply->set_status(std::string(cn.data(), cn.size()));
      }
      return grpc::Status::OK;
    }
  };

  void SetUp() override {
    velmor::EvpPkeyPtr serverKey = mtls::testing::MakeECKey();
    mtls::testing::CertSpec serverSpec = mtls::testing::Spec({"Corvane-eDoklady-CZ"});
    // The clients dial an IP address, and "strict" checks the certificate against the dialled
    // address. The common name alone would not match it.
    serverSpec.ip_addresses = {"127.0.0.1"};
    velmor::X509Ptr serverCert =
        mtls::testing::MakeCert(serverSpec, serverKey.get(), site().cert.get(), site().key.get());

    // This mode refuses a client during the handshake, before a service method runs. Hence the
    // tests look for a failed call and not for an answer with an empty name.
    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // These roots are what client certificates are checked against. They hold the site CA alone,
    // which is why a certificate issued with `foreign` set gets no further.
    options.pem_root_certs = mtls::testing::CertPem(site().cert.get());
    options.pem_key_cert_pairs.push_back(
        {mtls::testing::KeyPem(serverKey.get()), mtls::testing::CertPem(serverCert.get())});
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose, and BuildAndStart fills in port_ with the result. url() is
    // therefore of use only after SetUp.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }

  void TearDown() override { server_->Shutdown(); }

  // Writes NAME.crt and NAME.key (mode `keyMode`) for a certificate with common name
  // `cn`, issued by the site CA or, with `foreign`, by a CA of its own.
  WorkstationCertificate issue(const std::string& name, const std::string& cn, bool foreign = false,
                               mode_t keyMode = 0600) {
    // Both keys are made on every call, but the second one and the CA made with it count only when
    // `foreign` is set. The certificate always belongs to the first key, so the two files written
    // below form a matching pair.
    velmor::EvpPkeyPtr key = mtls::testing::MakeECKey();
    velmor::EvpPkeyPtr otherKey = mtls::testing::MakeECKey();
    velmor::X509Ptr other =
        mtls::testing::MakeCert(mtls::testing::Spec({"Other CA"}), otherKey.get());
    X509* issuer = foreign ? other.get() : site().cert.get();
    EVP_PKEY* issuerKey = foreign ? otherKey.get() : site().key.get();
    velmor::X509Ptr cert =
        mtls::testing::MakeCert(mtls::testing::Spec({cn}), key.get(), issuer, issuerKey);
    root_.WriteFile(name + ".crt", mtls::testing::CertPem(cert.get()));
    root_.WriteFile(name + ".key", mtls::testing::KeyPem(key.get()));
    // chmod sets the mode exactly, whatever the umask left on the new file. The key mode is what
    // several tests are about: 0600 is accepted, 0640 and 0644 are refused.
    chmod(root_.Path(name + ".key").c_str(), keyMode);
    // The store name stays empty because it may not be set together with the two files.
    return {root_.Path(name + ".crt"), root_.Path(name + ".key"), ""};
  }

  // Puts a certificate of the site CA with common name `cn` into the user's store as NAME,
  // with its key of mode `keyMode`; `validFor` seconds from now (negative: expired).
  void issueToStore(const std::string& name, const std::string& cn, mode_t keyMode = 0600,
                    int64_t validFor = 86400) {
    velmor::EvpPkeyPtr key = mtls::testing::MakeECKey();
    // Validity starts two days back so that an expired certificate still has a start before its
    // end. With validFor = -86400 it ran from two days ago until one day ago; with -60 it ended a
    // minute ago.
    velmor::X509Ptr cert = mtls::testing::MakeCert(mtls::testing::Spec({cn}, -2 * 86400, validFor),
                                                   key.get(), site().cert.get(), site().key.get());
    mtls::testing::WriteStoreEntry(store(), name, cert.get(), key.get(), keyMode);
  }

  static std::string store() { return mtls::SystemStoreDir(kWorkstationStore); }

  std::string url() const { return loopback(port_); }

  static const SiteCA& site() { return siteCA(); }

  TempRoot root_;
  // The server keeps a plain pointer to the registered service, so the service must outlive it.
  // Members are destroyed in reverse order of declaration, so server_ goes first; keep service_
  // above it.
  StatusService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(ClientCertificateServer, OnlyAWorkstationCertificateOfTheSiteGetsThrough) {
  // Each certificate has its own common name, so the text the server echoes tells which one was
  // presented.
  const WorkstationCertificate site = issue("ws01", "desk-0001");
  const WorkstationCertificate foreign = issue("ws02", "desk-0002", true);
  // Text before the PEM block is ignored; gRPC must never see it as an engine name.
  const WorkstationCertificate prefixed = issue("ws03", "desk-0003");
  root_.WriteFile("ws03.key", "engine:dynamic:0\n" + root_.ReadFile("ws03.key"));
  struct Case {
    const char* tls;
    WorkstationCertificate certificate;
    const char* presented;  // nullptr: the server refuses the handshake
  } cases[] = {
      {"yes", site, "desk-0001"}, {"strict", site, "desk-0001"}, {"yes", {}, nullptr},
      {"strict", {}, nullptr},    {"yes", foreign, nullptr},     {"strict", foreign, nullptr},
      {"no", site, nullptr},  // plain TCP never presents it
  };
  for (const Case& tc : cases) {
    GatewayConnection conn([] { return 5; });
    // The start succeeds in every row, even where the server will refuse the handshake. It checks
    // what can be checked locally; whether the server accepts the certificate shows in the first
    // call.
    ASSERT_TRUE(conn.startCZGRPC(url(), tc.tls, tc.certificate).ok()) << tc.tls;
    absl::StatusOr<GatewayStatus> status = conn.eDokladyGRPCGetStatus();
    const std::string what = std::string(tc.tls) + " " + tc.certificate.certFile;
    if (tc.presented != nullptr) {
      ASSERT_TRUE(status.ok()) << what << ": " << status.status();
      EXPECT_EQ(status->Status, tc.presented) << what;
    } else {
      // The client sees a refused handshake as Unavailable, just like a gateway that is not there.
      // The "no" row ends the same way because plain text reaches a port that speaks only TLS.
      EXPECT_THAT(std::string(status.status().message()), HasSubstr("code = Unavailable")) << what;
    }
  }
}

TEST_F(ClientCertificateServer, UnusableCertificateSettingsAreRefusedByName) {
  const WorkstationCertificate good = issue("good", "desk-0001");
  const WorkstationCertificate other = issue("other", "desk-0002");
  const WorkstationCertificate open = issue("open", "desk-0003", false, 0644);
  const WorkstationCertificate group = issue("group", "desk-0004", false, 0640);
  // The encrypted key is made from the good key and is paired with the good certificate below. It
  // would match once decrypted, so encryption is the only reason left to refuse it.
  const velmor::testing::RunResult encrypted = velmor::testing::Run(
      {"/usr/bin/openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:secret",
       "-in", good.keyFile, "-out", root_.Path("encrypted.key")});
  ASSERT_EQ(encrypted.exit_code, 0) << encrypted.err;
  // The mode is tightened here, and for text.key below, so that the mode check does not answer
  // first and hide the error these rows are meant to produce.
  chmod(root_.Path("encrypted.key").c_str(), 0600);
  root_.WriteFile("text.crt", "not a certificate\n");
  root_.WriteFile("text.key", "not a key\n");
  chmod(root_.Path("text.key").c_str(), 0600);
  struct Case {
    WorkstationCertificate certificate;
    std::string error;
  } cases[] = {
      {open, "cz_client_key_file: " + open.keyFile +
                 " is readable by group or others (mode 0644); allow only its owner (chmod 600 " +
                 open.keyFile + ")"},
      {group, "cz_client_key_file: " + group.keyFile +
                  " is readable by group or others (mode 0640); allow only its owner (chmod "
                  "600 " +
                  group.keyFile + ")"},
      {{good.certFile, "", ""},
       "cz_client_key_file: not set; cz_client_cert_file needs its private key"},
      {{"", good.keyFile, ""},
       "cz_client_cert_file: not set; cz_client_key_file needs its certificate"},
      {{root_.Path("missing.crt"), good.keyFile, ""},
       "cz_client_cert_file: open " + root_.Path("missing.crt") + ": No such file or directory"},
      {{good.certFile, root_.Path("missing.key"), ""},
       "cz_client_key_file: stat " + root_.Path("missing.key") + ": No such file or directory"},
      {{root_.Path("text.crt"), good.keyFile, ""},
       "cz_client_cert_file: " + root_.Path("text.crt") + " holds no PEM certificate"},
      {{good.certFile, root_.Path("text.key"), ""},
       "cz_client_key_file: " + root_.Path("text.key") + " holds no unencrypted PEM private key"},
      // Never a password prompt.
      {{good.certFile, root_.Path("encrypted.key"), ""},
       "cz_client_key_file: " + root_.Path("encrypted.key") +
           " holds no unencrypted PEM private key"},
      {{good.certFile, other.keyFile, ""},
       "cz_client_key_file: " + other.keyFile + " is not the key of the certificate in " +
           good.certFile},
  };
  // Each message starts with the name of the setting at fault, followed by the path where one is
  // involved, so the person who edits the settings knows what to change. Both TLS modes must give
  // the same text.
  for (const Case& tc : cases) {
    for (const char* tls : {"yes", "strict"}) {
      GatewayConnection conn([] { return 5; });
      EXPECT_EQ(conn.startCZGRPC(url(), tls, tc.certificate).message(), tc.error) << tls;
      // The connection is new in each round, so a null current() shows that a refused certificate
      // leaves no half-made channel behind.
      EXPECT_EQ(conn.current(), nullptr) << "nothing changes on an error";
    }
  }
  // The plain mode never reads the files.
  GatewayConnection conn([] { return 5; });
  EXPECT_TRUE(conn.startCZGRPC(url(), "no", open).ok());
}

// The name picks the certificate the user's store lists under it, and the channel presents
// that certificate, never one of the same file name or an expired namesake.
TEST_F(ClientCertificateServer, AStoreNamePresentsTheCertificateListedUnderIt) {
  // This comes before anything is written to the store: it confirms that the store lies below the
  // temporary root and not in the home directory of whoever runs the tests.
  EXPECT_EQ(store(), root_.Path("home/.local/share/Velmor/certstore/CURRENT_USER/MY"));
  // The three entries rule out the wrong ways to search. For "desk-0001" the right one is b: a-old
  // has the name but has expired, and the entry whose file is called desk-0001 really holds
  // desk-0002. Looking up by file name, or taking the first common name that matches, would
  // present the wrong certificate or a dead one.
  issueToStore("a-old", "desk-0001", 0600, -86400);
  issueToStore("b", "desk-0001");
  issueToStore("desk-0001", "desk-0002");
  for (const char* tls : {"yes", "strict"}) {
    for (const char* name : {"desk-0001", "desk-0002"}) {
      GatewayConnection conn([] { return 5; });
      ASSERT_TRUE(conn.startCZGRPC(url(), tls, {"", "", name}).ok()) << tls << " " << name;
      absl::StatusOr<GatewayStatus> status = conn.eDokladyGRPCGetStatus();
      ASSERT_TRUE(status.ok()) << tls << " " << name << ": " << status.status();
      // The server echoes the common name it received, so this compares the certificate actually
      // presented with the name that was asked for.
      EXPECT_EQ(status->Status, name) << tls;
    }
  }
}

TEST_F(ClientCertificateServer, UnusableStoreNamesAreRefusedByName) {
  const WorkstationCertificate files = issue("ws01", "desk-0001");
  issueToStore("good", "desk-0001");
  issueToStore("open", "desk-0003", 0644);
  issueToStore("expired", "desk-0004", 0600, -60);
  // One text covers an absent, an expired and an unprotected entry alike. The part in brackets
  // therefore lists every condition an entry must meet, since the message does not say which one
  // failed.
  const auto missing = [](const std::string& name) {
    return "cz_client_cert_name: no usable certificate \"" + name + "\" in the store " + store() +
           " (a NAME.crt valid now, with its unencrypted key NAME.key, mode 0600)";
  };
  // The text is the same whether both files or just one of them stand beside the store name, so a
  // single leftover path is enough to have the name refused.
  const std::string both =
      "cz_client_cert_name: set together with cz_client_cert_file and cz_client_key_file; set "
      "either the store name or the two files, not both";
  struct Case {
    WorkstationCertificate certificate;
    std::string error;
  } cases[] = {
      {{"", "", "desk-0009"}, missing("desk-0009")},
      {{"", "", "good"}, missing("good")},  // the file name is not the certificate's name
      {{"", "", "Desk-0001"}, missing("Desk-0001")},
      {{"", "", "desk-0003"}, missing("desk-0003")},  // a key others may read is no key
      {{"", "", "desk-0004"}, missing("desk-0004")},
      {{files.certFile, files.keyFile, "desk-0001"}, both},
      {{files.certFile, "", "desk-0001"}, both},
      {{"", files.keyFile, "desk-0001"}, both},
  };
  // "Desk-0001" is refused although desk-0001 is in the store: the common name is compared with
  // regard to case.
  for (const Case& tc : cases) {
    for (const char* tls : {"yes", "strict"}) {
      GatewayConnection conn([] { return 5; });
      EXPECT_EQ(conn.startCZGRPC(url(), tls, tc.certificate).message(), tc.error)
          << tls << " " << tc.certificate.storeName;
      EXPECT_EQ(conn.current(), nullptr) << "nothing changes on an error";
    }
  }
}

// A refused key reaches the settings page as the save's error; the file is written all
// the same, so the administrator can correct the key's mode and save again.
TEST_F(ClientCertificateServer, SaveWithAnOpenKeyFailsWithTheSettingNamed) {
  const WorkstationCertificate open = issue("open", "desk-0001", false, 0644);
  root_.WriteFile("ProgramData/Velmor/Mirvex/id.txt", "desk-0001");
  App::Options options;
  // Both periods are far longer than the test runs, so regular heartbeats do not mix with the
  // calls made here.
  options.heartbeat = {std::chrono::hours(1), std::chrono::hours(1)};
  App app(options);
  // The data directory has to be settled first, because the default settings below are built from
  // its path.
  ASSERT_TRUE(app.initDataDir().ok());
  tConfig c = configDefaults(app.dataDir());
  c.CZServerURL = url();
  c.CZServerTLS = "yes";
  c.CZClientCertFile = open.certFile;
  c.CZClientKeyFile = open.keyFile;
  const absl::Status refused = app.setConfig(c);
  EXPECT_THAT(std::string(refused.message()),
              HasSubstr("error starting CZ GRPC: cz_client_key_file: " + open.keyFile +
                        " is readable by group or others (mode 0644)"));
  // The kind marks this as a fault in the settings and not in the gateway, though it arises while
  // the connection is being started.
  EXPECT_EQ(ErrorKindOf(refused), ErrorKind::kSettingInvalid);
  chmod(open.keyFile.c_str(), 0600);
  // The same settings are saved again unchanged. That this now works shows the key's mode is
  // looked up anew at each save and an earlier refusal is not remembered.
  ASSERT_TRUE(app.setConfig(c).ok());
  absl::StatusOr<GatewayStatus> status = app.gateway().eDokladyGRPCGetStatus();
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_EQ(status->Status, "desk-0001");
  EXPECT_THAT(root_.ReadFile("ProgramData/Velmor/Mirvex/config.json"),
              HasSubstr("\"cz_client_key_file\": \"" + open.keyFile + "\""));

  // A store name beside the files is refused; alone, it is saved and presented.
  issueToStore("ws", "desk-0002");
  c.CZClientCertName = "desk-0002";
  EXPECT_THAT(std::string(app.setConfig(c).message()),
              HasSubstr("error starting CZ GRPC: cz_client_cert_name: set together with "
                        "cz_client_cert_file and cz_client_key_file"));
  // Clearing both paths leaves the store name as the only source of the certificate, which is the
  // condition for this save to succeed.
  c.CZClientCertFile = c.CZClientKeyFile = "";
  ASSERT_TRUE(app.setConfig(c).ok());
  status = app.gateway().eDokladyGRPCGetStatus();
  ASSERT_TRUE(status.ok()) << status.status();
  // The server now sees the other certificate, so the save replaced the running connection and did
  // not merely change the file.
  EXPECT_EQ(status->Status, "desk-0002");
  const std::string saved = root_.ReadFile("ProgramData/Velmor/Mirvex/config.json");
  EXPECT_THAT(saved, HasSubstr("\"cz_client_cert_name\": \"desk-0002\""));
  // An empty path is left out of the saved file altogether instead of being written as "".
  EXPECT_THAT(saved, Not(HasSubstr("cz_client_key_file")));
}

// The real gateway on loopback with a temporary data root, in specimen mode.
class RealGateway : public ::testing::Test {
 protected:
  void TearDown() override { resetLogger(); }

  void start(bool tls) {
    // The flag decides only whether a certificate is made here, before the launch. What makes the
    // gateway serve TLS is the pair server.crt and server.key in its certs folder: a test that
    // puts its own pair there calls start(false) and still gets TLS.
    if (tls) makeCertificate();
    // The port is chosen here and not in launch(), so a second launch() brings the gateway back at
    // the address existing connections already dial.
    port_ = FreePort();
    launch();
  }

  // Runs the gateway on the port chosen by start().
  void launch() {
    root_.WriteFile(
        "ProgramData/Velmor/Corvane-eDoklady-CZ/config.json",
        "{\"grpcServerAddress\": \"127.0.0.1\", \"grpcServerPort\": " + std::to_string(port_) +
            ", \"eDoklady\": {\"certificateCommonName\": \"Velmor - SPECIMEN\"}}");
    // The new process starts before the assignment destroys the old Process object. An earlier
    // gateway must therefore have given up the port by then, by a signal and some waiting or by a
    // reset of gateway_.
    gateway_ = std::make_unique<Process>(
        std::vector<std::string>{BuildPath("Corvane-eDoklady-CZ/Corvane-eDoklady-CZ")},
        std::map<std::string, std::optional<std::string>>{{"INVOCATION_ID", std::nullopt}});
    // The calls that follow would race the gateway's start without this wait. The text includes
    // the port, so it also confirms that the configuration just written was the one read.
    ASSERT_TRUE(gateway_->WaitForStderr("Server listening at " + loopback(port_)))
        << gateway_->Stderr();
  }

  void makeCertificate() {
    const std::string certs = root_.MakeDir("ProgramData/Velmor/certs");
    const velmor::testing::RunResult r =
        velmor::testing::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                              "/CN=Corvane-eDoklady-CZ", "-addext", "subjectAltName=IP:127.0.0.1",
                              "-keyout", certs + "/server.key", "-out", certs + "/server.crt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::string url() const { return loopback(port_); }

  TempRoot root_;
  int port_ = 0;
  // Declared after root_ and so destroyed before it: the gateway goes before the data folder it
  // works in.
  std::unique_ptr<Process> gateway_;
};

TEST_F(RealGateway, AdministrativeCallsAndTheHeartbeatTask) {
  start(false);
  GatewayConnection conn([] { return 5; });
  Heartbeat::Periods fast{std::chrono::milliseconds(100), std::chrono::milliseconds(20)};
  Heartbeat heartbeat(
      &conn, "desk-0001", [] { return absl::StatusOr<std::string>("ws01.branch.example.org"); },
      fast);
  heartbeat.start();  // no connection yet: nothing is sent
  // The heartbeat task is already running when the connection starts. It holds a pointer to conn,
  // so it has to pick up the new channel by itself, without being restarted.
  ASSERT_TRUE(conn.startCZGRPC(url(), "no").ok());

  absl::StatusOr<GatewayStatus> status = conn.eDokladyGRPCGetStatus();
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_TRUE(status->Ready);
  EXPECT_EQ(status->AppName, "Corvane-eDoklady-CZ");

  std::optional<GatewayClient> client = waitForClient(conn, "desk-0001");
  ASSERT_TRUE(client.has_value()) << "the heartbeat registers the client";
  EXPECT_EQ(client->Hostname, "ws01.branch.example.org");
  // The gateway has the client before the heartbeat task has its answer and counts it.
  for (int i = 0; i < 100 && heartbeat.sent() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(heartbeat.sent(), 1);
  // The task must stop before the client is deleted. With a period of 100 ms another heartbeat
  // could register desk-0001 again, and the list below would not be empty.
  heartbeat.stop();

  ASSERT_TRUE(conn.eDokladyDeleteClient("desk-0001").ok());
  absl::StatusOr<std::vector<GatewayClient>> left = conn.eDokladyListClients();
  ASSERT_TRUE(left.ok()) << left.status();
  EXPECT_TRUE(left->empty());
  // The gateway's own errors come back with the prefix and the status text.
  EXPECT_EQ(conn.eDokladyDeleteClient("").message(),
            "could not delete client: rpc error: code = Unknown desc = client ID is required");
}

// A gateway that was away for a while and is back answers the very next call: the channel
// does not sit out a grown reconnect back-off.
TEST_F(RealGateway, TheFirstCallAfterTheGatewayIsBackSucceeds) {
  start(false);
  GatewayConnection conn([] { return 5; });
  ASSERT_TRUE(conn.startCZGRPC(url(), "no").ok());
  // A first successful call makes sure the channel was really connected, so what follows is the
  // loss of a working connection and not a first attempt that never succeeded.
  ASSERT_TRUE(conn.eDokladyGRPCGetStatus().ok());
  gateway_->Signal(SIGTERM);
  // Failed calls while it is away; gRPC's back-off grows with every failed attempt.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(conn.eDokladyGRPCGetStatus().ok());
  }
  launch();
  // There is deliberately no pause or retry here: launch() returns once the gateway listens, and
  // the very next call has to work.
  absl::StatusOr<GatewayStatus> back = conn.eDokladyGRPCGetStatus();
  EXPECT_TRUE(back.ok()) << back.status();
}

TEST_F(RealGateway, StartUpConnectsAndTheFirstHeartbeatRegistersTheClient) {
  start(false);
  // The blanks and the line break around the id must be trimmed, since the client is looked up
  // below as plain "counter-07".
  root_.WriteFile("ProgramData/Velmor/Mirvex/id.txt", "  counter-07\n");
  // No TLS mode is given, so the default must be one that reaches a plain gateway.
  root_.WriteFile("ProgramData/Velmor/Mirvex/config.json",
                  "{\"cz_server_url\": \"" + url() + "\", \"cz_server_timeout\": 5}");
  App::Options options;
  // With an hour as the first period, a regular repeat cannot come within the ten seconds or so
  // that waitForClient allows. The client has to appear through the heartbeat sent at start-up.
  options.heartbeat = {std::chrono::hours(1), std::chrono::milliseconds(20)};
  App app(options);
  ASSERT_TRUE(app.start().ok());
  std::optional<GatewayClient> client = waitForClient(app.gateway(), "counter-07");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->Hostname, *platform::hostName());
  app.shutdown();
}

TEST_F(RealGateway, SecurityModesAgainstATlsGateway) {
  start(true);
  struct Case {
    const char* tls;
    // "yes" encrypts but accepts the self-signed certificate, "strict" refuses it because no
    // trusted root vouches for it, and "no" sends plain text to a TLS port. All three start
    // without an error and differ only in the call.
    bool reaches;
  } cases[] = {{"yes", true}, {"no", false}, {"strict", false}};
  for (const Case& tc : cases) {
    GatewayConnection conn([] { return 5; });
    ASSERT_TRUE(conn.startCZGRPC(url(), tc.tls).ok());
    absl::StatusOr<GatewayStatus> status = conn.eDokladyGRPCGetStatus();
    EXPECT_EQ(status.ok(), tc.reaches) << tc.tls << ": " << status.status();
    if (!tc.reaches) {
      EXPECT_THAT(std::string(status.status().message()), HasSubstr("code = Unavailable"));
    }
  }
}

// A gateway that asks for no client certificate accepts a workstation that presents one,
// so a site can hand out the certificates before it switches the gateway over.
TEST_F(RealGateway, AWorkstationCertificateIsHarmlessToAGatewayThatAsksForNone) {
  start(true);
  velmor::EvpPkeyPtr key = mtls::testing::MakeECKey();
  // This certificate is self-signed and from no site CA. In TLS a client sends its certificate
  // only when the server asks for one, so a gateway that does not ask has nothing to reject.
  root_.WriteFile(
      "ws.crt", mtls::testing::CertPem(
                    mtls::testing::MakeCert(mtls::testing::Spec({"desk-0001"}), key.get()).get()));
  root_.WriteFile("ws.key", mtls::testing::KeyPem(key.get()));
  // The start itself refuses a key that group or others can read, so the test would fail here
  // before it reached the gateway.
  chmod(root_.Path("ws.key").c_str(), 0600);
  GatewayConnection conn([] { return 5; });
  ASSERT_TRUE(
      conn.startCZGRPC(url(), "yes", {root_.Path("ws.crt"), root_.Path("ws.key"), ""}).ok());
  absl::StatusOr<GatewayStatus> status = conn.eDokladyGRPCGetStatus();
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_TRUE(status->Ready);
}

// "strict" against gateways whose certificates Selvig made: only the site CA's certificate
// for the dialled address gets a call through, trusted by the CA file alone; every
// impostor's call fails with the identity error, and the log has the TLS text.
TEST_F(RealGateway, StrictTrustsOnlyTheGatewayCertifiedByTheSiteCA) {
  // Selvig writes below the folder named by ProgramData. Pointing that variable at two folders
  // under root_ gives two separate sites, each with a CA of its own.
  const auto selvig = [&](std::vector<std::string> args, const std::string& input,
                          const std::string& programData) {
    args.insert(args.begin(), BuildPath("Selvig/Selvig"));
    const velmor::testing::RunResult r =
        velmor::testing::Run(args, input, {{"ProgramData", root_.Path(programData)}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  };
  root_.MakeDir("ProgramData/Velmor");
  root_.MakeDir("other/Velmor");
  // The CAs are made once, before the loop. Each case then makes only a server pair, so the CA
  // file named in the table stays the same throughout.
  selvig({"site-ca"}, "", "ProgramData");
  selvig({"site-ca"}, "", "other");
  const std::string certs = root_.Path("ProgramData/Velmor/certs");
  const std::string siteCA = certs + "/site-ca.crt";
  struct Case {
    const char* gateway;
    std::vector<std::string> selvigArgs;  // how its server.crt and server.key are made
    const char* input;                    // for the menu
    const char* madeIn;                   // ProgramData folder Selvig runs with
    std::string caFile;                   // cz_server_ca_file
    bool reaches;
  } cases[] = {
      {"site CA, the dialled address", {"server", "127.0.0.1"}, "", "ProgramData", siteCA, true},
      {"site CA, system store only", {"server", "127.0.0.1"}, "", "ProgramData", "", false},
      {"self-signed", {}, "1\n", "ProgramData", siteCA, false},
      {"another site's CA", {"server", "127.0.0.1"}, "", "other", siteCA, false},
      {"site CA, another name", {"server", "gw.example.org"}, "", "ProgramData", siteCA, false},
  };
  for (const Case& tc : cases) {
    // The previous gateway is ended first, before its certificate files are removed and replaced.
    gateway_.reset();
    for (const char* name : {"server.crt", "server.key"}) {
      // Old pairs go from both folders, so a case can run only with files made for it. The result
      // of unlink is ignored because in the first round there is nothing to remove.
      unlink((certs + "/" + name).c_str());
      unlink(root_.Path(std::string("other/Velmor/certs/") + name).c_str());
    }
    selvig(tc.selvigArgs, tc.input, tc.madeIn);
    // The gateway reads its pair from the first folder only, so the other site's pair is copied
    // there. The client still trusts the first site's CA, which makes this gateway the impostor.
    if (std::string(tc.madeIn) == "other") {
      for (const char* name : {"server.crt", "server.key"}) {
        root_.WriteFile(std::string("ProgramData/Velmor/certs/") + name,
                        root_.ReadFile(std::string("other/Velmor/certs/") + name));
      }
    }
    start(false);

    GatewayConnection conn([] { return 5; });
    ASSERT_TRUE(conn.startCZGRPC(url(), "strict", {}, tc.caFile).ok()) << tc.gateway;
    ::testing::internal::CaptureStderr();
    // Three routes are tried, since each builds its error in its own way: the bare status call, a
    // call with a prefix, and the transaction poll through ConnectionGatewayCalls. The captured
    // log covers just these calls and not the gateway's start.
    absl::StatusOr<GatewayStatus> status = conn.eDokladyGRPCGetStatus();
    absl::StatusOr<std::vector<GatewayClient>> clients = conn.eDokladyListClients();
    absl::StatusOr<velmor::Transaction> poll =
        ConnectionGatewayCalls(&conn).getServerTransaction("desk-1");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.ok(), tc.reaches) << tc.gateway << ": " << status.status();
    EXPECT_EQ(clients.ok(), tc.reaches) << tc.gateway << ": " << clients.status();
    // The specimen gateway answers a poll for an unknown client with an error of its own.
    EXPECT_EQ(absl::StrContains(poll.status().message(), kGatewayIdentityNotVerified), !tc.reaches)
        << tc.gateway << ": " << poll.status();
    if (tc.reaches) {
      EXPECT_EQ(status->AppName, "Corvane-eDoklady-CZ");
      EXPECT_THAT(log, Not(HasSubstr(kGatewayIdentityNotVerified)));
      continue;
    }
    EXPECT_THAT(
        std::string(status.status().message()),
        HasSubstr(std::string("code = Unavailable desc = ") + kGatewayIdentityNotVerified + ": "))
        << tc.gateway;
    EXPECT_THAT(
        std::string(clients.status().message()),
        HasSubstr(std::string("could not list clients: rpc error: code = Unavailable desc = ") +
                  kGatewayIdentityNotVerified))
        << tc.gateway;
    // The code is Unavailable, which by itself maps to kGatewayUnreachable. The failed identity
    // check takes precedence, so the user is not told that the gateway is merely out of reach.
    EXPECT_EQ(ErrorKindOf(clients.status()), ErrorKind::kGatewayIdentity) << tc.gateway;
    EXPECT_THAT(log, HasSubstr(std::string(kGatewayIdentityNotVerified) + ": ")) << tc.gateway;
    // The wording comes from the TLS library, so the pattern accepts several spellings and asks
    // only that some technical cause was logged.
    EXPECT_THAT(log, testing::ContainsRegex("[Ss]sl|SSL|certificate")) << tc.gateway << log;
  }
}

TEST(GatewayConnection, AnUnusableServerCAFileIsRefusedByName) {
  TempRoot root;
  root.WriteFile("not-a-cert.pem", "hello");
  struct Case {
    std::string file;
    const char* error;
  } cases[] = {
      {root.Path("missing.crt"), "cz_server_ca_file: "},
      {root.Path("not-a-cert.pem"), "holds no PEM certificate"},
  };
  for (const Case& tc : cases) {
    GatewayConnection conn([] { return 1; });
    EXPECT_THAT(std::string(conn.startCZGRPC("127.0.0.1:1", "strict", {}, tc.file).message()),
                HasSubstr(tc.error))
        << tc.file;
    EXPECT_EQ(conn.current(), nullptr);
    // Nothing needs to listen on port 1, because the start does not wait for a peer. The same
    // unusable file is accepted in "yes" mode.
    EXPECT_TRUE(conn.startCZGRPC("127.0.0.1:1", "yes", {}, tc.file).ok()) << "only strict reads it";
  }
}

TEST_F(RealGateway, TlsModesAgainstAPlainGateway) {
  start(false);
  // Neither TLS mode falls back to plain text when the peer does not answer the handshake; the
  // call fails instead.
  for (const char* tls : {"yes", "strict"}) {
    GatewayConnection conn([] { return 5; });
    ASSERT_TRUE(conn.startCZGRPC(url(), tls).ok());
    absl::StatusOr<GatewayStatus> status = conn.eDokladyGRPCGetStatus();
    EXPECT_THAT(std::string(status.status().message()), HasSubstr("code = Unavailable")) << tls;
  }
}

// The certificate listing with each certificate's end of validity; a gateway that sends
// fewer ends than names (one that predates them sends none) leaves the rest unknown (0).
TEST(GatewayConnection, CertificateListCarriesEachEndOfValidity) {
  class Store final : public CertificateStore::Service {
   public:
    explicit Store(std::vector<int64_t> ends) : ends_(std::move(ends)) {}
    grpc::Status ListCertificates(grpc::ServerContext*, const Empty*,
                                  Certificates* reply) override {
      for (const char* name : {"Velmor - SPECIMEN", "Branch 1", "Branch 2"}) {
        reply->add_certificates(name);
      }
      // Names and ends travel as two separate lists matched by position. The number of ends is
      // whatever the case asks for, while there are always three names.
      for (int64_t end : ends_) reply->add_notafter(end);
      return grpc::Status::OK;
    }

   private:
    const std::vector<int64_t> ends_;
  };
  const struct {
    // With {0, 1767225600} sent for three names, the first two get their values by position and
    // the third, having none, reads 0. An end of 0 that was sent and one that is absent look the
    // same to the caller.
    std::vector<int64_t> sent;
    std::vector<int64_t> read;
  } cases[] = {
      {{0, 1767225600, 1798761600}, {0, 1767225600, 1798761600}},
      {{0, 1767225600}, {0, 1767225600, 0}},
      {{}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The service is declared before the server and so destroyed after it, which the server needs
    // because it only points to the service.
    Store store(c.sent);
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&store);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    GatewayConnection conn([] { return 5; });
    ASSERT_TRUE(conn.startCZGRPC(loopback(port), "no").ok());
    absl::StatusOr<std::vector<GatewayCertificate>> listed = conn.eDokladyGRPClistCertificates();
    ASSERT_TRUE(listed.ok()) << listed.status();
    std::vector<std::string> names;
    std::vector<int64_t> ends;
    for (const GatewayCertificate& certificate : *listed) {
      names.push_back(certificate.Name);
      ends.push_back(certificate.NotAfter);
    }
    // All three names must arrive even when fewer ends, or none, were sent; a short list of ends
    // must not cut the list of certificates.
    EXPECT_THAT(names, ::testing::ElementsAre("Velmor - SPECIMEN", "Branch 1", "Branch 2"));
    EXPECT_EQ(ends, c.read) << c.sent.size() << " ends sent";
    server->Shutdown();
  }
}

}  // namespace
}  // namespace mirvex
