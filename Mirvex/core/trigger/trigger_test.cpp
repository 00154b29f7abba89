#include "core/trigger/trigger.h"

#include "core/trigger/caller.h"
#include "core/trigger/listener.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/process.h"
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

// A connection to the server on loopback that gives up sending or receiving after 10 s;
// -1 when it cannot be made.
int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What the server sends until it closes the connection (or 10 s pass with nothing to read).
std::string readToEnd(int fd) {
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  return reply;
}

// Sends `request` on a fresh connection and returns the whole answer.
std::string rawExchange(int port, const std::string& request) {
  const int fd = connectTo(port);
  std::string reply;
  if (fd >= 0 && sendAll(fd, request)) reply = readToEnd(fd);
  if (fd >= 0) close(fd);
  return reply;
}

// This process's resident memory, sampled every few milliseconds while the watch lives.
class MemoryWatch {
 public:
  MemoryWatch() : before_(resident()), most_(before_) {
    sampler_ = std::thread([this] {
      for (;;) {
        most_ = std::max(most_.load(), resident());
        if (done_) return;  // sampled once more after the end
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~MemoryWatch() { stop(); }
  // How far it rose above where it was when the watch began, in KiB.
  long grownKiB() {
    stop();
    return most_ - before_;
  }

 private:
  static long resident() { return velmor::testing::StatusValue(getpid(), "VmRSS"); }
  void stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  const long before_;
  std::atomic<long> most_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// Open descriptors of this process.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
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

// A request that announces a body over the limit, or a head without end, is answered and
// its connection closed: the server reads none of the 300 MB that this client really
// sends, and its memory stays where it was.
TEST_F(TriggerServerTest, LargeBodiesAreRefusedUnread) {
  constexpr size_t kBody = size_t{300} << 20;
  const std::string length = std::to_string(kBody);
  const struct {
    std::string head;
    bool chunked;
    std::string status, text;
  } cases[] = {
      {"POST /triggernewdocument HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length +
           "\r\n\r\n",
       false, "400", "request body too large\n"},
      {"GET /triggernewdocument HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length +
           "\r\n\r\n",
       false, "400", "request body too large\n"},
      {"POST /cancelnewdocument HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       true, "400", "request body too large\n"},
      // The "body" continues the request target: a head that never ends.
      {"GET /triggernewdocument?trigger_id=", false, "431", "request head too large\n"},
  };
  // The first refusal, without a body, sets up what every request needs (the threads'
  // stacks, the router's first allocations): the watch sees only what the bodies add.
  ASSERT_THAT(rawExchange(port_,
                          "POST /triggernewdocument HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Length: 2048\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 400 "));
  for (const auto& c : cases) {
    MemoryWatch memory;
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.head));
    const std::string piece(64 << 10, 'x');
    const std::string chunk = absl::StrFormat("%x\r\n%s\r\n", piece.size(), piece);
    size_t sent = 0;
    while (sent < kBody && sendAll(fd, c.chunked ? chunk : piece)) sent += piece.size();
    const std::string reply = readToEnd(fd);
    close(fd);
    EXPECT_LT(sent, kBody / 10) << c.head << ": the connection stayed open for the body";
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 " + c.status + " ")) << c.head;
    EXPECT_THAT(reply, HasSubstr(c.text)) << c.head;
    EXPECT_LT(memory.grownKiB(), 4 << 10) << c.head << ": " << sent << " bytes sent";
  }
  EXPECT_EQ(stored_.calls(), 0);
  EXPECT_EQ(shell_.shows, 0);
}

// Only a program that names this server drives it: no web page (its browser adds Origin or
// Sec-Fetch-Site), and no page whose name a rebinding DNS server points here (its Host
// names it). A refused request changes nothing: neither the stored identifier nor the
// window.
TEST_F(TriggerServerTest, RequestsFromWebPagesAndForeignHostsAreRefused) {
  const std::string port = std::to_string(port_);
  const std::string here = "Host: 127.0.0.1:" + port + "\r\n";
  const struct {
    std::string version, headers;
    int status;
  } cases[] = {
      {"HTTP/1.1", here, 200},
      {"HTTP/1.1", "Host: localhost:" + port + "\r\n", 200},
      {"HTTP/1.1", "Host: LocalHost\r\n", 200},
      {"HTTP/1.1", "Host: 127.0.0.1\r\n", 200},
      {"HTTP/1.0", "", 200},
      {"HTTP/1.1", here + "Sec-Fetch-Site: none\r\n", 200},  // typed by the clerk
      {"HTTP/1.1", here + "Sec-Fetch-Site: same-origin\r\n", 200},
      {"HTTP/1.1", "", 400},
      {"HTTP/1.1", "Host: rebind.example:" + port + "\r\n", 400},
      {"HTTP/1.1", "Host: 127.0.0.1.rebind.example:" + port + "\r\n", 400},
      {"HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", 400},
      {"HTTP/1.1", "Host: 127.0.0.1:\r\n", 400},
      {"HTTP/1.1", "Host: [::1]:" + port + "\r\n", 400},  // not the address it listens on
      {"HTTP/1.1", here + "Host: rebind.example\r\n", 400},
      {"HTTP/1.1", here + "Origin: https://rebind.example\r\n", 403},
      {"HTTP/1.1", here + "Origin: null\r\n", 403},
      {"HTTP/1.1", here + "Origin: http://127.0.0.1:" + port + "\r\n", 403},
      {"HTTP/1.1", here + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"HTTP/1.1", here + "Sec-Fetch-Site: same-site\r\n", 403},
      {"HTTP/1.0", "Sec-Fetch-Site: cross-site\r\n", 403},
  };
  shell_.visible = true;
  int accepted = 0;
  std::string lastID = stored_.triggerID();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string id = "case-" + std::to_string(i);
    const std::string trigger = rawExchange(port_, "GET /triggernewdocument?trigger_id=" + id +
                                                       "&start_transaction=default " + c.version +
                                                       "\r\n" + c.headers + "\r\n");
    const std::string cancel =
        rawExchange(port_, "GET /cancelnewdocument " + c.version + "\r\n" + c.headers + "\r\n");
    const std::string status = " " + std::to_string(c.status) + " ";
    EXPECT_THAT(trigger, HasSubstr(status)) << c.version << " " << c.headers;
    EXPECT_THAT(cancel, HasSubstr(status)) << c.version << " " << c.headers;
    if (c.status == 200) {
      ++accepted;
      lastID = id;
    } else {
      EXPECT_THAT(trigger, HasSubstr("request refused: ")) << c.headers;
    }
    EXPECT_EQ(stored_.calls(), accepted) << c.headers;
    EXPECT_EQ(stored_.triggerID(), lastID) << c.headers;
    EXPECT_EQ(shell_.shows, accepted) << c.headers;
    EXPECT_EQ(shell_.closes, accepted) << c.headers;
  }
}

// Clients that trickle their requests (one byte every 2 s), more of them than the server
// keeps waiting at once, hold neither a thread nor a descriptor each, and a real trigger
// is still answered at once.
TEST_F(TriggerServerTest, StalledClientsDoNotBlockARealTrigger) {
  constexpr int kStalled = 64;
  ASSERT_EQ(get("/cancelnewdocument"), 200);  // the server's threads are all up
  const long threadsBefore = velmor::testing::StatusValue(getpid(), "Threads");
  const size_t descriptorsBefore = openDescriptors();
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "G"));
    stalled.push_back(fd);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread trickler([&] {
    const std::string rest = "ET /triggernewdocument?trigger_id=stalled HTTP/1.1\r\n\r\n";
    std::unique_lock lock(mu);
    for (char byte : rest) {
      if (cv.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) return;
      for (int fd : stalled) (void)send(fd, &byte, 1, MSG_NOSIGNAL);
    }
  });

  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::seconds(1));
  client.set_read_timeout(std::chrono::seconds(1));
  client.set_write_timeout(std::chrono::seconds(1));
  auto res = client.Get("/triggernewdocument?trigger_id=real");
  // The server took every stalled connection before the real one, in order.
  const size_t heldByServer = openDescriptors() - descriptorsBefore - kStalled;
  const long threadsNow = velmor::testing::StatusValue(getpid(), "Threads");
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  trickler.join();
  for (int fd : stalled) close(fd);

  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(stored_.triggerID(), "real");
  EXPECT_LT(heldByServer, static_cast<size_t>(kStalled));
  EXPECT_LE(threadsNow, threadsBefore + 1) << "only the test's own trickling thread is new";
}

// A request must arrive whole within the deadline, however its bytes trickle in.
TEST(TriggerServer, UnfinishedRequestsAreClosedAtTheirDeadline) {
  Stored stored;
  BoundedListener::Limits limits;
  limits.requestDeadline = std::chrono::milliseconds(300);
  TriggerServer server(nullptr, stored.store(), limits);
  const int port = velmor::testing::FreePort();
  server.start(absl::StrFormat("127.0.0.1:%d", port));
  ASSERT_TRUE(server.waitListening());
  const std::string request = "GET /triggernewdocument?trigger_id=late HTTP/1.1\r\n\r\n";
  for (const std::chrono::milliseconds gap : {std::chrono::milliseconds(0),  // sends nothing
                                              std::chrono::milliseconds(50)}) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    size_t sent = 0;
    bool closed = false;
    // At most 3 s of trickling: ten times the deadline.
    for (int round = 0; round < 60 && !closed; ++round) {
      if (gap.count() > 0 && sent < request.size()) {
        if (send(fd, &request[sent], 1, MSG_NOSIGNAL) == 1) ++sent;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        char byte;
        closed = recv(fd, &byte, 1, 0) <= 0;
      }
    }
    close(fd);
    EXPECT_TRUE(closed) << "gap " << gap.count() << " ms";
    EXPECT_LT(sent, request.size()) << "gap " << gap.count() << " ms";
  }
  EXPECT_EQ(stored.calls(), 0);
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

// The names a request's Host may give, for servers on every kind of address.
TEST(TriggerCaller, HostNamesTheServer) {
  const struct {
    std::string_view host, configured, local;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:8085", "127.0.0.1", "127.0.0.1", true},
      {"localhost:8085", "127.0.0.1", "127.0.0.1", true},
      {"LOCALHOST", "127.0.0.1", "127.0.0.1", true},
      {"localhost:8086", "127.0.0.1", "127.0.0.1", false},
      {"localhost:+8085", "127.0.0.1", "127.0.0.1", false},
      {"localhost:8085x", "127.0.0.1", "127.0.0.1", false},
      {"127.0.0.2:8085", "127.0.0.2", "127.0.0.2", true},
      {"", "127.0.0.1", "127.0.0.1", false},
      {":8085", "127.0.0.1", "127.0.0.1", false},
      {"[::1]:8085", "::1", "::1", true},
      {"[::1]", "::1", "::1", true},
      {"localhost:8085", "::1", "::1", true},
      {"[::1]x", "::1", "::1", false},
      {"[::1", "::1", "::1", false},
      {"::1", "::1", "::1", false},  // an IPv6 address goes in brackets
      // On a network address: that address or the configured name, never localhost.
      {"192.0.2.10:8085", "192.0.2.10", "192.0.2.10", true},
      {"localhost:8085", "192.0.2.10", "192.0.2.10", false},
      {"counter-pc:8085", "192.0.2.10", "192.0.2.10", false},
      {"Counter-PC:8085", "counter-pc", "192.0.2.10", true},
      // On every interface: the address the request reached, localhost on loopback.
      {"192.0.2.10:8085", "0.0.0.0", "192.0.2.10", true},
      {"198.51.100.7:8085", "0.0.0.0", "192.0.2.10", false},
      {"localhost:8085", "0.0.0.0", "127.0.0.1", true},
      {"0.0.0.0:8085", "0.0.0.0", "192.0.2.10", false},
      {"localhost:8085", "::", "127.0.0.1", true},
      {"[2001:db8::5]:8085", "::", "2001:db8::5", true},
      {"rebind.example:8085", "0.0.0.0", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostNamesServer(c.host, c.configured, 8085, c.local), c.accepted)
        << c.host << " on " << c.configured << " reached at " << c.local;
  }
}

// Where a request ends: after its head and the body a plain Content-Length announces.
TEST(TriggerListener, RequestSize) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
  const struct {
    std::string bytes;
    std::optional<size_t> size;
  } cases[] = {
      {head, std::nullopt},
      {head + "\r", std::nullopt},
      {head + "\r\n", head.size() + 2},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {head + "Content-Length: 5\r\n\r\n", head.size() + 21 + 5},
      {head + "content-length:5 \r\n\r\nabc", head.size() + 21 + 5},
      {head + "Content-Length: 0\r\n\r\n", head.size() + 21},
      // Bodies the router refuses from the head: none is waited for.
      {head + "Content-Length: 1025\r\n\r\n", head.size() + 24},
      {head + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", head.size() + 40},
      {head + "Content-Length: 5x\r\n\r\n", head.size() + 22},
      {head + "Content-Length: -1\r\n\r\n", head.size() + 22},
      {head + "Content-Length: 99999999999999999999999\r\n\r\n", head.size() + 43},
      {head + "X-Content-Length: 5\r\n\r\n", head.size() + 23},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestSize(c.bytes, 1024), c.size) << c.bytes;
  }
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
