// The metrics page of a running gateway against the eDoklady stand-in: a verification and
// the requests to eDoklady behind it are counted, and the page stays well formed.
#include <httplib.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "monitor/promtool.h"
#include "tests/gateway_fixture.h"

namespace {

using corvane::testing::GatewayFixture;
using ::testing::HasSubstr;

TEST_F(GatewayFixture, VerificationAgainstTheStandInIsCountedOnTheMetricsPage) {
  // Added before StartGateway, which is given the same "Velmor Test", so the certificate is in the
  // store when the gateway starts.
  mtls::testing::AddClientCertificate(root_.Path("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"),
                                      "edoklady", "Velmor Test");
  edoklady::testing::EdokladySim sim;
  // Chosen here and passed to the gateway, because the test must know the port to fetch the page.
  const int metrics_port = velmor::testing::FreePort();
  Options options;
  // Starts with a comma because it is added after other JSON members.
  options.more_config = ", \"metricsAddress\": \"127.0.0.1:" + std::to_string(metrics_port) + "\"";
  StartGateway("Velmor Test", &sim, options);
  Heartbeat("c1", "PC1");

  DocumentRequest doc;
  doc.set_documentname("ID");
  doc.set_familyname(1);
  Transaction started;
  ASSERT_TRUE(Start("c1", doc, &started).ok()) << gw_->Stderr();
  // Answered between Start and Poll, so that one poll is enough to reach RESPONSE_RECEIVED.
  sim.Answer(started.id());
  Transaction done;
  ASSERT_TRUE(Poll("c1", &done).ok()) << gw_->Stderr();
  ASSERT_EQ(done.state(), "RESPONSE_RECEIVED");

  httplib::Client client("127.0.0.1", metrics_port);
  const httplib::Result page = client.Get("/metrics");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  ASSERT_EQ(page->status, 200);
  const std::string verifications = "corvane_verifications_total{";
  // The newline after the 1 makes the match exact: a value of 10 or 12 would not pass.
  EXPECT_THAT(page->body,
              HasSubstr(verifications + "event=\"started\",result=\"none\",state=\"OPEN\"} 1\n"));
  EXPECT_THAT(page->body, HasSubstr(verifications + "event=\"finished\",result=\"" +
                                    done.resultstatus() + "\",state=\"RESPONSE_RECEIVED\"} 1\n"));
  // The counter made on demand, the presentation requested, the state and result read.
  for (const char* operation :
       {"create_counter", "request_presentation", "get_transaction", "get_result"}) {
    // Ends before the value, so the check is that each operation was timed with outcome ok, not
    // how often.
    EXPECT_THAT(page->body, HasSubstr(std::string("corvane_edoklady_call_duration_seconds_count{"
                                                  "operation=\"") +
                                      operation + "\",outcome=\"ok\"}"))
        << operation;
  }
  // Skipping comes last, so the checks above have run, and a failure among them still fails the
  // test.
  if (!corvane::testing::HavePromtool()) {
    GTEST_SKIP() << corvane::testing::kNoPromtool;
  }
  EXPECT_TRUE(corvane::testing::PromtoolAccepts(page->body, "gateway_metrics_page.txt"))
      << page->body;
}

}  // namespace
