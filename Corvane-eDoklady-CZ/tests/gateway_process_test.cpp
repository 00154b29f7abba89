// The gateway binary started the way an administrator starts it, on loopback, with a
// temporary data root.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::BuildPath;
using velmor::testing::FreePort;
using velmor::testing::Process;
using velmor::testing::TempRoot;

const std::string kGateway = "Corvane-eDoklady-CZ/Corvane-eDoklady-CZ";

// Each test puts its files under root_ first, then calls Start, because the gateway reads its
// configuration and TLS files while starting. A test that expects service waits for the "Server
// listening at" line before it calls; one that expects failure calls Wait for the exit code and
// then reads stderr. The Process objects are locals of the test bodies, so they are destroyed
// before root_ is.
class GatewayProcessTest : public ::testing::Test {
 protected:
  std::string DataDir() const { return "ProgramData/Velmor/Corvane-eDoklady-CZ"; }
  // Writes address and port only; every other setting is absent from the file. An IPv6 address
  // goes in without brackets.
  void WriteConfig(const std::string& address, int port) {
    root_.WriteFile(DataDir() + "/config.json",
                    "{\"grpcServerAddress\": \"" + address +
                        "\", \"grpcServerPort\": " + std::to_string(port) + "}\n");
  }
  std::unique_ptr<Process> Start(std::vector<std::string> args = {},
                                 std::map<std::string, std::optional<std::string>> env = {}) {
    // The program's path goes in front, so callers pass only flags.
    args.insert(args.begin(), BuildPath(kGateway));
    // systemd sets INVOCATION_ID for the units it runs, and a test run inside one would inherit
    // it. emplace leaves an entry the caller already gave untouched.
    env.emplace("INVOCATION_ID", std::nullopt);
    return std::make_unique<Process>(args, env);
  }
  // Calls GetStatus over `creds` and returns the status code of the answer.
  grpc::StatusCode Call(int port, std::shared_ptr<grpc::ChannelCredentials> creds) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), creds);
    auto stub = Info::NewStub(channel);
    grpc::ClientContext ctx;
    // Without a deadline a gateway that accepts but never answers would hang the test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    StatusResponse resp;
    return stub->GetStatus(&ctx, Empty(), &resp).error_code();
  }
  TempRoot root_;
};

TEST_F(GatewayProcessTest, NumberedInstanceWritesDefaultsInItsFolder) {
  // Another test's connections may hold any port as their local port for a while: take the
  // first numbered instance (1 to 5) whose default port is free, waiting for one if need be.
  const auto free_instance = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      for (int i = 1; i <= 5; ++i) {
        // Instance i has default port kGatewayPortsFirst + 1 + i, so instance 1 uses the first
        // port plus 2; the expected port below repeats this sum.
        if (velmor::testing::CanListenOn(velmor::testing::kGatewayPortsFirst + 1 + i)) return i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    // 0 is no valid instance and marks the timeout. The assertion stands outside the lambda
    // because ASSERT macros return without a value, which a lambda returning int does not allow.
    return 0;
  };
  const int instance = free_instance();
  ASSERT_NE(instance, 0) << "the default ports of instances 1 to 5 stayed taken";
  const std::string n = std::to_string(instance);
  const int port = velmor::testing::kGatewayPortsFirst + 1 + instance;
  // No config.json has been written here, so the gateway has to fall back to its defaults and save
  // them itself.
  auto gw = Start({"-instance", n});
  ASSERT_TRUE(gw->WaitForStderr("Server listening at 0.0.0.0:" + std::to_string(port)))
      << gw->Stderr();
  EXPECT_THAT(gw->Stderr(), HasSubstr("Service started with instance ID:" + n + "\n"));
  // The severity mark and the message are matched separately, which leaves the text between them
  // open.
  EXPECT_THAT(gw->Stderr(), HasSubstr("W: "));
  EXPECT_THAT(gw->Stderr(), HasSubstr(" - starting with default."));
  // The trailing comma ends the number, so a longer one that merely starts with these digits does
  // not match.
  EXPECT_THAT(root_.ReadFile(DataDir() + "/Instance-" + n + "/config.json"),
              HasSubstr("\"grpcServerPort\": " + std::to_string(port) + ","));
  EXPECT_EQ(Call(port, grpc::InsecureChannelCredentials()), grpc::StatusCode::OK);
  // An exit code of 0 shows that the gateway handles SIGINT itself, since the signal's default
  // action would kill it.
  gw->Signal(SIGINT);
  EXPECT_EQ(gw->Wait(), 0);
  EXPECT_THAT(gw->Stderr(), HasSubstr("Stopping\n"));
}

TEST_F(GatewayProcessTest, ServesTlsWithSelvigsFiles) {
  root_.MakeDir("ProgramData/Velmor");
  ASSERT_EQ(velmor::testing::Run({BuildPath("Selvig/Selvig")}, "1\n").exit_code, 0);
  const int port = FreePort();
  WriteConfig("127.0.0.1", port);
  auto gw = Start();
  ASSERT_TRUE(gw->WaitForStderr("Server listening at 127.0.0.1:" + std::to_string(port)))
      << gw->Stderr();
  EXPECT_THAT(gw->Stderr(), HasSubstr("Server using TLS\n"));
  grpc::SslCredentialsOptions tls;
  // The server's own certificate serves as the client's only root. gRPC also checks the name, so
  // the certificate must cover 127.0.0.1.
  tls.pem_root_certs = root_.ReadFile("ProgramData/Velmor/certs/server.crt");
  EXPECT_EQ(Call(port, grpc::SslCredentials(tls)), grpc::StatusCode::OK);
  // A plaintext client must fail on the same port, which shows that TLS replaces plain service
  // instead of being offered beside it.
  EXPECT_EQ(Call(port, grpc::InsecureChannelCredentials()), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(GatewayProcessTest, PlainWhenOnlyOneTlsFileExists) {
  // The content is no certificate on purpose: loading it would end the start, as in
  // BrokenTlsFilesEndTheStart, so a listening gateway shows that a lone file is ignored.
  root_.WriteFile("ProgramData/Velmor/certs/server.crt", "not used");
  const int port = FreePort();
  WriteConfig("127.0.0.1", port);
  auto gw = Start();
  ASSERT_TRUE(gw->WaitForStderr("Server listening at")) << gw->Stderr();
  EXPECT_THAT(gw->Stderr(), Not(HasSubstr("TLS")));
  EXPECT_EQ(Call(port, grpc::InsecureChannelCredentials()), grpc::StatusCode::OK);
}

TEST_F(GatewayProcessTest, BrokenTlsFilesEndTheStart) {
  root_.WriteFile("ProgramData/Velmor/certs/server.crt", "not a certificate");
  root_.WriteFile("ProgramData/Velmor/certs/server.key", "not a key");
  // The address and port are usable, so the TLS files are the only reason left for the start to
  // fail.
  WriteConfig("127.0.0.1", FreePort());
  auto gw = Start();
  EXPECT_EQ(gw->Wait(), 1);
  EXPECT_THAT(gw->Stderr(), HasSubstr("E: "));
  EXPECT_THAT(gw->Stderr(), HasSubstr("Failed to generate server TLS credentials: tls: "));
}

TEST_F(GatewayProcessTest, PortClashEndsWithFailedToListen) {
  const int port = FreePort();
  WriteConfig("127.0.0.1", port);
  auto first = Start();
  // The first gateway must hold the port before the second starts; otherwise either of them could
  // lose the clash.
  ASSERT_TRUE(first->WaitForStderr("Server listening at")) << first->Stderr();
  // Another instance, with its own data folder, configured to the same port.
  const std::string other = root_.MakeDir("other");
  root_.WriteFile("other/config.json", root_.ReadFile(DataDir() + "/config.json"));
  auto second = Start({}, {{"CORVANE_DATA_DIR", other}});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_THAT(second->Stderr(), HasSubstr("Failed to listen: listen tcp 127.0.0.1:" +
                                          std::to_string(port) + ": bind: Address already in use"));
}

TEST_F(GatewayProcessTest, Ipv6LiteralIsBracketed) {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Port 0 lets the kernel choose, so the bind fails only if the address is unavailable, not
  // because some port is taken. The probe socket is closed before GTEST_SKIP, which returns from
  // the test.
  const bool have_ipv6 = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  if (!have_ipv6) GTEST_SKIP() << "no IPv6 loopback here";
  const int port = FreePort();
  WriteConfig("::1", port);
  auto gw = Start();
  EXPECT_TRUE(gw->WaitForStderr("Server listening at [::1]:" + std::to_string(port)))
      << gw->Stderr();
}

TEST_F(GatewayProcessTest, StartFailuresEndWithExitCodeOne) {
  // The cases fail at successive stages: opening the file, decoding it, listening. 70000 decodes
  // as an int but exceeds the highest port, 65535, so it gets as far as the listen step.
  struct Case {
    std::string config;  // empty: leave the data folder alone
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  } cases[] = {
      {"",
       {{"CORVANE_DATA_DIR", root_.Path("does-not-exist")}},
       "Failed to load configuration: open "},
      {"{\"grpcServerPort\": \"x\"}",
       {},
       "Could not decode config file: json: cannot unmarshal string into field "
       "tConfig.grpcServerPort of type int"},
      {"{\"grpcServerPort\": 70000}", {}, "Failed to listen: listen tcp 0.0.0.0:70000"},
  };
  for (const Case& c : cases) {
    // The cases share root_, so a written config stays for the next case, and each later case has
    // to overwrite it.
    if (!c.config.empty()) root_.WriteFile(DataDir() + "/config.json", c.config);
    auto gw = Start({}, c.env);
    EXPECT_EQ(gw->Wait(), 1) << c.message;
    EXPECT_THAT(gw->Stderr(), HasSubstr(c.message));
  }
}

TEST_F(GatewayProcessTest, DataDirFromEnvironmentIsUsedAsIs) {
  const std::string dir = root_.MakeDir("elsewhere");
  root_.WriteFile("elsewhere/config.json",
                  "{\"grpcServerAddress\": \"127.0.0.1\", \"grpcServerPort\": " +
                      std::to_string(FreePort()) + "}");
  auto gw = Start({"-instance", "2"}, {{"CORVANE_DATA_DIR", dir}});
  ASSERT_TRUE(gw->WaitForStderr("Server listening at 127.0.0.1:")) << gw->Stderr();
  EXPECT_THAT(gw->Stderr(), HasSubstr("Using data directory from command line: " + dir + "\n"));
}

// Each of these command lines must end by itself, as Wait returns only at exit. Help gives 0, an
// unknown flag 2 and a failed service action 1; with -instance 4 the service name in the message
// gains the suffix -4.
TEST_F(GatewayProcessTest, CommandLineAndServiceVerbs) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, "-instance int\n    \tInstance ID for multi-instance mode. (1-5)\n"},
      {{"-nonsense"}, 2, "flag provided but not defined: -nonsense\n"},
      {{"-service", "pause"},
       1,
       "Failed to pause Velmor Corvane-eDoklady-CZ: Unknown action pause\n"},
      {{"-service", "continue", "-instance", "4"},
       1,
       "Failed to continue Velmor Corvane-eDoklady-CZ-4: Unknown action continue\n"},
  };
  for (const Case& c : cases) {
    auto gw = Start(c.args);
    EXPECT_EQ(gw->Wait(), c.code) << c.err;
    EXPECT_THAT(gw->Stderr(), HasSubstr(c.err));
  }
}

}  // namespace
