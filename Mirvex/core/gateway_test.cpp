// The gateway connection: its errors without a gateway, deadlines against a listener that
// never answers, and the real gateway binary in plain and TLS mode.
#include "core/gateway.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/app.h"
#include "core/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "temp_root.h"

namespace mirvex {
namespace {

using ::testing::HasSubstr;
using velmor::testing::BuildPath;
using velmor::testing::FreePort;
using velmor::testing::Process;
using velmor::testing::TempRoot;

// The same text serves as the address to dial and as the tail of the gateway's "Server listening
// at" line that `start` waits for, so its format has to suit both.
std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Calls `list` until it finds a client with `id`, for a bounded number of tries.
std::optional<Client> waitForClient(GatewayConnection& conn, const std::string& id) {
  // 200 tries with a 50 ms pause give about 10 seconds of waiting, plus the time the calls take. A
  // failed list call counts as "not there yet" and is retried.
  for (int i = 0; i < 200; ++i) {
    absl::StatusOr<std::vector<Client>> clients = conn.eDokladyListClients();
    if (clients.ok()) {
      for (const Client& c : *clients) {
        if (c.clientid() == id) return c;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Covers both a client that was not listed and calls that kept failing; the caller cannot tell
  // the two apart.
  return std::nullopt;
}

// Each row has one thing wrong. The first four carry an address, so only the mode can be refused,
// and "no " shows that a trailing space is not trimmed. The last row uses the valid mode "no", so
// the empty address is what fails.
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
    // A refused start leaves no connection behind.
    EXPECT_EQ(conn.current(), nullptr);
  }
}

// Without a start, the status call and the heartbeat return the bare text, while the
// administrative calls put their own prefix before it.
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
  // The exception: with no connection, reading the certificate succeeds with an empty string
  // instead of failing.
  absl::StatusOr<std::string> cert = conn.eDokladyGRPCgetCertificate();
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(*cert, "");
}

TEST(GatewayConnection, StoppedConnectionFailsEveryCall) {
  GatewayConnection conn([] { return 1; });
  // No server is started on this port. The start still succeeds, because an unreachable peer only
  // shows once a call is made.
  ASSERT_TRUE(conn.startCZGRPC(loopback(FreePort()), "no").ok());
  conn.stopCZGRPC();
  // Stopping keeps the connection object, which is why the calls below fail with Canceled and not
  // with `kNoGatewayConnection`.
  ASSERT_NE(conn.current(), nullptr);
  EXPECT_EQ(conn.eDokladyListClients().status().message(),
            "could not list clients: rpc error: code = Canceled desc = grpc: the client "
            "connection is closing");
  // Unlike before any connection, a stopped one makes the certificate read an error.
  EXPECT_THAT(std::string(conn.eDokladyGRPCgetCertificate().status().message()),
              HasSubstr("could not get certificate: rpc error: code = Canceled"));
}

// A TCP listener that takes connections into its backlog and never reads from them.
class SilentListener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and `getsockname`
  // reads it back. Nothing calls `accept`: the kernel completes the TCP handshake by itself, so a
  // client connects and then waits for bytes that never come.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      throw std::runtime_error("silent listener");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// With "no" the peer stays silent after the TCP connect, with "yes" during the TLS handshake. In
// both modes the timeout of 1 from the callback must end the call; otherwise the test would hang.
TEST(GatewayConnection, CallsEndAtTheirDeadlineAgainstASilentPeer) {
  SilentListener silent;
  for (const char* tls : {"no", "yes"}) {
    GatewayConnection conn([] { return 1; });
    ASSERT_TRUE(conn.startCZGRPC(loopback(silent.port()), tls).ok());
    EXPECT_THAT(std::string(conn.eDokladyGRPCGetStatus().status().message()),
                HasSubstr("rpc error: code = DeadlineExceeded desc = "))
        << tls;
    EXPECT_THAT(std::string(conn.heartbeat("desk-01", "ws01").message()),
                HasSubstr("code = DeadlineExceeded"))
        << tls;
  }
}

// The real gateway on loopback with a temporary data root, in specimen mode.
class RealGateway : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the logger is reset while the temporary
  // root still exists.
  void TearDown() override { resetLogger(); }

  // The certificate files are the only difference between the two modes. They and the config,
  // which carries the chosen port, are written before the process is launched, and the wait for
  // its listening line keeps the tests from calling too early.
  void start(bool tls) {
    if (tls) makeCertificate();
    port_ = FreePort();
    root_.WriteFile(
        "ProgramData/Velmor/Corvane-eDoklady-CZ/config.json",
        "{\"grpcServerAddress\": \"127.0.0.1\", \"grpcServerPort\": " + std::to_string(port_) +
            ", \"eDoklady\": {\"certificateCommonName\": \"Velmor - SPECIMEN\"}}");
    gateway_ = std::make_unique<Process>(
        std::vector<std::string>{BuildPath("Corvane-eDoklady-CZ/Corvane-eDoklady-CZ")},
        std::map<std::string, std::optional<std::string>>{{"INVOCATION_ID", std::nullopt}});
    ASSERT_TRUE(gateway_->WaitForStderr("Server listening at " + loopback(port_)))
        << gateway_->Stderr();
  }

  // The certificate is self-signed, so no known authority vouches for it. Its subjectAltName holds
  // the IP address that `url` dials, and `-nodes` leaves the key without a passphrase.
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

  // Members are destroyed in reverse order, so the process object goes before the directory
  // holding its files.
  TempRoot root_;
  int port_ = 0;
  std::unique_ptr<Process> gateway_;
};

TEST_F(RealGateway, AdministrativeCallsAndTheHeartbeatTask) {
  start(false);
  GatewayConnection conn([] { return 5; });
  Heartbeat::Periods fast{std::chrono::milliseconds(100), std::chrono::milliseconds(20)};
  // Keeps a pointer to `conn`, so it is declared after it and destroyed first.
  Heartbeat heartbeat(
      &conn, "desk-0001", [] { return absl::StatusOr<std::string>("ws01.branch.example.org"); },
      fast);
  heartbeat.start();  // no connection yet: nothing is sent
  ASSERT_TRUE(conn.startCZGRPC(url(), "no").ok());

  absl::StatusOr<StatusResponse> status = conn.eDokladyGRPCGetStatus();
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_TRUE(status->ready());
  EXPECT_EQ(status->appname(), "Corvane-eDoklady-CZ");

  // Registration happens in the background, hence the polling.
  std::optional<Client> client = waitForClient(conn, "desk-0001");
  ASSERT_TRUE(client.has_value()) << "the heartbeat registers the client";
  EXPECT_EQ(client->hostname(), "ws01.branch.example.org");
  // At least 1, not exactly 1: at these short periods more heartbeats may go out while the list is
  // polled.
  EXPECT_GE(heartbeat.sent(), 1);
  // Must come before the delete, or a further heartbeat could register the client again and the
  // list would not be empty.
  heartbeat.stop();

  ASSERT_TRUE(conn.eDokladyDeleteClient("desk-0001").ok());
  absl::StatusOr<std::vector<Client>> left = conn.eDokladyListClients();
  ASSERT_TRUE(left.ok()) << left.status();
  EXPECT_TRUE(left->empty());
  // The gateway's own errors come back with the prefix and the status text.
  EXPECT_EQ(conn.eDokladyDeleteClient("").message(),
            "could not delete client: rpc error: code = Unknown desc = client ID is required");
}

TEST_F(RealGateway, StartUpConnectsAndTheFirstHeartbeatRegistersTheClient) {
  start(false);
  // The blanks and the newline around the id must be stripped, since the client is looked up as
  // "counter-07".
  root_.WriteFile("ProgramData/Velmor/Mirvex/id.txt", "  counter-07\n");
  root_.WriteFile("ProgramData/Velmor/Mirvex/config.json",
                  "{\"cz_server_url\": \"" + url() + "\", \"cz_server_timeout\": 5}");
  App::Options options;
  // An hour is far longer than the roughly 10 seconds of `waitForClient`, so the client can only
  // appear through the first heartbeat, not a repeated one.
  options.heartbeat = {std::chrono::hours(1), std::chrono::milliseconds(20)};
  App app(options, {});
  ASSERT_TRUE(app.start().ok());
  std::optional<Client> client = waitForClient(app.gateway(), "counter-07");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->hostname(), *platform::hostName());
  app.shutdown();
}

// "yes" accepts the self-signed certificate, "strict" refuses it, and "no" sends plain text to a
// TLS port.
TEST_F(RealGateway, SecurityModesAgainstATlsGateway) {
  start(true);
  struct Case {
    const char* tls;
    bool reaches;
  } cases[] = {{"yes", true}, {"no", false}, {"strict", false}};
  for (const Case& tc : cases) {
    GatewayConnection conn([] { return 5; });
    // Succeeds in all three rows; a mismatch surfaces only in the first call.
    ASSERT_TRUE(conn.startCZGRPC(url(), tc.tls).ok());
    absl::StatusOr<StatusResponse> status = conn.eDokladyGRPCGetStatus();
    EXPECT_EQ(status.ok(), tc.reaches) << tc.tls << ": " << status.status();
    if (!tc.reaches) {
      EXPECT_THAT(std::string(status.status().message()), HasSubstr("code = Unavailable"));
    }
  }
}

// Neither TLS mode falls back to plain text.
TEST_F(RealGateway, TlsModesAgainstAPlainGateway) {
  start(false);
  for (const char* tls : {"yes", "strict"}) {
    GatewayConnection conn([] { return 5; });
    ASSERT_TRUE(conn.startCZGRPC(url(), tls).ok());
    absl::StatusOr<StatusResponse> status = conn.eDokladyGRPCGetStatus();
    // Unavailable rather than DeadlineExceeded: unlike the silent listener, this peer makes the
    // handshake fail instead of leaving it to time out.
    EXPECT_THAT(std::string(status.status().message()), HasSubstr("code = Unavailable")) << tls;
  }
}

}  // namespace
}  // namespace mirvex
