// The load of the audit trail's flood test (audit_flood_test.sh), on loopback only:
// `desktops` registered desktops poll GetServerTransaction once a second each while
// `refusals` connections, spread over 25 s, send the TLS listener bytes that are no TLS and
// wait for it to refuse them; then one verification in specimen mode at workstation "audit-ws"
// (start and one poll). Prints the verification's transaction id; exit code 1 when a step fails.
// Usage: audit_flood PORT SERVER_CERT DESKTOPS REFUSALS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "velmor/files.h"

namespace {

using std::chrono::seconds;

// The refused connections are spread over this time (within journald's 30 s window)...
constexpr auto kFloodTime = seconds(25);
// ...and all must be made within this: the test stays bounded even against a stalled gateway.
constexpr auto kStepLimit = seconds(45);
constexpr int kRefusalThreads = 8;

std::chrono::system_clock::time_point Deadline() {
  return std::chrono::system_clock::now() + seconds(10);
}

// One connection that sends a line of plain text to the TLS listener and reads until the
// gateway closes it; true when it was refused so.
bool Refused(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = false;
  static constexpr char kHello[] = "hello\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, kHello, sizeof kHello - 1, MSG_NOSIGNAL) ==
          static_cast<ssize_t>(sizeof kHello - 1)) {
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    refused = n == 0 || errno == ECONNRESET;
  }
  close(fd);
  return refused;
}

grpc::Status Heartbeat(Info::Stub& info, const std::string& id) {
  Client client;
  client.set_clientid(id);
  client.set_hostname("host-" + id);
  client.set_appname("Mirvex");
  HeartbeatResponse answer;
  grpc::ClientContext context;
  context.set_deadline(Deadline());
  return info.Heartbeat(&context, client, &answer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: audit_flood PORT SERVER_CERT DESKTOPS REFUSALS\n";
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int desktops = std::atoi(argv[3]), refusals = std::atoi(argv[4]);
  const absl::StatusOr<std::string> cert = velmor::ReadFile(argv[2]);
  if (!cert.ok()) {
    std::cerr << cert.status().message() << "\n";
    return 1;
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = *cert;
  const auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(tls));
  const auto info = Info::NewStub(channel);
  const auto edoklady = eDokladyCZ::NewStub(channel);
  for (int d = 0; d < desktops; ++d) {
    if (const grpc::Status s = Heartbeat(*info, "desk-" + std::to_string(d)); !s.ok()) {
      std::cerr << "heartbeat of desktop " << d << " failed: " << s.error_message() << "\n";
      return 1;
    }
  }

  // The desktops poll once a second each, spread over the second, until told to stop.
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0}, poll_failures{0};
  grpc::CompletionQueue cq;
  struct Poll {
    grpc::ClientContext context;
    Transaction answer;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Transaction>> reader;
  };
  std::thread answers([&] {
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
      auto* poll = static_cast<Poll*>(tag);
      // A poll's error is the gateway's answer (no transaction yet) or a failed call.
      if (poll->status.error_code() != grpc::StatusCode::OK &&
          poll->status.error_code() != grpc::StatusCode::UNKNOWN) {
        ++poll_failures;
      }
      ++polls;
      delete poll;
    }
  });
  std::thread poller([&] {
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; !stop; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 * i / desktops));
      auto* poll = new Poll;
      poll->context.set_deadline(Deadline());
      ClientID id;
      id.set_clientid("desk-" + std::to_string(i % desktops));
      poll->reader = edoklady->AsyncGetServerTransaction(&poll->context, id, &cq);
      poll->reader->Finish(&poll->answer, &poll->status, poll);
    }
  });

  std::atomic<int> next{0}, refused{0};
  const auto flood_start = std::chrono::steady_clock::now();
  std::vector<std::thread> refusers;
  for (int t = 0; t < kRefusalThreads; ++t) {
    refusers.emplace_back([&] {
      for (int k; (k = next++) < refusals;) {
        std::this_thread::sleep_until(flood_start + kFloodTime * k / refusals);
        if (std::chrono::steady_clock::now() > flood_start + kStepLimit) break;
        if (Refused(port)) ++refused;
      }
    });
  }
  for (std::thread& t : refusers) t.join();

  int status = 0;
  TransactionRequest request;
  request.set_clientid("audit-ws");
  request.add_documents()->set_documentname("ID");
  Transaction started, polled;
  grpc::ClientContext start_context, poll_context;
  start_context.set_deadline(Deadline());
  poll_context.set_deadline(Deadline());
  ClientID id;
  id.set_clientid("audit-ws");
  grpc::Status s = Heartbeat(*info, "audit-ws");
  if (s.ok()) s = edoklady->StartServerTransaction(&start_context, request, &started);
  if (s.ok()) s = edoklady->GetServerTransaction(&poll_context, id, &polled);
  if (!s.ok()) {
    std::cerr << "the verification failed: " << s.error_message() << "\n";
    status = 1;
  }
  stop = true;
  poller.join();
  cq.Shutdown();
  answers.join();
  std::cerr << "refused connections: " << refused << " of " << refusals
            << "; polls answered: " << polls - poll_failures << " of " << polls
            << "; verification: " << started.id() << " " << polled.state() << "\n";
  if (refused != refusals) status = 1;
  std::cout << started.id() << "\n";
  return status;
}
