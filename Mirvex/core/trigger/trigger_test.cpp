/*
 * Exercises the trigger server over real loopback connections, with a recording shell and a
 * recording store in place of the window and the verification flow. A request passes through the
 * server's checks, then to the store, then to the shell. The handler has finished when the reply
 * arrives, so the tests read the recorded values right after it without waiting. Oversized
 * requests go through a raw socket, because they announce bodies that are not sent in full. Listen
 * failures are tested by running the serving call on the test's own thread.
 */
#include "core/trigger/trigger.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_root.h"

namespace mirvex {
namespace {

using ::testing::HasSubstr;

// Records the window operations the routes ask for.
class RecordingShell : public Shell {
 public:
  void windowTransactionShow(bool show) override {
    if (throwOnShow) throw std::runtime_error("window failed");
    // A call with false adds 100, so a window that was merely prepared cannot pass for one that
    // was shown: one proper opening gives 1, one preparation gives 100.
    shows += show ? 1 : 100;
  }
  void windowTransactionClose() override { ++closes; }
  bool windowTransactionVisible() override { return visible; }
  void windowConfigShow() override {}
  void windowConfigClose() override {}
  void windowPrintShow() override {}
  void windowCacheCreate() override {}
  void messageBox(std::string_view, std::string_view, int) override {}

  // Atomic because server threads and the test thread both use these fields.
  std::atomic<int> shows{0};
  std::atomic<int> closes{0};
  std::atomic<bool> visible{false};
  std::atomic<bool> throwOnShow{false};
};

// What the server stored, as the verification flow would keep it.
class Stored {
 public:
  // The returned function points back to this object, which must therefore outlive the server it
  // is given to.
  TriggerServer::Store store() {
    return [this](std::string id, std::string request) {
      std::lock_guard lock(mu_);
      triggerID_ = std::move(id);
      startRequest_ = std::move(request);
      ++calls_;
    };
  }
  std::string triggerID() {
    std::lock_guard lock(mu_);
    return triggerID_;
  }
  std::string startRequest() {
    std::lock_guard lock(mu_);
    return startRequest_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  // Not empty at first, so a stored empty text can be told from nothing having been stored.
  std::string triggerID_ = "earlier", startRequest_ = "earlier";
  int calls_ = 0;
};

// Sends `request` on a fresh connection, leaving the sending side open, and returns the
// response up to the end of its body; what came until the connection ended or 10 s passed
// with nothing to read.
std::string rawExchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{10, 0};
  // The limit applies to each recv, not to the whole exchange.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // With MSG_NOSIGNAL, a connection the server has already closed makes send fail instead of
  // killing the test with SIGPIPE. A failed connect or a short send leaves the reply empty, which
  // fails the caller's checks.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (;;) {
      const size_t head = reply.find("\r\n\r\n");
      const size_t length = reply.find("Content-Length: ");
      // The reply is complete once the headers, their 4-byte end mark and the announced body are
      // there; for "request body too large\n" that is head + 4 + 23 bytes. The 16 skips
      // "Content-Length: ". Without that header, length is npos, never below head, and reading
      // goes on until the connection ends or times out.
      if (head != std::string::npos && length < head &&
          reply.size() >= head + 4 + std::stoul(reply.substr(length + 16))) {
        break;
      }
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

class TriggerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = velmor::testing::FreePort();
    server_.start(absl::StrFormat("127.0.0.1:%d", port_));
    // Returns once the port is bound, so the first request of a test cannot come too early.
    ASSERT_TRUE(server_.waitListening());
  }

  int get(const std::string& target) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get(target.c_str());
    // -1 stands for no response at all, which no expected status equals.
    return res ? res->status : -1;
  }

  // The order matters: the server is declared after the shell and the store it uses, so it is
  // destroyed first and its threads are joined while both still exist.
  RecordingShell shell_;
  Stored stored_;
  TriggerServer server_{&shell_, stored_.store()};
  int port_ = 0;
};

TEST_F(TriggerServerTest, TriggerStoresParametersAndOpensTheWindow) {
  struct Case {
    std::string target;
    std::string triggerID;
    std::string startRequest;
  };
  // Values are decoded after the query is split, so %26 becomes a "&" inside the identifier and
  // does not start a new parameter. Of a repeated parameter the first value counts, and an absent
  // one is stored as empty text.
  const Case cases[] = {
      {"/triggernewdocument?trigger_id=abc123&start_transaction=default", "abc123", "default"},
      {"/triggernewdocument?trigger_id=a%20b%26c&start_transaction=x%2By", "a b&c", "x+y"},
      {"/triggernewdocument?trigger_id=first&trigger_id=second", "first", ""},
      {"/triggernewdocument", "", ""},
  };
  int calls = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(get(c.target), 200) << c.target;
    // The increment here sets the count for the next check too: each request must open the window
    // once and store once.
    EXPECT_EQ(shell_.shows, ++calls) << c.target;
    EXPECT_EQ(stored_.calls(), calls) << c.target;
    EXPECT_EQ(stored_.triggerID(), c.triggerID) << c.target;
    EXPECT_EQ(stored_.startRequest(), c.startRequest) << c.target;
  }
}

// Identifiers that would break what the templates write are refused with 400: nothing
// stored, no window. The limits themselves pass.
TEST_F(TriggerServerTest, UnfitTriggerIdentifiersAreRefused) {
  const std::string longest(256, 'x');
  // The limit is 256 bytes: 256 pass, 257 do not. %C2%85 decodes to U+0085, inside the refused
  // range 0x7F to 0x9F, while malformed UTF-8 is caught by the decoder.
  const struct {
    std::string query;
    int status;
  } cases[] = {
      {"%07", 400},         {"a%0Ab", 400},  {"tab%09", 400},
      {"%7F", 400},         {"%C2%85", 400},  // a control character outside ASCII
      {"%FF", 400},         {"%C3", 400},     // cut short
      {"%C0%AF", 400},                        // overlong
      {"%ED%A0%80", 400},                     // surrogate half
      {longest + "y", 400}, {longest, 200},  {"%C5%BDlu%C5%A5ou%C4%8Dk%C3%BD k%C5%AF%C5%88", 200},
  };
  int stored = 0;
  for (const auto& c : cases) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get(("/triggernewdocument?trigger_id=" + c.query).c_str());
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query;
    if (c.status == 400) {
      EXPECT_EQ(res->body, "invalid trigger_id\n") << c.query;
    } else {
      ++stored;
    }
    // The expected count grows only with accepted cases, so a refused identifier that reached the
    // store or the window would show up here.
    EXPECT_EQ(stored_.calls(), stored) << c.query;
    EXPECT_EQ(shell_.shows, stored) << c.query;
  }
  EXPECT_EQ(stored_.triggerID(), "\u017dlu\u0165ou\u010dk\u00fd k\u016f\u0148");
}

// A request that announces a body over the limit is answered from its headers: the server
// does not wait for the 10 MB that this client never sends.
TEST_F(TriggerServerTest, LargeBodiesAreRefusedUnread) {
  // These cover an announced length on a method without a route, the same on a routed one, and a
  // chunked body, which gives no length and is refused for that.
  const std::string heads[] = {
      "POST /triggernewdocument HTTP/1.1\r\nHost: h\r\nContent-Length: 10485760\r\n\r\n",
      "GET /triggernewdocument HTTP/1.1\r\nHost: h\r\nContent-Length: 10485760\r\n\r\n",
      "POST /cancelnewdocument HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const std::string& head : heads) {
    const std::string reply = rawExchange(port_, head + std::string(4096, 'x'));
    // A POST to these paths would otherwise get 404, so 400 shows that the check runs before
    // routing.
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400 ")) << head;
    EXPECT_THAT(reply, HasSubstr("request body too large\n")) << head;
  }
  EXPECT_EQ(stored_.calls(), 0);
  EXPECT_EQ(shell_.shows, 0);
}

TEST_F(TriggerServerTest, CancelClosesOnlyAVisibleWindow) {
  EXPECT_EQ(get("/cancelnewdocument"), 200);
  EXPECT_EQ(shell_.closes, 0);
  // Set by hand, since the recording shell does not change it when the window is shown or closed.
  shell_.visible = true;
  EXPECT_EQ(get("/cancelnewdocument"), 200);
  EXPECT_EQ(shell_.closes, 1);
}

TEST_F(TriggerServerTest, OtherMethodsAndPathsAreNotFound) {
  httplib::Client client("127.0.0.1", port_);
  for (const char* path : {"/triggernewdocument", "/cancelnewdocument"}) {
    // The empty body is announced with length 0, which passes the size check, so the request gets
    // as far as routing and its 404.
    auto res = client.Post(path, "", "text/plain");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  EXPECT_EQ(get("/"), 404);
  EXPECT_EQ(get("/triggernewdocument/x"), 404);
  EXPECT_EQ(shell_.shows, 0);
  EXPECT_EQ(stored_.calls(), 0);
}

TEST_F(TriggerServerTest, AFaultInAHandlerAnswers500AndServingGoesOn) {
  shell_.throwOnShow = true;
  // The throw happens on a server thread, after "t1" has been stored; the server's exception
  // handler turns it into a 500.
  EXPECT_EQ(get("/triggernewdocument?trigger_id=t1"), 500);
  shell_.throwOnShow = false;
  EXPECT_EQ(get("/triggernewdocument?trigger_id=t2"), 200);
  EXPECT_EQ(stored_.triggerID(), "t2");
}

TEST(TriggerServer, WithoutAShellTheRoutesStillAnswer) {
  Stored stored;
  TriggerServer server(nullptr, stored.store());
  const int port = velmor::testing::FreePort();
  server.start(absl::StrFormat("127.0.0.1:%d", port));
  ASSERT_TRUE(server.waitListening());
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/triggernewdocument?trigger_id=x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(stored.triggerID(), "x");
}

TEST(TriggerServer, ListenFailuresAreLogged) {
  httplib::Server occupier;
  // Binding also listens, so the port is taken although this server never accepts a connection.
  // TriggerServer sets SO_REUSEADDR without SO_REUSEPORT, which is why its own bind fails here
  // instead of sharing the port.
  const int busy = occupier.bind_to_any_port("127.0.0.1");
  ASSERT_GT(busy, 0);
  struct Case {
    std::string listen;
    std::string error;
  };
  const Case cases[] = {
      {absl::StrFormat("127.0.0.1:%d", busy),
       absl::StrFormat("geinErr: listen tcp 127.0.0.1:%d: Address already in use\n", busy)},
      {"8085", "geinErr: listen tcp: address 8085: missing port in address\n"},
      {"127.0.0.1:http", "geinErr: listen tcp: address 127.0.0.1:http: invalid port\n"},
      {"127.0.0.1:70000", "invalid port"},
  };
  for (const Case& c : cases) {
    TriggerServer server(nullptr, [](std::string, std::string) {});
    ::testing::internal::CaptureStderr();
    // Called directly, not through start(), so the message is written before the capture ends. No
    // background thread exists, and the destructor's stop() returns at once.
    server.serverGIN(c.listen);  // returns after the failure
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(c.error)) << c.listen;
    // Does not block, because the failure has already moved the server out of its idle phase.
    EXPECT_FALSE(server.waitListening()) << c.listen;
  }
}

}  // namespace
}  // namespace mirvex
