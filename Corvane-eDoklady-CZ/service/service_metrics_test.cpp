// What the service layer counts in the gateway's metrics: every request to eDoklady by
// operation and outcome (and the eDoklady side's health that follows it), and the
// verifications started and finished.
#include <chrono>
#include <iterator>
#include <string>
#include <thread>

#include "common/recording_logger.h"
#include "edoklady/fake_transport.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "service/metered_transport.h"
#include "service/verification_metrics.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using edoklady::testing::FakeTransport;
using grpc::health::v1::HealthCheckResponse;

// Pairs each route with a request that fits it, then tries near misses that must fall to "other".
TEST(EDokladyOperationOfTest, EveryRequestOfTheClientHasItsNameAndNothingElseDoes) {
  const struct {
    const char* method;
    const char* path;
    const char* operation;
  } cases[] = {
      {"GET", "/integration/virtualServiceCounters", "list_counters"},
      {"POST", "/integration/virtualServiceCounters", "create_counter"},
      {"GET", "/integration/virtualServiceCounters/k1", "get_counter"},
      {"DELETE", "/integration/virtualServiceCounters/k1", "delete_counter"},
      {"POST", "/integration/virtualServiceCounters/k1/generateQrCode", "renew_qr_code"},
      {"POST", "/integration/presentation/server/requestPresentation", "request_presentation"},
      {"GET", "/integration/presentation/server/transactions/t1", "get_transaction"},
      {"GET", "/integration/presentation/server/transactions/t1/result", "get_result"},
      // An identifier is one whole path segment, never empty; methods match exactly.
      {"GET", "/integration/virtualServiceCounters/", "other"},
      {"GET", "/integration/virtualServiceCounters/k1/k2", "other"},
      {"GET", "/integration/presentation/server/transactions//result", "other"},
      {"PUT", "/integration/virtualServiceCounters/k1", "other"},
      {"get", "/integration/virtualServiceCounters", "other"},
      {"GET", "/integration/virtualServiceCounters?size=100", "other"},
      {"GET", "", "other"},
      {"GET", "/", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EDokladyOperationOf(c.method, c.path), c.operation) << c.method << " " << c.path;
  }
}

// A road to eDoklady metered as the service layer builds it, over a fake road.
class MeteredTransportTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration below: health_ takes access_, edoklady_
  // takes health_, and road_ takes the fake, the metrics and edoklady_. Moving one of them up or
  // down could hand out an object that is not built yet.
  MeteredTransportTest() : health_(access_), edoklady_(health_), road_(fake_, metrics_, edoklady_) {
    // Set before any request, so that the requests of a test are what moves the status.
    edoklady_.SetCertificateUsable(true);
  }

  // Asks the health service by name, so the tests see the status as it is published and not the
  // inner state of edoklady_.
  HealthCheckResponse::ServingStatus EDokladyStatus() {
    return health_.Status(kEDokladyHealthName);
  }

  AccessControl access_;
  HealthService health_;
  EDokladyHealth edoklady_;
  FakeTransport fake_;
  Metrics metrics_;
  MeteredTransport road_;
};

// Each case has its own pair of operation and outcome, so each series must end with a count of
// exactly 1.
TEST_F(MeteredTransportTest, EveryRequestIsObservedByOperationAndOutcome) {
  const struct {
    const char* method;
    const char* path;
    absl::StatusOr<edoklady::Response> answer;
    const char* outcome;
  } cases[] = {
      {"GET", "/integration/virtualServiceCounters/k1", FakeTransport::With(200, "{}"), "ok"},
      {"POST", "/integration/virtualServiceCounters", FakeTransport::With(201, "{}"), "ok"},
      {"DELETE", "/integration/virtualServiceCounters/k2", FakeTransport::With(404, ""),
       "client_error"},
      {"GET", "/integration/presentation/server/transactions/t1", FakeTransport::With(503, ""),
       "server_error"},
      {"GET", "/integration/presentation/server/transactions/t1/result",
       FakeTransport::With(302, ""), "other_status"},
      {"POST", "/integration/presentation/server/requestPresentation",
       absl::UnavailableError("TLS handshake timeout"), "no_answer"},
      {"GET", "/integration/evil\"}{x=\"1", FakeTransport::With(200, ""), "ok"},
  };
  for (const auto& c : cases) {
    fake_.Answer(c.method, c.path, {c.answer});
    const absl::StatusOr<edoklady::Response> got =
        edoklady::testing::CallAndWait(road_, c.path, "", c.method, "{}", {});
    // The answer is the road's, unchanged.
    ASSERT_EQ(got.ok(), c.answer.ok()) << c.path;
    // The handshake timeout gives an error and no response, so there is a status to compare only
    // when the call went well.
    if (got.ok()) {
      EXPECT_EQ(got->status, c.answer->status) << c.path;
    }
  }
  // One request on the fake road per case: the metering neither drops nor repeats a request.
  ASSERT_EQ(fake_.requests().size(), std::size(cases));
  // Taken after the last request, so it would also show a later case that was added to the series
  // of an earlier one.
  const std::string page = metrics_.Page();
  for (const auto& c : cases) {
    EXPECT_THAT(page, HasSubstr("corvane_edoklady_call_duration_seconds_count{operation=\"" +
                                std::string(EDokladyOperationOf(c.method, c.path)) +
                                "\",outcome=\"" + c.outcome + "\"} 1"))
        << c.path;
  }
  // The last case has quotes and braces in its path, which could break a label apart. It splits
  // into three segments like the list of counters but differs in the last one, so it is counted as
  // "other" and its text stays off the page.
  EXPECT_THAT(page, Not(HasSubstr("evil")));
}

// Three requests in a row without an answer of eDoklady (none at all, or a server error)
// turn the eDoklady side NOT_SERVING; any answer below 500 turns it back. A request that its
// caller ended counts neither way.
TEST_F(MeteredTransportTest, HealthFollowsWhetherEDokladyAnswers) {
  const std::string path = "/integration/virtualServiceCounters";
  const auto now = std::chrono::steady_clock::now();
  const edoklady::CallBounds none;
  edoklady::CallBounds passed;  // the deadline passed before the request
  // One second back, so the deadline has passed by the time the metering notes the start of the
  // request.
  passed.deadline = now - std::chrono::seconds(1);
  edoklady::CallBounds gone;  // the caller went away before its deadline
  // An hour ahead, so it is `gone` that ends this request and not the deadline.
  gone.deadline = now + std::chrono::hours(1);
  gone.gone = [] { return true; };
  // The steps build on each other and their order matters. Failures in a row run 1, 2, back to 0
  // at the 404, then 1, 2, still 2 after the two requests that their callers ended, 3 at the first
  // 503, 4, and 0 at the 429. Had an ended request counted as a failure, the status would turn too
  // early; had it counted as a success, the 503 would not turn it.
  const struct {
    absl::StatusOr<edoklady::Response> answer;
    const edoklady::CallBounds& bounds;
    HealthCheckResponse::ServingStatus after;
  } steps[] = {
      {absl::UnavailableError("connection refused"), none, HealthCheckResponse::SERVING},
      {FakeTransport::With(500, ""), none, HealthCheckResponse::SERVING},
      {FakeTransport::With(404, ""), none, HealthCheckResponse::SERVING},
      {FakeTransport::With(502, ""), none, HealthCheckResponse::SERVING},
      {absl::DeadlineExceededError("timeout"), none, HealthCheckResponse::SERVING},
      {absl::DeadlineExceededError("caller's deadline passed"), passed,
       HealthCheckResponse::SERVING},
      {absl::CancelledError("call abandoned: the caller went away"), gone,
       HealthCheckResponse::SERVING},
      {FakeTransport::With(503, ""), none, HealthCheckResponse::NOT_SERVING},
      {absl::UnavailableError("connection refused"), none, HealthCheckResponse::NOT_SERVING},
      {FakeTransport::With(429, ""), none, HealthCheckResponse::SERVING},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    // All the steps use the same path, so the fake's answer is set anew before each request.
    fake_.Answer("GET", path, {steps[i].answer});
    (void)edoklady::testing::CallAndWait(road_, path, "size=100", "GET", std::nullopt,
                                         steps[i].bounds);
    // Checked after each step, so a status that turns one request early or late is reported at
    // that step.
    EXPECT_EQ(EDokladyStatus(), steps[i].after) << "step " << i;
  }
  // The requests that their callers ended tell the health nothing, yet both still show in the
  // histogram.
  EXPECT_THAT(metrics_.Page(), HasSubstr("corvane_edoklady_call_duration_seconds_count{operation="
                                         "\"list_counters\",outcome=\"abandoned\"} 2\n"));
}

// A road on which eDoklady never answers: each request ends when its caller's deadline has
// passed.
class SilentRoad final : public edoklady::Transport {
 public:
  // Waits on the calling thread and runs `done` there, so the whole silence falls within the
  // measured duration. The deadline is the only way out of the loop, so `bounds` must have one.
  void apiCall(std::string_view, std::string_view, std::string_view,
               const std::optional<std::string>&, const edoklady::CallBounds& bounds,
               edoklady::ResponseCallback done) const override {
    while (std::chrono::steady_clock::now() < bounds.deadline) std::this_thread::yield();
    std::move(done)(absl::DeadlineExceededError("timeout"));
  }
};

// The caller's deadline passing while eDoklady keeps silent is eDoklady's failure, although
// the caller is gone by then.
TEST_F(MeteredTransportTest, SilenceUntilTheCallersDeadlineIsAFailure) {
  const SilentRoad silent;
  // A second metered road that shares the fixture's metrics and health, so EDokladyStatus() shows
  // what happens on it.
  const MeteredTransport road(silent, metrics_, edoklady_);
  // Just enough failures to turn the status. The last check expects a count of 3, so it must
  // change along with kFailuresInARow.
  for (int i = 0; i < EDokladyHealth::kFailuresInARow; ++i) {
    edoklady::CallBounds bounds;
    // Must still lie ahead when the metering notes the start; a deadline already passed by then
    // would make the request an abandoned one and the health would not hear of it.
    bounds.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    // Turns true at the moment the deadline passes, so the metering finds a caller that is gone
    // and has to tell from the times that eDoklady was silent to the end. It refers to `bounds`,
    // which lives until the waiting call is over.
    bounds.gone = [&bounds] { return std::chrono::steady_clock::now() >= bounds.deadline; };
    EXPECT_FALSE(edoklady::testing::CallAndWait(road, "/integration/virtualServiceCounters", "",
                                                "GET", std::nullopt, bounds)
                     .ok());
  }
  EXPECT_EQ(EDokladyStatus(), HealthCheckResponse::NOT_SERVING);
  EXPECT_THAT(metrics_.Page(), HasSubstr("corvane_edoklady_call_duration_seconds_count{operation="
                                         "\"list_counters\",outcome=\"no_answer\"} 3\n"));
}

// The circuit breaker in front of the metered road, as the service layer builds it: each
// change of its state is a log line (a warning when it opens) and shows in the state gauge,
// and each request held back in the counter.
TEST_F(MeteredTransportTest, TheCircuitsChangesAreLoggedAndShown) {
  RecordingLogger log;
  CircuitReport report(log, metrics_);
  // The breaker reads its time from this variable, so the test moves the time by hand and does not
  // sleep. The metered road below it still measures by the real clock.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  const edoklady::CircuitBreaker breaker(road_, edoklady::BreakerOptions{}, report,
                                         [&now] { return now; });
  const std::string path = "/integration/virtualServiceCounters";
  // Goes through the breaker and not straight to road_, so a request may fail without reaching the
  // fake.
  const auto call = [&] {
    return edoklady::testing::CallAndWait(breaker, path, "", "GET", std::nullopt, {});
  };
  // True only when both the gauge of `state` and the number held back are as given. The newline
  // after each number keeps 1 from matching 10.
  const auto shows = [this](const std::string& state, int value, int held_back) {
    const std::string page = metrics_.Page();
    return page.find("corvane_edoklady_circuit_state{state=\"" + state + "\"} " +
                     std::to_string(value) + "\n") != std::string::npos &&
           page.find("corvane_edoklady_requests_held_back_total " + std::to_string(held_back) +
                     "\n") != std::string::npos;
  };
  // No request has been made yet: these values come from the constructor of CircuitReport.
  EXPECT_TRUE(shows("closed", 1, 0)) << metrics_.Page();
  EXPECT_TRUE(shows("open", 0, 0));

  fake_.Answer("GET", path, {absl::UnavailableError("connection refused")});
  // Five failures in a row open the circuit. The sixth call fails with the breaker's own text, so
  // the fake has still seen five requests and the counter stands at 1.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(call().ok());
  EXPECT_EQ(call().status().message(), edoklady::kHeldBack);
  EXPECT_EQ(fake_.requests().size(), 5u);
  EXPECT_TRUE(shows("open", 1, 1)) << metrics_.Page();
  EXPECT_TRUE(shows("closed", 0, 1));

  fake_.Answer("GET", path, {FakeTransport::With(200, "{}")});
  // One second is enough for the breaker to let a request through again. Its success takes the
  // state from open over half_open to closed within this single call.
  now += std::chrono::seconds(1);
  EXPECT_TRUE(call().ok());
  // The number held back stays at 1, since the request that closed the circuit did reach the road.
  EXPECT_TRUE(shows("closed", 1, 1)) << metrics_.Page();
  EXPECT_TRUE(shows("half_open", 0, 1));
  const std::vector<std::string> lines = log.lines();
  // Ends the test on a wrong number of lines, as the checks below would read past the end of a
  // shorter list.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("W eDoklady circuit closed -> open: 5 of the last 5"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("I eDoklady circuit open -> half_open: "));
  EXPECT_THAT(lines[2], ::testing::StartsWith("I eDoklady circuit half_open -> closed: "));
}

// Plays two clients through one object, in an order that matters: an end counts only after a start
// of the same client.
TEST(VerificationMetricsTest, CountsStartsAndEachVerificationsEndOnce) {
  Metrics metrics;
  VerificationMetrics verifications(metrics);
  const auto tx = [](const std::string& state, const std::string& result) {
    Transaction t;
    t.set_state(state);
    t.set_resultstatus(result);
    return t;
  };
  // For c1 the first RESPONSE_RECEIVED counts and its repeat does not. For c2, FINISHED comes
  // before any start and is passed over, NEW_STATE leaves the verification running, and TIMEOUT
  // ends it. The second round of c1 has a state and a result that are not known, each counted as
  // "other". That makes three starts and three ends.
  const struct {
    bool start;
    const char* client;
    Transaction answer;
  } steps[] = {
      {true, "c1", tx("OPEN", "")},
      {false, "c1", tx("WAITING_FOR_RESPONSE", "")},
      {false, "c1", tx("RESPONSE_RECEIVED", "SUCCESS")},
      {false, "c1", tx("RESPONSE_RECEIVED", "SUCCESS")},  // a repeated poll
      {false, "c2", tx("FINISHED", "")},                  // no start seen
      {true, "c2", tx("OPEN", "")},
      {false, "c2", tx("NEW_STATE", "")},  // not known to end a verification
      {false, "c2", tx("TIMEOUT", "")},
      {true, "c1", tx("OPEN\"} 9\nx{a=\"", "")},
      {false, "c1", tx("RESPONSE_RECEIVED", "SOMETHING\nELSE")},
  };
  for (const auto& step : steps) {
    if (step.start) {
      verifications.Started(step.client, step.answer);
    } else {
      verifications.Polled(step.client, step.answer);
    }
  }
  const std::string page = metrics.Page();
  // The labels are written in the order in which the page shows them: event, result, state.
  const struct {
    const char* labels;
    int count;
  } expected[] = {
      {"event=\"started\",result=\"none\",state=\"OPEN\"", 2},
      {"event=\"started\",result=\"none\",state=\"other\"", 1},
      {"event=\"finished\",result=\"SUCCESS\",state=\"RESPONSE_RECEIVED\"", 1},
      {"event=\"finished\",result=\"none\",state=\"TIMEOUT\"", 1},
      {"event=\"finished\",result=\"other\",state=\"RESPONSE_RECEIVED\"", 1},
  };
  for (const auto& e : expected) {
    // The newline after the number makes the match exact, so a repeat counted by mistake would
    // fail here.
    EXPECT_THAT(page, HasSubstr(std::string("corvane_verifications_total{") + e.labels + "} " +
                                std::to_string(e.count) + "\n"))
        << page;
  }
  // An end without a start must leave no series behind, and an unknown state must not appear by
  // its own text.
  EXPECT_THAT(page, Not(HasSubstr("state=\"FINISHED\"")));
  EXPECT_THAT(page, Not(HasSubstr("NEW_STATE")));
}

}  // namespace
}  // namespace corvane
