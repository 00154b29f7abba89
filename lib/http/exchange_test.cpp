/*
 * Runs an Exchange through real curl transfers against an HTTP server on loopback and checks what
 * it collects, when it stops and how it reports a failure. A test fills a Request, calls SetUp,
 * performs the transfer on handle() and only then asks for the response, the too-large flag or the
 * error text. The server listens on a thread of its own while the test blocks in curl, so the
 * counters both sides touch are atomic.
 */
#include "http/exchange.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace velmor::http {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;

// A server on loopback: "/echo" answers the method and the body it received, "/flood" streams
// 64 MiB and counts what it could hand to the connection, "/stall" answers only when the
// server goes away.
class Server {
 public:
  Server() {
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_content(req.body, "application/octet-stream");
    });
    server_.Get("/flood", [this](const httplib::Request&, httplib::Response& res) {
      // Chunked encoding announces no length, so the client can notice the excess only by counting
      // the bytes that arrive.
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        const std::string chunk(64 * 1024, 'x');
        while (sent < kFlood) {
          if (!sink.write(chunk.data(), chunk.size())) return false;  // the client hung up
          // Counted only after a successful write, in steps of 64 KiB: a full answer takes 1024 of
          // them.
          sent += chunk.size();
        }
        sink.done();
        return true;
      });
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.set_content("late", "text/plain");
    });
    // Binding before the thread starts fixes port_ before URL can read it, and a port picked by
    // the system keeps parallel runs from colliding.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // Must come before stop and join: a "/stall" handler still in its loop would otherwise keep
    // the listening thread from finishing, and join would hang.
    released = true;
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static constexpr size_t kFlood = size_t{64} << 20;
  std::atomic<size_t> sent{0};
  std::atomic<bool> released{false};  // lets "/stall" answer

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ExchangeTest, SendsTheWholeBodyAndCollectsTheAnswer) {
  Server server;
  Request request;
  request.url = server.URL("/echo");
  request.method = "POST";
  request.body = std::string("a\0b", 3);  // its length, not up to a zero byte
  request.max_body = 1024;
  Exchange exchange;
  ASSERT_TRUE(exchange.SetUp(request).ok());
  ASSERT_EQ(curl_easy_perform(exchange.handle()), CURLE_OK);
  const Response response = exchange.TakeResponse();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, std::string("a\0b", 3));
  EXPECT_THAT(response.headers, Contains(Pair("X-Method", "POST")));
}

// A peer that sends without end is cut off at the bound, long before it has sent it all.
TEST(ExchangeTest, AnAnswerPastTheBoundEndsTheTransfer) {
  Server server;
  Request request;
  request.url = server.URL("/flood");
  request.method = "GET";
  request.max_body = size_t{1} << 20;
  Exchange exchange;
  ASSERT_TRUE(exchange.SetUp(request).ok());
  // The code curl gives when its write callback takes fewer bytes than it was handed, so the stop
  // came from the receiving side.
  EXPECT_EQ(curl_easy_perform(exchange.handle()), CURLE_WRITE_ERROR);
  EXPECT_TRUE(exchange.body_too_large());
  EXPECT_LE(exchange.TakeResponse().body.size(), request.max_body);
  // The server runs ahead of the client by what the socket buffers hold, so its count may exceed
  // the 1 MiB bound; a quarter of the flood, 16 MiB, leaves room for that.
  EXPECT_LT(server.sent.load(), Server::kFlood / 4);
}

// With max_body left at its default, the 12 echoed bytes are still read to the end, so curl
// reports success, but neither body nor headers are kept and the answer does not count as too
// large.
TEST(ExchangeTest, WithoutABoundTheAnswerIsReadAndDropped) {
  Server server;
  Request request;
  request.url = server.URL("/echo");
  request.method = "POST";
  request.body = "kept nowhere";
  Exchange exchange;
  ASSERT_TRUE(exchange.SetUp(request).ok());
  ASSERT_EQ(curl_easy_perform(exchange.handle()), CURLE_OK);
  const Response response = exchange.TakeResponse();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(response.headers.empty());
  EXPECT_FALSE(exchange.body_too_large());
}

TEST(ExchangeTest, OnlyHTTPAndHTTPSAreSpoken) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/"}) {  // both built into curl
    Request request;
    request.url = url;
    request.method = "GET";
    request.max_body = 1024;
    Exchange exchange;
    // SetUp accepts these URLs; the refusal shows only when the transfer is performed.
    ASSERT_TRUE(exchange.SetUp(request).ok());
    EXPECT_EQ(curl_easy_perform(exchange.handle()), CURLE_UNSUPPORTED_PROTOCOL) << url;
    EXPECT_EQ(exchange.TakeResponse().body, "") << url;
  }
}

TEST(ExchangeTest, FailuresAreToldInTheTransfersOwnWords) {
  Request request;
  request.url = "http://127.0.0.1:1/";  // nobody listens there
  request.method = "GET";
  Exchange exchange;
  ASSERT_TRUE(exchange.SetUp(request).ok());
  const CURLcode rc = curl_easy_perform(exchange.handle());
  ASSERT_EQ(rc, CURLE_COULDNT_CONNECT);
  // The fixed text curl has for this code names no address, so finding host and port here shows
  // that the message belongs to this very transfer.
  EXPECT_THAT(exchange.ErrorText(rc), HasSubstr("127.0.0.1 port 1"));
}

TEST(ExchangeTest, TheTimeLimitEndsAStalledAnswer) {
  Server server;
  Request request;
  request.url = server.URL("/stall");
  request.method = "GET";
  request.max_body = 1024;
  Exchange exchange;
  ASSERT_TRUE(exchange.SetUp(request).ok());
  exchange.SetTimeLimit(std::chrono::milliseconds(200));
  // The handler is still waiting at this point; the server's destructor releases it.
  EXPECT_EQ(curl_easy_perform(exchange.handle()), CURLE_OPERATION_TIMEDOUT);
}

}  // namespace
}  // namespace velmor::http
