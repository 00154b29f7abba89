/*
 * Checks the breaker in two ways: with a road that keeps the callbacks until the test answers them
 * and a clock moved by hand, and over HTTPS against a simulator. With the fixture, what `now_`
 * moves between sending and answering is exactly the time the breaker measures. Where a test sets
 * no options of its own, its numbers rest on the defaults: at least 5 calls, half of them failed,
 * a window of 10 s, slow above 5000 ms, back-offs from 1000 to 4000 ms.
 */
#include "edoklady/circuit_breaker.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/cert_store.h"
#include "mTLS/testing/test_certs.h"
#include "support/temp_root.h"
#include "tools/edoklady-sim/sim_testing.h"
#include "velmor/call_error_kind.h"

namespace edoklady {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A road whose requests wait until the test answers them.
class HeldRoad final : public Transport {
 public:
  // Keeps the breaker's wrapped callback, so the request counts as in flight until Answer or
  // AnswerOldest runs it. The list has no lock: sending and answering must not overlap on
  // different threads.
  void apiCall(std::string_view, std::string_view, std::string_view,
               const std::optional<std::string>&, const CallBounds&,
               ResponseCallback done) const override {
    waiting_.push_back(std::move(done));
  }
  size_t Waiting() const { return waiting_.size(); }
  // Answers the latest request waiting.
  void Answer(absl::StatusOr<Response> answer) {
    // Taken out of the list before it runs, so that a callback which sends again cannot disturb
    // the element in use. At least one request must be waiting, as `back` on an empty vector is
    // undefined.
    ResponseCallback done = std::move(waiting_.back());
    waiting_.pop_back();
    std::move(done)(std::move(answer));
  }
  void AnswerOldest(absl::StatusOr<Response> answer) {
    ResponseCallback done = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    std::move(done)(std::move(answer));
  }

 private:
  mutable std::vector<ResponseCallback> waiting_;
};

// Keeps what the breaker tells.
class Watcher final : public BreakerListener {
 public:
  // Runs under the breaker's lock, so two appends cannot overlap; HeldBack comes without that
  // lock, hence the atomic count.
  void Changed(const BreakerChange& change) override { changes.push_back(change); }
  void HeldBack() override { ++held_back; }
  std::vector<BreakerChange> changes;
  std::atomic<int> held_back{0};
};

// Even an HTTP error is an OK StatusOr here: JudgeCall finds 500 or 503 in `answer->status`, not
// on its error branch.
absl::StatusOr<Response> Status(long code) {
  Response r;
  r.status = code;
  return r;
}
// Carries no origin mark, so JudgeCall falls back on the bounds and finds kFailed when the caller
// was neither late nor gone.
const absl::StatusOr<Response> kTimedOut = absl::UnavailableError("Operation timed out");

class CircuitBreakerTest : public ::testing::Test {
 protected:
  // Sends one request; its answer, when it comes, is kept in the returned slot.
  std::shared_ptr<std::optional<absl::Status>> Send(const CallBounds& bounds = {}) {
    // Shared with the callback, because a request on the road is answered after Send has returned.
    // An empty slot means that the answer has not come yet.
    auto slot = std::make_shared<std::optional<absl::Status>>();
    breaker_.apiCall("/integration/virtualServiceCounters", "", "GET", std::nullopt, bounds,
                     [slot](absl::StatusOr<Response> r) { *slot = r.status(); });
    return slot;
  }
  // Sends `n` requests and answers each with `answer` after `took`.
  void Calls(int n, const absl::StatusOr<Response>& answer, milliseconds took = milliseconds(20)) {
    // Answer takes the latest request, which is the one just sent, so earlier ones still waiting
    // stay untouched. `n` must not run past the opening of the circuit: a request held back never
    // reaches the road, and Answer would then take another one or find none.
    for (int i = 0; i < n; ++i) {
      Send();
      now_ += took;
      road_.Answer(answer);
    }
  }
  void Open() {
    // The fifth failure is the first that can open the circuit, so it opens on the last answer,
    // and the back-off runs from the present `now_`.
    Calls(5, kTimedOut);
    ASSERT_EQ(breaker_.State(), BreakerState::kOpen);
  }
  // Whether a request is held back at once, without reaching the road.
  bool HeldBack() {
    // A false result leaves its mark: the request is then on the road, as the probe if the circuit
    // was not closed, and waits there until the test answers it.
    const size_t before = road_.Waiting();
    auto answer = Send();
    if (road_.Waiting() != before) return false;
    EXPECT_TRUE(answer->has_value());
    EXPECT_EQ(answer->value().message(), kHeldBack);
    EXPECT_EQ(answer->value().code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(velmor::CallErrorKindOf(answer->value()),
              velmor::CallErrorKind::kEDokladyUnavailable);
    return true;
  }

  // An hour after the clock's epoch, which leaves room for a deadline in the past.
  steady_clock::time_point now_ = steady_clock::time_point() + std::chrono::hours(1);
  HeldRoad road_;
  Watcher watcher_;
  std::vector<BreakerChange>& changes_ = watcher_.changes;
  // Declared last, because it keeps references to `road_` and `watcher_` and its clock reads
  // `now_`.
  CircuitBreaker breaker_{road_, BreakerOptions{}, watcher_, [this] { return now_; }};
};

TEST_F(CircuitBreakerTest, OpensOnlyWhenMostOfEnoughRecentRequestsFail) {
  const Response ok;
  struct Case {
    const char* name;
    int answered, failed;
    milliseconds took;
    BreakerState after;
  } cases[] = {
      {"too few to judge", 0, 4, milliseconds(20), BreakerState::kClosed},
      {"most time out", 2, 3, milliseconds(20), BreakerState::kOpen},
      {"less than half fail", 6, 5, milliseconds(20), BreakerState::kClosed},
      {"half fail", 5, 5, milliseconds(20), BreakerState::kOpen},
      {"answers slower than the limit", 5, 0, milliseconds(5001), BreakerState::kOpen},
      {"answers just within the limit", 5, 0, milliseconds(5000), BreakerState::kClosed},
  };
  for (const Case& c : cases) {
    HeldRoad road;
    Watcher watcher;
    CircuitBreaker breaker(road, BreakerOptions{}, watcher, [this] { return now_; });
    // Side by side: all sent, then all answered after `took`.
    for (int i = 0; i < c.answered + c.failed; ++i) {
      breaker.apiCall("/p", "", "GET", std::nullopt, {}, [](absl::StatusOr<Response>) {});
    }
    // All requests of a case take the same time. Only more than 5000 ms is slow, so five good
    // answers open the circuit at 5001 ms and leave it closed at 5000 ms.
    now_ += c.took;
    // The good answers have to come first. With 6 good and 5 failed the count ends at 5 of 11,
    // below half; the failures first would make 5 of 5 and open the circuit on the way.
    for (int i = 0; i < c.answered; ++i) road.Answer(ok);
    for (int i = 0; i < c.failed; ++i) road.Answer(kTimedOut);
    EXPECT_EQ(breaker.State(), c.after) << c.name;
    EXPECT_EQ(watcher.changes.size(), c.after == BreakerState::kOpen ? 1u : 0u) << c.name;
    now_ += seconds(60);  // each case in a window of its own
  }
}

TEST_F(CircuitBreakerTest, WhatTellsNothingOfEDokladyDecidesNothing) {
  // One minute after the epoch, while the clock stands at an hour: `start` is past this deadline,
  // which EndedByCaller takes for a request not sent.
  const auto past = steady_clock::time_point() + std::chrono::minutes(1);
  std::atomic<bool> gone{true};
  CallBounds bounds_gone;
  bounds_gone.gone = [&gone] { return gone.load(); };
  const struct {
    const char* name;
    absl::StatusOr<Response> answer;
    CallBounds bounds;
  } cases[] = {
      {"a failure on this side", MarkLocalFailure(absl::UnknownError("certificate not found")), {}},
      {"refused by eDoklady's TLS server",
       MarkRefusal(absl::UnavailableError("remote error: tls: bad certificate")),
       {}},
      {"a client error", Status(404), {}},
      {"the caller went away", absl::CancelledError("call abandoned: the caller went away"),
       bounds_gone},
      {"the caller's deadline had passed",
       absl::DeadlineExceededError("caller's deadline passed"),
       {past, nullptr}},
  };
  for (const auto& c : cases) {
    // Ten of each is twice the default `min_calls`, so a kind wrongly judged as failed would open
    // the circuit. The refusal and the 404 do enter the window, as 20 calls that did not fail; the
    // other kinds leave no trace in it.
    for (int i = 0; i < 10; ++i) {
      Send(c.bounds);
      road_.Answer(c.answer);
    }
    EXPECT_EQ(breaker_.State(), BreakerState::kClosed) << c.name;
  }
  // A server error or a deadline reached while eDoklady kept the caller waiting do count.
  now_ += seconds(60);  // past the answers above
  // Requests 0, 2 and 4 are sent 100 ms before their deadline and end 100 ms after it; 1 and 3 get
  // a 503. All five fail, 5 of 5. With the 20 good calls above still in the window it would be 5
  // of 25, too few to open.
  for (int i = 0; i < 5; ++i) {
    Send(i % 2 == 0 ? CallBounds{now_ + milliseconds(100), nullptr} : CallBounds());
    now_ += milliseconds(200);
    road_.Answer(i % 2 == 0 ? kTimedOut : Status(503));
  }
  EXPECT_EQ(breaker_.State(), BreakerState::kOpen);
}

TEST_F(CircuitBreakerTest, OldFailuresLeaveTheWindow) {
  // These land in second 3600 and the next failure in 3610, which uses the same bucket of the ten.
  // The bucket is emptied first, so the count goes from 4 to 1, not to 5.
  Calls(4, kTimedOut);
  now_ += seconds(10);
  Calls(1, kTimedOut);
  EXPECT_EQ(breaker_.State(), BreakerState::kClosed) << "4 of the 5 failures are 10 s old";
  Calls(3, kTimedOut);
  EXPECT_EQ(breaker_.State(), BreakerState::kClosed);
  // The fifth failure within second 3610 reaches `min_calls`.
  Calls(1, kTimedOut);
  EXPECT_EQ(breaker_.State(), BreakerState::kOpen);
}

TEST_F(CircuitBreakerTest, HoldsBackThenProbesWithGrowingBackOff) {
  Open();
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_[0].from, BreakerState::kClosed);
  EXPECT_EQ(changes_[0].to, BreakerState::kOpen);
  EXPECT_THAT(changes_[0].reason, ::testing::HasSubstr("5 of the last 5 requests"));

  EXPECT_TRUE(HeldBack());
  now_ += milliseconds(999);
  EXPECT_TRUE(HeldBack());
  // Exactly 1000 ms after the opening: a request is held only while the clock is before the probe
  // time, so this one goes.
  now_ += milliseconds(1);
  EXPECT_FALSE(HeldBack()) << "after the back-off one probe goes through";
  EXPECT_EQ(breaker_.State(), BreakerState::kHalfOpen);
  EXPECT_TRUE(HeldBack()) << "the others wait for the probe";
  now_ += milliseconds(300);
  // The back-off doubles to 2000 ms and runs from this answer, not from when the probe was sent.
  road_.Answer(kTimedOut);
  EXPECT_EQ(breaker_.State(), BreakerState::kOpen);

  // Each failed probe doubles the back-off, up to its limit.
  for (const milliseconds backoff : {milliseconds(2000), milliseconds(4000), milliseconds(4000)}) {
    // One millisecond short of the back-off the request is held, and at the full back-off it is
    // the probe. Its 500 fails it, so the back-off goes from 2000 to 4000 ms and then stays at the
    // limit.
    now_ += backoff - milliseconds(1);
    EXPECT_TRUE(HeldBack()) << backoff.count();
    now_ += milliseconds(1);
    EXPECT_FALSE(HeldBack()) << backoff.count();
    road_.Answer(Status(500));
    EXPECT_EQ(breaker_.State(), BreakerState::kOpen);
  }
  // Three requests were held around the first back-off and one in each of the three rounds above.
  EXPECT_EQ(watcher_.held_back, 6);

  // A probe answered in time closes the circuit, with a window of its own.
  now_ += milliseconds(4000);
  EXPECT_FALSE(HeldBack());
  now_ += milliseconds(40);
  road_.Answer(Status(200));
  EXPECT_EQ(breaker_.State(), BreakerState::kClosed);
  EXPECT_THAT(changes_.back().reason, ::testing::HasSubstr("in 40 ms"));
  // Four failures stay below `min_calls`, so the answer to the fifth is what opens the circuit
  // again.
  Calls(4, kTimedOut);
  EXPECT_EQ(breaker_.State(), BreakerState::kClosed);
  Calls(1, kTimedOut);
  EXPECT_EQ(breaker_.State(), BreakerState::kOpen);
  EXPECT_THAT(changes_.back().reason, ::testing::HasSubstr("held back for 1000 ms"))
      << "the back-off starts again from the first";

  std::vector<std::pair<BreakerState, BreakerState>> seen;
  for (const BreakerChange& c : changes_) seen.emplace_back(c.from, c.to);
  using S = BreakerState;
  // Each of the five probes adds a step to half open and a step out of it; with the first and the
  // last opening that makes 12 changes.
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        std::pair(S::kClosed, S::kOpen), std::pair(S::kOpen, S::kHalfOpen),
                        std::pair(S::kHalfOpen, S::kOpen), std::pair(S::kOpen, S::kHalfOpen),
                        std::pair(S::kHalfOpen, S::kOpen), std::pair(S::kOpen, S::kHalfOpen),
                        std::pair(S::kHalfOpen, S::kOpen), std::pair(S::kOpen, S::kHalfOpen),
                        std::pair(S::kHalfOpen, S::kOpen), std::pair(S::kOpen, S::kHalfOpen),
                        std::pair(S::kHalfOpen, S::kClosed), std::pair(S::kClosed, S::kOpen)));
}

// A probe that waits for its deadline does not keep a recovered eDoklady unnoticed: after
// another back-off a second probe goes, and its answer closes the circuit.
TEST_F(CircuitBreakerTest, AProbeStillWaitingLetsAnotherGoAfterTheBackOff) {
  Open();
  now_ += seconds(1);
  EXPECT_FALSE(HeldBack());
  // Letting the first probe go moved the next probe time 1000 ms on, so the second is due at that
  // mark though the first has no answer.
  now_ += milliseconds(999);
  EXPECT_TRUE(HeldBack());
  now_ += milliseconds(1);
  EXPECT_FALSE(HeldBack());
  ASSERT_EQ(road_.Waiting(), 2u);
  // This failure reopens the circuit and doubles the back-off while the second probe is still on
  // the road.
  road_.AnswerOldest(kTimedOut);  // the first probe
  EXPECT_EQ(breaker_.State(), BreakerState::kOpen);
  // A good answer to a probe closes the circuit from the open state too, without waiting for the
  // new back-off.
  road_.Answer(Status(200));  // the second
  EXPECT_EQ(breaker_.State(), BreakerState::kClosed);
}

TEST_F(CircuitBreakerTest, RequestsSentBeforeItOpenedDecideNothing) {
  for (int i = 0; i < 3; ++i) Send();  // still waiting when the circuit opens
  Open();
  // Open left the three early requests alone, so this answers the latest of them. It was admitted
  // as an ordinary request, and Record drops its answer while the circuit is open.
  road_.Answer(Status(200));
  EXPECT_EQ(breaker_.State(), BreakerState::kOpen);
  now_ += seconds(1);
  EXPECT_FALSE(HeldBack());
  // Two early requests and then the probe are waiting, so both calls of AnswerOldest reach early
  // ones and the probe stays unanswered.
  road_.AnswerOldest(Status(200));  // an old one, before the probe's answer
  EXPECT_EQ(breaker_.State(), BreakerState::kHalfOpen);
  road_.AnswerOldest(kTimedOut);
  EXPECT_EQ(breaker_.State(), BreakerState::kHalfOpen) << "nor does an old failure";
}

// Against the eDoklady stand-in: while it holds every request, callers' deadlines end their
// requests and the circuit opens; new requests then fail at once and reach nobody. Once it
// answers again, the probe after the back-off closes the circuit.
TEST_F(CircuitBreakerTest, RefusesRequestsBeyondTheBoundOnWaitingOnesAtOnce) {
  // A breaker of its own with a small bound, on the fixture's road, watcher and clock; the
  // fixture's `breaker_` gets no request here, so the counts are those of `bounded`.
  BreakerOptions options;
  options.max_in_flight = 3;
  CircuitBreaker bounded(road_, options, watcher_, [this] { return now_; });
  std::vector<std::shared_ptr<std::optional<absl::Status>>> answers;
  const auto send = [&] {
    auto slot = std::make_shared<std::optional<absl::Status>>();
    bounded.apiCall("/integration/virtualServiceCounters", "", "GET", std::nullopt, {},
                    [slot](absl::StatusOr<Response> r) { *slot = r.status(); });
    answers.push_back(slot);
    return slot;
  };
  // Each step: how many requests are sent, then how many of the oldest waiting are answered;
  // what reaches the road and what is refused at once.
  const struct {
    // `waiting` is the number on the road after the step, and `refused` is a running total. In the
    // fourth step, for example, one of the two requests takes the place freed in the third and the
    // other is refused, which brings the total from 5 to 6.
    int send, answer;
    size_t waiting;
    int refused;
  } steps[] = {{3, 0, 3, 0}, {5, 0, 3, 5}, {0, 1, 2, 5}, {2, 0, 3, 6}, {0, 3, 0, 6}, {3, 0, 3, 6}};
  int refused = 0;
  for (const auto& step : steps) {
    for (int i = 0; i < step.send; ++i) {
      const size_t before = road_.Waiting();
      auto answer = send();
      if (road_.Waiting() != before) continue;
      ++refused;
      ASSERT_TRUE(answer->has_value());
      EXPECT_EQ(answer->value().message(), kTooManyWaiting);
      EXPECT_EQ(answer->value().code(), absl::StatusCode::kUnavailable);
      EXPECT_EQ(velmor::CallErrorKindOf(answer->value()),
                velmor::CallErrorKind::kEDokladyUnavailable);
    }
    for (int i = 0; i < step.answer; ++i) road_.AnswerOldest(Status(200));
    EXPECT_EQ(road_.Waiting(), step.waiting);
    // Refused requests took their increment back, so the breaker's count equals what the road
    // holds.
    EXPECT_EQ(bounded.InFlight(), static_cast<int>(step.waiting));
    EXPECT_EQ(refused, step.refused);
    EXPECT_EQ(watcher_.held_back, step.refused) << "counted as held back";
  }
  EXPECT_EQ(bounded.State(), BreakerState::kClosed) << "a refusal judges nothing";
}

TEST_F(CircuitBreakerTest, ARequestRefusedByTheCircuitTakesNoPlaceAmongTheWaiting) {
  Open();
  EXPECT_TRUE(HeldBack());
  // Admit refused it after it had been counted, and the count was lowered again before the answer.
  EXPECT_EQ(breaker_.InFlight(), 0);
  now_ += seconds(1);
  Send();  // the probe
  EXPECT_EQ(breaker_.InFlight(), 1);
  road_.Answer(Status(200));
  EXPECT_EQ(breaker_.InFlight(), 0);
}

// Settings for `sim`, with a new client certificate of the machine's named `name`.
std::shared_ptr<const Settings> SimSettings(const testing::EdokladySim& sim, const char* name) {
  // The signer below is given the same store and name, so the certificate has to be added before
  // the settings are used.
  mtls::testing::AddClientCertificate(mtls::SystemStoreDir("LOCAL_MACHINE"), "client", name);
  auto settings = std::make_shared<Settings>();
  settings->base_url = sim.BaseURL();
  settings->extra_ca_file = sim.CAFile();
  settings->provider = std::make_shared<mtls::SystemSigner>("LOCAL_MACHINE", name);
  return settings;
}

// How many descriptors this process has open.
size_t OpenDescriptors() {
  // Iterating over the directory opens a descriptor too, which is listed with the rest. It is in
  // each result alike, so it drops out when two results are compared.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(CircuitBreakerOverHTTPSTest, BoundsTheRequestsWaitingAtAStalledStandIn) {
  velmor::testing::TempRoot root;
  testing::EdokladySim sim;
  API api(SimSettings(sim, "Bound"));
  Watcher watcher;
  BreakerOptions options;
  options.max_in_flight = 8;
  options.min_calls = 1000;  // the circuit stays closed: only the bound refuses
  CircuitBreaker breaker(api, options, watcher);
  // Guards `answers`, as a refused request is answered on the sending thread while others may be
  // answered on another one.
  std::mutex mu;
  std::vector<absl::Status> answers;
  const auto send = [&](milliseconds deadline) {
    breaker.apiCall("/integration/virtualServiceCounters", "size=100", "GET", std::nullopt,
                    {steady_clock::now() + deadline, nullptr}, [&](absl::StatusOr<Response> r) {
                      std::lock_guard lock(mu);
                      answers.push_back(r.status());
                    });
  };
  const auto answered = [&] {
    std::lock_guard lock(mu);
    return answers.size();
  };

  // The delay is far longer than the deadlines of 1.5 s, so the eight requests end by their
  // deadline and not by an answer.
  sim.AddFault({{"op", "list"}, {"delayMs", 30000}});
  for (int i = 0; i < 8; ++i) send(milliseconds(1500));
  const auto held = steady_clock::now() + seconds(5);
  // Waits until the simulator has seen all eight, so that their connections are already in the
  // descriptor count taken next.
  while (sim.Requests().size() < 8 && steady_clock::now() < held) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(sim.Requests().size(), 8u);
  const size_t descriptors = OpenDescriptors();
  const auto start = steady_clock::now();
  // The eight must still be waiting throughout: one that ended would free a place, and its answer
  // would join the 500 refusals checked below.
  for (int i = 0; i < 500; ++i) send(seconds(10));
  EXPECT_LT(steady_clock::now() - start, seconds(1)) << "refused at once";
  // A connection for each refused request would add hundreds of descriptors; the margin of 4
  // leaves room for a few opened elsewhere in the process.
  EXPECT_LE(OpenDescriptors(), descriptors + 4) << "no connection for a refused request";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(answers.size(), 500u);
    for (const absl::Status& s : answers) ASSERT_EQ(s.message(), kTooManyWaiting);
  }
  EXPECT_EQ(watcher.held_back, 500);
  EXPECT_EQ(breaker.InFlight(), 8);

  // The held ones end at their deadline; then requests go through again.
  sim.ClearFaults();
  const auto ended = steady_clock::now() + seconds(10);
  // 508 is the 500 refusals and the eight held requests.
  while (answered() < 508 && steady_clock::now() < ended) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(answered(), 508u);
  // No further wait is needed: the breaker lowers its count before it runs the caller's callback,
  // so 508 answers mean that all places are free.
  EXPECT_EQ(breaker.InFlight(), 0);
  std::promise<absl::Status> again;
  breaker.apiCall("/integration/virtualServiceCounters", "size=100", "GET", std::nullopt,
                  {steady_clock::now() + seconds(10), nullptr},
                  [&again](absl::StatusOr<Response> r) { again.set_value(r.status()); });
  // Waiting here also keeps `again` alive until the callback that refers to it has run.
  EXPECT_TRUE(again.get_future().get().ok());
}

TEST(CircuitBreakerOverHTTPSTest, OpensUnderAStalledStandInAndClosesAfterRecovery) {
  velmor::testing::TempRoot root;
  testing::EdokladySim sim;
  API api(SimSettings(sim, "Breaker"));
  // The breaker's clock moves only when the test moves it, but JudgeCall compares it with
  // deadlines taken from the real steady clock, so it starts from that clock. Each request seems
  // to take 0 ms, so none can count as slow.
  steady_clock::time_point now = steady_clock::now();
  std::mutex mu;
  Watcher watcher;
  CircuitBreaker breaker(api, BreakerOptions{}, watcher, [&] {
    std::lock_guard lock(mu);
    return now;
  });
  const auto list = [&](milliseconds deadline) {
    std::promise<absl::Status> answer;
    breaker.apiCall("/integration/virtualServiceCounters", "size=100", "GET", std::nullopt,
                    {steady_clock::now() + deadline, nullptr},
                    [&answer](absl::StatusOr<Response> r) { answer.set_value(r.status()); });
    // Blocks until the callback has run. As the breaker records the verdict first, its state is
    // settled once this returns.
    return answer.get_future().get();
  };
  ASSERT_TRUE(list(seconds(10)).ok());

  sim.AddFault({{"op", "list"}, {"delayMs", 30000}});
  // The good call before is in the same second of the stopped clock, so the fourth timeout makes 4
  // failures of 5 calls and opens the circuit. The fifth request is then held back, with the same
  // code kUnavailable.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list(milliseconds(200)).code(), absl::StatusCode::kUnavailable) << i;
  }
  ASSERT_EQ(breaker.State(), BreakerState::kOpen);
  // Forgets the requests seen so far, so that the empty list below speaks of the held one alone.
  sim.ClearRequests();
  EXPECT_EQ(list(seconds(10)).message(), kHeldBack);
  EXPECT_TRUE(sim.Requests().empty()) << "held back without a connection";

  sim.ClearFaults();
  {
    std::lock_guard lock(mu);
    // One second is the first back-off, so the next request is the probe. The lock is the one the
    // clock takes, since a callback may read the time on another thread.
    now += seconds(1);
  }
  EXPECT_TRUE(list(seconds(10)).ok());
  EXPECT_EQ(breaker.State(), BreakerState::kClosed);
  EXPECT_TRUE(list(seconds(10)).ok());
}

}  // namespace
}  // namespace edoklady
