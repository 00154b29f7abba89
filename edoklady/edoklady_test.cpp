/*
 * Runs the eDoklady client against a simulator over real mutual TLS and checks both what callers
 * get back and what went over the wire. The fixture starts one simulator and one certificate store
 * for the suite, and each test resets the simulator, adds faults where it needs them, makes calls
 * through an `API` and then reads the recorded requests and connection counters. Calls that don't
 * wait report through callbacks on other threads, so results are gathered under a lock and polled
 * with a time limit. Settings parsing and the name body are tested without a server, and the last
 * test replaces the HTTPS road with an in-process transport that answers from threads of its own.
 */
#include "edoklady/edoklady.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/cert_store.h"
#include "mTLS/testing/test_certs.h"
#include "support/temp_root.h"
#include "tools/edoklady-sim/sim_testing.h"

namespace edoklady {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Common name of the certificate that the suite puts in the store. `SettingsFor` looks the
// certificate up by this name, and the simulator reports it back as `clientCommonName`. The lookup
// is exact: the same name in lower case finds nothing.
constexpr char kClientName[] = "Velmor Test Client";

// The entries of a folder of /proc: this process's threads or open descriptors.
int EntriesOf(const char* dir) {
  // Names that start with a dot are skipped, which leaves out "." and "..". A folder that can't be
  // opened gives -1, so it can't be taken for an empty one.
  int n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  // `opendir` holds a descriptor of its own while the folder is read, so it is listed in
  // /proc/self/fd too: with 10 descriptors open before the call, 11 entries are read and 10
  // returned. The task folder needs no such correction.
  return n - (std::string(dir) == "/proc/self/fd");  // the folder's own descriptor
}
int Threads() { return EntriesOf("/proc/self/task"); }

// The most memory this process has held resident so far, in KiB.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = -1;
  // The file is read word by word, and the number is taken from the word right after its key. If
  // the key is absent the result stays -1.
  while (status >> key) {
    if (key == "VmHWM:") status >> value;
  }
  return value;
}
int Descriptors() { return EntriesOf("/proc/self/fd"); }

// Waits up to `limit` for `done`, checking every 20 ms; `watch` runs at each check.
bool WaitFor(
    const std::function<bool()>& done, std::chrono::seconds limit,
    const std::function<void()>& watch = [] {}) {
  // The steady clock keeps the limit right even if the system's time is set during the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    watch();
    // The condition is tested before the deadline, so even a limit of zero gets one check. `watch`
    // runs ahead of it and so also samples the state in which the wait ends.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The answers of calls made without waiting for them, each counted as it comes.
class Answers {
 public:
  // The callback keeps a pointer to this object, which must therefore outlive the calls it was
  // handed to. Just the status is kept; the body of the answer is dropped.
  ResponseCallback Next() {
    return [this](absl::StatusOr<Response> r) {
      // Callbacks run on the road's thread while the test reads from its own, hence the lock here
      // and in both readers.
      std::lock_guard lock(mu_);
      got_.push_back(r.status());
    };
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  std::vector<absl::Status> All() {
    std::lock_guard lock(mu_);
    // A copy is returned, so the caller can walk it after the lock is released even if more
    // answers arrive.
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<absl::Status> got_;
};

// Shares one simulator and one temporary root among the tests of the suite, while gtest builds a
// new fixture object, and with it a new `api_`, for each test. The statics must be set before that
// object is built, because the initializer of `api_` already asks `sim_` for its address.
class EdokladyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The root is created before the simulator and the stored certificate, and deleted after the
    // simulator.
    root_ = new velmor::testing::TempRoot;
    sim_ = new testing::EdokladySim;
    mtls::testing::AddClientCertificate(mtls::SystemStoreDir("LOCAL_MACHINE"), "client",
                                        kClientName);
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete root_;
  }
  // Faults, counters and recorded requests would otherwise carry over from the test before and
  // upset the exact counts checked here.
  void SetUp() override { sim_->Reset(); }

  // Builds settings that point at one simulator: its address, its CA file, and a signer that finds
  // the client certificate by common name. The default argument is evaluated at each call, so it
  // uses the simulator that exists then. The result is const; a test that wants other values
  // copies it first.
  static std::shared_ptr<const Settings> SettingsFor(const std::string& common_name,
                                                     const testing::EdokladySim& sim = *sim_) {
    auto s = std::make_shared<Settings>();
    s->base_url = sim.BaseURL();
    s->extra_ca_file = sim.CAFile();
    s->provider = std::make_shared<mtls::SystemSigner>("LOCAL_MACHINE", common_name);
    return s;
  }

  static Json LastRequest() {
    Json all = sim_->Requests();
    // An empty list fails the test but not the process: calling `back()` on an empty array is
    // undefined, so an empty object is returned instead.
    EXPECT_FALSE(all.empty());
    return all.empty() ? Json::object() : all.back();
  }

  // The values of header `name` in the order received.
  static std::vector<std::string> Header(const Json& request, const std::string& name) {
    std::vector<std::string> out;
    for (const Json& h : request["headers"]) {
      // A header is a pair of name and value, and the name is compared with its case. A header
      // sent twice gives two entries, which lets `ElementsAre` catch duplicates as well as missing
      // ones.
      if (h[0] == name) out.push_back(h[1]);
    }
    return out;
  }

  // Built anew for each test, so settings or connections of one test don't reach the next.
  API api_{SettingsFor(kClientName)};
  static velmor::testing::TempRoot* root_;
  static testing::EdokladySim* sim_;
};

velmor::testing::TempRoot* EdokladyTest::root_ = nullptr;
testing::EdokladySim* EdokladyTest::sim_ = nullptr;

// Follows one counter through create, read, renew, list and delete, checking after the steps both
// the object and the request that was sent, then repeats the operations on the deleted counter.
TEST_F(EdokladyTest, CounterLifecycleOverMutualTLS) {
  auto created = CreateVirtualService(api_, "Přepážka 1");
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_EQ(created->Name, "Přepážka 1");
  EXPECT_FALSE(created->ID.empty());
  EXPECT_THAT(created->QRCode, HasSubstr("https://"));
  // Offsets are in seconds: 2 * 3600 is +02:00. A value converted to UTC would give 0 here.
  EXPECT_EQ(created->QRCodeValidTo.Offset(), 2 * 3600);  // the API's own offset is kept
  Json req = LastRequest();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/integration/virtualServiceCounters");
  EXPECT_EQ(req["query"], "size=100");
  EXPECT_EQ(req["body"], "{\"name\":\"Přepážka 1\"}");
  EXPECT_THAT(Header(req, "Content-Type"), ElementsAre("application/json"));
  EXPECT_EQ(req["clientCommonName"], kClientName);

  // A fresh object with nothing but the ID set shows that the other fields come from the answer to
  // `Get`.
  TVirtualService vs;
  vs.ID = created->ID;
  ASSERT_TRUE(vs.Get(api_).ok());
  EXPECT_EQ(vs.Name, created->Name);
  EXPECT_EQ(vs.QRCode, created->QRCode);
  EXPECT_TRUE(vs.QRCodeValidTo.Identical(created->QRCodeValidTo));
  req = LastRequest();
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["path"], "/integration/virtualServiceCounters/" + vs.ID);
  EXPECT_EQ(req["query"], "");
  EXPECT_EQ(req["body"], "");

  // Renewing changes the object in place, so the old code has to be copied first.
  const std::string old_qr = vs.QRCode;
  ASSERT_TRUE(vs.RenewQRCode(api_).ok());
  EXPECT_NE(vs.QRCode, old_qr);
  EXPECT_EQ(vs.Name, created->Name) << "a new code keeps the name";
  req = LastRequest();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/integration/virtualServiceCounters/" + vs.ID + "/generateQrCode");
  // This POST has no body, and so it must carry no Content-Type either; the empty `ElementsAre()`
  // means the header is absent.
  EXPECT_EQ(req["body"], "");
  EXPECT_THAT(Header(req, "Content-Type"), ElementsAre());

  auto list = ListVirtualServices(api_);
  ASSERT_TRUE(list.ok()) << list.status();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].QRCode, vs.QRCode);
  EXPECT_EQ((*list)[0].Name, vs.Name);

  // A successful `Delete` clears all the fields, the ID included. The copy lets the checks further
  // down address the deleted counter again.
  const std::string id = vs.ID;
  ASSERT_TRUE(vs.Delete(api_).ok());
  EXPECT_EQ(vs.ID, "");
  EXPECT_EQ(vs.Name, "");
  EXPECT_EQ(vs.QRCode, "");
  EXPECT_TRUE(vs.QRCodeValidTo.IsZero());
  EXPECT_EQ(LastRequest()["method"], "DELETE");

  // Gone at the API: reading fails with 404, deleting again succeeds.
  vs.ID = id;
  using Waiting = absl::Status (TVirtualService::*)(const Transport&, const CallBounds&);
  // `Get` also has a form that takes a callback, so its address alone is ambiguous; the pointer
  // type selects the form that waits and returns a status. That is also why the bounds are passed
  // explicitly below.
  for (Waiting op :
       std::initializer_list<Waiting>{&TVirtualService::RenewQRCode, &TVirtualService::Get}) {
    absl::Status s = (vs.*op)(api_, CallBounds());
    EXPECT_EQ(s.message(), "unexpected response code: 404");
    EXPECT_TRUE(absl::IsNotFound(s)) << s;
  }
  // A failed call leaves the object as it was, so the ID can still be used for the next one.
  EXPECT_EQ(vs.ID, id);
  const absl::Status request = vs.CreateServerTransaction(api_, {}).status();
  EXPECT_EQ(request.message(), "unexpected response code: 404");
  EXPECT_TRUE(absl::IsNotFound(request)) << request;
  // For `Delete`, a 404 means the goal is already reached: it reports success and clears the ID,
  // which makes repeating it harmless.
  EXPECT_TRUE(vs.Delete(api_).ok());
  EXPECT_EQ(vs.ID, "");
}

TEST_F(EdokladyTest, HeadersAreExactlyTheFixedOnes) {
  ASSERT_TRUE(ListVirtualServices(api_).ok());
  const Json req = LastRequest();
  // What remains after cutting the scheme is host and port, the form in which the Host header is
  // expected.
  const std::string host = sim_->BaseURL().substr(std::string("https://").size());
  EXPECT_THAT(Header(req, "User-Agent"), ElementsAre("Corvane-eDoklady-client/1.0 (Velmor)"));
  EXPECT_THAT(Header(req, "Accept"), ElementsAre("application/json"));
  EXPECT_THAT(Header(req, "Host"), ElementsAre(host));
  EXPECT_THAT(Header(req, "Connection"), ElementsAre("close"));
  // The two languages are expected as two separate header entries in this order, not joined in one
  // value.
  EXPECT_THAT(Header(req, "Accept-Language"), ElementsAre("en-US", "en"));
  EXPECT_THAT(Header(req, "Content-Type"), ElementsAre());
  EXPECT_THAT(Header(req, "Expect"), ElementsAre());
}

TEST_F(EdokladyTest, NameLengthCountsBytesAndFailsBeforeSending) {
  // "č" takes two bytes in UTF-8. Twenty of them are 40 bytes and pass, 21 are 42 bytes and fail,
  // and 39 letters "a" plus one "č" are 41 bytes and fail, though that is just 40 characters.
  std::string two_byte_20, two_byte_21;
  for (int i = 0; i < 20; ++i) two_byte_20 += "č";
  two_byte_21 = two_byte_20 + "č";
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"", false},
      {"a", true},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {two_byte_20, true},
      {two_byte_21, false},
      {std::string(39, 'a') + "č", false},
  };
  for (const Case& c : cases) {
    // Clearing for each case makes the check for no requests speak of this name alone, not of an
    // earlier accepted one.
    sim_->ClearRequests();
    auto created = CreateVirtualService(api_, c.name);
    EXPECT_EQ(created.ok(), c.ok) << c.name.size() << " " << created.status();
    if (!c.ok) {
      EXPECT_EQ(created.status().message(), "name invalid length 1-40");
      EXPECT_TRUE(sim_->Requests().empty());
    } else {
      EXPECT_EQ(created->Name, c.name);
    }
  }
}

TEST_F(EdokladyTest, EmptyIDFailsBeforeSending) {
  // `Get`, `Delete` and `RenewQRCode` stop at an empty ID with the same message, and the empty
  // request list proves that none of them reached the network. `CreateServerTransaction` has no
  // such check.
  TVirtualService vs;
  EXPECT_EQ(vs.Get(api_).message(), "ID is empty");
  EXPECT_EQ(vs.Delete(api_).message(), "ID is empty");
  EXPECT_EQ(vs.RenewQRCode(api_).message(), "ID is empty");
  EXPECT_TRUE(sim_->Requests().empty());
  // A presentation is requested even for an empty ID; the API decides.
  EXPECT_EQ(vs.CreateServerTransaction(api_, {}).status().message(),
            "unexpected response code: 404");
  EXPECT_EQ(Json::parse(std::string(LastRequest()["body"]))["virtualServiceCounterId"], "");
  EXPECT_EQ(std::string(LastRequest()["body"]),
            "{\"virtualServiceCounterId\":\"\",\"requestDocuments\":[]}")
      << "no document: an empty array, not null";
}

TEST(NameBodyTest, EscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"a", R"({"name":"a"})"},
      {"a\"b\\c", R"({"name":"a\"b\\c"})"},
      {"x\ny\tz\r", R"({"name":"x\ny\tz\r"})"},
      {std::string("\x01\x1f", 2), R"({"name":"\u0001\u001f"})"},
      {"<b>&amp; Přepážka", R"({"name":"<b>&amp; Přepážka"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameBody(c.name), c.body);
}

TEST_F(EdokladyTest, UnexpectedStatusesFail) {
  // The body is a complete, valid counter, so a failure can only come from the status code and not
  // from decoding. Its ID and name differ from those set on `vs`, so an answer applied by mistake
  // would show.
  const std::string counter =
      R"({"id":"c1","name":"n","qrCode":{"data":"q","validTo":"2030-01-01T10:00:00+01:00"}})";
  using absl::StatusCode;
  // Success depends on the operation and is not simply any 2xx: create takes 201 but not 200, and
  // delete takes 404 but not 204. The code of the returned status follows the HTTP status, such as
  // 429 to `kResourceExhausted`.
  struct Case {
    std::string op;
    int status;
    std::string error;  // empty: success
    StatusCode code;    // the kind the status means
  } cases[] = {
      {"create", 200, "unexpected response code: 200", StatusCode::kUnknown},
      {"create", 201, "", StatusCode::kOk},
      {"create", 400, "unexpected response code: 400", StatusCode::kInvalidArgument},
      {"list", 401, "unexpected response code: 401", StatusCode::kUnauthenticated},
      {"list", 403, "unexpected response code: 403", StatusCode::kPermissionDenied},
      {"list", 429, "unexpected response code: 429", StatusCode::kResourceExhausted},
      {"list", 503, "unexpected response code: 503", StatusCode::kUnavailable},
      {"get", 500, "unexpected response code: 500", StatusCode::kUnavailable},
      {"get", 409, "unexpected response code: 409", StatusCode::kUnknown},
      {"renew", 204, "unexpected response code: 204", StatusCode::kUnknown},
      {"renew", 404, "unexpected response code: 404", StatusCode::kNotFound},
      {"delete", 404, "", StatusCode::kOk},
      {"delete", 204, "unexpected response code: 204", StatusCode::kUnknown},
      {"request", 200, "unexpected response code: 200", StatusCode::kUnknown},
  };
  for (const Case& c : cases) {
    // A fault added without "times" stays in force, so the one from the case before has to be
    // removed first.
    sim_->ClearFaults();
    sim_->AddFault({{"op", c.op}, {"status", c.status}, {"body", counter}});
    TVirtualService vs;
    vs.ID = "c0";
    vs.Name = "before";
    absl::Status s;
    if (c.op == "create") s = CreateVirtualService(api_, "n").status();
    if (c.op == "list") s = ListVirtualServices(api_).status();
    if (c.op == "get") s = vs.Get(api_);
    if (c.op == "renew") s = vs.RenewQRCode(api_);
    if (c.op == "delete") s = vs.Delete(api_);
    if (c.op == "request") s = vs.CreateServerTransaction(api_, {}).status();
    EXPECT_EQ(std::string(s.message()), c.error) << c.op << " " << c.status;
    // Only a 404 is "not found", the kind that callers act on.
    EXPECT_EQ(s.code(), c.code) << c.op << " " << c.status;
    // After a failure the object still holds what it held before the call. This is not checked for
    // successes, since a delete that succeeds clears the fields.
    if (!c.error.empty()) {
      EXPECT_EQ(vs.ID, "c0");
      EXPECT_EQ(vs.Name, "before");
    }
  }
}

TEST_F(EdokladyTest, ListReadsOnlyTheFirstHundred) {
  // With 150 counters stored, the call returns numbers 1 to 100 in one request. There is no
  // paging, so callers don't see the remaining 50.
  sim_->AddCounters(150, "c");
  auto list = ListVirtualServices(api_);
  ASSERT_TRUE(list.ok()) << list.status();
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().Name, "c 1");
  EXPECT_EQ(list->back().Name, "c 100");
  EXPECT_EQ(sim_->Requests().size(), 1u);
}

// Takes a presentation from its request through scanning and the answer to the finished state. The
// simulator is moved on by hand between the calls to `Get`, so each state is seen once and in
// order.
TEST_F(EdokladyTest, PresentationRunsToItsResult) {
  auto vs = CreateVirtualService(api_, "counter");
  ASSERT_TRUE(vs.ok()) << vs.status();
  // The second document has a name that needs escaping and no attributes. In the expected body its
  // list is written as null, whereas an empty list of documents is written as [].
  const std::vector<ServerFlowDocumentRequest> docs = {
      {"cz_id", {{"family_name", true}, {"age_over_18", false}}},
      {"<x>", {}},
  };
  auto tx = vs->CreateServerTransaction(api_, docs);
  ASSERT_TRUE(tx.ok()) << tx.status();
  EXPECT_FALSE(tx->ID.empty());
  // Creating yields just the ID. State and validity stay unset until the first `Get`, so an empty
  // state means "not read yet".
  EXPECT_EQ(tx->State, "");
  EXPECT_FALSE(tx->ValidTo.has_value());
  const Json req = LastRequest();
  EXPECT_EQ(req["path"], "/integration/presentation/server/requestPresentation");
  EXPECT_EQ(req["body"], "{\"virtualServiceCounterId\":\"" + vs->ID +
                             "\",\"requestDocuments\":[{\"documentName\":\"cz_id\",\"attributes\":"
                             "[{\"name\":\"family_name\",\"intentToRetain\":true},{\"name\":"
                             "\"age_over_18\",\"intentToRetain\":false}]},{\"documentName\":"
                             "\"\\u003cx\\u003e\",\"attributes\":null}]}");
  EXPECT_THAT(Header(req, "Content-Type"), ElementsAre("application/json"));

  ASSERT_TRUE(tx->Get(api_).ok());
  EXPECT_EQ(tx->State, "OPEN");
  ASSERT_TRUE(tx->ValidTo.has_value());
  EXPECT_EQ(tx->ValidTo->Offset(), 2 * 3600);
  EXPECT_EQ(sim_->Requests().back()["path"],
            "/integration/presentation/server/transactions/" + tx->ID);

  sim_->Scan(tx->ID);
  ASSERT_TRUE(tx->Get(api_).ok());
  EXPECT_EQ(tx->State, "WAITING_FOR_RESPONSE");
  // Before the answer has arrived the result is not read, so the list stays empty.
  EXPECT_TRUE(tx->Results.empty());

  // Each entry tests one rule: of two values for the same name the later wins, names must match
  // with their case, and unknown names are skipped. An age is true for exactly "true"; "TRUE" and
  // "1" give false. An age that is not sent, here `Age60`, stays `nullopt`, which callers can tell
  // from false.
  const Json answer = {
      {"presentationResult", "SUCCESS"},
      {"obtainedDocuments",
       {{{"documentName", "cz_id"},
         {"obtainedCredentials",
          {{{"name", "family_name"}, {"value", "Stará"}, {"attributeDataType", "string"}},
           {{"name", "family_name"}, {"value", "Nová"}},
           {{"name", "Given_Name"}, {"value", "ignored: names match exactly"}},
           {{"name", "shoe_size"}, {"value", "42"}},
           {{"name", "portrait"}, {"value", "aGVsbG8="}},
           {{"name", "age_over_15"}, {"value", "true"}},
           {{"name", "age_over_18"}, {"value", "false"}},
           {{"name", "age_over_21"}, {"value", "TRUE"}},
           {{"name", "age_over_65"}, {"value", "1"}}}}},
        {{"documentName", "second"}, {"obtainedCredentials", Json::array()}}}}};
  sim_->Answer(tx->ID, answer);
  sim_->ClearRequests();
  // On seeing RESPONSE_RECEIVED, `Get` makes a second request for the result within the same call,
  // which is why the last recorded path ends in /result.
  ASSERT_TRUE(tx->Get(api_).ok());
  EXPECT_EQ(tx->State, "RESPONSE_RECEIVED");
  EXPECT_EQ(sim_->Requests().back()["path"],
            "/integration/presentation/server/transactions/" + tx->ID + "/result");
  EXPECT_EQ(tx->ResultStatus, "SUCCESS");
  ASSERT_EQ(tx->Results.size(), 2u);
  const TServerTransactionResult& r = tx->Results[0];
  EXPECT_EQ(r.DocumentName, "cz_id");
  EXPECT_EQ(r.FamilyName, "Nová");
  EXPECT_EQ(r.GivenName, "");
  EXPECT_EQ(r.Portait, "aGVsbG8=");
  EXPECT_EQ(r.Age15, std::optional<bool>(true));
  EXPECT_EQ(r.Age18, std::optional<bool>(false));
  EXPECT_EQ(r.Age21, std::optional<bool>(false));
  EXPECT_EQ(r.Age60, std::nullopt);
  EXPECT_EQ(r.Age65, std::optional<bool>(false));
  EXPECT_EQ(tx->Results[1].DocumentName, "second");
  // A document without credentials still gets its entry, with the ages left unset.
  EXPECT_EQ(tx->Results[1].Age18, std::nullopt);

  // Later states keep the result that was read.
  sim_->SetState(tx->ID, "FINISHED");
  ASSERT_TRUE(tx->Get(api_).ok());
  EXPECT_EQ(tx->State, "FINISHED");
  EXPECT_EQ(tx->ResultStatus, "SUCCESS");
  EXPECT_EQ(tx->Results.size(), 2u);
}

TEST_F(EdokladyTest, ResultReadFailureKeepsTheRefreshedState) {
  auto vs = CreateVirtualService(api_, "counter");
  ASSERT_TRUE(vs.ok());
  auto tx = vs->CreateServerTransaction(api_, {{"cz_id", {{"given_name", false}}}});
  ASSERT_TRUE(tx.ok());
  sim_->Answer(tx->ID);
  // Fails just the second of the two requests that `Get` makes, and just once, so the next `Get`
  // meets a working API.
  sim_->AddFault({{"op", "result"}, {"status", 500}, {"times", 1}});
  EXPECT_EQ(tx->Get(api_).message(), "unexpected response code: 500");
  // The state is stored before the result is read, so it is kept when that read fails. The caller
  // sees an error together with an empty result list, and calling `Get` again reads the result.
  EXPECT_EQ(tx->State, "RESPONSE_RECEIVED");
  EXPECT_TRUE(tx->Results.empty());
  // The test citizen's own answer once the API recovers.
  ASSERT_TRUE(tx->Get(api_).ok());
  ASSERT_EQ(tx->Results.size(), 1u);
  EXPECT_EQ(tx->Results[0].GivenName, "Jana");
}

TEST_F(EdokladyTest, BadBodiesFailWithTheDecodersError) {
  const std::string bad_time = "2024-01-01 10:00:00";
  // The expected text is taken from the time parser itself, so the test demands that its error is
  // passed on unchanged without fixing the wording here.
  const std::string time_error(velmor::Time::Parse(bad_time).status().message());
  // An empty `error` means that the call must fail but its text is not compared.
  struct Case {
    std::string op, body, error;
  } cases[] = {
      {"transaction", R"({"id":"t","state":"OPEN","validTo":")" + bad_time + "\"}", time_error},
      {"get", R"({"id":"c","qrCode":{"validTo":")" + bad_time + "\"}}", time_error},
      {"transaction", R"({"id":"t","state":7})",
       "json: cannot unmarshal number into field transaction.state of type string"},
      {"get", "{", ""},
      {"list", R"({"total":1,"items":{}})", ""},
  };
  for (const Case& c : cases) {
    sim_->ClearFaults();
    sim_->AddFault({{"op", c.op}, {"status", 200}, {"body", c.body}});
    TVirtualService vs;
    vs.ID = "c";
    TServerTransaction tx("t");
    absl::Status s = c.op == "transaction" ? tx.Get(api_)
                     : c.op == "get"       ? vs.Get(api_)
                                           : ListVirtualServices(api_).status();
    ASSERT_FALSE(s.ok()) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(s.message(), c.error) << c.body;
    }
    // In the first case the state "OPEN" stands before the bad time, yet it is not stored: the
    // object changes after the whole body has been decoded, or not at all.
    EXPECT_EQ(tx.State, "");
    EXPECT_EQ(vs.ID, "c");
  }
  // Unknown keys are ignored, missing ones stay empty.
  sim_->AddFault({{"op", "transaction"}, {"status", 200}, {"body", R"({"ID":"T","extra":1})"}});
  TServerTransaction tx("t");
  ASSERT_TRUE(tx.Get(api_).ok());
  // The key "ID" fills the field normally sent as "id", so keys of the body match regardless of
  // case. Names of credentials, in contrast, are compared exactly.
  EXPECT_EQ(tx.ID, "T");
  EXPECT_EQ(tx.State, "");
}

TEST_F(EdokladyTest, TransportFailuresAreReported) {
  sim_->AddFault({{"op", "get"}, {"drop", true}});
  TVirtualService vs;
  vs.ID = "c";
  EXPECT_FALSE(vs.Get(api_).ok());

  // A server the client does not trust.
  auto untrusted = std::make_shared<Settings>(*SettingsFor(kClientName));
  // The settings are copied because `SettingsFor` returns them as const. Without the simulator's
  // CA file its certificate can't be verified, so the handshake fails.
  untrusted->extra_ca_file.clear();
  EXPECT_THAT(std::string(ListVirtualServices(API(untrusted)).status().message()),
              HasSubstr("certificate"));

  auto closed = std::make_shared<Settings>(*SettingsFor(kClientName));
  closed->base_url = "https://127.0.0.1:" + std::to_string(velmor::testing::FreePort());
  EXPECT_FALSE(ListVirtualServices(API(closed)).ok());

  auto bad_url = std::make_shared<Settings>(*SettingsFor(kClientName));
  // A URL that can't be parsed has to come back as an error status like the other failures, not
  // stop the process.
  bad_url->base_url = "::not a url";
  EXPECT_FALSE(ListVirtualServices(API(bad_url)).ok());
}

TEST_F(EdokladyTest, StalledHandshakeEndsAtItsOwnLimit) {
  auto settings = std::make_shared<Settings>(*SettingsFor(kClientName));
  // The handshake is held for 3000 ms, longer than both limits, so the message shows which one
  // ended it. The second call is answered after 1000 ms, past the handshake's 300 ms but within
  // the request's 2500 ms, and must succeed.
  settings->timeouts.handshake = std::chrono::milliseconds(300);
  settings->timeouts.request = std::chrono::milliseconds(2500);
  sim_->AddFault({{"op", "handshake"}, {"delayMs", 3000}, {"times", 1}});
  EXPECT_EQ(ListVirtualServices(API(settings)).status().message(), "TLS handshake timeout");
  // Once the handshake is done, a slow answer is bound by the request's limit only.
  sim_->AddFault({{"op", "list"}, {"delayMs", 1000}, {"times", 1}});
  EXPECT_TRUE(ListVirtualServices(API(settings)).ok());
}

// A caller's bounds end a call that eDoklady would still answer within the call's own
// limits: a deadline that passed sends nothing, a nearer deadline or a caller that went away
// ends a stalled answer.
TEST_F(EdokladyTest, CallerBoundsEndTheCall) {
  const auto now = std::chrono::steady_clock::now;
  // Serves twice: as the `gone` test of the third case, so that the caller leaves once the request
  // has arrived, and as the check of whether a request was sent.
  const auto received = [] { return !sim_->Requests().empty(); };
  // The deadlines count from the building of this table, not from the start of each case. The 2 s
  // of the second case are therefore already running during the first, which has to be quick. The
  // third has no deadline, so nothing but the caller's leaving can end it early.
  const struct {
    std::string name;
    CallBounds bounds;
    absl::StatusCode code;
    std::string message;  // empty: curl's own text
    bool sent;
  } cases[] = {
      {"deadline passed",
       {now() - std::chrono::seconds(1), nullptr},
       absl::StatusCode::kDeadlineExceeded,
       "caller's deadline passed",
       false},
      {"deadline during the answer",
       {now() + std::chrono::seconds(2), nullptr},
       absl::StatusCode::kUnavailable,
       "",
       true},
      {"caller gone during the answer",
       {std::chrono::steady_clock::time_point::max(), received},
       absl::StatusCode::kCancelled,
       "call abandoned: the caller went away",
       true},
  };
  for (const auto& c : cases) {
    // `received` has to start out false. A request left from the case before would make the caller
    // count as gone before anything is sent.
    sim_->Reset();
    // Well within the call's own 30 s limit.
    sim_->AddFault({{"op", "list"}, {"delayMs", 6000}, {"times", 1}});
    const absl::Status s = ListVirtualServices(api_, c.bounds).status();
    EXPECT_EQ(s.code(), c.code) << c.name << ": " << s;
    // The code differs too: a deadline that had passed beforehand gives `kDeadlineExceeded`, while
    // one that passes during the answer gives `kUnavailable`.
    if (!c.message.empty()) {
      EXPECT_EQ(s.message(), c.message) << c.name;
    }
    EXPECT_EQ(received(), c.sent) << c.name;
    // The stand-in sees the connection closed while it still holds the request.
    EXPECT_TRUE(WaitFor([&] { return sim_->Connections()["closedWhileHeld"] == (c.sent ? 1 : 0); },
                        std::chrono::seconds(5)))
        << c.name << ": " << sim_->Connections();
  }
}

// Requests wait on the road's one thread, not on one each: many held at once by a stalled
// eDoklady leave the process's thread count as it was, and when their callers go away every
// connection is closed and every descriptor given back.
TEST_F(EdokladyTest, ManyStalledCallsHoldNoThreadEach) {
  constexpr int kCalls = 200;
  // The simulator needs a thread for each request it holds, so it gets 216 for 200 calls. With
  // fewer, the count of held requests could not reach `kCalls`.
  testing::EdokladySim stalled({"--threads", std::to_string(kCalls + 16)});
  API api(SettingsFor(kClientName, stalled));
  // Done before the baseline is taken: whatever the first call sets up for good would otherwise be
  // counted as growth.
  ASSERT_TRUE(ListVirtualServices(api).ok());  // the loop and the trust roots are ready
  stalled.AddFault({{"op", "get"}, {"delayMs", 60000}});
  const int threads = Threads();
  const int descriptors = Descriptors();

  // Written by the test and read through `gone` while the calls run on the road's thread, hence
  // atomic.
  std::atomic<bool> left{false};
  CallBounds bounds;
  bounds.gone = [&left] { return left.load(); };
  Answers answers;
  for (int i = 0; i < kCalls; ++i) {
    api.apiCall("/integration/virtualServiceCounters/c" + std::to_string(i), "", "GET",
                std::nullopt, bounds, answers.Next());
  }
  int most_threads = 0, most_descriptors = 0;
  // Samples the peak at each check, since a thread started and ended between the first and last
  // look would be missed by comparing just those two.
  const auto watch = [&] {
    most_threads = std::max(most_threads, Threads());
    most_descriptors = std::max(most_descriptors, Descriptors());
  };
  EXPECT_TRUE(WaitFor([&] { return stalled.Connections()["held"] == kCalls; },
                      std::chrono::seconds(60), watch))
      << stalled.Connections();
  EXPECT_EQ(answers.Count(), 0u);
  EXPECT_EQ(most_threads, threads);
  // Each held call has a connection open, so at least 200 descriptors are added. This also shows
  // that the calls really ran at the same time and were not queued, without which the steady
  // thread count would prove little.
  EXPECT_GE(most_descriptors, descriptors + kCalls) << "one connection per call";

  // One flag ends all 200 calls, because each was given the same bounds. The answers must come
  // within 10 s although the simulator would hold them for 60 s.
  left = true;
  EXPECT_TRUE(WaitFor([&] { return answers.Count() == kCalls; }, std::chrono::seconds(10), watch));
  for (const absl::Status& s : answers.All()) {
    EXPECT_EQ(s.message(), "call abandoned: the caller went away");
    EXPECT_EQ(s.code(), absl::StatusCode::kCancelled);
  }
  EXPECT_TRUE(WaitFor([&] { return stalled.Connections()["closedWhileHeld"] == kCalls; },
                      std::chrono::seconds(10)))
      << stalled.Connections();
  EXPECT_EQ(most_threads, threads);
  // Compared with the baseline from after the first call, so even one connection left open would
  // show.
  EXPECT_EQ(Descriptors(), descriptors);
}

// Destroying the road ends what still runs: every callback runs once, with the road's own
// error, and the connections are closed. A callback that sends again meanwhile gets the same
// error at once.
TEST_F(EdokladyTest, DestroyingTheRoadEndsItsCalls) {
  constexpr int kCalls = 6;  // within the stand-in's 8 workers
  auto api = std::make_unique<API>(SettingsFor(kClientName));
  // The callbacks run while the object is being destroyed, and `unique_ptr::reset` clears the
  // pointer before it deletes. `api` would be null inside them, so they need this plain pointer.
  API* road = api.get();
  sim_->AddFault({{"op", "list"}, {"delayMs", 30000}});
  Answers answers, again;
  for (int i = 0; i < kCalls; ++i) {
    api->apiCall("/integration/virtualServiceCounters", "size=100", "GET", std::nullopt, {},
                 [&again, road, record = answers.Next()](absl::StatusOr<Response> r) mutable {
                   // Sends from inside the callback before recording the first answer. The road is
                   // closing by then, so this request has to be refused and its callback run,
                   // rather than be queued and lost.
                   road->apiCall("/integration/virtualServiceCounters", "", "GET", std::nullopt, {},
                                 again.Next());
                   // A `ResponseCallback` is called as an rvalue, once. The lambda is `mutable` so
                   // that the captured callback can be moved from.
                   std::move(record)(std::move(r));
                 });
  }
  ASSERT_TRUE(
      WaitFor([] { return sim_->Connections()["held"] == kCalls; }, std::chrono::seconds(20)));
  const auto start = std::chrono::steady_clock::now();
  api.reset();
  // The answers are held for 30 s, so returning within 5 s shows that the destructor ends the
  // calls instead of waiting for them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Counted with no wait in between: once the destructor has returned no callback is still to
  // come, so what the callbacks refer to may then be destroyed.
  ASSERT_EQ(answers.Count(), kCalls) << "every callback has run when the destructor returns";
  ASSERT_EQ(again.Count(), kCalls);
  for (Answers* each : {&answers, &again}) {
    for (const absl::Status& s : each->All()) {
      EXPECT_EQ(s.message(), kRoadClosed);
      EXPECT_EQ(s.code(), absl::StatusCode::kUnavailable);
    }
  }
  EXPECT_TRUE(WaitFor([] { return sim_->Connections()["closedWhileHeld"] == kCalls; },
                      std::chrono::seconds(10)))
      << sim_->Connections();
}

// Every call, one after the other or side by side, opens its own connection with a full
// handshake: no connection is reused and no session is offered for resumption. A callback
// may send the next request from the road's own thread.
TEST_F(EdokladyTest, EveryCallHasItsOwnConnectionAndFullHandshake) {
  ASSERT_TRUE(ListVirtualServices(api_).ok());
  ASSERT_TRUE(ListVirtualServices(api_).ok());
  Answers side_by_side;
  for (int i = 0; i < 4; ++i) {
    api_.apiCall("/integration/virtualServiceCounters", "", "GET", std::nullopt, {},
                 side_by_side.Next());
  }
  // The inner callbacks refer to this promise, which stays alive because the test blocks on its
  // future before leaving the scope.
  std::promise<absl::Status> chained;
  api_.apiCall("/integration/virtualServiceCounters", "", "GET", std::nullopt, {},
               [this, &chained](absl::StatusOr<Response> first) {
                 if (!first.ok()) return chained.set_value(first.status());
                 // This runs on the road's own thread. A road that waited here for its own loop
                 // would hang, so the call must just queue the request and return.
                 api_.apiCall("/integration/virtualServiceCounters", "", "GET", std::nullopt, {},
                              [&chained](absl::StatusOr<Response> second) {
                                chained.set_value(second.status());
                              });
               });
  EXPECT_TRUE(chained.get_future().get().ok());
  // The chained calls can finish before the four others, so those are awaited on their own before
  // their results are read.
  ASSERT_TRUE(WaitFor([&] { return side_by_side.Count() == 4; }, std::chrono::seconds(10)));
  for (const absl::Status& s : side_by_side.All()) EXPECT_TRUE(s.ok()) << s;

  const Json requests = sim_->Requests();
  // Two calls one after the other, four side by side and two chained make 8 requests. As many
  // handshakes mean that no connection was shared.
  ASSERT_EQ(requests.size(), 8u);
  for (const Json& r : requests) EXPECT_EQ(r["resumed"], false);
  const Json connections = sim_->Connections();
  EXPECT_EQ(connections["handshakes"], 8) << connections;
  EXPECT_EQ(connections["pskOffered"], 0) << connections;
}

TEST_F(EdokladyTest, OversizedAndCutOffBodiesFail) {
  // 17 << 20 is 17825792 bytes, above the limit of 16777216 (16 << 20), so reading has to stop
  // with an error instead of storing the whole body.
  sim_->AddFault({{"op", "list"}, {"status", 200}, {"bodyBytes", 17 << 20}, {"times", 1}});
  EXPECT_EQ(ListVirtualServices(api_).status().message(),
            "response body too large (more than 16777216 bytes)");
  // The body given is valid JSON, so the failure must come from the transfer that was cut short,
  // not from the decoder.
  sim_->AddFault({{"op", "list"},
                  {"status", 200},
                  {"body", R"({"total":0,"items":[]})"},
                  {"truncate", true},
                  {"times", 1}});
  EXPECT_THAT(std::string(ListVirtualServices(api_).status().message()),
              HasSubstr("transfer closed"));
  EXPECT_TRUE(ListVirtualServices(api_).ok()) << "the next call is served as usual";
}

// A server that sends header lines without end is cut off by libcurl's own bound on an
// answer's headers (300 KiB), long before the lines fill the memory.
TEST_F(EdokladyTest, EndlessHeadersAreCutOff) {
  // A normal call first, so that memory needed by any call is part of the baseline and not of the
  // growth measured below.
  ASSERT_TRUE(ListVirtualServices(api_).ok());
  const long before = PeakResidentKiB();
  // The fault sends 32 << 20 bytes of headers, 32 MiB. Storing them all would raise the peak by
  // about that much, far past the 8 << 10 KiB, or 8 MiB, allowed below.
  sim_->AddFault({{"op", "list"},
                  {"status", 200},
                  {"body", R"({"total":0,"items":[]})"},
                  {"headerBytes", 32 << 20},
                  {"times", 1}});
  EXPECT_THAT(std::string(ListVirtualServices(api_).status().message()),
              HasSubstr("Too large response headers"));
  // The peak resident size doesn't fall again, so the difference still shows memory that was freed
  // before this line.
  EXPECT_LT(PeakResidentKiB() - before, 8 << 10) << "KiB more at the peak";
  EXPECT_TRUE(ListVirtualServices(api_).ok()) << "the next call is served as usual";
}

TEST_F(EdokladyTest, HandshakeErrorsReachTheCaller) {
  {
    // Adds a second certificate whose key is elliptic-curve. It is found by its name but can't
    // make an RSA-PSS signature, which gives the last case its own error.
    velmor::EvpPkeyPtr ec = mtls::testing::MakeECKey();
    velmor::X509Ptr cert = mtls::testing::MakeCert(mtls::testing::Spec({"Elliptic"}), ec.get());
    mtls::testing::WriteStoreEntry(mtls::SystemStoreDir("LOCAL_MACHINE"), "ec", cert.get(),
                                   ec.get());
  }
  struct Case {
    std::string common_name, error;
  } cases[] = {
      {"", "certificate not found"},
      {"Somebody Else", "certificate not found"},
      {"velmor test client", "certificate not found"},
      {"Elliptic", "certificate key cannot sign with RSA-PSS"},
  };
  for (const Case& c : cases) {
    API api(SettingsFor(c.common_name));
    EXPECT_EQ(ListVirtualServices(api).status().message(), c.error) << c.common_name;
  }
  // All four cases end during the handshake, before any HTTP request could be sent.
  EXPECT_TRUE(sim_->Requests().empty());

  // Here the client's certificate is fine but the server doesn't offer RSA-PSS, so the client has
  // to give up with an error of its own.
  testing::EdokladySim no_pss({"--no-pss"});
  API api(SettingsFor(kClientName, no_pss));
  EXPECT_EQ(ListVirtualServices(api).status().message(), "unsupported signature scheme");

  // eDoklady's refusal of the certificate: it is there, and it does not let the gateway in.
  velmor::EvpPkeyPtr other_key = mtls::testing::MakeECKey();
  mtls::testing::CertSpec other_spec = mtls::testing::Spec({"Another CA"});
  // Marked as a CA because the second simulator accepts client certificates issued by this one.
  // The suite's certificate is not, so the server refuses it.
  other_spec.ca = true;
  const velmor::X509Ptr other_ca = mtls::testing::MakeCert(other_spec, other_key.get());
  root_->WriteFile("other-ca.crt", mtls::testing::CertPem(other_ca.get()));
  testing::EdokladySim strange({"--client-ca", root_->Path("other-ca.crt")});
  API refused(SettingsFor(kClientName, strange));
  const absl::Status s = ListVirtualServices(refused).status();
  // The beginning is compared and the rest left open, since it depends on the alert the server
  // chooses. The code tells this refusal apart from a server that can't be reached.
  EXPECT_THAT(std::string(s.message()), ::testing::StartsWith("remote error: tls: ")) << s;
  EXPECT_EQ(s.code(), absl::StatusCode::kPermissionDenied) << s;
}

// Wraps the store's provider to watch (and optionally fail) the handshake signature.
class WatchedSigner : public mtls::Signer {
 public:
  WatchedSigner(std::shared_ptr<const mtls::Signer> inner, std::vector<mtls::SignerOpts>* seen,
                absl::Status fail)
      : inner_(std::move(inner)), seen_(seen), fail_(std::move(fail)) {}
  // Passes on the real public key, because the signature made by `inner_` has to match the
  // certificate that is presented.
  EVP_PKEY* Public() const override { return inner_->Public(); }
  absl::StatusOr<std::string> Sign(std::string_view digest,
                                   const mtls::SignerOpts& opts) const override {
    // Recorded before the choice to fail, so refused attempts are counted as well. The vector
    // belongs to the provider, which must outlive this signer.
    seen_->push_back(opts);
    if (!fail_.ok()) return fail_;
    return inner_->Sign(digest, opts);
  }

 private:
  std::shared_ptr<const mtls::Signer> inner_;
  std::vector<mtls::SignerOpts>* seen_;
  absl::Status fail_;
};

// Gets the real certificate from the store and replaces its key with a `WatchedSigner`. Lookup
// errors are passed on without wrapping.
class WatchedProvider : public mtls::ClientCertificateProvider {
 public:
  explicit WatchedProvider(absl::Status fail) : fail_(std::move(fail)) {}
  absl::StatusOr<mtls::TLSClientCertificate> GetClientCertificate(
      std::span<const uint16_t> schemes) const override {
    auto cert = mtls::SystemSigner("LOCAL_MACHINE", kClientName).GetClientCertificate(schemes);
    if (cert.ok()) {
      cert->private_key = std::make_shared<WatchedSigner>(cert->private_key, &seen, fail_);
    }
    return cert;
  }
  // Mutable because `GetClientCertificate` is const yet hands out a pointer to this list for the
  // signer to fill.
  mutable std::vector<mtls::SignerOpts> seen;

 private:
  absl::Status fail_;
};

TEST_F(EdokladyTest, HandshakeSignsThroughTheSignerWithPSS) {
  // The first round signs for real, the second refuses. An OK status has an empty message, so the
  // one comparison below covers both: success, and the signer's own text reaching the caller
  // unchanged.
  for (const absl::Status& fail : {absl::OkStatus(), absl::UnknownError("key storage refused")}) {
    auto provider = std::make_shared<WatchedProvider>(fail);
    auto settings = std::make_shared<Settings>(*SettingsFor(kClientName));
    settings->provider = provider;
    const absl::Status s = ListVirtualServices(API(settings)).status();
    EXPECT_EQ(s.message(), fail.message());
    // One signature for each handshake, also after a refusal: the call doesn't try again.
    ASSERT_EQ(provider->seen.size(), 1u);
    EXPECT_EQ(provider->seen[0].hash, mtls::HashFunction::kSHA256);
    EXPECT_EQ(provider->seen[0].pss_salt_length, mtls::kPSSSaltLengthEqualsHash);
  }
}

TEST_F(EdokladyTest, SettingsAreSwappedWhole) {
  mtls::testing::AddClientCertificate(mtls::SystemStoreDir("LOCAL_MACHINE"), "second",
                                      "Second Client");
  API api(SettingsFor(kClientName));
  ASSERT_TRUE(ListVirtualServices(api).ok());
  // The same `API` object takes the new settings for its next call, which therefore presents the
  // other certificate. No connection made with the old one is used again.
  api.SetSettings(SettingsFor("Second Client"));
  ASSERT_TRUE(ListVirtualServices(api).ok());
  const Json all = sim_->Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["clientCommonName"], kClientName);
  EXPECT_EQ(all[1]["clientCommonName"], "Second Client");
}

TEST(SettingsTest, EnvironmentOverridesTheBuiltInURL) {
  // Values inherited from the shell that runs the tests would hide the defaults.
  unsetenv("CORVANE_EDOKLADY_URL");
  unsetenv("CORVANE_EDOKLADY_CA");
  auto defaults = SettingsFromEnvironment(nullptr);
  EXPECT_EQ(defaults->base_url, "https://capi.edoklady.gov.cz");
  EXPECT_EQ(defaults->extra_ca_file, "");
  setenv("CORVANE_EDOKLADY_URL", "https://127.0.0.1:9", 1);
  setenv("CORVANE_EDOKLADY_CA", "/tmp/ca.pem", 1);
  auto provider = std::make_shared<mtls::SystemSigner>("LOCAL_MACHINE", "x");
  auto s = SettingsFromEnvironment(provider);
  EXPECT_EQ(s->base_url, "https://127.0.0.1:9");
  EXPECT_EQ(s->extra_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(s->provider, provider);
  // The environment belongs to the whole process, so the variables are removed again for the tests
  // that follow.
  unsetenv("CORVANE_EDOKLADY_URL");
  unsetenv("CORVANE_EDOKLADY_CA");
}

TEST(SettingsTest, TimeLimitsFromTheEnvironment) {
  using std::chrono::milliseconds;
  // The value is taken whole or not at all. In "100,0,300" the zero is not allowed, and the valid
  // 100 and 300 are dropped with it, leaving the defaults of 30 s, 10 s and 30 s. A missing number
  // or text that isn't a number has the same effect.
  struct Case {
    const char* value;
    Timeouts want;
  } cases[] = {
      {nullptr, {milliseconds(30000), milliseconds(10000), milliseconds(30000)}},
      {"100,20,300", {milliseconds(100), milliseconds(20), milliseconds(300)}},
      {"100,20", {milliseconds(30000), milliseconds(10000), milliseconds(30000)}},
      {"100,0,300", {milliseconds(30000), milliseconds(10000), milliseconds(30000)}},
      {"a,b,c", {milliseconds(30000), milliseconds(10000), milliseconds(30000)}},
  };
  for (const Case& c : cases) {
    if (c.value != nullptr) {
      setenv("CORVANE_EDOKLADY_TIMEOUTS_MS", c.value, 1);
    } else {
      // A null value stands for the variable being absent, so one set by the case before has to be
      // removed.
      unsetenv("CORVANE_EDOKLADY_TIMEOUTS_MS");
    }
    const Timeouts got = SettingsFromEnvironment(nullptr)->timeouts;
    EXPECT_EQ(got.connect, c.want.connect) << (c.value ? c.value : "unset");
    EXPECT_EQ(got.handshake, c.want.handshake) << (c.value ? c.value : "unset");
    EXPECT_EQ(got.request, c.want.request) << (c.value ? c.value : "unset");
  }
  unsetenv("CORVANE_EDOKLADY_TIMEOUTS_MS");
}

}  // namespace
}  // namespace edoklady

namespace edoklady {
namespace {

// A road that answers each request later, from a thread of its own, as the event loop of
// the HTTPS road does.
class LaterTransport final : public Transport {
 public:
  ~LaterTransport() override {
    // Destroying a `std::thread` that is still joinable ends the process. Joining also means that
    // the callbacks have run by the time the road is gone.
    for (std::thread& t : threads_) t.join();
  }
  void apiCall(std::string_view path, std::string_view, std::string_view,
               const std::optional<std::string>&, const CallBounds&,
               ResponseCallback done) const override {
    // Guards the paths and the list of threads: the test makes the first call, while the request
    // for the result is sent from the callback on the first answer's thread.
    std::lock_guard<std::mutex> lock(mu_);
    paths_.emplace_back(path);
    Response r;
    r.status = 200;
    // The path decides the answer: one ending in /result gets the presentation's data, any other
    // gets a transaction in the state that makes the client ask for the result next.
    r.body = path.ends_with("/result")
                 ? R"({"presentationResult":"SUCCESS","obtainedDocuments":[{"documentName":"ID",
                      "obtainedCredentials":[{"name":"family_name","value":"Nováková"}]}]})"
                 : R"({"id":"t1","state":"RESPONSE_RECEIVED","validTo":"2030-01-01T10:00:00Z"})";
    // The thread gets its own copy of the response and takes over the callback, because the locals
    // of this function are gone when it wakes. `mutable` allows the callback to be moved out for
    // its one call.
    threads_.emplace_back([r, done = std::move(done)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::move(done)(r);
    });
  }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> paths_;
  mutable std::vector<std::thread> threads_;
};

// The refresh that answers later needs nothing of the object it was started on: that may be
// gone before the road answers; the state, then the result, arrive in the copy handed over.
TEST(TransactionWithoutWaitingTest, RefreshOutlivesTheObjectItStartedFrom) {
  LaterTransport road;
  std::promise<absl::StatusOr<TServerTransaction>> answered;
  {
    // The object lives just for this block. The answer comes about 20 ms later, when it is
    // normally already destroyed, so a callback that used it would touch freed memory.
    const TServerTransaction started("t1");
    started.Get(road, {}, [&answered](absl::StatusOr<TServerTransaction> tx) {
      answered.set_value(std::move(tx));
    });
  }
  std::future<absl::StatusOr<TServerTransaction>> got = answered.get_future();
  // The wait has a limit so that a lost callback fails the test instead of hanging it.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const absl::StatusOr<TServerTransaction> tx = got.get();
  ASSERT_TRUE(tx.ok()) << tx.status();
  EXPECT_EQ(tx->State, "RESPONSE_RECEIVED");
  EXPECT_EQ(tx->ResultStatus, "SUCCESS");
  ASSERT_EQ(tx->Results.size(), 1u);
  EXPECT_EQ(tx->Results[0].FamilyName, "Nováková");
  // Both requests in this order show that the one for the result was sent after the state had come
  // in, with the ID still known although the first object was gone.
  EXPECT_THAT(road.paths(), ElementsAre("/integration/presentation/server/transactions/t1",
                                        "/integration/presentation/server/transactions/t1/result"));
}

}  // namespace
}  // namespace edoklady
