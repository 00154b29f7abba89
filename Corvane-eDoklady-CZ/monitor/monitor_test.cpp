// The health service, the call metrics and their page, the certificate ends and notices.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <thread>

#include "common/recording_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "monitor/call_metrics.h"
#include "monitor/expiry.h"
#include "monitor/health.h"
#include "monitor/metrics.h"
#include "monitor/promtool.h"

namespace corvane {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks certificate expiry notices and the metrics address parser by direct calls, and the health
// service and call metrics over real gRPC calls on loopback. HealthServer is the shared fixture:
// it starts a server on a free port with the health service registered and call-counting
// interceptors in front, and hands out client stubs. Tests change state directly on the service or
// through EDokladyHealth, then read the result back through the Check helper or a Watch stream.
// Time is passed in or faked where thresholds matter, so those cases do not depend on the clock.
constexpr int64_t kDay = 86400;

TEST(LoopbackAddressTest, Table) {
  struct Case {
    std::string address;
    std::string host;  // empty: refused
    int port;
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"127.8.9.10:1", "127.8.9.10", 1},
      {"[::1]:9464", "::1", 9464},
      {"0.0.0.0:9464", "", 0},
      {"192.168.1.5:9464", "", 0},
      {"[::]:9464", "", 0},
      {"localhost:9464", "", 0},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:0", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:-1", "", 0},
      {"127.0.0.1:80x", "", 0},
      {"[::ffff:10.0.0.1]:9464", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    const absl::StatusOr<std::pair<std::string, int>> parsed = ParseLoopbackAddress(c.address);
    // A refused row ends here, because a failed StatusOr holds no pair to compare; the port of 0
    // in those rows is a filler.
    if (c.host.empty()) {
      EXPECT_FALSE(parsed.ok()) << c.address;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.address << ": " << parsed.status();
    EXPECT_EQ(parsed->first, c.host) << c.address;
    EXPECT_EQ(parsed->second, c.port) << c.address;
  }
}

// Pins the thresholds to the second: 30 days and 1 second left gives no notice, exactly 30 days
// gives a warning, and exactly 7 days turns it into an error. Part days round up, so half a day
// reads "in 1 days", and with 0 seconds left the certificate already counts as ended.
TEST(ExpiryTest, NoticesByTimeLeft) {
  // The last member is null because NoticeFor receives the end of validity as an argument and
  // needs no reader here.
  const WatchedCertificate watched{"tls_server", "The TLS certificate", "renew it", nullptr};
  // A fixed time, so that the written-out end in the row with 0 seconds left can be compared as
  // text.
  const int64_t now = 1'700'000'000;
  struct Case {
    // Seconds from now to the end of validity; negative once it has passed.
    int64_t left;
    bool notice;
    bool error;
    std::string text;
  } cases[] = {
      {31 * kDay, false, false, ""},
      {30 * kDay + 1, false, false, ""},
      {30 * kDay, true, false, "(in 30 days)"},
      {8 * kDay, true, false, "(in 8 days)"},
      {7 * kDay, true, true, "(in 7 days)"},
      {kDay / 2, true, true, "(in 1 days)"},
      {0, true, true, "ended on 14.11.2023 22:13 UTC"},
      {-400 * kDay, true, true, "ended on"},
  };
  for (const Case& c : cases) {
    const std::optional<ExpiryNotice> notice = NoticeFor(watched, now + c.left, now);
    ASSERT_EQ(notice.has_value(), c.notice) << c.left;
    if (!notice) continue;
    EXPECT_EQ(notice->error, c.error) << c.left;
    EXPECT_THAT(notice->text, HasSubstr(c.text)) << c.left;
    EXPECT_THAT(notice->text, HasSubstr("The TLS certificate")) << c.left;
    EXPECT_THAT(notice->text, HasSubstr(": renew it")) << c.left;
  }
}

// Writes a certificate and a revocation list to PEM and reads their ends back, then gives each
// reader the other's input.
TEST(ExpiryTest, ReadsTheEndOfCertificatesAndRevocationLists) {
  velmor::EvpPkeyPtr key = mtls::testing::MakeECKey();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  velmor::X509Ptr cert =
      mtls::testing::MakeCert(mtls::testing::Spec({"gateway"}, -60, 12 * kDay), key.get());
  const absl::StatusOr<int64_t> end = CertificateNotAfter(mtls::testing::CertPem(cert.get()));
  ASSERT_TRUE(end.ok()) << end.status();
  // MakeCert is given offsets, not absolute times, so its end may differ slightly from one
  // computed from the clock reading above; hence the tolerance of 60 seconds. The list below gets
  // its time from `now` itself and is compared exactly.
  EXPECT_NEAR(static_cast<double>(*end), static_cast<double>(now + 12 * kDay), 60);

  const velmor::X509CrlPtr crl(X509_CRL_new());
  ASSERT_NE(crl, nullptr);
  // The version field counts from zero, so 1 means a version 2 list.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(cert.get()));
  const velmor::Asn1StringPtr last(ASN1_TIME_set(nullptr, static_cast<time_t>(now)));
  const velmor::Asn1StringPtr next(ASN1_TIME_set(nullptr, static_cast<time_t>(now + 3 * kDay)));
  // The set1 functions copy the time, so `last` and `next` still own theirs and free them at the
  // end of the test.
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  // Signing comes after every field is set, since the signature covers them. It returns the
  // signature's length, or 0 on failure.
  ASSERT_GT(X509_CRL_sign(crl.get(), key.get(), EVP_sha256()), 0);
  const velmor::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_CRL(bio.get(), crl.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which is not null-terminated; the string is
  // therefore built with the length and copies the bytes while the BIO is alive.
  const long size = BIO_get_mem_data(bio.get(), &data);
  const std::string crl_pem(data, static_cast<size_t>(size));
  const absl::StatusOr<int64_t> next_update = RevocationListNextUpdate(crl_pem);
  ASSERT_TRUE(next_update.ok()) << next_update.status();
  EXPECT_EQ(*next_update, now + 3 * kDay);

  // Each reader refuses what is not its kind, and what is no PEM at all.
  EXPECT_FALSE(CertificateNotAfter(crl_pem).ok());
  EXPECT_FALSE(RevocationListNextUpdate(mtls::testing::CertPem(cert.get())).ok());
  // A header with no end line: a truncated file must give an error, not a partial result.
  EXPECT_FALSE(CertificateNotAfter("-----BEGIN CERTIFICATE-----\nAAAA\n").ok());
  EXPECT_FALSE(CertificateNotAfter("").ok());
}

TEST(ExpiryTest, CheckLogsNoticesSetsGaugesAndNamesTheValid) {
  const int64_t now = 1'700'000'000;
  // Makes a reader that returns a fixed outcome, either an end time or an error, so no files are
  // needed.
  const auto ends = [](absl::StatusOr<int64_t> end) {
    return [end]() -> absl::StatusOr<int64_t> { return end; };
  };
  // One entry for each outcome: far from its end, inside the 30-day notice period, already ended,
  // and unreadable.
  const std::vector<WatchedCertificate> watched = {
      {"far", "Far", "nothing", ends(now + 90 * kDay)},
      {"soon", "Soon", "renew soon", ends(now + 20 * kDay)},
      {"ended", "Ended", "renew now", ends(now - kDay)},
      {"broken", "Broken", "fix it", ends(absl::NotFoundError("certificate not found"))},
  };
  RecordingLogger logger;
  Metrics metrics;
  // The returned names are those whose end could be read and still lies ahead, so both "ended" and
  // "broken" are left out. With log_notices false the result is the same but nothing is logged.
  EXPECT_THAT(CheckCertificates(watched, now, /*log_notices=*/false, logger, metrics),
              ::testing::ElementsAre("far", "soon"));
  EXPECT_TRUE(logger.lines().empty());
  CheckCertificates(watched, now, /*log_notices=*/true, logger, metrics);
  // ElementsAre fixes both order and number of lines, so it also proves that "far" logs nothing.
  // An unreadable certificate is logged as an error, like an ended one.
  EXPECT_THAT(logger.lines(),
              ::testing::ElementsAre(HasSubstr("W Soon ends on"), HasSubstr("E Ended ended on"),
                                     HasSubstr("E Cannot read the end of validity of Broken: "
                                               "certificate not found")));
  const std::string page = metrics.Page();
  EXPECT_THAT(page, HasSubstr("corvane_certificate_not_after_seconds{certificate=\"far\"} " +
                              std::to_string(now + 90 * kDay)));
  // An end that cannot be read must leave no gauge, since any number there would pass for a real
  // end time.
  EXPECT_THAT(page, Not(HasSubstr("certificate=\"broken\"")));
}

// A gateway-like server on loopback with the health service and the call metrics. The
// gateway as a whole leaves the eDoklady side out unless told otherwise (its part has a
// test of its own).
class HealthServer {
 public:
  // Port 0 in the address lets the system choose a free port, which gRPC writes to `port` during
  // BuildAndStart; Stub is usable only after that. The interceptor factory is given the health
  // service's methods as the known ones, so calls to them are counted under their own names.
  explicit HealthServer(const AccessControl& access, bool ignore_edoklady = true)
      : health(access, ignore_edoklady) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&health);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    factories.push_back(
        std::make_unique<CallMetricsFactory>(metrics, MethodsOf({"grpc.health.v1.Health"})));
    builder.experimental().SetInterceptorCreators(std::move(factories));
    server = builder.BuildAndStart();
  }
  // The health service stops first because that ends open Watch streams. Server::Shutdown without
  // a deadline waits for running calls, so an open stream would keep it from returning.
  ~HealthServer() {
    health.Shutdown();
    server->Shutdown();
  }

  std::unique_ptr<grpc::health::v1::Health::Stub> Stub() {
    return grpc::health::v1::Health::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }

  // The order of the members matters: they are destroyed in reverse, so the server goes before the
  // health service registered with it and the metrics its interceptors use.
  Metrics metrics;
  HealthService health;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// Makes one Check call with a deadline of 10 seconds, so a server that does not answer fails the
// test instead of hanging it. With `self` the call carries that service's genuine self-check
// token; with `token` it carries the given text as one.
grpc::Status Check(grpc::health::v1::Health::Stub& stub, const std::string& service,
                   HealthCheckResponse* response, const HealthService* self = nullptr,
                   const std::string& token = "") {
  grpc::ClientContext context;
  if (self != nullptr) self->AddSelfCheckToken(&context);
  if (!token.empty()) context.AddMetadata("x-corvane-self-check", token);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  HealthCheckRequest request;
  request.set_service(service);
  return stub.Check(&context, request, response);
}

TEST(HealthTest, CheckFollowsTheStatusOfEachName) {
  AccessControl open;
  HealthServer server(open);
  auto stub = server.Stub();
  HealthCheckResponse response;
  ASSERT_TRUE(Check(*stub, "", &response).ok());
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  server.health.SetStatus("", HealthCheckResponse::SERVING);
  ASSERT_TRUE(Check(*stub, "", &response).ok());
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  // The fixture ignores the eDoklady side by default, which is why "" can be SERVING above while
  // this name is still NOT_SERVING.
  ASSERT_TRUE(Check(*stub, kEDokladyHealthName, &response).ok());
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(Check(*stub, "NoSuchService", &response).error_code(), grpc::StatusCode::NOT_FOUND);
  // After the shutdown no status goes back to SERVING.
  server.health.Shutdown();
  server.health.SetStatus("", HealthCheckResponse::SERVING);
  ASSERT_TRUE(Check(*stub, "", &response).ok());
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
}

TEST(HealthTest, WatchSendsEveryChangeAndEndsAtShutdown) {
  AccessControl open;
  HealthServer server(open);
  auto stub = server.Stub();
  grpc::ClientContext context;
  HealthCheckRequest request;
  auto reader = stub->Watch(&context, request);
  HealthCheckResponse response;
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  // The change is made only after the first Read has returned. Made earlier, it could already be
  // in the stream's first message, and the NOT_SERVING expected above would never arrive.
  server.health.SetStatus("", HealthCheckResponse::SERVING);
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  server.health.Shutdown();
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(reader->Read(&response));
  EXPECT_TRUE(reader->Finish().ok());
}

// Without a site CA a caller is its address: it holds kMaxWatchersPerCaller streams, the
// next is refused, and a slot given back is taken again.
TEST(HealthTest, WatchersAreCappedPerCaller) {
  AccessControl open;
  HealthServer server(open);
  auto stub = server.Stub();
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<HealthCheckResponse>>> readers;
  HealthCheckRequest request;
  HealthCheckResponse response;
  // Opens a stream and waits for its first message: true means the stream was accepted, false that
  // it ended without one. The contexts are held by pointer because a ClientContext cannot be moved
  // when the vector grows and must outlive its call.
  const auto watch = [&] {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.push_back(stub->Watch(contexts.back().get(), request));
    return readers.back()->Read(&response);
  };
  for (int i = 0; i < HealthService::kMaxWatchersPerCaller; ++i) ASSERT_TRUE(watch()) << i;
  EXPECT_FALSE(watch());
  // The reason for a refusal is available only from Finish, after Read has returned false.
  grpc::Status refused = readers.back()->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "too many health watchers for 127.0.0.1 (at most 4)");
  contexts.pop_back();
  readers.pop_back();
  // One given back: the caller may watch again (the slot is freed once the stream is done).
  contexts.front()->TryCancel();
  readers.front()->Finish();
  bool again = false;
  // The client can see its stream end before the server has freed the slot, so the attempt is
  // repeated up to 100 times with 20 ms between, about 2 seconds of waiting in all.
  for (int attempt = 0; attempt < 100 && !again; ++attempt) {
    again = watch();
    if (!again) {
      readers.back()->Finish();
      contexts.pop_back();
      readers.pop_back();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(again);
  // Index 0 was cancelled and finished above, and Finish may be called only once per stream. The
  // others are cancelled first, because Finish on a live Watch would wait for it to end.
  for (size_t i = 1; i < contexts.size(); ++i) contexts[i]->TryCancel();
  for (size_t i = 1; i < readers.size(); ++i) readers[i]->Finish();
}

TEST(HealthTest, WithASiteCAOnlyCertifiedCallersAndTheGatewaysSelfCheckMayAsk) {
  velmor::EvpPkeyPtr ca_key = mtls::testing::MakeECKey();
  mtls::testing::CertSpec spec = mtls::testing::Spec({"Site CA"});
  spec.ca = true;
  velmor::X509Ptr ca = mtls::testing::MakeCert(spec, ca_key.get());
  RecordingLogger logger;
  absl::StatusOr<std::unique_ptr<AccessControl>> access =
      AccessControl::ForSiteCA(mtls::testing::CertPem(ca.get()), {}, "", &logger);
  ASSERT_TRUE(access.ok()) << access.status();
  // The service keeps a reference to the access control, so `access` is declared first and thereby
  // outlives the server.
  HealthServer server(**access);
  server.health.SetStatus("", HealthCheckResponse::SERVING);
  HealthCheckResponse response;
  // The stub's channel is insecure and presents no certificate, so with a site CA set the call is
  // refused; the refusal must also be logged with the method's path.
  EXPECT_EQ(Check(*server.Stub(), "", &response).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_THAT(logger.lines(), ::testing::Contains(HasSubstr("/grpc.health.v1.Health/Check")));
  // Guessed tokens are refused like no token.
  for (const std::string& guess : {std::string(64, '0'), std::string("0"), std::string(65, 'a')}) {
    EXPECT_EQ(Check(*server.Stub(), "", &response, nullptr, guess).error_code(),
              grpc::StatusCode::UNAUTHENTICATED)
        << guess;
  }
  // The self-check's token is another server's too: each makes its own.
  AccessControl open;
  // Never registered with a server; it exists only to supply a token that is well formed but
  // belongs to another service.
  HealthService other(open);
  EXPECT_EQ(Check(*server.Stub(), "", &response, &other).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  // The same channel without a certificate gets through once the call carries this service's own
  // token.
  ASSERT_TRUE(Check(*server.Stub(), "", &response, &server.health).ok());
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
}

TEST(HealthTest, EDokladySideFollowsCertificateAndFailuresInARow) {
  AccessControl open;
  HealthServer server(open);
  std::chrono::steady_clock::time_point now{};
  // Reads the time through a reference to `now`, so the test moves the clock by changing that
  // variable. Declared after the server, it is destroyed first, while the health service it refers
  // to still exists.
  EDokladyHealth edoklady(server.health, [&now] { return now; });
  auto stub = server.Stub();
  // Asks over gRPC, so the published status is tested and not just the object's inner state.
  // EXPECT is used because ASSERT cannot appear in a function that returns a value.
  const auto status = [&] {
    HealthCheckResponse response;
    EXPECT_TRUE(Check(*stub, kEDokladyHealthName, &response).ok());
    return response.status();
  };
  // The steps run on one object and build on each other. Two failures, a success and two more
  // failures stay SERVING because the success resets the count; the third in a row turns it. A
  // success cannot make up for an unusable certificate. After the minute has passed a single
  // failure is enough again, so ageing out does not reset the count.
  struct Step {
    std::string what;
    HealthCheckResponse::ServingStatus expected;
  } steps[] = {
      {"certificate usable", HealthCheckResponse::SERVING},
      {"fail", HealthCheckResponse::SERVING},
      {"fail", HealthCheckResponse::SERVING},
      {"succeed", HealthCheckResponse::SERVING},
      {"fail", HealthCheckResponse::SERVING},
      {"fail", HealthCheckResponse::SERVING},
      {"fail", HealthCheckResponse::NOT_SERVING},
      {"succeed", HealthCheckResponse::SERVING},
      {"certificate unusable", HealthCheckResponse::NOT_SERVING},
      {"succeed", HealthCheckResponse::NOT_SERVING},
      {"certificate usable", HealthCheckResponse::SERVING},
      {"fail", HealthCheckResponse::SERVING},
      {"fail", HealthCheckResponse::SERVING},
      {"fail", HealthCheckResponse::NOT_SERVING},
      // Nobody calls a gateway that is not serving: after a while it tries again.
      {"a minute later", HealthCheckResponse::SERVING},
      {"fail", HealthCheckResponse::NOT_SERVING},
  };
  for (const Step& step : steps) {
    if (step.what == "fail" || step.what == "succeed") {
      edoklady.ReportCall(step.what == "succeed");
    } else if (step.what == "a minute later") {
      // Exactly kFailingFor is enough for the failures to age out. Moving the clock publishes
      // nothing by itself, so Refresh is called to make the new state visible at once.
      now += EDokladyHealth::kFailingFor;
      edoklady.Refresh();
    } else {
      // Any text other than "certificate usable" that reaches this branch marks the certificate
      // unusable, so a misspelt step would do that silently.
      edoklady.SetCertificateUsable(step.what == "certificate usable");
    }
    EXPECT_EQ(status(), step.expected) << step.what;
  }
}

// The gateway as a whole serves only while the eDoklady side does, unless told to ignore
// it; the gateway's own self-check asks only whether the gateway serves.
TEST(HealthTest, TheGatewayAsAWholeFollowsTheEDokladySide) {
  for (const bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    AccessControl open;
    HealthServer server(open, ignore);
    HealthService& health = server.health;
    auto stub = server.Stub();
    // Starts with the certificate unusable, so the eDoklady side is NOT_SERVING although the
    // gateway is set to SERVING next.
    EDokladyHealth edoklady(health);
    health.SetStatus("", HealthCheckResponse::SERVING);
    HealthCheckResponse whole, self;
    ASSERT_TRUE(Check(*stub, "", &whole).ok());
    // The same name asked with the self-check token: the answer leaves out the eDoklady side
    // whatever `ignore` says, so an outage there does not look like a gateway that has stopped
    // serving.
    ASSERT_TRUE(Check(*stub, "", &self, &health).ok());
    EXPECT_EQ(whole.status(),
              ignore ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING);
    EXPECT_EQ(self.status(), HealthCheckResponse::SERVING);
    edoklady.SetCertificateUsable(true);
    ASSERT_TRUE(Check(*stub, "", &whole).ok());
    EXPECT_EQ(whole.status(), HealthCheckResponse::SERVING);
  }
}

TEST(MetricsTest, PageCountsCallsByKnownMethodAndPassesPromtool) {
  AccessControl open;
  HealthServer server(open);
  auto stub = server.Stub();
  HealthCheckResponse response;
  ASSERT_TRUE(Check(*stub, "", &response).ok());
  ASSERT_EQ(Check(*stub, "NoSuchService", &response).error_code(), grpc::StatusCode::NOT_FOUND);
  // A method the server does not have: counted, but under "other", not under its name.
  grpc::GenericStub generic(grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port),
                                                grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  grpc::ByteBuffer reply;
  grpc::Status status;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
  grpc::Slice nothing("");
  grpc::ByteBuffer empty(&nothing, 1);
  // The quotes and braces in this method name would upset the page's label syntax if it were used
  // as a label. The callback runs on a gRPC thread, hence the mutex and condition variable.
  generic.UnaryCall(&context, "/Evil/Method\"{x=\"1\"}", {}, &empty, &reply, [&](grpc::Status s) {
    std::lock_guard<std::mutex> lock(mu);
    status = s;
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a callback that finished before the wait began; its notification would
    // otherwise be missed.
    cv.wait(lock, [&] { return done; });
  }
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  const absl::StatusOr<int> port = server.metrics.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.status();
  httplib::Client client("127.0.0.1", *port);
  const httplib::Result page = client.Get("/metrics");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body,
              HasSubstr("corvane_grpc_calls_total{code=\"OK\",method=\"/grpc.health.v1.Health/"
                        "Check\"} 1"));
  EXPECT_THAT(page->body,
              HasSubstr("corvane_grpc_calls_total{code=\"NOT_FOUND\",method=\"/grpc.health.v1."
                        "Health/Check\"} 1"));
  // The duration has no code label, so the successful call and the NOT_FOUND one add up to 2 here,
  // while each counts 1 in the totals above.
  EXPECT_THAT(page->body, HasSubstr("corvane_grpc_call_duration_seconds_count{method=\"/grpc."
                                    "health.v1.Health/Check\"} 2"));
  EXPECT_THAT(page->body, Not(HasSubstr("Evil")));
  EXPECT_EQ(client.Get("/other")->status, 404);
  // No request body is read: a POST with one is refused before it is.
  EXPECT_EQ(client.Post("/metrics", "x", "text/plain")->status, 413);

  // Skipping here affects only the format check; the expectations above have already run.
  if (!testing::HavePromtool()) {
    GTEST_SKIP() << testing::kNoPromtool;
  }
  EXPECT_TRUE(testing::PromtoolAccepts(page->body, "metrics_page.txt")) << page->body;
}

}  // namespace
}  // namespace corvane
