// The eDoklady API backend without sockets (eDoklady is a fake road): the counter made on
// demand and made again when eDoklady forgot it, what each call reports back, and the
// unregistered client.
#include "backend/api_backend.h"

#include <chrono>
#include <string>
#include <vector>

#include "backend/workstation_fixture.h"
#include "gtest/gtest.h"

namespace corvane {
namespace {

using edoklady::testing::FakeTransport;

constexpr char kCounters[] = "/integration/virtualServiceCounters";
constexpr char kStart[] = "/integration/presentation/server/requestPresentation";

absl::StatusOr<edoklady::Response> Counter(const std::string& id, const std::string& qr) {
  return FakeTransport::With(201, R"({"id": ")" + id + R"(", "name": "n", "qrCode": {"data": ")" +
                                      qr + R"(", "validTo": "2030-01-02T03:04:05Z"}})");
}

class ApiBackendTest : public testing::WorkstationFixture {
 protected:
  ApiBackendTest() : backend_(registry_, transport_, log_, root_.path()) {}

  // Gives client c1 the counter `id`.
  void StoreCounter(const std::string& id) {
    const absl::StatusOr<ClientLocks::Held> held = registry_.HoldClient("c1");
    ASSERT_TRUE(held.ok());
    absl::StatusOr<tDatabaseClient> record = registry_.GetClient("c1");
    ASSERT_TRUE(record.ok());
    record->VirtualServiceID = id;
    ASSERT_TRUE(registry_.StoreCounter(*held, *record).ok());
  }

  ApiBackend backend_;
  const BackendCall call_{"Corvane-", "192.0.2.7:4000", {}};
};

// eDoklady may forget a client's counter: the start makes a new one, on the client's
// behalf, up to three times, and reports each.
TEST_F(ApiBackendTest, StartMakesTheCounterAgainWhileEDokladyForgetsIt) {
  const struct {
    std::vector<absl::StatusOr<edoklady::Response>> starts;
    std::string error;  // empty: the start succeeds
    size_t counters_made;
  } cases[] = {
      {{FakeTransport::With(201, R"({"transactionId": "t1"})")}, "", 0},
      {{FakeTransport::With(404, ""), FakeTransport::With(201, R"({"transactionId": "t1"})")},
       "",
       1},
      {{FakeTransport::With(404, "")}, "unexpected response code: 404", 3},
      {{FakeTransport::With(500, "")}, "unexpected response code: 500", 0},
      {{absl::UnavailableError("connection refused")}, "connection refused", 0},
  };
  for (const auto& c : cases) {
    StoreCounter("old");
    transport_.Answer("POST", kStart, c.starts);
    transport_.Answer("POST", kCounters, {Counter("k2", "qr-2")});
    transport_.Answer(
        "GET", "/integration/presentation/server/transactions/t1",
        {FakeTransport::With(
            200, R"({"id": "t1", "state": "OPEN", "validTo": "2030-01-01T00:00:00Z"})")});
    TransactionRequest request;
    request.set_clientid("c1");
    Transaction answer;
    BackendReport report;
    const absl::Status s = backend_.StartServerTransaction(request, call_, &answer, &report);

    EXPECT_EQ(s.message(), c.error);
    EXPECT_TRUE(report.host_known);
    EXPECT_EQ(report.host, "PC1");
    ASSERT_EQ(report.counters.size(), c.counters_made);
    for (const CounterChange& made : report.counters) {
      EXPECT_FALSE(made.by_caller);
      EXPECT_EQ(made.change, "created");
      EXPECT_EQ(made.client_id, "c1");
      EXPECT_EQ(made.host, "PC1");
      EXPECT_EQ(made.counter_id, "k2");
      EXPECT_EQ(made.counter_name, "Corvane-PC1");
    }
    if (s.ok()) {
      EXPECT_EQ(answer.id(), "t1");
      EXPECT_EQ(answer.state(), "OPEN");
      EXPECT_EQ(answer.qrcode(), c.counters_made > 0 ? "qr-2" : "");
      absl::StatusOr<tDatabaseClient> record = registry_.GetClient("c1");
      ASSERT_TRUE(record.ok());
      EXPECT_EQ(record->VirtualServiceID, c.counters_made > 0 ? "k2" : "old");
      EXPECT_EQ(record->CurrentTransaction, "t1");
    } else {
      EXPECT_EQ(answer.id(), "") << "no answer on failure";
    }
  }
}

// A new QR code is asked of the client's counter; a counter that eDoklady forgot is made
// again on the client's behalf; any other failure changes nothing.
TEST_F(ApiBackendTest, NewQRCodeRenewsOrMakesTheCounter) {
  const struct {
    absl::StatusOr<edoklady::Response> renewal;
    std::string error;
    std::string qr_code;
    std::string change;  // of the one change reported; empty for none
    bool by_caller;
  } cases[] = {
      {FakeTransport::With(200, R"({"data": "qr-r", "validTo": "2030-03-03T00:00:00Z"})"), "",
       "qr-r", "QR renewed", true},
      {FakeTransport::With(404, ""), "", "qr-2", "created", false},
      {FakeTransport::With(500, ""), "unexpected response code: 500", "", "", false},
  };
  for (const auto& c : cases) {
    StoreCounter("k1");
    transport_.Answer("POST", std::string(kCounters) + "/k1/generateQrCode", {c.renewal});
    transport_.Answer("POST", kCounters, {Counter("k2", "qr-2")});
    QRCode answer;
    BackendReport report;
    const absl::Status s = backend_.GetNewQRCode(Id("c1"), call_, &answer, &report);
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(answer.qrcode(), c.qr_code);
    if (c.change.empty()) {
      EXPECT_TRUE(report.counters.empty());
      continue;
    }
    ASSERT_EQ(report.counters.size(), 1u);
    EXPECT_EQ(report.counters[0].change, c.change);
    EXPECT_EQ(report.counters[0].by_caller, c.by_caller);
    EXPECT_EQ(report.counters[0].host, "PC1");
  }
}

// Past its limit of new QR codes a client is refused before eDoklady hears of it, until
// its oldest renewal leaves the window; a client the registry does not know uses none.
TEST_F(ApiBackendTest, NewQRCodesAreLimitedPerClient) {
  std::chrono::steady_clock::time_point now{};
  ApiBackend backend(registry_, transport_, log_, root_.path(), [&] { return now; });
  StoreCounter("k1");
  transport_.Answer(
      "POST", std::string(kCounters) + "/k1/generateQrCode",
      {FakeTransport::With(200, R"({"data": "qr", "validTo": "2030-03-03T00:00:00Z"})")});
  const auto renew = [&](const std::string& id) {
    QRCode answer;
    BackendReport report;
    return backend.GetNewQRCode(Id(id), call_, &answer, &report);
  };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(renew("ghost").ok());
  for (int i = 0; i < RenewalLimit::kRenewals; ++i) ASSERT_TRUE(renew("c1").ok()) << i;
  const size_t sent = transport_.requests().size();
  EXPECT_TRUE(absl::IsResourceExhausted(renew("c1")));
  EXPECT_EQ(transport_.requests().size(), sent) << "eDoklady heard nothing of the refused one";
  now += RenewalLimit::kWindow;
  EXPECT_TRUE(renew("c1").ok());
}

// A client the registry does not know is refused before eDoklady hears of it, with the
// caller's address, and marked so that the service layer can tell it apart.
TEST_F(ApiBackendTest, UnregisteredClientIsRefusedBeforeEDoklady) {
  Transaction transaction;
  QRCode qr;
  BackendReport report;
  TransactionRequest start;
  start.set_clientid("ghost");
  const absl::Status refusals[] = {
      backend_.CheckClient("ghost", call_),
      backend_.StartServerTransaction(start, call_, &transaction, &report),
      backend_.GetServerTransaction(Id("ghost"), call_, &transaction, &report),
      backend_.GetQRCode(Id("ghost"), call_, &qr, &report),
      backend_.GetNewQRCode(Id("ghost"), call_, &qr, &report),
  };
  for (const absl::Status& s : refusals) {
    EXPECT_EQ(s.message(), "client ghost not found in system database (IP: 192.0.2.7:4000)");
    EXPECT_TRUE(IsUnregisteredClient(s));
  }
  EXPECT_FALSE(report.host_known);
  EXPECT_TRUE(transport_.requests().empty());
  EXPECT_FALSE(IsUnregisteredClient(absl::NotFoundError("unexpected response code: 404")));
}

// Deleting by name deletes every counter of that name and reports each; without an
// identifier or a name nothing is asked.
TEST_F(ApiBackendTest, DeleteByNameReportsEveryDeletedCounter) {
  transport_.Answer(
      "GET", kCounters,
      {FakeTransport::With(
          200,
          R"({"total": 3, "items": [)"
          R"({"id": "a", "name": "dup", "qrCode": {"data": "", "validTo": "2030-01-01T00:00:00Z"}},)"
          R"({"id": "b", "name": "other", "qrCode": {"data": "", "validTo": "2030-01-01T00:00:00Z"}},)"
          R"({"id": "c", "name": "dup", "qrCode": {"data": "", "validTo": "2030-01-01T00:00:00Z"}}]})")});
  transport_.Answer("DELETE", std::string(kCounters) + "/a", {FakeTransport::With(200, "")});
  transport_.Answer("DELETE", std::string(kCounters) + "/c", {FakeTransport::With(200, "")});
  BackendReport report;
  EXPECT_EQ(backend_.DeleteVirtualService(VirtualService(), call_, &report).message(),
            "no ID or Name provided");
  EXPECT_TRUE(transport_.requests().empty());

  VirtualService by_name;
  by_name.set_virtualservicename("dup");
  ASSERT_TRUE(backend_.DeleteVirtualService(by_name, call_, &report).ok());
  ASSERT_EQ(report.counters.size(), 2u);
  EXPECT_EQ(report.counters[0].counter_id, "a");
  EXPECT_EQ(report.counters[1].counter_id, "c");
  for (const CounterChange& deleted : report.counters) {
    EXPECT_EQ(deleted.change, "deleted");
    EXPECT_EQ(deleted.counter_name, "dup");
    EXPECT_TRUE(deleted.by_caller);
  }
}

}  // namespace
}  // namespace corvane
