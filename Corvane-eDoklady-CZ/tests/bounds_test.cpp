// What one caller can take from the gateway: its threads and memory under a flood of calls
// for one client while eDoklady stalls, the time a call keeps working for a caller that
// stopped waiting, and the size of a request.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "edoklady/circuit_breaker.h"
#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "tests/gateway_fixture.h"

namespace {

using corvane::testing::GatewayFixture;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using velmor::testing::StatusValue;

constexpr char kCertName[] = "Velmor Test";
// The gateway's server thread quota, and room for what else the process runs (12 threads
// in all when idle; bench/README.md, "Bounds").
constexpr long kServerThreads = 256;
constexpr long kOtherThreads = 32;
// What the gateway's resident memory may grow by under the flood: a full thread quota of
// waiting calls takes about 8 MiB (bench/README.md, "Bounds").
constexpr long kMemoryGrowthKiB = 32 << 10;

// Sanitizer builds change what the flood measures: the address sanitizer keeps freed memory
// in quarantine, and the thread sanitizer cannot follow the uninstrumented gRPC threads of
// 5,000 calls in flight.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

class BoundsTest : public GatewayFixture {
 protected:
  void SetUp() override {
    mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                        "edoklady", kCertName);
    StartGateway(kCertName, &sim_);
    Heartbeat("busy", "PC-BUSY");
    Heartbeat("other", "PC-OTHER");
    // Both clients get their counter while eDoklady still answers.
    for (const char* id : {"busy", "other"}) {
      QRCode code;
      ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, id, &code).ok());
    }
  }

  // eDoklady takes 20 s over every new QR code from now on (the gateway's own limit is 30 s).
  void StallRenewals() { sim_.AddFault({{"op", "renew"}, {"delayMs", 20000}}); }

  grpc::Status NewQRCode(const std::string& id, grpc::ClientContext* ctx) {
    ClientID req;
    req.set_clientid(id);
    QRCode code;
    return ed_->GetNewQRCode(ctx, req, &code);
  }

  edoklady::testing::EdokladySim sim_;
};

// 5,000 calls for one client at once, each with a 1 s deadline, while eDoklady stalls: the
// gateway's threads stay within its quota, its memory stays flat, and another client is
// served all the while.
TEST_F(BoundsTest, FloodForOneClientLeavesThreadsMemoryAndOtherClients) {
  if (kThreadSanitizer) GTEST_SKIP() << "the flood is measured without the thread sanitizer";
  const pid_t pid = gw_->pid();
  const long rss_before = StatusValue(pid, "VmRSS");
  const long threads_before = StatusValue(pid, "Threads");
  ASSERT_GT(rss_before, 0);
  StallRenewals();

  std::atomic<bool> flooding{true};
  std::atomic<long> most_threads{0}, most_rss{0};
  std::thread sampler([&] {
    while (flooding) {
      most_threads = std::max(most_threads.load(), StatusValue(pid, "Threads"));
      most_rss = std::max(most_rss.load(), StatusValue(pid, "VmRSS"));
      std::this_thread::sleep_for(milliseconds(10));
    }
  });

  // The other client's calls, one after the other, on its own connection, while the flood
  // runs.
  grpc::ChannelArguments own_connection;
  own_connection.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const std::unique_ptr<eDokladyCZ::Stub> other_desktop =
      eDokladyCZ::NewStub(grpc::CreateCustomChannel(
          gateway_->target(), grpc::InsecureChannelCredentials(), own_connection));
  std::promise<void> flood_done;
  std::shared_future<void> flood_over = flood_done.get_future().share();
  auto other = std::async(std::launch::async, [&] {
    int served = 0;
    do {
      grpc::ClientContext ctx;
      ctx.set_deadline(system_clock::now() + seconds(5));
      QRCode code;
      ClientID req;
      req.set_clientid("other");
      const grpc::Status s = other_desktop->GetQRCode(&ctx, req, &code);
      EXPECT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
      served += s.ok() ? 1 : 0;
    } while (flood_over.wait_for(milliseconds(50)) != std::future_status::ready);
    return served;
  });

  constexpr int kCalls = 5000;
  grpc::CompletionQueue cq;
  struct Call {
    grpc::ClientContext ctx;
    QRCode code;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<QRCode>> reader;
  };
  std::vector<std::unique_ptr<Call>> calls;
  ClientID req;
  req.set_clientid("busy");
  for (int i = 0; i < kCalls; ++i) {
    auto call = std::make_unique<Call>();
    call->ctx.set_deadline(system_clock::now() + seconds(1));
    call->reader = ed_->AsyncGetNewQRCode(&call->ctx, req, &cq);
    call->reader->Finish(&call->code, &call->status, call.get());
    calls.push_back(std::move(call));
  }
  int ok_calls = 0;
  for (int done = 0; done < kCalls; ++done) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    ok_calls += static_cast<Call*>(tag)->status.ok() ? 1 : 0;
  }
  flood_done.set_value();
  const int served = other.get();
  flooding = false;
  sampler.join();

  EXPECT_EQ(ok_calls, 0) << "eDoklady answered no renewal";
  EXPECT_GT(served, 0);
  EXPECT_LE(most_threads.load(), kServerThreads + kOtherThreads);
  if (!kAddressSanitizer) {
    EXPECT_LE(most_rss.load() - rss_before, kMemoryGrowthKiB)
        << "resident memory grew from " << rss_before << " KiB to " << most_rss.load() << " KiB";
  }
  std::cout << "gateway threads " << threads_before << " before, at most " << most_threads
            << ", resident memory " << rss_before << " KiB before, " << most_rss
            << " KiB at most; other client served " << served << " times\n";
}

// A caller that stops waiting, by its deadline or by cancelling, frees its client at once:
// the gateway gives up the stalled eDoklady call instead of keeping it to its own limit, so
// the client's next call goes through.
TEST_F(BoundsTest, CallerThatStopsWaitingFreesItsClient) {
  const struct {
    std::string name;
    bool cancel;  // else a deadline of 1 s
  } cases[] = {{"deadline", false}, {"cancel", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearFaults();
    sim_.AddFault({{"op", "renew"}, {"delayMs", 20000}, {"times", 1}});
    grpc::ClientContext first;
    if (c.cancel) {
      sim_.ClearRequests();
      auto canceller = std::async(std::launch::async, [&] {
        // Cancelled once the gateway is inside the eDoklady call (or after 10 s, when the
        // call failed before it).
        for (int i = 0; i < 500 && sim_.Requests().empty(); ++i) {
          std::this_thread::sleep_for(milliseconds(20));
        }
        first.TryCancel();
      });
      EXPECT_EQ(NewQRCode("busy", &first).error_code(), grpc::StatusCode::CANCELLED);
    } else {
      first.set_deadline(system_clock::now() + seconds(1));
      EXPECT_EQ(NewQRCode("busy", &first).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }
    // Well within the 20 s the first call's eDoklady request would still take.
    grpc::ClientContext next;
    next.set_deadline(system_clock::now() + seconds(8));
    const grpc::Status s = NewQRCode("busy", &next);
    EXPECT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
  }
}

// A desktop that goes away while its poll or its start waits for eDoklady releases the
// eDoklady request at once: the call ends as abandoned long before eDoklady would have
// answered, and the client's next call goes through.
TEST_F(BoundsTest, CancelledCallReleasesItsEDokladyRequest) {
  Transaction started;
  ASSERT_TRUE(Start("busy", DocumentRequest(), &started).ok()) << gw_->Stderr();
  const struct {
    const char* name;
    const char* op;  // the stand-in's name of the request held
    std::function<grpc::Status(grpc::ClientContext*)> call;
  } cases[] = {
      {"GetServerTransaction", "transaction",
       [this](grpc::ClientContext* ctx) {
         ClientID req;
         req.set_clientid("busy");
         Transaction tx;
         return ed_->GetServerTransaction(ctx, req, &tx);
       }},
      {"StartServerTransaction", "request",
       [this](grpc::ClientContext* ctx) {
         TransactionRequest req;
         req.set_clientid("busy");
         req.add_documents()->set_documentname("ID");
         Transaction tx;
         return ed_->StartServerTransaction(ctx, req, &tx);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearFaults();
    sim_.AddFault({{"op", c.op}, {"delayMs", 20000}, {"times", 1}});
    sim_.ClearRequests();
    grpc::ClientContext first;
    auto canceller = std::async(std::launch::async, [&] {
      // Cancelled once the gateway is inside the eDoklady request (or after 10 s).
      for (int i = 0; i < 500 && sim_.Requests().empty(); ++i) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      first.TryCancel();
      return std::chrono::steady_clock::now();
    });
    EXPECT_EQ(c.call(&first).error_code(), grpc::StatusCode::CANCELLED);
    const std::chrono::steady_clock::time_point cancelled = canceller.get();
    ASSERT_TRUE(gw_->WaitForStderr(std::string("GRPC-") + c.name +
                                   " error: call abandoned: the caller went away"))
        << gw_->Stderr();
    // Well within the 20 s eDoklady holds the request.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, seconds(5));
    grpc::ClientContext next;
    next.set_deadline(system_clock::now() + seconds(8));
    const grpc::Status s = c.call(&next);
    EXPECT_TRUE(s.ok()) << s.error_code() << " " << s.error_message();
  }
}

// The largest request a desktop sends: the longest identifier the registry keeps, and one
// document with a long name and every attribute field at its widest encoding.
TransactionRequest LargestRequest() {
  TransactionRequest req;
  req.set_clientid(std::string(511, 'x'));
  DocumentRequest* doc = req.add_documents();
  doc->set_documentname(std::string(255, 'd'));
  const google::protobuf::Descriptor* type = doc->GetDescriptor();
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i)->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT32) {
      doc->GetReflection()->SetInt32(doc, type->field(i), -1);
    }
  }
  return req;
}

// A request larger than any a desktop sends is refused before any handler reads it; the
// largest legitimate one still reaches its handler (which does not know the client).
TEST_F(BoundsTest, RequestSizeIsBounded) {
  // Long document names: an error that quoted a long identifier back would itself be too
  // large for the caller.
  const auto with_name = [](size_t bytes) {
    TransactionRequest req = LargestRequest();
    req.mutable_documents(0)->set_documentname(std::string(bytes, 'd'));
    return req;
  };
  const struct {
    std::string name;
    TransactionRequest request;
    grpc::StatusCode code;
  } cases[] = {
      {"largest legitimate", LargestRequest(), grpc::StatusCode::UNKNOWN},
      {"20 KiB document name", with_name(20 << 10), grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"1 MiB document name", with_name(1 << 20), grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    Transaction tx;
    const grpc::Status s = ed_->StartServerTransaction(&ctx, c.request, &tx);
    EXPECT_EQ(s.error_code(), c.code)
        << c.name << " (" << c.request.ByteSizeLong() << " bytes): " << s.error_message();
  }
  std::cout << "largest legitimate request: " << LargestRequest().ByteSizeLong() << " bytes\n";
}

}  // namespace

// ---- a brownout of eDoklady ----

// eDoklady holds every request for longer than a desktop waits while many desktops verify:
// the desktops that only heartbeat and ask for the status are served as before, the
// gateway's threads stay bounded, and the polls go through again soon after eDoklady
// recovers.
class BrownoutTest : public GatewayFixture {
 protected:
  // A stand-in with threads enough for every stalled request at once.
  BrownoutTest() : sim_({"--threads", "256"}) {}

  void SetUp() override {
    mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                        "edoklady", kCertName);
    StartGateway(kCertName, &sim_);
  }

  // A desktop's own connection to the gateway, as every Mirvex has.
  std::shared_ptr<grpc::Channel> OwnConnection() const {
    grpc::ChannelArguments own;
    own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(gateway_->target(), grpc::InsecureChannelCredentials(), own);
  }

  // The gateway's own 12 fixed threads (the main one, the registry's writer and completion
  // threads, the client locks' timer, up to four eDoklady loops, the accept loop, the
  // keeper, the logger's, the audit's), and gRPC's own: its default executor (up to 2 per
  // processor), event engine (about 1 per processor) and callback threads (1 per 2
  // processors), its timers and resolver (6 seen here), with room for a few more. None of it
  // grows with the number of desktops or of calls waiting for eDoklady, a client's lock or
  // the registry.
  static long ThreadBound() {
    return 24 + 4 * static_cast<long>(std::thread::hardware_concurrency());
  }

  // Collects the answers of `calls` calls from `cq` meanwhile (which also lets the client's
  // channel work), each tagged with its `Call` and its status there: how many succeeded, each
  // failure a failed expectation.
  template <typename Call>
  static std::future<int> CollectAnswers(grpc::CompletionQueue& cq, size_t calls) {
    return std::async(std::launch::async, [&cq, calls] {
      int ok_calls = 0;
      for (size_t done = 0; done < calls; ++done) {
        void* tag = nullptr;
        bool ok = false;
        if (!cq.Next(&tag, &ok)) break;
        const Call* call = static_cast<Call*>(tag);
        EXPECT_TRUE(call->status.ok())
            << call->status.error_code() << " " << call->status.error_message();
        ok_calls += call->status.ok() ? 1 : 0;
      }
      return ok_calls;
    });
  }

  // The gateway while `calls` calls go to the stand-in, which holds them for `hold`: how many
  // reached it while the first ones were still held there, and the most threads and resident
  // memory of the gateway meanwhile.
  struct Held {
    size_t at_edoklady = 0;
    long most_threads = 0;
    long most_rss = 0;
  };
  Held WatchHeld(size_t calls, milliseconds hold) {
    const pid_t pid = gw_->pid();
    Held held;
    const auto until = std::chrono::steady_clock::now() + hold - milliseconds(500);
    while (held.at_edoklady < calls && std::chrono::steady_clock::now() < until) {
      held.at_edoklady = sim_.Requests().size();
      held.most_threads = std::max(held.most_threads, StatusValue(pid, "Threads"));
      held.most_rss = std::max(held.most_rss, StatusValue(pid, "VmRSS"));
      std::this_thread::sleep_for(milliseconds(50));
    }
    return held;
  }

  edoklady::testing::EdokladySim sim_;
};

TEST_F(BrownoutTest, OnlyTheVerifyingDesktopsWaitAndThenRecover) {
  if (kThreadSanitizer) GTEST_SKIP() << "the brownout is measured without the thread sanitizer";
  using Clock = std::chrono::steady_clock;
  constexpr int kVerifying = 250, kOthers = 100;
  // Longer than a desktop's deadline: every poll meets it while the stall lasts (a poll sent
  // just before eDoklady recovers still waits out its deadline, then the desktop's pause).
  constexpr auto kHold = milliseconds(6000);
  constexpr auto kStall = seconds(12);
  constexpr auto kDeadline = seconds(5);
  constexpr auto kPause = seconds(1);
  constexpr auto kServedWithin = seconds(1);
  constexpr auto kRecoveredWithin = seconds(5);
  const long thread_bound = ThreadBound();

  // Every verifying desktop has a transaction under way before eDoklady stalls. They start a
  // batch at a time, as a site's desktops do over a morning: all 250 at once would make the
  // handshakes' CPU (slow under the sanitizers) look like a slow eDoklady to the circuit breaker.
  std::vector<std::string> verifying;
  for (int i = 0; i < kVerifying; ++i) verifying.push_back("v" + std::to_string(i));
  constexpr int kStartBatch = 25;
  for (size_t first = 0; first < verifying.size(); first += kStartBatch) {
    std::vector<std::future<grpc::Status>> starts;
    for (size_t k = first; k < std::min(verifying.size(), first + kStartBatch); ++k) {
      starts.push_back(std::async(std::launch::async, [&, id = verifying[k]] {
        const std::unique_ptr<Info::Stub> info = Info::NewStub(OwnConnection());
        const std::unique_ptr<eDokladyCZ::Stub> ed = eDokladyCZ::NewStub(OwnConnection());
        // The set-up waits for its connections rather than failing at the first refused
        // connect: a start that cannot begin here says nothing of the brownout.
        const auto set_up = [](grpc::ClientContext* ctx) {
          ctx->set_wait_for_ready(true);
          ctx->set_deadline(system_clock::now() + seconds(30));
        };
        grpc::ClientContext beat;
        set_up(&beat);
        Client me;
        me.set_clientid(id);
        me.set_hostname("PC-" + id);
        HeartbeatResponse alive;
        if (grpc::Status s = info->Heartbeat(&beat, me, &alive); !s.ok()) return s;
        grpc::ClientContext start;
        set_up(&start);
        TransactionRequest req;
        req.set_clientid(id);
        req.add_documents()->set_documentname("ID");
        Transaction tx;
        return ed->StartServerTransaction(&start, req, &tx);
      }));
    }
    for (auto& s : starts) {
      const grpc::Status started = s.get();
      ASSERT_TRUE(started.ok()) << started.error_message();
    }
  }

  const pid_t pid = gw_->pid();
  std::atomic<bool> running{true};
  std::atomic<long> most_threads{0};
  Clock::time_point recovered;
  std::mutex mu;
  std::vector<Clock::duration> other_waits;  // guarded by mu
  std::vector<std::string> other_failures;   // guarded by mu
  // Of the polls sent after eDoklady recovered: the failures, the longest, and each
  // desktop's first answer.
  std::vector<std::string> late_failures;                  // guarded by mu
  Clock::duration late_longest{};                          // guarded by mu
  std::vector<Clock::time_point> first_after(kVerifying);  // guarded by mu
  std::atomic<bool> stalled{false}, recovering{false};

  std::vector<std::thread> desktops;
  for (int i = 0; i < kVerifying; ++i) {
    desktops.emplace_back([&, i] {
      const std::unique_ptr<eDokladyCZ::Stub> ed = eDokladyCZ::NewStub(OwnConnection());
      while (running) {
        grpc::ClientContext ctx;
        ctx.set_deadline(system_clock::now() + kDeadline);
        ClientID req;
        req.set_clientid(verifying[i]);
        Transaction tx;
        const bool after = recovering;
        const Clock::time_point sent = Clock::now();
        const grpc::Status s = ed->GetServerTransaction(&ctx, req, &tx);
        if (after) {
          std::lock_guard<std::mutex> lock(mu);
          // Until the circuit breaker's test request has seen eDoklady answer again, polls
          // are refused at once; from kRecoveredWithin after the recovery on, none may fail.
          const bool held_back = absl::StrContains(s.error_message(), edoklady::kHeldBackMarker);
          if (!s.ok() && (!held_back || sent - recovered >= kRecoveredWithin)) {
            late_failures.push_back(s.error_message());
          }
          late_longest = std::max(late_longest, Clock::now() - sent);
          if (s.ok() && first_after[i] == Clock::time_point()) first_after[i] = Clock::now();
        }
        std::this_thread::sleep_for(kPause);
      }
    });
  }
  for (int i = 0; i < kOthers; ++i) {
    desktops.emplace_back([&, i] {
      const std::unique_ptr<Info::Stub> info = Info::NewStub(OwnConnection());
      const std::string id = "other" + std::to_string(i);
      while (running) {
        const Clock::time_point begin = Clock::now();
        grpc::ClientContext beat_ctx;
        beat_ctx.set_deadline(system_clock::now() + kDeadline);
        Client me;
        me.set_clientid(id);
        me.set_hostname("PC-" + id);
        HeartbeatResponse alive;
        const grpc::Status beat = info->Heartbeat(&beat_ctx, me, &alive);
        grpc::ClientContext status_ctx;
        status_ctx.set_deadline(system_clock::now() + kDeadline);
        StatusResponse ready;
        const grpc::Status status = info->GetStatus(&status_ctx, Empty(), &ready);
        const Clock::duration took = Clock::now() - begin;
        if (stalled) {
          std::lock_guard<std::mutex> lock(mu);
          other_waits.push_back(took);
          for (const grpc::Status* s : {&beat, &status}) {
            if (!s->ok()) other_failures.push_back(s->error_message());
          }
        }
        std::this_thread::sleep_for(milliseconds(200));
      }
    });
  }
  std::thread sampler([&] {
    while (running) {
      most_threads = std::max(most_threads.load(), StatusValue(pid, "Threads"));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });

  sim_.AddFault({{"op", "*"}, {"delayMs", kHold.count()}});
  stalled = true;
  std::this_thread::sleep_for(kStall);
  stalled = false;
  sim_.ClearFaults();
  recovered = Clock::now();
  recovering = true;
  // Long enough for every desktop to poll at least twice after kRecoveredWithin.
  std::this_thread::sleep_for(kRecoveredWithin + kDeadline + 2 * kPause);
  running = false;
  for (std::thread& t : desktops) t.join();
  sampler.join();

  Clock::duration longest{};
  for (const Clock::duration& d : other_waits) longest = std::max(longest, d);
  EXPECT_TRUE(other_failures.empty()) << other_failures.size() << " failed, first "
                                      << (other_failures.empty() ? "" : other_failures[0]);
  EXPECT_FALSE(other_waits.empty());
  EXPECT_LT(longest, kServedWithin)
      << "a heartbeat and status took " << std::chrono::duration<double>(longest).count() << " s";
  EXPECT_LE(most_threads.load(), thread_bound);
  Clock::duration slowest_recovery{};
  int not_recovered = 0;
  for (const Clock::time_point& t : first_after) {
    if (t == Clock::time_point()) {
      ++not_recovered;
    } else {
      slowest_recovery = std::max(slowest_recovery, t - recovered);
    }
  }
  EXPECT_EQ(not_recovered, 0);
  EXPECT_LE(late_longest, kRecoveredWithin);
  EXPECT_TRUE(late_failures.empty())
      << late_failures.size()
      << " polls sent after the recovery failed other than held back at first, first "
      << (late_failures.empty() ? "" : late_failures[0]);
  std::cout << "brownout: " << kVerifying << " verifying, " << kOthers
            << " others; other desktops' heartbeat+status at most "
            << std::chrono::duration<double>(longest).count() << " s over " << other_waits.size()
            << " rounds; gateway threads at most " << most_threads << "; every poll through again "
            << std::chrono::duration<double>(slowest_recovery).count()
            << " s after eDoklady recovered, each poll sent after it answered within "
            << std::chrono::duration<double>(late_longest).count() << " s\n";
}

// Counter administration at a stalled eDoklady holds no thread of the gateway while it
// waits: far more calls than the eDokladyCZ service has threads are at eDoklady at once,
// the gateway's threads stay bounded, and every call is answered once eDoklady is.
TEST_F(BrownoutTest, CounterAdministrationWaitsWithoutAThread) {
  // More than the gateway has threads, over connections of fewer calls each than the
  // gateway lets one connection run at once (32).
  constexpr int kConnections = 6, kCallsEach = 25, kCalls = kConnections * kCallsEach;
  constexpr auto kHold = milliseconds(4000);
  const pid_t pid = gw_->pid();
  const long threads_before = StatusValue(pid, "Threads");
  sim_.AddFault({{"op", "list"}, {"delayMs", kHold.count()}});
  sim_.ClearRequests();

  grpc::CompletionQueue cq;
  struct Call {
    grpc::ClientContext ctx;
    VirtualServices counters;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<VirtualServices>> reader;
  };
  std::vector<std::unique_ptr<eDokladyCZ::Stub>> desktops;
  for (int i = 0; i < kConnections; ++i) desktops.push_back(eDokladyCZ::NewStub(OwnConnection()));
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto call = std::make_unique<Call>();
    call->ctx.set_deadline(system_clock::now() + seconds(20));
    call->reader = desktops[i % kConnections]->AsyncListVirtualServices(&call->ctx, Empty(), &cq);
    call->reader->Finish(&call->counters, &call->status, call.get());
    calls.push_back(std::move(call));
  }
  std::future<int> answered = CollectAnswers<Call>(cq, kCalls);
  // Every call reaches eDoklady while the first ones are still held there.
  const Held held = WatchHeld(kCalls, kHold);
  EXPECT_EQ(held.at_edoklady, size_t{kCalls}) << "calls at eDoklady at once";
  EXPECT_LE(held.most_threads, ThreadBound());
  const int ok_calls = answered.get();
  EXPECT_EQ(ok_calls, kCalls);
  std::cout << "counter administration: " << held.at_edoklady
            << " calls at a stalled eDoklady at once; gateway threads " << threads_before
            << " before, at most " << held.most_threads << "\n";
}

// Starts, QR codes and new QR codes of many desktops at a stalled eDoklady hold no thread of
// the gateway while they wait: far more calls than the gateway has threads are at eDoklady
// at once, the gateway's threads stay bounded and its memory flat, and every call is
// answered once eDoklady is.
TEST_F(BrownoutTest, VerificationCallsWaitWithoutAThread) {
  if (kThreadSanitizer) GTEST_SKIP() << "the brownout is measured without the thread sanitizer";
  // Each desktop makes one call; over connections of fewer calls each than the gateway lets
  // one connection run at once (32).
  constexpr int kEach = 60, kConnections = 9;
  constexpr auto kHold = milliseconds(4000);
  enum Kind { kStart, kQRCode, kNewQRCode };
  constexpr const char* kNames[] = {"start", "qr", "newqr"};
  std::vector<std::pair<Kind, std::string>> desktops;
  for (const Kind kind : {kStart, kQRCode, kNewQRCode}) {
    for (int i = 0; i < kEach; ++i) desktops.emplace_back(kind, kNames[kind] + std::to_string(i));
  }
  // Every desktop is registered; those that start or renew have their counter already, so
  // that each call is held at the request it makes first: the start's, the renewal, the
  // listing of counters before one is made.
  for (const auto& [kind, id] : desktops) {
    Heartbeat(id, "PC-" + id);
    if (kind != kQRCode) {
      QRCode code;
      ASSERT_TRUE(ForClient(&eDokladyCZ::Stub::GetQRCode, id, &code).ok()) << id;
    }
  }
  const pid_t pid = gw_->pid();
  const long threads_before = StatusValue(pid, "Threads");
  const long rss_before = StatusValue(pid, "VmRSS");
  for (const char* op : {"request", "list", "renew"}) {
    sim_.AddFault({{"op", op}, {"delayMs", kHold.count()}});
  }
  sim_.ClearRequests();

  grpc::CompletionQueue cq;
  struct Call {
    grpc::ClientContext ctx;
    Transaction transaction;
    QRCode code;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Transaction>> started;
    std::unique_ptr<grpc::ClientAsyncResponseReader<QRCode>> coded;
  };
  std::vector<std::unique_ptr<eDokladyCZ::Stub>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(eDokladyCZ::NewStub(OwnConnection()));
  }
  std::vector<std::unique_ptr<Call>> calls;
  for (size_t i = 0; i < desktops.size(); ++i) {
    const auto& [kind, id] = desktops[i];
    eDokladyCZ::Stub& stub = *connections[i % kConnections];
    auto call = std::make_unique<Call>();
    call->ctx.set_deadline(system_clock::now() + seconds(20));
    ClientID client;
    client.set_clientid(id);
    if (kind == kStart) {
      TransactionRequest req;
      req.set_clientid(id);
      req.add_documents()->set_documentname("ID");
      call->started = stub.AsyncStartServerTransaction(&call->ctx, req, &cq);
      call->started->Finish(&call->transaction, &call->status, call.get());
    } else {
      call->coded = kind == kQRCode ? stub.AsyncGetQRCode(&call->ctx, client, &cq)
                                    : stub.AsyncGetNewQRCode(&call->ctx, client, &cq);
      call->coded->Finish(&call->code, &call->status, call.get());
    }
    calls.push_back(std::move(call));
  }
  std::future<int> answered = CollectAnswers<Call>(cq, calls.size());
  // Every call reaches eDoklady while the first ones are still held there.
  const Held held = WatchHeld(desktops.size(), kHold);
  EXPECT_EQ(held.at_edoklady, desktops.size()) << "calls at eDoklady at once";
  EXPECT_LE(held.most_threads, ThreadBound());
  if (!kAddressSanitizer) {
    EXPECT_LE(held.most_rss - rss_before, kMemoryGrowthKiB)
        << "resident memory grew from " << rss_before << " KiB to " << held.most_rss << " KiB";
  }
  EXPECT_EQ(answered.get(), static_cast<int>(desktops.size()));
  std::cout << "starts and QR codes: " << held.at_edoklady
            << " calls at a stalled eDoklady at once; gateway threads " << threads_before
            << " before, at most " << held.most_threads << " (bound " << ThreadBound()
            << "); resident memory " << rss_before << " KiB before, " << held.most_rss
            << " KiB at most\n";
}
