// The real gateway killed with SIGKILL while many desktops write to its registry: every
// write the gateway acknowledged must be in system.db after the kill, and the file must
// open cleanly. Against the eDoklady stand-in, so that counter updates are real writes.
#include <signal.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "registry/registry.h"
#include "support/loopback_gateway.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "tools/edoklady-sim/sim_testing.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using velmor::testing::GatewayOptions;
using velmor::testing::kGatewayDataDir;
using velmor::testing::LoopbackGateway;
using velmor::testing::Process;
using velmor::testing::TempRoot;

constexpr char kCommonName[] = "Velmor Test";

class NullLogger : public Logger {
 public:
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
  void Error(std::string_view) override {}
};

// What one desktop has been told, and what it sent without an answer when the gateway died.
struct Desktop {
  std::string id;
  int64_t acked_seq = 0;              // its own record's AppVersion, last acknowledged
  bool seq_unanswered = false;        // acked_seq + 1 was sent, no answer
  std::vector<std::string> acked_qr;  // QR codes answered by GetNewQRCode, in order
  bool qr_unanswered = false;
  std::vector<std::string> new_ids;  // records created by acknowledged heartbeats
  std::string unanswered_new_id;
};

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                        "edoklady", kCommonName);
    GatewayOptions options;
    options.common_name = kCommonName;
    options.stand_in = &sim_;
    gateway_.emplace(root_, std::move(options));
  }

  std::unique_ptr<Process> StartGateway() {
    std::unique_ptr<Process> gw = gateway_->Start();
    EXPECT_TRUE(gw->WaitForStderr("Server listening at")) << gw->Stderr();
    return gw;
  }

  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel(gateway_->target(), grpc::InsecureChannelCredentials());
  }

  static grpc::Status Heartbeat(Info::Stub& info, const std::string& id,
                                const std::string& version) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    Client req;
    req.set_clientid(id);
    req.set_hostname("PC");
    req.set_appversion(version);
    HeartbeatResponse resp;
    return info.Heartbeat(&ctx, req, &resp);
  }

  // One desktop's calls until the first that gets no answer: a heartbeat of its own record
  // with the next sequence number, a heartbeat that creates a new record, and every third
  // round a new QR code for its counter.
  static void Run(eDokladyCZ::Stub& ed, Info::Stub& info, Desktop& d) {
    for (int round = 0;; ++round) {
      const int64_t seq = d.acked_seq + 1;
      if (!Heartbeat(info, d.id, std::to_string(seq)).ok()) {
        d.seq_unanswered = true;
        return;
      }
      d.acked_seq = seq;
      const std::string fresh = d.id + "-" + std::to_string(seq);
      if (!Heartbeat(info, fresh, "1").ok()) {
        d.unanswered_new_id = fresh;
        return;
      }
      d.new_ids.push_back(fresh);
      if (round % 3 != 0) continue;
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      ClientID req;
      req.set_clientid(d.id);
      QRCode code;
      if (!ed.GetNewQRCode(&ctx, req, &code).ok()) {
        d.qr_unanswered = true;
        return;
      }
      d.acked_qr.push_back(code.qrcode());
    }
  }

  TempRoot root_;
  edoklady::testing::EdokladySim sim_;
  std::optional<LoopbackGateway> gateway_;
};

TEST_F(KillTest, AcknowledgedWritesSurviveSigkill) {
  constexpr int kRounds = 8, kDesktops = 16;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after_ms(100, 700);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::vector<Desktop> desktops(kDesktops);
  for (int i = 0; i < kDesktops; ++i) desktops[i].id = "desk-" + std::to_string(i);
  int kills = 0;
  int64_t acknowledged = 0, found = 0, unanswered = 0;
  const std::string db_path = root_.Path(std::string(kGatewayDataDir) + "/system.db");

  for (int round = 0; round < kRounds; ++round) {
    auto gw = StartGateway();
    auto channel = Channel();
    auto info = Info::NewStub(channel);
    auto ed = eDokladyCZ::NewStub(channel);
    for (Desktop& d : desktops) {
      d.seq_unanswered = d.qr_unanswered = false;
      d.unanswered_new_id.clear();
    }
    std::vector<Desktop> before = desktops;
    std::vector<std::thread> threads;
    for (Desktop& d : desktops) threads.emplace_back([&] { Run(*ed, *info, d); });
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(random)));
    gw->Signal(SIGKILL);
    ASSERT_EQ(gw->Wait(), 128 + SIGKILL);
    ++kills;
    for (std::thread& t : threads) t.join();

    // The file opens cleanly (and its maintenance pass runs) in a registry of our own.
    NullLogger log;
    tDatabase db(
        db_path, log,
        [](const std::string&) -> absl::StatusOr<CounterQR> {
          return absl::UnavailableError("no eDoklady here");
        },
        [] { return velmor::Time::Now(); });
    const absl::Status opened = db.Open();
    ASSERT_TRUE(opened.ok()) << opened;
    absl::StatusOr<std::vector<tDatabaseClient>> all = db.ListClients();
    ASSERT_TRUE(all.ok()) << all.status();
    std::map<std::string, tDatabaseClient> stored;
    for (tDatabaseClient& c : *all) stored[c.ClientID] = std::move(c);

    for (size_t i = 0; i < desktops.size(); ++i) {
      Desktop& d = desktops[i];
      const Desktop& was = before[i];
      SCOPED_TRACE("round " + std::to_string(round) + ", " + d.id);
      const int64_t acked_now = (d.acked_seq - was.acked_seq) +
                                static_cast<int64_t>(d.new_ids.size() - was.new_ids.size()) +
                                static_cast<int64_t>(d.acked_qr.size() - was.acked_qr.size());
      acknowledged += acked_now;
      unanswered += d.seq_unanswered + d.qr_unanswered + !d.unanswered_new_id.empty();
      int64_t present = 0;

      // Its own record: the last acknowledged sequence number, or the unanswered one.
      const auto own = stored.find(d.id);
      if (d.acked_seq > 0) {
        ASSERT_NE(own, stored.end()) << "record lost";
        const int64_t seq = std::stoll(own->second.AppVersion);
        EXPECT_TRUE(seq == d.acked_seq || (d.seq_unanswered && seq == d.acked_seq + 1))
            << "stored " << seq << ", acknowledged " << d.acked_seq;
        if (seq >= d.acked_seq) present += d.acked_seq - was.acked_seq;
        d.acked_seq = std::max(seq, d.acked_seq);
      }
      // Its counter: the QR code last answered, or a newer one that was never answered.
      if (!d.acked_qr.empty()) {
        const std::string& qr = own->second.QRCode;
        const std::set<std::string> older(d.acked_qr.begin(), d.acked_qr.end() - 1);
        EXPECT_TRUE(qr == d.acked_qr.back() || (d.qr_unanswered && older.count(qr) == 0))
            << "stored QR code " << qr << ", acknowledged " << d.acked_qr.back();
        if (qr == d.acked_qr.back() || older.count(qr) == 0) {
          present += static_cast<int64_t>(d.acked_qr.size() - was.acked_qr.size());
        }
      }
      // Records made by acknowledged heartbeats.
      for (size_t n = was.new_ids.size(); n < d.new_ids.size(); ++n) {
        EXPECT_TRUE(stored.count(d.new_ids[n])) << d.new_ids[n] << " lost";
        present += stored.count(d.new_ids[n]);
      }
      found += present;
    }
    db.Close();
  }

  std::cout << "kill -9: " << kRounds << " rounds, " << kills << " kills, " << kDesktops
            << " desktops; writes acknowledged " << acknowledged << ", found " << found
            << "; unanswered at the kill " << unanswered << " (seed " << seed << ")\n";
  RecordProperty("acknowledged", std::to_string(acknowledged));
  RecordProperty("found", std::to_string(found));
  EXPECT_EQ(found, acknowledged);
  EXPECT_GT(acknowledged, 0);
}

// Many desktops heartbeating at once, so that every group commit holds many heartbeats:
// the kill lands while heartbeats wait for their commit, and each one answered is on disk.
TEST_F(KillTest, AcknowledgedHeartbeatsOfAFloodSurviveSigkill) {
  constexpr int kDesktops = 128, kConnections = 8;
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto gw = StartGateway();
  std::vector<std::unique_ptr<Info::Stub>> stubs;
  for (int c = 0; c < kConnections; ++c) {
    grpc::ChannelArguments own;
    own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(Info::NewStub(
        grpc::CreateCustomChannel(gateway_->target(), grpc::InsecureChannelCredentials(), own)));
  }
  std::vector<int64_t> acked(kDesktops, 0);
  std::vector<std::thread> desktops;
  for (int i = 0; i < kDesktops; ++i) {
    desktops.emplace_back([&, i] {
      Info::Stub& info = *stubs[i % kConnections];
      while (Heartbeat(info, "flood-" + std::to_string(i), std::to_string(acked[i] + 1)).ok()) {
        ++acked[i];
      }
    });
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 900)(random)));
  gw->Signal(SIGKILL);
  ASSERT_EQ(gw->Wait(), 128 + SIGKILL);
  for (std::thread& t : desktops) t.join();

  NullLogger log;
  tDatabase db(
      root_.Path(std::string(kGatewayDataDir) + "/system.db"), log,
      [](const std::string&) -> absl::StatusOr<CounterQR> {
        return absl::UnavailableError("no eDoklady here");
      },
      [] { return velmor::Time::Now(); });
  ASSERT_TRUE(db.Open().ok());
  int64_t acknowledged = 0;
  for (int i = 0; i < kDesktops; ++i) {
    acknowledged += acked[i];
    if (acked[i] == 0) continue;
    const absl::StatusOr<tDatabaseClient> stored = db.GetClient("flood-" + std::to_string(i));
    ASSERT_TRUE(stored.ok()) << stored.status();
    ASSERT_FALSE(stored->ClientID.empty()) << "flood-" << i << " lost";
    // The last one answered, or the one sent after it, which the kill left unanswered.
    const int64_t seq = std::stoll(stored->AppVersion);
    EXPECT_TRUE(seq == acked[i] || seq == acked[i] + 1)
        << "flood-" << i << ": stored " << seq << ", acknowledged " << acked[i];
  }
  std::cout << "heartbeat flood: " << kDesktops << " desktops, " << acknowledged
            << " heartbeats acknowledged before the kill (seed " << seed << ")\n";
  EXPECT_GT(acknowledged, kDesktops) << "the kill came before the flood";
  db.Close();
}

TEST_F(KillTest, OverlongClientIdIsRefusedWithTheLimit) {
  auto gw = StartGateway();
  auto info = Info::NewStub(Channel());
  const grpc::Status s = Heartbeat(*info, std::string(600, 'x'), "1");
  // Refused at the gateway's door, before the identifier reaches a log line.
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "ClientID is too long: 600 bytes, at most 511 are taken");
  EXPECT_TRUE(Heartbeat(*info, std::string(511, 'x'), "1").ok());
  EXPECT_THAT(gw->Stderr(), ::testing::Not(::testing::HasSubstr(std::string(600, 'x'))));
}

}  // namespace
}  // namespace corvane
