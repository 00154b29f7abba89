// Two gateway hosts and a desktop on one bridge, each in a network namespace of the test's
// own (the test process itself is the desktop): keepalived (the shipped example
// configuration, its health check with the host's health certificate) moves the floating
// address when the serving gateway is killed or its host drops off the network, and the
// desktop keeps its counter and printed QR code. A verification that Mirvex's own flow
// started on the first host finishes on the second, and the clerk gets the result. Both gateways
// are hardened as the README sets them up: a site CA made by Selvig on host A, workstation
// certificates required, the gateway's own certificate verified by the desktop, and a revocation
// list that reaches the standby through the packaged copy.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/flow/flow.h"
#include "core/printqr/printqr.h"
#include "mTLS/testing/test_certs.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "support/loopback_gateway.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "tools/edoklady-sim/sim_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmor::testing::Process;

constexpr char kKeepalived[] = "/usr/sbin/keepalived";
constexpr char kIp[] = "/sbin/ip";
constexpr char kSocat[] = "/usr/bin/socat";
constexpr char kNet[] = "10.51.0.";
constexpr char kFloating[] = "10.51.0.10";
constexpr int kPort = 50201;
constexpr char kClient[] = "desk-1";
constexpr char kRevoked[] = "desk-2";  // a workstation withdrawn during the test
constexpr char kHost[] = "PC1";
// The name in the gateway's certificate by which the desktop checks it, beside the floating
// address.
constexpr char kGatewayName[] = "edoklady.standby.test";

std::string Host(int n) { return kNet + std::to_string(n); }

// Runs a command that must succeed; throws with its error output otherwise.
void Must(const std::vector<std::string>& argv) {
  const auto r = velmor::testing::Run(argv);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed: " + r.err);
  }
}

// Runs Selvig with the data root `program_data`; throws when it fails.
void Selvig(const std::string& program_data, std::vector<std::string> args) {
  args.insert(args.begin(), velmor::testing::BuildPath("Selvig/Selvig"));
  const auto r = velmor::testing::Run(args, "", {{"ProgramData", program_data}});
  if (r.exit_code != 0) throw std::runtime_error(args[1] + " failed: " + r.out + r.err);
}

// The desktop's calls through the floating address (or `address`), each on a fresh TLS
// connection with a short deadline, as a workstation in TLS mode "strict" that reconnects
// at once: it presents its workstation certificate `cert_base` (.crt, .key) and checks the
// gateway's against the site CA.
class Desktop {
 public:
  Desktop() = default;
  Desktop(std::string site_ca, std::string cert_base, std::string address = kFloating)
      : site_ca_(std::move(site_ca)), cert_base_(std::move(cert_base)), address_(address) {}
  template <typename Req, typename Resp, typename Call>
  grpc::Status Ask(Call call, const Req& req, Resp* resp) const {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ReadAll(site_ca_);
    tls.pem_cert_chain = ReadAll(cert_base_ + ".crt");
    tls.pem_private_key = ReadAll(cert_base_ + ".key");
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(kGatewayName);
    auto channel = grpc::CreateCustomChannel(address_ + ":" + std::to_string(kPort),
                                             grpc::SslCredentials(tls), args);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    return call(channel, &ctx, req, resp);
  }
  // As Mirvex does, the heartbeat names the verification under way.
  grpc::Status Heartbeat(const std::string& client = kClient) const {
    Client req;
    req.set_clientid(client);
    req.set_hostname(kHost);
    req.set_currenttransaction(current_);
    HeartbeatResponse resp;
    return Ask([](auto ch, auto* ctx, const Client& r,
                  HeartbeatResponse* out) { return Info::NewStub(ch)->Heartbeat(ctx, r, out); },
               req, &resp);
  }
  grpc::Status QRCodeNow(QRCode* out) const {
    return Ask([](auto ch, auto* ctx, const ClientID& r,
                  QRCode* o) { return eDokladyCZ::NewStub(ch)->GetQRCode(ctx, r, o); },
               Id(), out);
  }
  grpc::Status Start(Transaction* out) {
    TransactionRequest req;
    req.set_clientid(kClient);
    req.add_documents()->set_documentname("ID");
    req.mutable_documents(0)->set_familyname(2);
    const grpc::Status s = Ask(
        [](auto ch, auto* ctx, const TransactionRequest& r, Transaction* o) {
          return eDokladyCZ::NewStub(ch)->StartServerTransaction(ctx, r, o);
        },
        req, out);
    if (s.ok()) current_ = out->id();
    return s;
  }
  grpc::Status Poll(Transaction* out) const {
    return Ask(
        [](auto ch, auto* ctx, const ClientID& r, Transaction* o) {
          return eDokladyCZ::NewStub(ch)->GetServerTransaction(ctx, r, o);
        },
        Id(), out);
  }
  // Heartbeats and asks for the QR code until both succeed (as a workstation does after a
  // lost connection); the QR code, or nothing after `limit`.
  std::optional<QRCode> UntilServed(std::chrono::seconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      QRCode code;
      if (Heartbeat().ok() && QRCodeNow(&code).ok()) return code;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  static ClientID Id() {
    ClientID id;
    id.set_clientid(kClient);
    return id;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string site_ca_, cert_base_, address_ = kFloating;
  std::string current_;  // the verification under way
};

// The pages of the clerk's window: the "tranState" events of the verification.
class ClerkWindow : public mirvex::EventSink {
 public:
  void emit(std::string_view name, const std::string& payload) override {
    if (name != mirvex::kEventTranState) return;
    std::lock_guard lock(mu_);
    states_.push_back(nlohmann::json::parse(payload)[0]);
    cv_.notify_all();
  }
  std::vector<nlohmann::json> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // The first event in `state`, waited for up to `limit`; null when none came.
  nlohmann::json WaitForState(const std::string& state, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    nlohmann::json found;
    cv_.wait_for(lock, limit, [&] {
      for (const nlohmann::json& s : states_) {
        if (s.value("tranState", "") == state) found = s;
      }
      return !found.is_null();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> states_;
};

// Mirvex's core on the desktop host, as the program runs it: the settings of a hardened
// workstation (TLS "strict" against the site CA, its workstation certificate) pointing at
// the floating address, the heartbeat task and the verification flow, whose events go to
// `window`.
class Mirvex {
 public:
  Mirvex(const velmor::testing::TempRoot& root, const std::string& site_ca,
         const std::string& cert_base, ClerkWindow* window) {
    root.WriteFile("ProgramData/Velmor/Mirvex/id.txt", kClient);
    mirvex::App::Options options;
    options.lockName = "mirvexStandbyTest" + std::to_string(getpid());
    options.hostname = [] { return absl::StatusOr<std::string>(kHost); };
    app_.emplace(options);
    if (!app_->initDataDir().ok()) throw std::runtime_error("Mirvex: no data folder");
    mirvex::tConfig cfg = mirvex::configDefaults(app_->dataDir());
    cfg.CZServerURL = std::string(kFloating) + ":" + std::to_string(kPort);
    cfg.CZServerTLS = "strict";
    cfg.CZServerCAFile = site_ca;
    cfg.CZClientCertFile = cert_base + ".crt";
    cfg.CZClientKeyFile = cert_base + ".key";
    cfg.CZQrOutput = "screen";
    mirvex::tCZDataset dataset;
    dataset.UUID = kDataset;
    dataset.DocumentName = "ID";
    dataset.FamilyName = mirvex::kModeCheck;
    cfg.CZDatasets = {dataset};
    if (absl::Status s = app_->setConfig(cfg); !s.ok()) throw std::runtime_error(s.ToString());
    app_->setEventSink(window);
    calls_.emplace(&app_->gateway());
    print_qr_.emplace(&*app_, &*calls_);
    flow_.emplace(&*app_, &*print_qr_, &*calls_, mirvex::Flow::Options{});
    if (absl::Status s = app_->start(); !s.ok()) throw std::runtime_error(s.ToString());
  }
  ~Mirvex() {
    flow_->shutdown();
    app_->shutdown();
  }
  // StartTransaction of the transaction page.
  absl::Status Start() { return flow_->eDokladyGRPCstartServerTransaction(kDataset).status(); }
  // The transaction the heartbeat names.
  std::string Named() const { return app_->heartbeat()->currentTransaction(); }

  static constexpr char kDataset[] = "0d7c9f52-3a5e-4f4e-9b7a-1f2e3d4c5b6a";

 private:
  std::optional<mirvex::App> app_;
  std::optional<mirvex::ConnectionGatewayCalls> calls_;
  std::optional<mirvex::PrintQR> print_qr_;
  std::optional<mirvex::Flow> flow_;
};

class StandbyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* program : {kKeepalived, kIp, kSocat}) {
      if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    }
    // Before any gRPC thread exists: the whole test process is the desktop host.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: unshare refused";
    prefix_ = "standby" + std::to_string(getpid()) + "-";
    const auto made = velmor::testing::Run({kIp, "netns", "add", prefix_ + "hub"});
    if (made.exit_code != 0) GTEST_SKIP() << "no named network namespace: " << made.err;
    BuildNetwork();
    MakeSite();
    // Counters' codes valid for a month, as printed codes are: Mirvex renews a code only in
    // its last 48 hours.
    sim_ = std::make_unique<edoklady::testing::EdokladySim>(
        std::vector<std::string>{"--qr-ttl", std::to_string(30 * 24 * 3600)});
    const std::string api_port = sim_->BaseURL().substr(sim_->BaseURL().rfind(':') + 1);
    // eDoklady's stand-in listens on the desktop host's loopback; each gateway host reaches it
    // at its own 127.0.0.1 (the name in the stand-in's certificate) through the bridge.
    forwarders_.push_back(std::make_unique<Process>(std::vector<std::string>{
        kSocat, "TCP-LISTEN:" + api_port + ",bind=" + Host(20) + ",fork,reuseaddr",
        "TCP:127.0.0.1:" + api_port}));
    for (int gw : {1, 2}) {
      forwarders_.push_back(std::make_unique<Process>(
          std::vector<std::string>{kIp, "netns", "exec", Namespace(gw), kSocat,
                                   "TCP-LISTEN:" + api_port + ",bind=127.0.0.1,fork,reuseaddr",
                                   "TCP:" + Host(20) + ":" + api_port}));
      hosts_[gw - 1].emplace(roots_[gw - 1], gw, Namespace(gw), sim_.get(), issued_);
    }
  }
  void TearDown() override {
    if (prefix_.empty()) return;  // skipped before any namespace was made
    for (auto& h : hosts_) h.reset();
    forwarders_.clear();
    for (const char* name : {"gw1", "gw2", "hub"}) {
      // Whatever still runs in a namespace of this test (nothing, normally) ends with it.
      const auto pids = velmor::testing::Run({kIp, "netns", "pids", prefix_ + name});
      std::istringstream in(pids.out);
      for (pid_t pid; in >> pid;) kill(pid, SIGKILL);
      velmor::testing::Run({kIp, "netns", "delete", prefix_ + name});
    }
  }

  std::string Namespace(int gw) const { return prefix_ + "gw" + std::to_string(gw); }

  // Host A keeps the site CA (as root, in its root-only folder) and issues: the gateway's
  // certificate for the floating address and its name, both hosts' health certificates
  // with lives of their own, and the workstations. Host B gets, once, what the README
  // copies: the gateway's certificate and key, the site CA's certificate and its list.
  void MakeSite() {
    const std::string a = roots_[0].MakeDir("ProgramData/Velmor");
    const std::string b = roots_[1].MakeDir("ProgramData/Velmor/certs");
    const std::string pd_a = roots_[0].Path("ProgramData");
    issued_ = roots_[0].MakeDir("issued");
    Selvig(pd_a, {"site-ca"});
    Selvig(pd_a, {"server", kGatewayName, kFloating});
    Selvig(pd_a, {"health", "gw-1", issued_});
    Selvig(pd_a, {"health", "--days", "700", "gw-2", issued_});
    Selvig(pd_a, {"workstation", kClient, issued_});
    Selvig(pd_a, {"workstation", kRevoked, issued_});
    Selvig(pd_a, {"crl"});
    for (const char* name : {"server.crt", "server.key", "site-ca.crt", "site-ca.crl"}) {
      Must({"/bin/cp", a + "/certs/" + name, b + "/" + name});
    }
    desktop_ = Desktop(a + "/certs/site-ca.crt", issued_ + "/workstation-" + kClient);
  }

  void BuildNetwork() {
    const std::string hub = prefix_ + "hub";
    for (const char* name : {"gw1", "gw2"}) Must({kIp, "netns", "add", prefix_ + name});
    Must({kIp, "-n", hub, "link", "add", "br0", "type", "bridge"});
    Must({kIp, "-n", hub, "link", "set", "br0", "up"});
    // host number: 20 the desktop (this process), 11 and 12 the gateways
    const std::vector<std::pair<int, std::string>> hosts = {
        {20, std::to_string(getpid())}, {11, Namespace(1)}, {12, Namespace(2)}};
    for (const auto& [n, ns] : hosts) {
      const std::string port = "p" + std::to_string(n);
      Must({kIp, "-n", hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
            ns});
      Must({kIp, "-n", hub, "link", "set", port, "master", "br0", "up"});
      const std::vector<std::string> in =
          n == 20 ? std::vector<std::string>{kIp} : std::vector<std::string>{kIp, "-n", ns};
      auto cmd = [&](std::vector<std::string> tail) {
        std::vector<std::string> argv = in;
        argv.insert(argv.end(), tail.begin(), tail.end());
        Must(argv);
      };
      cmd({"link", "set", "lo", "up"});
      cmd({"addr", "add", Host(n) + "/24", "dev", "eth0"});
      cmd({"link", "set", "eth0", "up"});
    }
  }

  // One gateway host: its own data root and eDoklady certificate, the gateway and keepalived.
  struct GatewayHost {
    GatewayHost(const velmor::testing::TempRoot& root, int n, std::string ns,
                const edoklady::testing::EdokladySim* sim, const std::string& issued)
        : number(n), netns(std::move(ns)) {
      health_cert = issued + "/health-gw-" + std::to_string(n);
      mtls::testing::AddClientCertificate(
          root.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"), "edoklady", "Velmor Test");
      velmor::testing::GatewayOptions options;
      options.common_name = "Velmor Test";
      options.address = "0.0.0.0";
      options.port = kPort;  // the same on both hosts
      options.stand_in = sim;
      options.env["ProgramData"] = root.Path("ProgramData");
      options.command_prefix = {kIp, "netns", "exec", netns};
      const std::string certs = root.Path("ProgramData/Velmor/certs");
      options.more_config = ", \"clientCAFile\": \"" + certs +
                            "/site-ca.crt\", \"clientCRLFile\": \"" + certs + "/site-ca.crl\"";
      config.emplace(root, options);
      // The gateway's program for -health, with the gateway's data root (the port is
      // written in its config.json); the arguments are the shipped configuration's.
      health = root.Path("gateway.sh");
      root.WriteFile("gateway.sh",
                     "#!/bin/sh\nexec env ProgramData=" + root.Path("ProgramData") + " " +
                         velmor::testing::BuildPath("Corvane-eDoklady-CZ/Corvane-eDoklady-CZ") +
                         " \"$@\"\n");
      chmod(health.c_str(), 0755);
      WriteKeepalivedConfig(root);
      dir = root.path();
    }
    ~GatewayHost() {
      if (keepalived) keepalived->Signal(SIGTERM);  // ends its VRRP child too
    }
    void WriteKeepalivedConfig(const velmor::testing::TempRoot& root) {
      std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/packaging/keepalived/keepalived.conf");
      std::stringstream text;
      text << in.rdbuf();
      std::string conf = text.str();
      const std::string self = Host(10 + number), peer = Host(number == 1 ? 12 : 11);
      const std::vector<std::pair<std::string, std::string>> edits = {
          {"192.0.2.11", "@SELF@"},
          {"192.0.2.12", "@PEER@"},
          {"@SELF@", self},
          {"@PEER@", peer},
          {"192.0.2.10", kFloating},
          {"script_user corvane", "script_user root"},
          {"/usr/sbin/Corvane-eDoklady-CZ", health},
          {"/etc/velmor/health.crt", health_cert + ".crt"},
          {"/etc/velmor/health.key", health_cert + ".key"},
          {"priority 100", number == 1 ? "priority 100" : "priority 90"}};
      for (const auto& [from, to] : edits) {
        ASSERT_NE(conf.find(from), std::string::npos) << from;
        for (size_t at = conf.find(from); at != std::string::npos; at = conf.find(from, at)) {
          conf.replace(at, from.size(), to);
          at += to.size();
        }
      }
      root.WriteFile("keepalived.conf", conf);
    }
    void StartGateway() {
      gateway = config->Start();
      ASSERT_TRUE(gateway->WaitForStderr("Server listening at")) << gateway->Stderr();
    }
    void StartKeepalived() {
      keepalived = std::make_unique<Process>(std::vector<std::string>{
          kIp, "netns", "exec", netns, kKeepalived, "--dont-fork", "--log-console", "--log-detail",
          "--vrrp", "--use-file", dir + "/keepalived.conf", "--pid", dir + "/keepalived.pid",
          "--vrrp_pid", dir + "/vrrp.pid"});
    }
    // How often keepalived has logged `text` so far.
    int LogCount(const std::string& text) const {
      const std::string log = keepalived->Stdout() + keepalived->Stderr();
      int n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n;
    }
    bool WaitForLogCount(const std::string& text, int count) const {
      const auto end = Clock::now() + std::chrono::seconds(20);
      while (LogCount(text) < count) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return true;
    }
    bool HoldsFloatingAddress() const {
      return velmor::testing::Run({kIp, "-n", netns, "-4", "-o", "addr", "show", "dev", "eth0"})
                 .out.find(std::string(kFloating) + "/") != std::string::npos;
    }
    int number;
    std::string netns, health, health_cert, dir;
    std::optional<velmor::testing::LoopbackGateway> config;
    std::unique_ptr<Process> gateway, keepalived;
  };

  // What velmor-crl.service does after signing: crl-copy sends host A's list to the peers of
  // its peer file; "ssh" to host B runs B's forced command crl-receive on B's folder.
  void CopyListToB() {
    const std::string tools = std::string(VELMOR_SOURCE_DIR) + "/packaging/tools";
    roots_[0].WriteFile("crl-peers", "root@host-b\n");
    roots_[0].WriteFile("ssh-to-b", "#!/bin/sh\nexec " + tools + "/crl-receive " +
                                        roots_[1].Path("ProgramData/Velmor/certs") + "\n");
    chmod(roots_[0].Path("ssh-to-b").c_str(), 0755);
    const auto r = velmor::testing::Run(
        {tools + "/crl-copy"}, "",
        {{"CRL_PEERS", roots_[0].Path("crl-peers")},
         {"CRL_SSH", roots_[0].Path("ssh-to-b")},
         {"CRL_LIST", roots_[0].Path("ProgramData/Velmor/certs/site-ca.crl")}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // Waits until `host` holds the floating address; the time it took, or nothing.
  std::optional<double> SecondsUntilAddressAt(const GatewayHost& host, Clock::time_point since,
                                              std::chrono::seconds limit) {
    while (Clock::now() - since < limit) {
      if (host.HoldsFloatingAddress()) {
        return std::chrono::duration<double>(Clock::now() - since).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // The failover: the serving host fails (`fail`), the other takes the address and serves the
  // desktop the same counter and QR code; the figures go to the test's output.
  void ExpectTakeOver(GatewayHost& to, const QRCode& printed, const std::string& what,
                      const std::function<void()>& fail) {
    const auto failed_at = Clock::now();
    fail();
    const auto moved = SecondsUntilAddressAt(to, failed_at, std::chrono::seconds(10));
    ASSERT_TRUE(moved) << what << ": the floating address did not move\n"
                       << to.keepalived->Stdout() << to.keepalived->Stderr();
    const auto moved_at = Clock::now();
    const auto code = desktop_.UntilServed(std::chrono::seconds(10));
    ASSERT_TRUE(code) << what << ": the desktop is not served\n" << to.gateway->Stderr();
    const double served = std::chrono::duration<double>(Clock::now() - moved_at).count();
    std::printf("FIGURE %s: address moved after %.2f s, desktop served %.2f s later\n",
                what.c_str(), *moved, served);
    EXPECT_EQ(code->qrcode(), printed.qrcode()) << what;
    EXPECT_EQ(sim_->Counters().size(), 1u) << what << ": no second counter";
  }

  std::string prefix_;
  velmor::testing::TempRoot roots_[2];
  // The desktop host's own data root, the environment's from here on.
  velmor::testing::TempRoot desk_root_;
  std::unique_ptr<edoklady::testing::EdokladySim> sim_;
  std::vector<std::unique_ptr<Process>> forwarders_;
  std::optional<GatewayHost> hosts_[2];
  std::string issued_;
  Desktop desktop_;
};

TEST_F(StandbyTest, StandbyKeepsTheCounterWhenTheActiveGatewayOrItsHostFails) {
  GatewayHost& a = *hosts_[0];
  GatewayHost& b = *hosts_[1];
  ASSERT_NO_FATAL_FAILURE(a.StartGateway());
  ASSERT_NO_FATAL_FAILURE(b.StartGateway());
  a.StartKeepalived();
  ASSERT_TRUE(SecondsUntilAddressAt(a, Clock::now(), std::chrono::seconds(20)))
      << a.keepalived->Stdout() << a.keepalived->Stderr();
  b.StartKeepalived();

  const auto printed = desktop_.UntilServed(std::chrono::seconds(10));
  ASSERT_TRUE(printed) << a.gateway->Stderr();
  const nlohmann::json counters = sim_->Counters();
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].value("name", ""), std::string("Corvane-") + kHost);
  EXPECT_EQ(counters[0]["qrCode"]["data"].get<std::string>(), printed->qrcode());
  // The clerk starts a verification in Mirvex; its flow polls the first host once a second.
  ClerkWindow window;
  std::optional<Mirvex> mirvex;
  ASSERT_NO_THROW(mirvex.emplace(desk_root_, roots_[0].Path("ProgramData/Velmor/certs/site-ca.crt"),
                                 issued_ + "/workstation-" + kClient, &window));
  ASSERT_TRUE(mirvex->Start().ok()) << a.gateway->Stderr();
  ASSERT_FALSE(window.WaitForState("OPEN", std::chrono::seconds(10)).is_null());
  const std::string running = mirvex->Named();
  ASSERT_FALSE(running.empty()) << "the heartbeat names the verification being polled";
  ASSERT_FALSE(sim_->Transaction(running).is_null());
  ASSERT_FALSE(b.HoldsFloatingAddress());

  // The gateway process dies; its host and keepalived stay up. The verification under way
  // goes on at the standby, which hears of it from Mirvex's heartbeat after a poll that
  // found no gateway: the citizen consents after the move, and the clerk gets the result.
  const auto killed_at = Clock::now();
  ASSERT_NO_FATAL_FAILURE(
      ExpectTakeOver(b, *printed, "gateway killed", [&] { a.gateway->Signal(SIGKILL); }));
  ASSERT_TRUE(b.gateway->WaitForStderr("AUDIT transaction adopted", std::chrono::seconds(20)))
      << b.gateway->Stderr();
  EXPECT_NE(b.gateway->Stderr().find(running), std::string::npos) << "the one started on A";
  sim_->Scan(running);
  sim_->Answer(running);
  const nlohmann::json result = window.WaitForState("RESPONSE_RECEIVED", std::chrono::seconds(20));
  ASSERT_FALSE(result.is_null()) << "the result reaches the clerk\n" << b.gateway->Stderr();
  EXPECT_EQ(result.value("resultState", ""), "SUCCESS");
  EXPECT_FALSE(result["results"].value("family_name", "").empty()) << result.dump();
  std::printf("FIGURE verification resumed: result at the clerk %.2f s after the kill\n",
              std::chrono::duration<double>(Clock::now() - killed_at).count());
  mirvex.reset();

  // The first host comes back; it stays standby while the second one serves (no fail-back).
  const int standby_before = a.LogCount("Entering BACKUP STATE");
  ASSERT_NO_FATAL_FAILURE(a.StartGateway());
  ASSERT_TRUE(a.WaitForLogCount("Entering BACKUP STATE", standby_before + 1))
      << a.keepalived->Stdout();
  // A preempting host would take the address when its master-down timer (3 advertisement
  // intervals and a skew: 3.6 s) runs out without an advertisement of higher priority.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_FALSE(a.HoldsFloatingAddress()) << "the recovered host took the address back";
  EXPECT_TRUE(b.HoldsFloatingAddress());

  // A workstation revoked on host A, which keeps the site CA, is refused by the serving
  // standby once the packaged copy (velmor-crl.service's crl-copy, to B's crl-receive) has
  // carried the list there.
  const Desktop withdrawn(roots_[0].Path("ProgramData/Velmor/certs/site-ca.crt"),
                          issued_ + "/workstation-" + kRevoked);
  ASSERT_TRUE(withdrawn.Heartbeat(kRevoked).ok());
  Selvig(roots_[0].Path("ProgramData"), {"revoke", kRevoked});
  EXPECT_TRUE(withdrawn.Heartbeat(kRevoked).ok()) << "B knew of it before any copy";
  ASSERT_NO_FATAL_FAILURE(CopyListToB());
  const grpc::Status refused = withdrawn.Heartbeat(kRevoked);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED) << refused.error_message();
  EXPECT_EQ(refused.error_message(), "certificate revoked");
  EXPECT_TRUE(desktop_.Heartbeat().ok()) << "the others keep working";

  // A second verification runs at B when B's host drops off the network as a whole, without
  // a word: its cable is pulled from the bridge while its own interface stays up. A, the
  // standby again, still holds the first verification in its registry; whatever A answers,
  // the clerk never gets the first citizen's data as the second one's.
  ClerkWindow second_window;
  ASSERT_NO_THROW(mirvex.emplace(desk_root_, roots_[0].Path("ProgramData/Velmor/certs/site-ca.crt"),
                                 issued_ + "/workstation-" + kClient, &second_window));
  ASSERT_TRUE(mirvex->Start().ok()) << b.gateway->Stderr();
  ASSERT_FALSE(second_window.WaitForState("OPEN", std::chrono::seconds(10)).is_null());
  const std::string second = mirvex->Named();
  ASSERT_NE(second, running);
  ASSERT_NO_FATAL_FAILURE(ExpectTakeOver(a, *printed, "host offline", [&] {
    Must({kIp, "-n", prefix_ + "hub", "link", "set", "p12", "nomaster"});
  }));
  sim_->Scan(second);
  sim_->Answer(
      second,
      {{"presentationResult", "SUCCESS"},
       {"obtainedDocuments",
        {{{"documentName", "ID"},
          {"obtainedCredentials",
           {{{"name", "family_name"}, {"value", "Druhá"}, {"attributeDataType", "string"}}}}}}}});
  const auto polled_until = Clock::now() + std::chrono::seconds(40);
  while (!mirvex->Named().empty() && Clock::now() < polled_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(mirvex->Named(), "") << "the polling ended";
  bool resumed = false;
  for (const nlohmann::json& state : second_window.States()) {
    if (state.value("tranState", "") != "RESPONSE_RECEIVED") continue;
    EXPECT_EQ(state["results"].value("family_name", ""), "Druhá") << "another citizen's data";
    resumed = true;
  }
  EXPECT_TRUE(resumed) << "the host that takes over again holds the verification before, and "
                          "takes the one the desktop polls now";
  std::printf("FIGURE second verification after the fail-back: %s\n",
              resumed ? "result at the clerk" : "given up, nothing shown");
  mirvex.reset();

  // A new verification runs to its end on the counter printed at the start.
  Transaction started;
  ASSERT_TRUE(desktop_.Start(&started).ok()) << a.gateway->Stderr();
  EXPECT_EQ(started.qrcode(), printed->qrcode());
  sim_->Scan(started.id());
  sim_->Answer(started.id());
  Transaction done;
  ASSERT_TRUE(desktop_.Poll(&done).ok());
  EXPECT_EQ(done.state(), "RESPONSE_RECEIVED");
  EXPECT_EQ(sim_->Counters().size(), 1u);
}

}  // namespace
