// What one caller can take from the gateway: its threads and memory under a flood of calls
// for one client while eDoklady stalls, the time a call keeps working for a caller that
// stopped waiting, and the size of a request.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
