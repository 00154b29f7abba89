// The eDoklady API backend without sockets (eDoklady is a fake road): the counter made on
// demand and made again when eDoklady forgot it, what each call reports back, and the
// unregistered client.
#include "backend/api_backend.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "backend/workstation_fixture.h"
#include "gtest/gtest.h"

namespace corvane {
namespace {

using edoklady::testing::FakeTransport;

constexpr char kCounters[] = "/integration/virtualServiceCounters";
constexpr char kStart[] = "/integration/presentation/server/requestPresentation";

constexpr char kEarly[] = "2030-01-02T03:04:05Z";
constexpr char kLate[] = "2030-01-03T00:00:00Z";

// A counter object as eDoklady answers it.
std::string CounterJson(const std::string& id, const std::string& name, const std::string& qr,
                        const std::string& valid_to) {
  return R"({"id": ")" + id + R"(", "name": ")" + name + R"(", "qrCode": {"data": ")" + qr +
         R"(", "validTo": ")" + valid_to + R"("}})";
}

absl::StatusOr<edoklady::Response> Counter(const std::string& id, const std::string& qr,
                                           long status = 201) {
  return FakeTransport::With(status, CounterJson(id, "n", qr, kEarly));
}

// One counter of a listing: its identifier, name and QR code validity.
struct Listed {
  std::string id, name, valid_to;
};

absl::StatusOr<edoklady::Response> List(const std::vector<Listed>& counters) {
  std::string items;
  for (const Listed& c : counters) {
    if (!items.empty()) items += ",";
    items += CounterJson(c.id, c.name, "listed-" + c.id, c.valid_to);
  }
  return FakeTransport::With(
      200, R"({"total": )" + std::to_string(counters.size()) + R"(, "items": [)" + items + "]}");
}

class ApiBackendTest : public testing::WorkstationFixture {
 protected:
  ApiBackendTest() : backend_(registry_, transport_, log_, root_.path()) {}

  // Gives `client` the counter `id`.
  void StoreCounter(const std::string& id, const std::string& client = "c1") {
    const absl::StatusOr<ClientLocks::Held> held = registry_.HoldClient(client);
    ASSERT_TRUE(held.ok());
    absl::StatusOr<tDatabaseClient> record = registry_.GetClient(client);
    ASSERT_TRUE(record.ok());
    record->VirtualServiceID = id;
    ASSERT_TRUE(registry_.StoreCounter(*held, *record).ok());
  }

  ApiBackend backend_;
  const BackendCall call_{"Corvane-", "192.0.2.7:4000", {}};
};

// eDoklady may forget a client's counter: the start makes a new one, on the client's
// behalf, up to three times, and reports each. A forgotten counter that eDoklady still lists
// under the client's name is not taken back.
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
    transport_.Answer("GET", kCounters, {List({{"old", "Corvane-PC1", kLate}})});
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
    const absl::Status s = testing::WaitFor([&](BackendDone done) {
      backend_.StartServerTransaction(request, call_, &answer, &report, std::move(done));
    });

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
// again on the client's behalf (even while eDoklady still lists it); any other failure
// changes nothing.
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
    transport_.Answer("GET", kCounters, {List({{"k1", "Corvane-PC1", kLate}})});
    transport_.Answer("POST", std::string(kCounters) + "/k1/generateQrCode", {c.renewal});
    transport_.Answer("POST", kCounters, {Counter("k2", "qr-2")});
    QRCode answer;
    BackendReport report;
    const absl::Status s = testing::WaitFor([&](BackendDone done) {
      backend_.GetNewQRCode(Id("c1"), call_, &answer, &report, std::move(done));
    });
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
    return testing::WaitFor([&](BackendDone done) {
      backend.GetNewQRCode(Id(id), call_, &answer, &report, std::move(done));
    });
  };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(renew("ghost").ok());
  for (int i = 0; i < RenewalLimit::kRenewals; ++i) ASSERT_TRUE(renew("c1").ok()) << i;
  const size_t sent = transport_.requests().size();
  EXPECT_TRUE(absl::IsResourceExhausted(renew("c1")));
  EXPECT_EQ(transport_.requests().size(), sent) << "eDoklady heard nothing of the refused one";
  now += RenewalLimit::kWindow;
  EXPECT_TRUE(renew("c1").ok());
}

// A client without a counter (a lost registry) gets the counter that eDoklady already holds
// under exactly its name, prefix and host name, with its QR code read afresh, so that the
// codes printed for it stay valid. Of several, the one whose QR code was issued last (on a
// tie the one listed later) is adopted and the others are logged; a counter that another
// workstation of the same host name holds stays its own. Only when there is none is a
// counter made.
TEST_F(ApiBackendTest, CounterOnDemandAdoptsTheNewestCounterOfItsName) {
  ASSERT_TRUE(registry_.RecordHeartbeat({"c2", "PC1", "Mirvex", "1.0.0"}).ok());
  const struct {
    std::vector<Listed> listed;
    std::string held_by_c2;
    std::string counter;  // the client's counter afterwards
    std::string change;
    std::string not_adopted;  // as the warning names them; empty: no warning
  } cases[] = {
      {{}, "", "new", "created", ""},
      {{{"x", "Other", kLate}, {"a", "Corvane-PC1", kEarly}}, "", "a", "adopted", ""},
      {{{"b", "Corvane-PC1", kLate}, {"a", "Corvane-PC1", kEarly}}, "", "b", "adopted", "a"},
      {{{"a", "Corvane-PC1", kEarly}, {"b", "Corvane-PC1", kEarly}}, "", "b", "adopted", "a"},
      {{{"a", "Corvane-PC1", kEarly}, {"c", "Corvane-PC1", kLate}, {"b", "Corvane-PC1", kEarly}},
       "",
       "c",
       "adopted",
       "a, b"},
      {{{"s", "Corvane-PC12", kLate},
        {"m", "My Corvane-PC1", kLate},
        {"l", "corvane-pc1", kLate},
        {"p", "Corvane-PC", kLate},
        {"h", "PC1", kLate}},
       "",
       "new",
       "created",
       ""},
      {{{"b", "Corvane-PC1", kLate}, {"a", "Corvane-PC1", kEarly}}, "b", "a", "adopted", ""},
      {{{"a", "Corvane-PC1", kLate}}, "a", "new", "created", ""},
  };
  for (const auto& c : cases) {
    StoreCounter(c.held_by_c2, "c2");
    FakeTransport api;
    ApiBackend backend(registry_, api, log_, root_.path());
    api.Answer("GET", kCounters, {List(c.listed)});
    for (const Listed& listed : c.listed) {
      api.Answer("GET", std::string(kCounters) + "/" + listed.id,
                 {Counter(listed.id, "fresh-" + listed.id, 200)});
    }
    api.Answer("POST", kCounters, {Counter("new", "fresh-new")});
    StoreCounter("");
    log_.clear();
    QRCode answer;
    BackendReport report;
    ASSERT_TRUE(testing::WaitFor([&](BackendDone done) {
                  backend.GetQRCode(Id("c1"), call_, &answer, &report, std::move(done));
                }).ok())
        << c.counter;

    EXPECT_EQ(answer.qrcode(), "fresh-" + c.counter);
    absl::StatusOr<tDatabaseClient> record = registry_.GetClient("c1");
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->VirtualServiceID, c.counter);
    ASSERT_EQ(report.counters.size(), 1u);
    EXPECT_EQ(report.counters[0].change, c.change);
    EXPECT_FALSE(report.counters[0].by_caller);
    EXPECT_EQ(report.counters[0].counter_id, c.counter);
    EXPECT_EQ(report.counters[0].counter_name, "Corvane-PC1");
    size_t creations = 0;
    for (const FakeTransport::Request& r : api.requests()) creations += r.method == "POST";
    EXPECT_EQ(creations, c.change == "created" ? 1u : 0u) << c.counter;
    std::vector<std::string> warnings;
    if (!c.not_adopted.empty()) {
      warnings.push_back("W eDoklady holds several counters named \"Corvane-PC1\": adopted " +
                         c.counter + ", not adopted: " + c.not_adopted);
    }
    EXPECT_EQ(log_.lines(), warnings);
  }

  // Without the listing nothing is made: a counter eDoklady may hold is not doubled.
  StoreCounter("");
  transport_.Answer("GET", kCounters, {FakeTransport::With(500, "")});
  transport_.Answer("POST", kCounters, {Counter("new", "fresh-new")});
  QRCode answer;
  BackendReport report;
  EXPECT_EQ(testing::WaitFor([&](BackendDone done) {
              backend_.GetQRCode(Id("c1"), call_, &answer, &report, std::move(done));
            }).message(),
            "unexpected response code: 500");
  EXPECT_TRUE(report.counters.empty());
  ASSERT_EQ(transport_.requests().size(), 1u);
  EXPECT_EQ(transport_.requests()[0].method, "GET");
}

// A call of a client whose lock another call holds waits for it without a thread: the
// operation returns at once and goes on once the lock is let go. A caller that went away
// meanwhile is told so, and eDoklady hears nothing of its call.
TEST_F(ApiBackendTest, CallsWaitForTheirClientWithoutAThread) {
  StoreCounter("k1");
  transport_.Answer("POST", kStart, {FakeTransport::With(201, R"({"transactionId": "t1"})")});
  transport_.Answer(
      "GET", "/integration/presentation/server/transactions/t1",
      {FakeTransport::With(200,
                           R"({"id": "t1", "state": "OPEN", "validTo": "2030-01-01T00:00:00Z"})")});
  transport_.Answer(
      "POST", std::string(kCounters) + "/k1/generateQrCode",
      {FakeTransport::With(200, R"({"data": "qr-r", "validTo": "2030-03-03T00:00:00Z"})")});
  std::atomic<bool> gone{false};
  const BackendCall call{
      "Corvane-", "192.0.2.7:4000", {std::chrono::steady_clock::time_point::max(), [&gone] {
                                       return gone.load();
                                     }}};
  // The requests live until the calls are answered, as the gRPC layer keeps them.
  TransactionRequest start;
  start.set_clientid("c1");
  const ClientID c1 = Id("c1");
  Transaction transaction;
  QRCode qr;
  BackendReport report;
  const struct {
    const char* name;
    std::function<void(BackendDone)> run;
    size_t requests;  // to eDoklady, by a caller that stays
  } operations[] = {
      {"StartServerTransaction",
       [&](BackendDone done) {
         backend_.StartServerTransaction(start, call, &transaction, &report, std::move(done));
       },
       2},
      {"GetQRCode",
       [&](BackendDone done) { backend_.GetQRCode(c1, call, &qr, &report, std::move(done)); }, 0},
      {"GetNewQRCode",
       [&](BackendDone done) { backend_.GetNewQRCode(c1, call, &qr, &report, std::move(done)); },
       1},
  };
  for (const auto& op : operations) {
    for (const bool leaves : {false, true}) {
      SCOPED_TRACE(std::string(op.name) + (leaves ? ", caller leaves" : ", caller stays"));
      gone = false;
      const size_t asked = transport_.requests().size();
      std::promise<absl::Status> outcome;
      std::future<absl::Status> answered = outcome.get_future();
      {
        const absl::StatusOr<ClientLocks::Held> busy = registry_.HoldClient("c1");
        ASSERT_TRUE(busy.ok());
        op.run([&outcome](const absl::Status& s) { outcome.set_value(s); });
        EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << "answered while another call holds the client";
        EXPECT_EQ(transport_.requests().size(), asked);
        gone = leaves;
      }
      ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      const absl::Status s = answered.get();
      EXPECT_EQ(s, leaves ? absl::CancelledError("call abandoned: the caller went away")
                          : absl::OkStatus());
      EXPECT_EQ(transport_.requests().size() - asked, leaves ? 0 : op.requests);
    }
  }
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
      testing::WaitFor([&](BackendDone done) {
        backend_.StartServerTransaction(start, call_, &transaction, &report, std::move(done));
      }),
      testing::WaitFor([&](BackendDone done) {
        backend_.GetServerTransaction(Id("ghost"), call_, &transaction, &report, std::move(done));
      }),
      testing::WaitFor([&](BackendDone done) {
        backend_.GetQRCode(Id("ghost"), call_, &qr, &report, std::move(done));
      }),
      testing::WaitFor([&](BackendDone done) {
        backend_.GetNewQRCode(Id("ghost"), call_, &qr, &report, std::move(done));
      }),
  };
  for (const absl::Status& s : refusals) {
    EXPECT_EQ(s.message(), "client ghost not found in system database (IP: 192.0.2.7:4000)");
    EXPECT_TRUE(IsUnregisteredClient(s));
  }
  EXPECT_FALSE(report.host_known);
  EXPECT_TRUE(transport_.requests().empty());
  EXPECT_FALSE(IsUnregisteredClient(absl::NotFoundError("unexpected response code: 404")));
}

// A poll for a client with no current transaction (none started yet, or none since its
// counter was made) gets eDoklady's answer for an unknown transaction without a request.
TEST_F(ApiBackendTest, PollWithoutTransactionAsksNothing) {
  for (const char* counter : {"", "vs-1"}) {
    SCOPED_TRACE(counter);
    StoreCounter(counter);
    Transaction transaction;
    BackendReport report;
    const absl::Status s = testing::WaitFor([&](BackendDone done) {
      backend_.GetServerTransaction(Id("c1"), call_, &transaction, &report, std::move(done));
    });
    EXPECT_TRUE(absl::IsNotFound(s));
    EXPECT_EQ(s.message(), "unexpected response code: 404");
    EXPECT_FALSE(IsUnregisteredClient(s));
    EXPECT_EQ(transaction.ByteSizeLong(), 0u) << "nothing answered";
  }
  EXPECT_TRUE(transport_.requests().empty());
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
  EXPECT_EQ(testing::WaitFor([&](BackendDone done) {
              backend_.DeleteVirtualService(VirtualService(), call_, &report, std::move(done));
            }).message(),
            "no ID or Name provided");
  EXPECT_TRUE(transport_.requests().empty());

  VirtualService by_name;
  by_name.set_virtualservicename("dup");
  ASSERT_TRUE(testing::WaitFor([&](BackendDone done) {
                backend_.DeleteVirtualService(by_name, call_, &report, std::move(done));
              }).ok());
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
