// Connection churn: desktops that each open a new connection, make one GetStatus call and
// close it, against the gateway (its own accept loop hands every connection to gRPC) and
// against the empty-handler server (gRPC's own listener), side by side; then the same
// while another peer address holds a flood of idle connections.
//
//   gateway_bench_churn [--seconds=5] [--threads=4] [--reps=3] [--flood=1100]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/gateway/servers.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"

namespace gateway_bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 5;
  int threads = 4;
  int reps = 3;
  int flood = 1100;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&](const char* name) -> const char* {
      const std::string prefix = std::string("--") + name + "=";
      return a.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("seconds")) {
      o.seconds = std::stod(v);
    } else if (const char* v = value("threads")) {
      o.threads = std::stoi(v);
    } else if (const char* v = value("reps")) {
      o.reps = std::stoi(v);
    } else if (const char* v = value("flood")) {
      o.flood = std::stoi(v);
    } else {
      throw std::invalid_argument("unknown option " + a);
    }
  }
  return o;
}

struct Result {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  int failed = 0;
  double server_cpu_us = 0;  // per connection
};

// `threads` loops, each: a channel of its own (its own connection), one GetStatus, closed.
Result Churn(int port, const Server& server, const Options& o) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(o.threads);
  std::atomic<int> failed{0};
  const double cpu_before = server.CpuSeconds();
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      while (!stop) {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
        const Clock::time_point begin = Clock::now();
        auto stub = Info::NewStub(grpc::CreateCustomChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        StatusResponse resp;
        if (!stub->GetStatus(&ctx, Empty(), &resp).ok()) ++failed;
        stub.reset();
        latencies[t].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Result r;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.per_second = static_cast<double>(all.size()) / elapsed;
  r.p50_ms = all[all.size() / 2];
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.failed = failed;
  r.server_cpu_us = (server.CpuSeconds() - cpu_before) * 1e6 / static_cast<double>(all.size());
  return r;
}

Result Median(std::vector<Result> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Result& a, const Result& b) { return a.per_second < b.per_second; });
  return runs[runs.size() / 2];
}

void Print(const char* what, const Result& r, const Result& floor) {
  std::printf("%-44s %9.0f/s %6.2fx %8.2f %8.2f %8.0f %6d\n", what, r.per_second,
              floor.per_second > 0 ? r.per_second / floor.per_second : 0, r.p50_ms, r.p99_ms,
              r.server_cpu_us, r.failed);
}

// Idle TCP connections to 127.0.0.1:`port` from another peer address (127.0.0.2), held
// until destroyed.
class Flood {
 public:
  Flood(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fds_.push_back(fd);
      } else {
        close(fd);
      }
    }
  }
  ~Flood() {
    for (int fd : fds_) close(fd);
  }

 private:
  std::vector<int> fds_;
};

int Main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);

  TempDir tmp;
  const int gateway_port = FreePort();
  const std::string root = tmp.path() + "/ProgramData";
  PrepareGatewayRoot(root, VELMOR_SOURCE_DIR, gateway_port);
  const Server gateway({GATEWAY_PROGRAM}, {"ProgramData=" + root}, tmp.path() + "/gateway.log");
  gateway.WaitReady(gateway_port);
  const int empty_port = FreePort();
  const Server empty({EMPTY_SERVER_PROGRAM, std::to_string(empty_port)}, {},
                     tmp.path() + "/empty.log");
  empty.WaitReady(empty_port);

  std::printf(
      "connection churn: %d threads, each a new connection + GetStatus + close; "
      "%d rounds of %.0f s, median\n\n",
      o.threads, o.reps, o.seconds);
  std::printf("%-44s %11s %7s %8s %8s %8s %6s\n", "", "conn/s", "ratio", "p50 ms", "p99 ms",
              "srv µs", "failed");
  std::vector<Result> on_empty, on_gateway, under_flood;
  for (int rep = 0; rep < o.reps; ++rep) {
    on_empty.push_back(Churn(empty_port, empty, o));
    on_gateway.push_back(Churn(gateway_port, gateway, o));
  }
  const Result floor = Median(on_empty);
  Print("empty handler, gRPC's own listener (floor)", floor, floor);
  Print("gateway, its accept loop", Median(on_gateway), floor);
  for (int rep = 0; rep < o.reps; ++rep) {
    // A new flood each round: the gateway closes idle connections after its handshake
    // time-out (10 s).
    const Flood flood(gateway_port, o.flood);
    under_flood.push_back(Churn(gateway_port, gateway, o));
  }
  Print(("gateway, " + std::to_string(o.flood) + " idle conns of another peer held").c_str(),
        Median(under_flood), floor);
  return 0;
}

}  // namespace
}  // namespace gateway_bench

int main(int argc, char** argv) {
  try {
    return gateway_bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway_bench_churn: %s\n", e.what());
    return 1;
  }
}
