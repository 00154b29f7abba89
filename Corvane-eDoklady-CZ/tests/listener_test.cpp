// The gateway's listener under connections that never become calls, and the watchdog that
// watches it: floods of idle TCP connections and of TLS handshakes that stop after the
// ClientHello, a gateway that runs out of descriptors, and the account that bounds them.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/listener.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "support/loopback_gateway.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using velmor::testing::BuildPath;
using velmor::testing::GatewayOptions;
using velmor::testing::LoopbackGateway;
using velmor::testing::Process;
using velmor::testing::TempRoot;

constexpr int kFlood = 1100;
// The per-peer bound the flood test configures: every test connection comes from 127.0.0.1.
constexpr int kPerPeer = 600;

// Descriptors the process `pid` has open.
int OpenDescriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

long ResidentKiB(pid_t pid) { return velmor::testing::StatusValue(pid, "VmRSS"); }

// Whether the open descriptors of `pid` fall to at most `most` within `limit`: the gateway
// learns of closed connections only when it reads from them.
bool DescriptorsFallTo(pid_t pid, int most, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (OpenDescriptors(pid) > most) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// CPU time (user and system) the process `pid` has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The largest descriptor count of a process while it lives, sampled in the background.
class DescriptorWatch {
 public:
  explicit DescriptorWatch(pid_t pid)
      : thread_([this, pid] {
          while (!done_) {
            most_ = std::max(most_.load(), OpenDescriptors(pid));
            std::this_thread::sleep_for(milliseconds(10));
          }
        }) {}
  ~DescriptorWatch() { Stop(); }
  int Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

// A TCP connection to 127.0.0.1:`port` from the loopback address 127.0.0.`from`; -1 when
// it could not be made.
int ConnectTo(int port, int from = 1) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + from);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first flight of a TLS client: its ClientHello, as bytes.
std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants to read the server's answer
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

void RaiseOwnOpenFileLimit() {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);
}

class ListenerTest : public ::testing::Test {
 protected:
  // Starts the gateway; `tls` with Selvig's certificate and key.
  void StartGateway(bool tls, GatewayOptions options) {
    if (tls) MakeTlsFiles();
    gateway_.emplace(root_, std::move(options));
    gw_ = gateway_->Start();
    ASSERT_TRUE(gw_->WaitForStderr("Server listening at")) << gw_->Stderr();
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    if (tls) {
      grpc::SslCredentialsOptions o;
      o.pem_root_certs = root_.ReadFile("ProgramData/Velmor/certs/server.crt");
      creds = grpc::SslCredentials(o);
    }
    creds_ = creds;
  }
  // The gateway's TLS certificate and key, made by Selvig.
  void MakeTlsFiles() {
    root_.MakeDir("ProgramData/Velmor");
    ASSERT_EQ(velmor::testing::Run({BuildPath("Selvig/Selvig")}, "1\n").exit_code, 0);
  }
  // A workstation's call over a new connection.
  grpc::Status Call(milliseconds deadline = seconds(5)) {
    auto stub = Info::NewStub(grpc::CreateChannel(gateway_->target(), creds_));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    StatusResponse resp;
    return stub->GetStatus(&ctx, Empty(), &resp);
  }

  TempRoot root_;
  std::optional<LoopbackGateway> gateway_;
  std::unique_ptr<Process> gw_;
  std::shared_ptr<grpc::ChannelCredentials> creds_;
};

TEST_F(ListenerTest, FloodsOfIdleConnectionsAndHalfDoneHandshakesLeaveItServing) {
  RaiseOwnOpenFileLimit();
  GatewayOptions options;
  options.more_config = ", \"maxConnectionsPerPeer\": " + std::to_string(kPerPeer);
  // A soft limit below the flood, as many machines give a program: the gateway raises it.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
  options.command_prefix = {"/usr/bin/prlimit", "--nofile=1024:" + std::to_string(hard), "--"};
  StartGateway(/*tls=*/true, options);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Call().ok());
  const pid_t pid = gw_->pid();
  const int idle_descriptors = OpenDescriptors(pid);
  const long idle_kib = ResidentKiB(pid);

  const std::string hello = ClientHello();
  ASSERT_FALSE(hello.empty());
  struct Flood {
    const char* what;
    bool send_hello;
  } floods[] = {{"idle TCP connections", false}, {"TLS handshakes stopped after the hello", true}};
  for (const Flood& flood : floods) {
    DescriptorWatch watch(pid);
    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i < kFlood; ++i) {
      const int fd = ConnectTo(gateway_->port());
      if (fd < 0) {
        ++refused;
        continue;
      }
      if (flood.send_hello) send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
      held.push_back(fd);
    }
    std::this_thread::sleep_for(seconds(2));
    const long held_kib = ResidentKiB(pid);
    for (int fd : held) close(fd);
    const int most = watch.Stop();
    std::cerr << flood.what << ": " << held.size() << " connected, " << refused
              << " refused at connect; gateway descriptors at most " << most << " (idle "
              << idle_descriptors << "), memory " << idle_kib << " -> " << held_kib << " KiB\n";
    EXPECT_LE(most, idle_descriptors + kPerPeer + 16) << flood.what;
    // Until the gateway has seen the flood's connections closed they still fill the peer's
    // bound (a workstation at the same address is refused meanwhile, any other is not).
    EXPECT_TRUE(DescriptorsFallTo(pid, idle_descriptors + 16, seconds(10)))
        << flood.what << ": " << OpenDescriptors(pid) << " descriptors still open";
    const grpc::Status after = Call();
    EXPECT_TRUE(after.ok()) << flood.what << ": " << after.error_message();
  }
  EXPECT_TRUE(gw_->WaitForStderr("new connection(s) at once (the latest from 127.0.0.1)"))
      << gw_->Stderr();
}

TEST_F(ListenerTest, ManyPeersTogetherMeetTheTotalBound) {
  RaiseOwnOpenFileLimit();
  constexpr int kTotal = 200;
  GatewayOptions options;
  const int metrics_port = velmor::testing::FreePort();
  options.more_config = ", \"maxConnections\": " + std::to_string(kTotal) +
                        ", \"metricsAddress\": \"127.0.0.1:" + std::to_string(metrics_port) + "\"";
  StartGateway(/*tls=*/false, options);
  if (HasFatalFailure()) return;
  const int idle_descriptors = OpenDescriptors(gw_->pid());
  DescriptorWatch watch(gw_->pid());
  // 30 peers (127.0.0.2 to 127.0.0.31), each well below the per-peer bound.
  std::vector<int> held;
  for (int i = 0; i < 600; ++i) {
    if (const int fd = ConnectTo(gateway_->port(), 2 + i % 30); fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(500));
  for (int fd : held) close(fd);
  EXPECT_LE(watch.Stop(), idle_descriptors + kTotal + 16);
  const grpc::Status after = Call();
  EXPECT_TRUE(after.ok()) << after.error_message();
  // The refusals at the bound are counted for the operator, each by its reason.
  httplib::Client metrics("127.0.0.1", metrics_port);
  const httplib::Result page = metrics.Get("/metrics");
  ASSERT_TRUE(page) << "no metrics page";
  const std::string bound = "corvane_connections_refused_total{reason=\"bound\"} ";
  const size_t at = page->body.find(bound);
  ASSERT_NE(at, std::string::npos) << page->body;
  const double counted = std::stod(page->body.substr(at + bound.size()));
  EXPECT_GE(counted, static_cast<double>(600 - kTotal - 16)) << page->body;
  EXPECT_NE(page->body.find("corvane_connections_refused_total{reason=\"descriptors\"} 0"),
            std::string::npos);
}

TEST_F(ListenerTest, EmptyAddressListensOnEveryAddressOfBothFamilies) {
  GatewayOptions options;
  options.address = "";
  StartGateway(/*tls=*/false, options);
  if (HasFatalFailure()) return;
  const int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool have_ipv6 = v6 >= 0 && bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (v6 >= 0) close(v6);
  std::vector<std::string> targets = {"127.0.0.1"};
  if (have_ipv6) targets.push_back("[::1]");
  for (const std::string& host : targets) {
    auto stub = Info::NewStub(grpc::CreateChannel(host + ":" + std::to_string(gateway_->port()),
                                                  grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(5));
    StatusResponse resp;
    const grpc::Status s = stub->GetStatus(&ctx, Empty(), &resp);
    EXPECT_TRUE(s.ok()) << host << ": " << s.error_message();
  }
}

// systemd's side of sd_notify: a datagram socket that collects what the gateway reports.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { close(fd_); }
  // How many messages holding `text` arrive within `window`.
  int Count(const std::string& text, milliseconds window) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      char buf[512];
      const ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got > 0 && std::string(buf, static_cast<size_t>(got)).find(text) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

// Sets the open-file soft limit of the process `pid`; returns the one it had.
rlim_t SetOpenFileLimit(pid_t pid, rlim_t soft) {
  rlimit old{};
  prlimit(pid, RLIMIT_NOFILE, nullptr, &old);
  rlimit now = old;
  now.rlim_cur = soft;
  EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, &now, nullptr), 0) << std::strerror(errno);
  return old.rlim_cur;
}

TEST_F(ListenerTest, WatchdogIsFedOnlyWhileTheListenerAccepts) {
  RaiseOwnOpenFileLimit();
  NotifySocket notify(root_.Path("notify"));
  GatewayOptions options;
  // Three health checks per interval: one each 100 ms.
  options.env = {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "300000"}};
  // A limit the gateway cannot raise, below the flood.
  options.command_prefix = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
  StartGateway(/*tls=*/false, options);
  if (HasFatalFailure()) return;
  EXPECT_GE(notify.Count("WATCHDOG=1", milliseconds(600)), 2) << gw_->Stderr();

  // More connections than descriptors, held and closed: desktops can call again, and the
  // watchdog is fed exactly while they can.
  std::vector<int> held;
  for (int i = 0; i < kFlood; ++i) {
    if (const int fd = ConnectTo(gateway_->port()); fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(500));
  for (int fd : held) close(fd);
  const bool serves = Call(seconds(2)).ok();
  notify.Count("WATCHDOG=1", milliseconds(300));  // reports of checks made before the call
  const int fed = notify.Count("WATCHDOG=1", milliseconds(600));
  EXPECT_TRUE(serves);
  EXPECT_EQ(fed > 0, serves) << fed << " watchdog reports while calls "
                             << (serves ? "answer" : "fail");

  // No descriptor left at all: nothing can connect to the gateway, and it says so.
  const rlim_t before = SetOpenFileLimit(gw_->pid(), 0);
  notify.Count("WATCHDOG=1", milliseconds(300));  // a check under way when it happened
  const double cpu = CpuSeconds(gw_->pid());
  EXPECT_EQ(notify.Count("WATCHDOG=1", milliseconds(1000)), 0);
  EXPECT_FALSE(Call(milliseconds(500)).ok());
  // The connection waits in the backlog: the accept loop tries again now and then instead
  // of spinning on it.
  EXPECT_LT(CpuSeconds(gw_->pid()) - cpu, 0.5);
  EXPECT_TRUE(
      gw_->WaitForStderr("Health check through the listener failed: cannot connect: "
                         "socket: Too many open files"))
      << gw_->Stderr();

  // Descriptors again: it accepts, answers and feeds the watchdog as before.
  SetOpenFileLimit(gw_->pid(), before);
  EXPECT_GE(notify.Count("WATCHDOG=1", milliseconds(1000)), 2) << gw_->Stderr();
  const grpc::Status after = Call();
  EXPECT_TRUE(after.ok()) << after.error_message();
  EXPECT_TRUE(gw_->WaitForStderr("Health check through the listener succeeds again"));
}

TEST_F(ListenerTest, WatchdogIsFedUnderASiteCAWhileStrangersGetNoPlainConnection) {
  NotifySocket notify(root_.Path("notify"));
  MakeTlsFiles();
  ASSERT_EQ(velmor::testing::Run({BuildPath("Selvig/Selvig"), "site-ca"}).exit_code, 0);
  GatewayOptions options;
  options.env = {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "300000"}};
  options.more_config =
      ", \"clientCAFile\": \"" + root_.Path("ProgramData/Velmor/certs/site-ca.crt") + "\"";
  StartGateway(/*tls=*/true, options);
  if (HasFatalFailure()) return;
  // The health check needs no certificate of the site: it is the gateway's own.
  EXPECT_GE(notify.Count("WATCHDOG=1", milliseconds(600)), 2) << gw_->Stderr();
  // Only the health check's own connection is served without TLS.
  creds_ = grpc::InsecureChannelCredentials();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Call(milliseconds(1000)).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
}

// ---- the account of connections ----

// A connected socket's descriptor, closed at the end of the test.
class Sockets {
 public:
  int New() {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    fds_.push_back(pair[0]);
    fds_.push_back(pair[1]);
    return pair[0];
  }
  ~Sockets() {
    for (int fd : fds_) close(fd);
  }

 private:
  std::vector<int> fds_;
};

TEST(ConnectionAccountTest, BoundsPerPeerAndInAllUntilTheServerCloses) {
  Sockets sockets;
  corvane::ConnectionAccount account(/*max_total=*/4, /*max_per_peer=*/2);
  const int a1 = sockets.New();
  EXPECT_TRUE(account.Admit("A", a1));
  EXPECT_TRUE(account.Admit("A", sockets.New()));
  EXPECT_FALSE(account.Admit("A", sockets.New())) << "a third from one peer";
  EXPECT_TRUE(account.Admit("B", sockets.New())) << "another peer has its own bound";
  EXPECT_TRUE(account.Admit("C", sockets.New()));
  EXPECT_FALSE(account.Admit("D", sockets.New())) << "a fifth in all";

  // The server closes one of A's; its number then names another socket, as numbers are
  // reused: the account sees the end, once its pause after a refusal has passed.
  const int replacement = sockets.New();
  ASSERT_EQ(dup2(replacement, a1), a1);
  EXPECT_FALSE(account.Admit("A", sockets.New())) << "within the pause";
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_TRUE(account.Admit("A", sockets.New()));
  EXPECT_EQ(account.counted(), 4);
}

}  // namespace
