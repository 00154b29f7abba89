// The gateway under load, beside its floors in the same run.
//
// Calls: GetStatus, Heartbeat (distinct client identifiers) and the specimen
// GetServerTransaction against the gateway program started on 127.0.0.1 with a temporary
// data root in specimen mode; GetStatus against empty-handler servers loaded the same way
// (gRPC's synchronous server, the same with the gateway's log line, and its callback API, on
// which the gateway serves); and a bare LMDB commit loop with the heartbeat's record size.
// Every measurement is repeated, alternating, and the median rate is reported with the ratios
// GetStatus / callback-API empty handler and Heartbeat / bare commits.
//
// Capacity: N simulated desktops, each sending a heartbeat every 60 s (spread evenly over
// the minute) and, for the share of them that is verifying, one GetServerTransaction poll
// per second (spread evenly over the second). N grows step by step until the p99 latency of
// heartbeats or polls reaches 50 ms in every one of the tries of a step.
//
// Real mode (--only=real): the gateway against the eDoklady stand-in over mutual TLS 1.3
// with an RSA-2048 client certificate in the folder store; V verifying desktops poll
// GetServerTransaction once a second, each poll a fresh connection and handshake to the
// stand-in. V grows until the poll p99 reaches 50 ms. Beside it, in the same run: a bare
// libcurl loop doing the same GET with the same certificate and key files, and
// `openssl speed rsa2048`.
//
// Faults (--only=faults): the real mode with many desktops heartbeating and some polling
// while the stand-in stalls every request for one more desktop's transaction past the
// gateway's 30 s limit; the others' latencies with and without the stall, same run.
//
// Brownout (--only=brownout): many desktops heartbeating while the stand-in holds every
// request and thousands of verifying desktops poll it as Mirvex does; the gateway's threads
// and resident memory sampled over the run, the others' heartbeat latency with and without
// the stall.
//
// Options (--name=value): seconds, warmup, reps, outstanding, channels, clients,
// step-seconds, verifying, min-desktops, max-desktops, tries, curl-threads, desktops, polling,
// stall-seconds, pollers, stalls, only (calls, capacity, real, faults or brownout).
#include <curl/curl.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bare_curl.h"
#include "bench/gateway/lmdb_commits.h"
#include "bench/gateway/load.h"
#include "bench/gateway/servers.h"
#include "edoklady/circuit_breaker.h"
#include "mTLS/testing/test_certs.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "registry/registry.h"

namespace gateway_bench {
namespace {

enum Kind { kStatus, kHeartbeat, kPoll, kKinds };

constexpr double kCapacityP99Ms = 50;
constexpr int kHeartbeatSeconds = 60;
// Desktop counts tried by the capacity run, in order, up to --max-desktops.
constexpr int kDesktopSteps[] = {1000,   2500,   5000,   10000,  20000,  35000,  50000,
                                 75000,  100000, 150000, 200000, 250000, 300000, 400000,
                                 500000, 600000, 700000, 800000, 900000, 1000000};
// Desktops that heartbeat once a minute, 1% of them verifying (16,700 heartbeats/s).
constexpr int kCapacityGoal = 1000000;
constexpr double kHeartbeatGoal = 10;  // times the bare commit loop's rate
constexpr double kStatusGoal = 0.95;   // times the empty handler's rate
// Calls in flight while desktops are registered before a capacity step.
constexpr uint32_t kRegisterBatch = 256;

struct Options {
  double seconds = 4;  // measured time per call measurement
  double warmup = 1;
  int reps = 5;
  int outstanding = 32;
  int channels = 4;
  int clients = 1000;  // distinct client identifiers of the call measurements
  double step_seconds = 20;
  double verifying = 0.01;  // share of the desktops polling a verification at any moment
  int min_desktops = 0;     // capacity steps below this are skipped
  int max_desktops = 1000000;
  int tries = 3;              // attempts per capacity step before it counts as failed
  int curl_threads = 4;       // threads of the bare libcurl loop (real mode)
  int desktops = 2000;        // heartbeating desktops (faults)
  int polling = 10;           // of them, desktops polling a real verification (faults)
  double stall_seconds = 40;  // length of the phase with the stall (faults, brownout)
  int pollers = 2000;         // desktops polling a stalled eDoklady (brownout)
  int stalls = 1;             // stalls one after the other (brownout)
  std::string only;
};

Options Parse(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const size_t eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) {
      throw std::invalid_argument("expected --name=value, got " + a);
    }
    given[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  const auto num = [&](const char* name, auto* out) {
    const auto it = given.find(name);
    if (it == given.end()) return;
    *out = static_cast<std::remove_pointer_t<decltype(out)>>(std::stod(it->second));
    given.erase(it);
  };
  num("seconds", &o.seconds);
  num("warmup", &o.warmup);
  num("reps", &o.reps);
  num("outstanding", &o.outstanding);
  num("channels", &o.channels);
  num("clients", &o.clients);
  num("step-seconds", &o.step_seconds);
  num("verifying", &o.verifying);
  num("min-desktops", &o.min_desktops);
  num("max-desktops", &o.max_desktops);
  num("tries", &o.tries);
  num("curl-threads", &o.curl_threads);
  num("desktops", &o.desktops);
  num("polling", &o.polling);
  num("stall-seconds", &o.stall_seconds);
  num("pollers", &o.pollers);
  num("stalls", &o.stalls);
  if (const auto it = given.find("only"); it != given.end()) {
    o.only = it->second;
    given.erase(it);
  }
  if (!given.empty()) throw std::invalid_argument("unknown option --" + given.begin()->first);
  if (o.only != "" && o.only != "calls" && o.only != "capacity" && o.only != "real" &&
      o.only != "faults" && o.only != "brownout") {
    throw std::invalid_argument("--only is calls, capacity, real, faults or brownout");
  }
  if (o.reps < 1 || o.tries < 1 || o.outstanding < 1 || o.channels < 1 || o.clients < 1 ||
      o.curl_threads < 1 || o.curl_threads > 64 || o.verifying < 0 || o.verifying > 1 ||
      o.seconds > 600 || o.step_seconds > 600 || o.desktops < 1 || o.desktops > 500000 ||
      o.polling < 0 || o.polling > o.desktops || o.polling > 400 || o.stall_seconds < 1 ||
      o.stall_seconds > 600 || o.pollers < 1 || o.pollers > 3000 || o.stalls < 1 || o.stalls > 5) {
    throw std::invalid_argument("option out of range");
  }
  return o;
}

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// A desktop's client identifier: 36 characters like the machine GUIDs desktops send.
std::string ClientId(uint32_t desktop) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012u", desktop);
  return id;
}

std::string Hostname(uint32_t desktop) { return "PC-" + std::to_string(desktop); }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The stubs of one server, one per channel.
struct Stubs {
  Stubs(int port, int channels) {
    for (const auto& ch : MakeChannels("127.0.0.1:" + std::to_string(port), channels)) {
      info.push_back(Info::NewStub(ch));
      edoklady.push_back(eDokladyCZ::NewStub(ch));
    }
  }
  std::vector<std::unique_ptr<Info::Stub>> info;
  std::vector<std::unique_ptr<eDokladyCZ::Stub>> edoklady;
};

Call* StartStatus(Stubs& s, uint64_t seq, grpc::CompletionQueue* cq, Clock::time_point at) {
  return StartCall(&Info::Stub::PrepareAsyncGetStatus, *s.info[seq % s.info.size()], Empty(), cq,
                   kStatus, at);
}

Call* StartHeartbeat(Stubs& s, uint32_t desktop, uint64_t seq, grpc::CompletionQueue* cq,
                     Clock::time_point at) {
  Client request;
  request.set_clientid(ClientId(desktop));
  request.set_hostname(Hostname(desktop));
  return StartCall(&Info::Stub::PrepareAsyncHeartbeat, *s.info[seq % s.info.size()], request, cq,
                   kHeartbeat, at);
}

Call* StartPoll(Stubs& s, uint32_t desktop, uint64_t seq, grpc::CompletionQueue* cq,
                Clock::time_point at) {
  ClientID request;
  request.set_clientid(ClientId(desktop));
  return StartCall(&eDokladyCZ::Stub::PrepareAsyncGetServerTransaction,
                   *s.edoklady[seq % s.edoklady.size()], request, cq, kPoll, at);
}

// The specimen verification a desktop starts before it polls: the usual identity
// attributes with the portrait.
void StartVerification(eDokladyCZ::Stub& stub, uint32_t desktop) {
  TransactionRequest request;
  request.set_clientid(ClientId(desktop));
  DocumentRequest* doc = request.add_documents();
  doc->set_portait(1);
  doc->set_familyname(1);
  doc->set_givenname(1);
  doc->set_birthdate(1);
  doc->set_residentaddress(1);
  doc->set_nationality(1);
  doc->set_sex(1);
  doc->set_documentnumber(1);
  doc->set_expirydate(1);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  Transaction tx;
  const grpc::Status s = stub.StartServerTransaction(&ctx, request, &tx);
  if (!s.ok()) throw std::runtime_error("StartServerTransaction: " + s.error_message());
}

// Registers desktops [from, to) with one heartbeat each, in batches of `batch` calls, so
// that the measured heartbeats refresh records as a running site's do.
void Register(Stubs& s, uint32_t from, uint32_t to, uint32_t batch) {
  uint64_t seq = 0;
  for (uint32_t first = from; first < to; first += batch) {
    std::vector<Event> events;
    for (uint32_t d = first; d < std::min(to, first + batch); ++d) {
      events.push_back({Clock::duration::zero(), kHeartbeat, d});
    }
    ScheduledResult r = RunScheduled(
        events, kKinds, [&](int, uint32_t d, grpc::CompletionQueue* cq, Clock::time_point at) {
          return StartHeartbeat(s, d, seq++, cq, at);
        });
    if (r.all.errors() > 0) throw std::runtime_error("Heartbeat: " + r.all.first_error());
  }
}

// The size of the registry record a desktop's heartbeat stores.
std::string HeartbeatRecord() {
  corvane::tDatabaseClient c;
  c.ClientID = ClientId(0);
  c.Hostname = Hostname(0);
  c.Timestamp = velmor::Time::Now();
  return corvane::EncodeClient(c);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The repeated measurements of one row; CPU in microseconds per call, of the server called
// and of this program (the load generator), when measured.
struct Row {
  std::vector<double> rates, server_cpu_us, own_cpu_us;
  Latencies latencies;
  void Add(double rate, const Latencies& l) {
    rates.push_back(rate);
    latencies.Merge(l);
  }
};

void PrintRow(const char* name, Row& r) {
  const auto [lo, hi] = std::minmax_element(r.rates.begin(), r.rates.end());
  const auto cpu = [](const std::vector<double>& us) {
    return us.empty() ? std::string("–") : std::to_string(std::lround(Median(us)));
  };
  std::printf("| %-40s | %9.0f | %7.0f–%-7.0f | %6.3f | %7.3f | %6s | %6s | %6zu |\n", name,
              Median(r.rates), *lo, *hi, r.latencies.Quantile(0.5), r.latencies.Quantile(0.99),
              cpu(r.server_cpu_us).c_str(), cpu(r.own_cpu_us).c_str(), r.latencies.errors());
}

// A server under test: its stubs and its process.
struct Target {
  Target(int port, int channels, const Server& process) : stubs(port, channels), process(process) {}
  Stubs stubs;
  const Server& process;
};

// The gateway registry's group commits so far, from its metrics page: the count and the sum
// of corvane_registry_commit_writes.
struct GroupCommits {
  double commits = 0, writes = 0;
};

GroupCommits RegistryCommits(int metrics_port) {
  httplib::Client metrics("127.0.0.1", metrics_port);
  const httplib::Result r = metrics.Get("/metrics");
  if (!r || r->status != 200) throw std::runtime_error("the gateway's metrics did not answer");
  GroupCommits n;
  std::istringstream in(r->body);
  for (std::string line; std::getline(in, line);) {
    const double value = std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
    if (line.rfind("corvane_registry_commit_writes_count", 0) == 0) n.commits = value;
    if (line.rfind("corvane_registry_commit_writes_sum", 0) == 0) n.writes = value;
  }
  return n;
}

void RunCalls(const Options& o, Target& gateway_target, Target& empty_target,
              Target& empty_log_target, Target& callback_target, int metrics_port,
              const std::string& tmp) {
  Stubs &gateway = gateway_target.stubs, &empty = empty_target.stubs,
        &empty_log = empty_log_target.stubs, &callback = callback_target.stubs;
  const auto clients = static_cast<uint32_t>(o.clients);
  std::fprintf(stderr, "registering %u desktops, starting their specimen verifications\n", clients);
  Register(gateway, 0, clients, static_cast<uint32_t>(o.outstanding));
  for (uint32_t d = 0; d < clients; ++d) StartVerification(*gateway.edoklady[0], d);

  const std::string record = HeartbeatRecord();
  std::vector<std::string> keys;
  for (uint32_t d = 0; d < clients; ++d) keys.push_back(ClientId(d));
  CommitLoop commits(tmp + "/bare.db");
  commits.PutAll(keys, record);

  Row empty_status, empty_log_status, callback_status, gw_status, gw_heartbeat, bare_commits,
      gw_poll;
  // The gateway registry's commits during each Heartbeat loop.
  std::vector<double> gateway_commit_rates, writes_per_commit;
  const Clock::duration warmup = Seconds(o.warmup), measure = Seconds(o.seconds);
  const auto closed = [&](Row& row, const char* name, const Target& target, const Starter& start) {
    uint64_t started = 0;
    const double own_before = OwnCpuSeconds(), server_before = target.process.CpuSeconds();
    ClosedLoopResult r = RunClosedLoop(
        [&](uint64_t seq, grpc::CompletionQueue* cq) {
          ++started;
          return start(seq, cq);
        },
        o.outstanding, warmup, measure);
    const double calls = static_cast<double>(std::max<uint64_t>(started, 1)) / 1e6;
    std::fprintf(stderr, "  %-34s %9.0f/s p50 %.3f ms p99 %.3f ms errors %zu %s\n", name, r.qps,
                 r.latencies.Quantile(0.5), r.latencies.Quantile(0.99), r.latencies.errors(),
                 r.latencies.first_error().c_str());
    row.Add(r.qps, r.latencies);
    row.server_cpu_us.push_back((target.process.CpuSeconds() - server_before) / calls);
    row.own_cpu_us.push_back((OwnCpuSeconds() - own_before) / calls);
  };
  for (int rep = 1; rep <= o.reps; ++rep) {
    std::fprintf(stderr, "round %d of %d (load %s)\n", rep, o.reps, LoadAverage().c_str());
    closed(empty_status, "empty handler GetStatus", empty_target,
           [&](uint64_t seq, grpc::CompletionQueue* cq) {
             return StartStatus(empty, seq, cq, Clock::now());
           });
    closed(empty_log_status, "empty handler + log line GetStatus", empty_log_target,
           [&](uint64_t seq, grpc::CompletionQueue* cq) {
             return StartStatus(empty_log, seq, cq, Clock::now());
           });
    closed(callback_status, "callback-API empty handler GetStatus", callback_target,
           [&](uint64_t seq, grpc::CompletionQueue* cq) {
             return StartStatus(callback, seq, cq, Clock::now());
           });
    closed(gw_status, "gateway GetStatus", gateway_target,
           [&](uint64_t seq, grpc::CompletionQueue* cq) {
             return StartStatus(gateway, seq, cq, Clock::now());
           });
    const GroupCommits commits_before = RegistryCommits(metrics_port);
    const Clock::time_point heartbeats_start = Clock::now();
    closed(gw_heartbeat, "gateway Heartbeat", gateway_target,
           [&](uint64_t seq, grpc::CompletionQueue* cq) {
             return StartHeartbeat(gateway, static_cast<uint32_t>(seq % clients), seq, cq,
                                   Clock::now());
           });
    const GroupCommits commits_after = RegistryCommits(metrics_port);
    const double heartbeat_wall =
        std::chrono::duration<double>(Clock::now() - heartbeats_start).count();
    gateway_commit_rates.push_back((commits_after.commits - commits_before.commits) /
                                   heartbeat_wall);
    writes_per_commit.push_back((commits_after.writes - commits_before.writes) /
                                std::max(1.0, commits_after.commits - commits_before.commits));
    CommitLoopResult c = commits.Run(keys, record, warmup + measure);
    std::fprintf(stderr, "  %-34s %9.0f/s p50 %.3f ms p99 %.3f ms\n", "bare LMDB put + commit",
                 c.commits_per_second, c.latencies.Quantile(0.5), c.latencies.Quantile(0.99));
    bare_commits.Add(c.commits_per_second, c.latencies);
    closed(gw_poll, "gateway GetServerTransaction", gateway_target,
           [&](uint64_t seq, grpc::CompletionQueue* cq) {
             return StartPoll(gateway, static_cast<uint32_t>(seq % clients), seq, cq, Clock::now());
           });
  }

  std::printf(
      "\nCalls: %d outstanding over %d channels, %d rounds of %g s (+%g s warm-up), %d "
      "client ids, heartbeat record %zu bytes\n\n",
      o.outstanding, o.channels, o.reps, o.seconds, o.warmup, o.clients, record.size());
  std::printf("| %-40s | %9s | %15s | %6s | %7s | %6s | %6s | %6s |\n", "measurement", "median/s",
              "min–max/s", "p50 ms", "p99 ms", "server CPU µs/call", "load generator CPU µs/call",
              "errors");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(42, '-').c_str(),
              std::string(11, '-').c_str(), std::string(17, '-').c_str(),
              std::string(8, '-').c_str(), std::string(9, '-').c_str(), std::string(8, '-').c_str(),
              std::string(8, '-').c_str(), std::string(8, '-').c_str());
  PrintRow("empty-handler server GetStatus", empty_status);
  PrintRow("empty handler + gateway's log line", empty_log_status);
  PrintRow("callback-API empty handler GetStatus", callback_status);
  PrintRow("gateway GetStatus", gw_status);
  PrintRow("bare LMDB put + durable commit", bare_commits);
  PrintRow("gateway Heartbeat", gw_heartbeat);
  PrintRow("gateway GetServerTransaction (specimen)", gw_poll);
  // The gateway serves on gRPC's callback API: its empty handler is the floor.
  const double status_ratio = Median(gw_status.rates) / Median(callback_status.rates);
  const double heartbeat_ratio = Median(gw_heartbeat.rates) / Median(bare_commits.rates);
  std::printf("\nGetStatus / callback-API empty handler: %.2fx (goal >= %.2fx: %s)\n", status_ratio,
              kStatusGoal, status_ratio >= kStatusGoal ? "met" : "missed");
  std::printf(
      "GetStatus / synchronous empty handler: %.2fx; callback-API / synchronous empty "
      "handler: %.2fx\n",
      Median(gw_status.rates) / Median(empty_status.rates),
      Median(callback_status.rates) / Median(empty_status.rates));
  std::printf(
      "Empty handler + log line / empty handler: %.2fx; GetStatus / empty handler + log "
      "line: %.2fx\n",
      Median(empty_log_status.rates) / Median(empty_status.rates),
      Median(gw_status.rates) / Median(empty_log_status.rates));
  std::printf("Heartbeat / bare LMDB commits: %.2fx (goal >= %.0fx: %s)\n", heartbeat_ratio,
              kHeartbeatGoal, heartbeat_ratio >= kHeartbeatGoal ? "met" : "missed");
  std::printf("Heartbeat / callback-API empty handler: %.2fx\n",
              Median(gw_heartbeat.rates) / Median(callback_status.rates));
  std::printf(
      "Gateway's registry during the Heartbeat loops: %.0f commits/s, %.1f writes per commit "
      "(medians over the rounds, warm-up included)\n",
      Median(gateway_commit_rates), Median(writes_per_commit));
}

// Whether a desktop is among the verifying ones: the share spread evenly over the numbers.
bool Verifying(uint32_t desktop, double share) {
  return std::floor((desktop + 1) * share) > std::floor(desktop * share);
}

// The polls of the `verifying` desktops over `step`: each desktop once a second, the
// desktops spread evenly over the second. The offsets are taken in the clock's own unit: in
// whole seconds they would all round down to the start of the second.
void AddPolls(const std::vector<uint32_t>& verifying, Clock::duration step,
              std::vector<Event>& events) {
  const Clock::duration second = std::chrono::seconds(1);
  for (size_t v = 0; v < verifying.size(); ++v) {
    for (Clock::duration at = second * v / verifying.size(); at < step; at += second) {
      events.push_back({at, kPoll, verifying[v]});
    }
  }
}

void SortByTime(std::vector<Event>& events) {
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.at < b.at; });
}

// One step: the events of `desktops` desktops over `step`.
std::vector<Event> Schedule(uint32_t desktops, double share, Clock::duration step) {
  std::vector<Event> events;
  const Clock::duration minute = std::chrono::seconds(kHeartbeatSeconds);
  std::vector<uint32_t> verifying;
  for (uint32_t d = 0; d < desktops; ++d) {
    for (Clock::duration at = minute * d / desktops; at < step; at += minute) {
      events.push_back({at, kHeartbeat, d});
    }
    if (Verifying(d, share)) verifying.push_back(d);
  }
  AddPolls(verifying, step, events);
  SortByTime(events);
  return events;
}

// The bare commit loop's rate on this disk now, printed beside a capacity run.
void PrintBareCommits(const std::string& tmp) {
  std::vector<std::string> keys;
  for (uint32_t d = 0; d < 1000; ++d) keys.push_back(ClientId(d));
  const std::string record = HeartbeatRecord();
  CommitLoop commits(tmp + "/bare-capacity.db");
  commits.PutAll(keys, record);
  CommitLoopResult c = commits.Run(keys, record, std::chrono::seconds(3));
  std::printf(
      "Bare LMDB put + durable commit, 3 s: %.0f commits/s (p50 %.2f ms, p99 %.2f ms), "
      "load %s\n",
      c.commits_per_second, c.latencies.Quantile(0.5), c.latencies.Quantile(0.99),
      LoadAverage().c_str());
}

void RunCapacity(const Options& o, int gateway_port, const Server& gateway_process,
                 const std::string& tmp) {
  PrintBareCommits(tmp);
  Stubs gateway(gateway_port, o.channels);
  std::vector<bool> started;
  uint32_t registered = 0;  // desktops [0, registered) have a registry record
  std::printf(
      "\nCapacity: heartbeat every %d s per desktop, %.0f%% of desktops polling once a second, "
      "%g s per step, %d channels, goal p99 < %.0f ms\n\n",
      kHeartbeatSeconds, o.verifying * 100, o.step_seconds, o.channels, kCapacityP99Ms);
  std::printf(
      "| desktops | verifying | calls/s | heartbeat p50/p99 ms | poll p50/p99 ms | max send lag ms "
      "| gateway / load generator CPU cores | errors | load | p99 < %.0f ms |\n",
      kCapacityP99Ms);
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  int largest = 0;
  int failed_tries = 0;
  size_t i = 0;
  while (i < std::size(kDesktopSteps) && kDesktopSteps[i] < o.min_desktops) ++i;
  while (i < std::size(kDesktopSteps) && kDesktopSteps[i] <= o.max_desktops) {
    const auto desktops = static_cast<uint32_t>(kDesktopSteps[i]);
    started.resize(desktops, false);
    size_t verifying = 0;
    for (uint32_t d = 0; d < desktops; ++d) {
      if (!Verifying(d, o.verifying)) continue;
      ++verifying;
      if (!started[d]) StartVerification(*gateway.edoklady[0], d);
      started[d] = true;
    }
    const Clock::duration step = Seconds(o.step_seconds);
    const std::vector<Event> events = Schedule(desktops, o.verifying, step);
    uint32_t heartbeating = 0;
    for (const Event& e : events) {
      if (e.kind == kHeartbeat) heartbeating = std::max(heartbeating, e.desktop + 1);
    }
    if (heartbeating > registered) {
      std::fprintf(stderr, "registering desktops %u to %u\n", registered, heartbeating - 1);
      Register(gateway, registered, heartbeating, kRegisterBatch);
      registered = heartbeating;
    }
    uint64_t seq = 0;
    const double gateway_cpu_before = gateway_process.CpuSeconds(),
                 own_cpu_before = OwnCpuSeconds();
    const Clock::time_point step_start = Clock::now();
    ScheduledResult r = RunScheduled(
        events, kKinds, [&](int kind, uint32_t d, grpc::CompletionQueue* cq, Clock::time_point at) {
          return kind == kHeartbeat ? StartHeartbeat(gateway, d, seq++, cq, at)
                                    : StartPoll(gateway, d, seq++, cq, at);
        });
    const double step_wall = std::chrono::duration<double>(Clock::now() - step_start).count();
    const double gateway_cores = (gateway_process.CpuSeconds() - gateway_cpu_before) / step_wall,
                 own_cores = (OwnCpuSeconds() - own_cpu_before) / step_wall;
    Latencies& hb = r.by_kind[kHeartbeat];
    Latencies& poll = r.by_kind[kPoll];
    const size_t errors = r.all.errors();
    const bool ok =
        errors == 0 && hb.Quantile(0.99) < kCapacityP99Ms && poll.Quantile(0.99) < kCapacityP99Ms;
    std::printf(
        "| %u | %zu | %.0f | %.2f / %.2f | %.2f / %.2f | %.1f | %.2f / %.2f | %zu | %s | %s |\n",
        desktops, verifying, events.size() / o.step_seconds, hb.Quantile(0.5), hb.Quantile(0.99),
        poll.Quantile(0.5), poll.Quantile(0.99), r.max_send_lag_ms, gateway_cores, own_cores,
        errors, LoadAverage().c_str(), ok ? "yes" : "no");
    if (errors > 0) std::printf("first error: %s\n", r.all.first_error().c_str());
    std::fflush(stdout);
    // A step is tried again after a failure, in case a neighbour's load caused the spike
    // (the send lag shows when this program itself was held up).
    if (ok) {
      largest = static_cast<int>(desktops);
      failed_tries = 0;
      ++i;
    } else if (++failed_tries >= o.tries) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf("\nLargest number of desktops with p99 < %.0f ms: %d (goal >= %d: %s)\n",
              kCapacityP99Ms, largest, kCapacityGoal, largest >= kCapacityGoal ? "met" : "missed");
  PrintBareCommits(tmp);
}

// ---- real mode ----

// Verifying desktops tried by the real-mode run, in order.
constexpr int kVerifyingSteps[] = {5,   10,  20,  40,  80,  120, 160, 200, 220, 240, 260, 280,
                                   300, 350, 400, 450, 500, 550, 600, 700, 800, 900, 1000};
constexpr double kRealGoal = 1.2;  // polls/s at p99 < 50 ms, times the bare libcurl rate
constexpr char kBenchCertName[] = "Velmor Bench";

struct CurlLoopResult {
  double rate = 0;
  uint64_t calls = 0;
  Latencies latencies;
};

// The floor of one poll: GETs of `url` with the client certificate and key given as files,
// each on a fresh handle (new connection, full TLS 1.3 handshake, no session reuse), from
// `threads` threads for `duration`.
CurlLoopResult BareCurlLoop(const std::string& url, const std::string& cert, const std::string& key,
                            const std::string& ca, int threads, Clock::duration duration) {
  std::vector<Latencies> per_thread(threads);
  std::atomic<uint64_t> done{0};
  const Clock::time_point begin = Clock::now(), end = begin + duration;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (uint64_t i = 0; i < 1'000'000 && Clock::now() < end; ++i) {
        const Clock::time_point start = Clock::now();
        const bench::BareGetResult r = bench::BareCurlGet(url, cert, key, ca);
        if (!r.ok) {
          per_thread[t].AddError(grpc::Status(grpc::StatusCode::UNKNOWN, r.error));
          continue;
        }
        per_thread[t].Add(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ++done;
      }
    });
  }
  for (std::thread& t : pool) t.join();
  CurlLoopResult r;
  r.calls = done;
  r.rate = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - begin).count();
  for (const Latencies& l : per_thread) r.latencies.Merge(l);
  return r;
}

// The "rsa 2048 bits" line of `openssl speed rsa2048` (private-key operations, which an
// RSA-PSS signature costs alike, and public-key operations per second).
std::string OpenSSLSpeed() {
  FILE* p = popen("openssl speed -seconds 3 rsa2048 2>/dev/null", "r");
  if (p == nullptr) return "openssl speed did not run";
  std::string line, found;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    line = buf;
    if (line.rfind("rsa 2048 bits", 0) == 0) found = line;
  }
  pclose(p);
  return found.empty() ? "no rsa 2048 line" : found.substr(0, found.find_last_not_of("\n") + 1);
}

// Registers `desktop` and starts a real verification for it (a counter at the stand-in, a
// presentation request and a refresh): the transaction its polls then refresh.
void StartRealVerification(Stubs& s, uint32_t desktop) {
  grpc::ClientContext hb_ctx;
  hb_ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  Client client;
  client.set_clientid(ClientId(desktop));
  client.set_hostname(Hostname(desktop));
  HeartbeatResponse hb;
  if (grpc::Status st = s.info[0]->Heartbeat(&hb_ctx, client, &hb); !st.ok()) {
    throw std::runtime_error("Heartbeat: " + st.error_message());
  }
  StartVerification(*s.edoklady[0], desktop);
}

// StartRealVerification for each of `desktops`, a few at a time, as a site's desktops start
// theirs over a morning.
void StartRealVerifications(Stubs& s, const std::vector<uint32_t>& desktops) {
  constexpr size_t kBatch = 16;
  for (size_t first = 0; first < desktops.size(); first += kBatch) {
    std::vector<std::future<void>> starts;
    for (size_t k = first; k < std::min(desktops.size(), first + kBatch); ++k) {
      starts.push_back(
          std::async(std::launch::async, [&, k] { StartRealVerification(s, desktops[k]); }));
    }
    for (std::future<void>& f : starts) f.get();  // rethrows a failed start
  }
}

// The gateway in real mode against the stand-in, both started below `tmp`: mutual TLS 1.3,
// the client certificate an RSA-2048 one in the gateway's folder store.
struct RealGateway {
  // `extra_config`: more members of the gateway's config.json, each after a comma.
  RealGateway(const std::string& tmp, std::vector<std::string> sim_args,
              const std::string& extra_config = "") {
    namespace fs = std::filesystem;
    const std::string sim_dir = tmp + "/sim";
    fs::create_directories(sim_dir);
    sim_args.insert(sim_args.begin(), {SIM_PROGRAM, "--cert-dir", sim_dir});
    sim = std::make_unique<Server>(sim_args, std::vector<std::string>{}, tmp + "/sim.log");
    const std::string sim_log = sim->WaitForLog("ca=");
    std::smatch m;
    if (!std::regex_search(sim_log, m, std::regex(R"(api=(\S+) control=(\S+) ca=(\S+))"))) {
      throw std::runtime_error("unexpected stand-in start line: " + sim_log);
    }
    api = m[1];
    control = m[2];
    ca = m[3];
    const std::string root = tmp + "/real/ProgramData";
    store = root + "/Velmor/certstore/LOCAL_MACHINE/MY";
    mtls::testing::AddClientCertificate(store, "bench", kBenchCertName);
    port = FreePort();
    PrepareGatewayRoot(root, VELMOR_SOURCE_DIR, port, kBenchCertName, extra_config);
    log = tmp + "/gateway-real.log";
    gateway = std::make_unique<Server>(
        std::vector<std::string>{GATEWAY_PROGRAM},
        std::vector<std::string>{"ProgramData=" + root, "CORVANE_EDOKLADY_URL=" + api,
                                 "CORVANE_EDOKLADY_CA=" + ca},
        log);
    gateway->WaitReady(port);
  }
  // The identifier of the eDoklady transaction that `desktop`'s polls refresh.
  std::string TransactionOf(eDokladyCZ::Stub& stub, uint32_t desktop) const {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    ClientID id;
    id.set_clientid(ClientId(desktop));
    Transaction tx;
    if (grpc::Status st = stub.GetServerTransaction(&ctx, id, &tx); !st.ok()) {
      throw std::runtime_error("GetServerTransaction: " + st.error_message());
    }
    return tx.id();
  }

  std::unique_ptr<Server> sim, gateway;
  std::string api, control, ca, store, log;
  int port = 0;
};

// CPU time used so far by this program (the load generator or the bare loop's client), the
// gateway and the stand-in, in seconds.
struct CpuUse {
  double own = 0, gateway = 0, stand_in = 0;
};

CpuUse CpuNow(const RealGateway& real) {
  return {OwnCpuSeconds(), real.gateway->CpuSeconds(), real.sim->CpuSeconds()};
}

// "own / gateway / stand-in" CPU milliseconds per call between `before` and now.
std::string CpuPerCall(const RealGateway& real, const CpuUse& before, uint64_t calls) {
  const CpuUse after = CpuNow(real);
  const double n = static_cast<double>(std::max<uint64_t>(calls, 1)) / 1000;
  char text[96];
  std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", (after.own - before.own) / n,
                (after.gateway - before.gateway) / n, (after.stand_in - before.stand_in) / n);
  return text;
}

void RunRealMode(const Options& o, const std::string& tmp) {
  const RealGateway real(tmp, {});
  const std::string& store = real.store;
  const std::string& ca = real.ca;
  Stubs gw(real.port, o.channels);

  const int most = kVerifyingSteps[std::size(kVerifyingSteps) - 1];
  std::fprintf(stderr, "starting %d real verifications\n", most);
  std::vector<uint32_t> desktops(most);
  std::iota(desktops.begin(), desktops.end(), 0u);
  StartRealVerifications(gw, desktops);

  // The transaction of desktop 0, for the bare loop's GET.
  const std::string url = real.api + "/integration/presentation/server/transactions/" +
                          real.TransactionOf(*gw.edoklady[0], 0);

  const std::string speed = OpenSSLSpeed();
  const auto bare = [&] {
    const CpuUse before = CpuNow(real);
    CurlLoopResult r = BareCurlLoop(url, store + "/bench.crt", store + "/bench.key", ca,
                                    o.curl_threads, Seconds(o.seconds));
    std::printf(
        "| bare libcurl GET, %d threads | %.0f/s | p50 %.2f ms, p99 %.2f ms | %s | %zu errors "
        "| load %s |\n",
        o.curl_threads, r.rate, r.latencies.Quantile(0.5), r.latencies.Quantile(0.99),
        CpuPerCall(real, before, r.calls).c_str(), r.latencies.errors(), LoadAverage().c_str());
    std::fflush(stdout);
    return r.rate;
  };
  std::printf("\nReal mode: fresh mutual TLS 1.3 handshake per poll, RSA-2048 client key\n");
  std::printf("openssl speed: %s\n\n", speed.c_str());
  std::printf(
      "| loop | rate | latency | CPU ms per call: this program / gateway / stand-in | errors | "
      "load |\n|---|---|---|---|---|---|\n");
  std::vector<double> bare_rates = {bare()};
  // The gateway's poll rate without a latency bound: as many polls in flight as the bare
  // loop has threads.
  uint64_t closed_seq = 0;
  const CpuUse closed_before = CpuNow(real);
  ClosedLoopResult closed = RunClosedLoop(
      [&](uint64_t, grpc::CompletionQueue* cq) {
        const uint64_t seq = closed_seq++;
        return StartPoll(gw, static_cast<uint32_t>(seq % most), seq, cq, Clock::now());
      },
      o.curl_threads, Seconds(o.warmup), Seconds(o.seconds));
  std::printf(
      "| gateway polls, %d in flight | %.0f/s | p50 %.2f ms, p99 %.2f ms | %s | %zu errors "
      "| load %s |\n",
      o.curl_threads, closed.qps, closed.latencies.Quantile(0.5), closed.latencies.Quantile(0.99),
      CpuPerCall(real, closed_before, closed_seq).c_str(), closed.latencies.errors(),
      LoadAverage().c_str());
  std::fflush(stdout);
  bare_rates.push_back(bare());

  std::printf(
      "\n| verifying desktops | polls/s | poll p50 / p99 ms | max send lag ms | CPU ms per poll | "
      "errors | load | p99 < %.0f ms |\n|---|---|---|---|---|---|---|---|\n",
      kCapacityP99Ms);
  double best = 0;
  int failed_tries = 0;
  const Clock::duration step = Seconds(o.step_seconds);
  for (size_t i = 0; i < std::size(kVerifyingSteps);) {
    const int verifying = kVerifyingSteps[i];
    std::vector<uint32_t> desktops(verifying);
    std::iota(desktops.begin(), desktops.end(), 0u);
    std::vector<Event> events;
    AddPolls(desktops, step, events);
    SortByTime(events);
    uint64_t seq = 0;
    const CpuUse before = CpuNow(real);
    ScheduledResult r = RunScheduled(
        events, kKinds, [&](int, uint32_t d, grpc::CompletionQueue* cq, Clock::time_point at) {
          return StartPoll(gw, d, seq++, cq, at);
        });
    Latencies& poll = r.by_kind[kPoll];
    const bool ok = r.all.errors() == 0 && poll.Quantile(0.99) < kCapacityP99Ms;
    const double rate = events.size() / o.step_seconds;
    std::printf("| %d | %.0f | %.2f / %.2f | %.1f | %s | %zu | %s | %s |\n", verifying, rate,
                poll.Quantile(0.5), poll.Quantile(0.99), r.max_send_lag_ms,
                CpuPerCall(real, before, events.size()).c_str(), r.all.errors(),
                LoadAverage().c_str(), ok ? "yes" : "no");
    if (r.all.errors() > 0) std::printf("first error: %s\n", r.all.first_error().c_str());
    std::fflush(stdout);
    if (ok) {
      best = rate;
      failed_tries = 0;
      ++i;
    } else if (++failed_tries >= o.tries) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf(
      "\n| floor, again after the steps | rate | latency | CPU ms per call | errors | load |\n"
      "|---|---|---|---|---|---|\n");
  bare_rates.push_back(bare());
  const double floor = Median(bare_rates);
  std::printf(
      "\nPolls/s with p99 < %.0f ms: %.0f; bare libcurl loop (median of its runs) %.0f/s; "
      "ratio %.2fx (goal >= %.1fx: %s)\n",
      kCapacityP99Ms, best, floor, best / floor, kRealGoal,
      best / floor >= kRealGoal ? "met" : "missed");
  std::printf("Gateway polls in the closed loop / bare libcurl loop: %.2fx\n", closed.qps / floor);
}

// ---- load with faults ----

// How long the stand-in holds each request of the stalled desktop: past the gateway's 30 s
// limit for an eDoklady call.
constexpr int kStallMs = 35000;
// The desktop's own limit for a gateway call (its cz_server_timeout as the engine tests set
// it); it polls once a second after the previous answer, one call at a time.
constexpr auto kDesktopDeadline = std::chrono::seconds(5);
// The others' p99 during the stall may be this many times their p99 without it (the larger
// of the phases before and after), or below the capacity bound.
constexpr double kFaultP99Factor = 1.5;

// The calls of the stalled desktop made in one phase.
struct StalledCalls {
  int answered = 0, failed = 0;
  Latencies latencies;
};

void RunFaults(const Options& o, const std::string& tmp) {
  // Each stalled request holds a worker of the stand-in for kStallMs: enough workers that
  // the stand-in itself does not run out of them (the real API is not one small server).
  const RealGateway real(tmp, {"--threads", "64"});
  Stubs gw(real.port, o.channels);
  const auto desktops = static_cast<uint32_t>(o.desktops);
  const double share = static_cast<double>(o.polling) / desktops;
  std::fprintf(stderr, "registering %u desktops, starting %d real verifications\n", desktops,
               o.polling);
  Register(gw, 0, desktops, kRegisterBatch);
  for (uint32_t d = 0; d < desktops; ++d) {
    if (Verifying(d, share)) StartVerification(*gw.edoklady[0], d);
  }
  const uint32_t stalled = desktops;  // one more desktop, polling its own verification
  StartRealVerification(gw, stalled);
  const std::string stalled_tx = real.TransactionOf(*gw.edoklady[0], stalled);
  httplib::Client control(real.control);
  const auto check = [](const httplib::Result& r, const char* what) {
    if (!r || r->status / 100 != 2) throw std::runtime_error(std::string("stand-in ") + what);
  };

  struct Phase {
    const char* name;
    double seconds;
    bool stall;
  };
  const Phase phases[] = {{"without a fault", o.step_seconds, false},
                          {"eDoklady stalls one desktop", o.stall_seconds, true},
                          {"fault cleared", o.step_seconds, false}};
  std::vector<StalledCalls> stalled_calls(std::size(phases));
  std::atomic<size_t> phase{0};
  std::atomic<bool> stop{false};
  std::mutex stalled_mu;
  std::thread stalled_desktop([&] {
    const auto stub =
        eDokladyCZ::NewStub(MakeChannels("127.0.0.1:" + std::to_string(real.port), 1)[0]);
    while (!stop) {
      const size_t at = phase;
      const Clock::time_point start = Clock::now();
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + kDesktopDeadline);
      ClientID id;
      id.set_clientid(ClientId(stalled));
      Transaction tx;
      const grpc::Status st = stub->GetServerTransaction(&ctx, id, &tx);
      {
        std::lock_guard lock(stalled_mu);
        StalledCalls& c = stalled_calls[at];
        if (st.ok()) {
          ++c.answered;
          c.latencies.Add(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
          ++c.failed;
          c.latencies.AddError(st);
        }
      }
      for (int i = 0; i < 10 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::printf(
      "\nLoad with faults: %u desktops heartbeating once a minute, %d of them polling a real "
      "verification once a second (a fresh mutual TLS handshake each), one more desktop "
      "polling once a second with a %lld s deadline; in the middle phase the stand-in holds "
      "every request for that desktop's transaction %d s\n\n",
      desktops, o.polling, static_cast<long long>(kDesktopDeadline.count()), kStallMs / 1000);
  std::printf(
      "| phase | s | heartbeat p50 / p99 ms | poll p50 / p99 ms | max send lag ms | errors "
      "| load |\n|---|---|---|---|---|---|---|\n");
  std::vector<ScheduledResult> results;
  for (size_t i = 0; i < std::size(phases); ++i) {
    const Phase& p = phases[i];
    if (p.stall) {
      check(control.Post("/control/faults",
                         R"({"op": "*", "delayMs": )" + std::to_string(kStallMs) +
                             R"(, "match": ")" + stalled_tx + R"("})",
                         "application/json"),
            "refused the fault");
    }
    phase = i;
    uint64_t seq = 0;
    results.push_back(
        RunScheduled(Schedule(desktops, share, Seconds(p.seconds)), kKinds,
                     [&](int kind, uint32_t d, grpc::CompletionQueue* cq, Clock::time_point at) {
                       return kind == kHeartbeat ? StartHeartbeat(gw, d, seq++, cq, at)
                                                 : StartPoll(gw, d, seq++, cq, at);
                     }));
    if (p.stall) check(control.Delete("/control/faults"), "kept the fault");
    ScheduledResult& r = results.back();
    std::printf("| %s | %g | %.2f / %.2f | %.2f / %.2f | %.1f | %zu | %s |\n", p.name, p.seconds,
                r.by_kind[kHeartbeat].Quantile(0.5), r.by_kind[kHeartbeat].Quantile(0.99),
                r.by_kind[kPoll].Quantile(0.5), r.by_kind[kPoll].Quantile(0.99), r.max_send_lag_ms,
                r.all.errors(), LoadAverage().c_str());
    if (r.all.errors() > 0) std::printf("first error: %s\n", r.all.first_error().c_str());
    std::fflush(stdout);
  }
  // The stalled desktop's last call ends within its deadline.
  stop = true;
  stalled_desktop.join();

  std::printf("\n");
  for (size_t i = 0; i < std::size(phases); ++i) {
    StalledCalls& c = stalled_calls[i];
    std::printf(
        "stalled desktop, polls sent in the phase \"%s\": %d answered (p50 %.2f ms), "
        "%d failed%s%s\n",
        phases[i].name, c.answered, c.latencies.Quantile(0.5), c.failed,
        c.failed > 0 ? ", first: " : "", c.latencies.first_error().c_str());
  }
  bool within = true;
  for (const auto& [kind, name] : {std::pair{kHeartbeat, "heartbeat"}, std::pair{kPoll, "poll"}}) {
    const double without =
        std::max(results[0].by_kind[kind].Quantile(0.99), results[2].by_kind[kind].Quantile(0.99));
    const double during = results[1].by_kind[kind].Quantile(0.99);
    const bool ok = during < kCapacityP99Ms || during <= kFaultP99Factor * without;
    within = within && ok;
    std::printf(
        "others' %s p99: %.2f ms during the stall, %.2f ms without (%.2fx; bound: "
        "below %.0f ms or at most %.1fx): %s\n",
        name, during, without, during / without, kCapacityP99Ms, kFaultP99Factor,
        ok ? "within" : "exceeded");
  }
  const size_t other_errors = results[1].all.errors();
  std::printf("others' failed calls during the stall: %zu\n", other_errors);
  std::printf("Load with faults: %s\n",
              within && other_errors == 0 ? "within the bound" : "NOT within the bound");
  // What the gateway logged about the stall.
  std::ifstream in(real.log);
  int errors = 0;
  std::string first;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("E: ", 0) != 0) continue;
    if (errors++ == 0) first = line;
  }
  std::printf("gateway error lines: %d%s%s\n", errors, errors > 0 ? ", first: " : "",
              first.c_str());
}

// ---- brownout ----

// Desktops that poll their verification as Mirvex does: one call at a time with a 5 s
// deadline (kDesktopDeadline) and a second's pause after each answer, each over a connection
// of its own. All of them run on one completion queue; the pauses are gRPC alarms on it.
class MirvexPollers {
 public:
  // How the polls sent in one phase ended.
  struct Outcomes {
    uint64_t answered = 0, held_back = 0, deadline = 0, other = 0;
    std::string first_other;
    Latencies latencies;  // every poll, answered or not, until it ended
  };

  MirvexPollers(const std::string& target, const std::vector<uint32_t>& desktops, size_t phases)
      : outcomes_(phases) {
    for (uint32_t id : desktops) {
      auto d = std::make_unique<Desktop>();
      d->id = id;
      d->stub = eDokladyCZ::NewStub(MakeChannels(target, 1)[0]);
      desktops_.push_back(std::move(d));
    }
  }
  ~MirvexPollers() {
    Stop();
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  MirvexPollers(const MirvexPollers&) = delete;
  MirvexPollers& operator=(const MirvexPollers&) = delete;

  // Polls sent from now on count in `phase`.
  void SetPhase(size_t phase) { phase_ = phase; }
  // Starts polling (again, after Stop): desktop i first at i/n of a second from now.
  void Start() {
    stopping_ = false;
    using std::chrono::system_clock;  // the clock of gRPC's alarms
    const system_clock::time_point begin = system_clock::now();
    const auto n = static_cast<int64_t>(desktops_.size());
    for (int64_t i = 0; i < n; ++i) {
      Desktop& d = *desktops_[i];
      d.alarm.Set(&cq_, begin + std::chrono::nanoseconds(1'000'000'000 * i / n), &d.pause_tag);
      ++pending_;
    }
    loop_ = std::thread([this] { Run(); });
  }
  // Sends no more polls and returns when every poll under way has ended.
  void Stop() {
    stopping_ = true;
    if (loop_.joinable()) loop_.join();
  }
  // Valid after Stop.
  std::vector<Outcomes>& outcomes() { return outcomes_; }

 private:
  struct Desktop;
  struct Tag {
    Desktop* desktop;
    bool pause;
  };
  struct Desktop {
    uint32_t id = 0;
    std::unique_ptr<eDokladyCZ::Stub> stub;
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Transaction>> reader;
    Transaction response;
    grpc::Status status;
    grpc::Alarm alarm;
    Clock::time_point sent;
    size_t phase = 0;
    Tag poll_tag{this, false}, pause_tag{this, true};
  };

  void Send(Desktop& d) {
    d.context = std::make_unique<grpc::ClientContext>();
    d.context->set_deadline(std::chrono::system_clock::now() + kDesktopDeadline);
    ClientID id;
    id.set_clientid(ClientId(d.id));
    d.phase = phase_;
    d.sent = Clock::now();
    d.reader = d.stub->PrepareAsyncGetServerTransaction(d.context.get(), id, &cq_);
    d.reader->StartCall();
    d.reader->Finish(&d.response, &d.status, &d.poll_tag);
    ++pending_;
  }

  void Record(const Desktop& d) {
    Outcomes& o = outcomes_[d.phase];
    o.latencies.Add(std::chrono::duration<double, std::milli>(Clock::now() - d.sent).count());
    if (d.status.ok()) {
      ++o.answered;
    } else if (d.status.error_message().find(edoklady::kHeldBackMarker) != std::string::npos) {
      ++o.held_back;
    } else if (d.status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      ++o.deadline;
    } else if (o.other++ == 0) {
      o.first_other = std::to_string(d.status.error_code()) + " " + d.status.error_message();
    }
  }

  void Run() {
    void* tag;
    bool ok;
    while (pending_ > 0 && cq_.Next(&tag, &ok)) {
      --pending_;
      const Tag& t = *static_cast<Tag*>(tag);
      Desktop& d = *t.desktop;
      if (!t.pause) {
        Record(d);
        if (!stopping_) {
          d.alarm.Set(&cq_, std::chrono::system_clock::now() + std::chrono::seconds(1),
                      &d.pause_tag);
          ++pending_;
        }
      } else if (ok && !stopping_) {
        Send(d);
      }
    }
  }

  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<Desktop>> desktops_;
  std::vector<Outcomes> outcomes_;  // by phase; written by the loop thread only
  std::atomic<size_t> phase_{0};
  std::atomic<bool> stopping_{false};
  uint64_t pending_ = 0;  // polls and pauses under way; the loop thread's once started
  std::thread loop_;
};

// One line of /proc/PID/status ("Threads", "VmRSS"): its number; -1 when unreadable.
long StatusNumber(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// The number of member `name` in the flat JSON object `json`; 0 when it has none.
long JsonNumber(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"" + name + "\":");
  return at == std::string::npos ? 0
                                 : std::strtol(json.c_str() + at + name.size() + 3, nullptr, 10);
}

// The process's threads counted by name (/proc/PID/task/*/comm); the gateway's own threads
// carry the program's name, gRPC names its own.
std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  return names;
}

std::string NamesText(const std::map<std::string, int>& names) {
  std::string text;
  for (const auto& [name, count] : names) {
    text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
  }
  return text;
}

// The gateway's threads and resident memory over a run, sampled every 50 ms, with the
// stand-in's held requests once a second.
class ProcessSampler {
 public:
  struct Sample {
    double at_s;  // since the sampler started
    size_t phase;
    long threads, rss_kib, held;
  };

  ProcessSampler(pid_t pid, const std::string& control) : pid_(pid), control_(control) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ProcessSampler() {
    stop_ = true;
    thread_.join();
  }
  ProcessSampler(const ProcessSampler&) = delete;
  ProcessSampler& operator=(const ProcessSampler&) = delete;

  void SetPhase(size_t phase) { phase_ = phase; }
  std::vector<Sample> samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }
  // The threads by name at the first sample and when their number was highest.
  std::map<std::string, int> names_at_first() {
    std::lock_guard lock(mu_);
    return names_at_first_;
  }
  std::map<std::string, int> names_at_most() {
    std::lock_guard lock(mu_);
    return names_at_most_;
  }

 private:
  void Run() {
    const Clock::time_point begin = Clock::now();
    long most = 0, held = 0;
    for (int tick = 0; !stop_; ++tick) {
      if (tick % 20 == 0) {
        const httplib::Result r = control_.Get("/control/connections");
        if (r && r->status == 200) held = JsonNumber(r->body, "held");
      }
      const long threads = StatusNumber(pid_, "Threads");
      const long rss = StatusNumber(pid_, "VmRSS");
      std::map<std::string, int> names;
      if (threads > most) names = ThreadNames(pid_);
      {
        std::lock_guard lock(mu_);
        samples_.push_back({std::chrono::duration<double>(Clock::now() - begin).count(), phase_,
                            threads, rss, held});
        if (threads > most) {
          if (most == 0) names_at_first_ = names;
          most = threads;
          names_at_most_ = std::move(names);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const pid_t pid_;
  httplib::Client control_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> phase_{0};
  std::mutex mu_;
  std::vector<Sample> samples_;                                // guarded by mu_
  std::map<std::string, int> names_at_first_, names_at_most_;  // guarded by mu_
  std::thread thread_;
};

// The brownout's phases are measured in slices of this many seconds.
constexpr double kSliceSeconds = 10;

void RunBrownout(const Options& o, const std::string& tmp) {
  // Every verifying desktop has a connection of its own, as every Mirvex has, and here all
  // come from 127.0.0.1: the per-address bound (1024 by default) is raised as a site whose
  // desktops reach the gateway through one address translation would raise it. The stand-in
  // gets its most workers, each held request occupying one (the real API is no small server).
  const RealGateway real(tmp, {"--threads", "1024"},
                         ", \"maxConnectionsPerPeer\": " + std::to_string(o.pollers + 64));
  Stubs gw(real.port, o.channels);
  const auto others = static_cast<uint32_t>(o.desktops);
  const auto pollers = static_cast<uint32_t>(o.pollers);
  std::fprintf(stderr, "registering %u heartbeating desktops\n", others);
  Register(gw, 0, others, kRegisterBatch);
  // The verifying desktops' transactions are started before eDoklady stalls.
  std::fprintf(stderr, "starting %u real verifications\n", pollers);
  std::vector<uint32_t> verifying;
  for (uint32_t d = others; d < others + pollers; ++d) verifying.push_back(d);
  StartRealVerifications(gw, verifying);
  // Before the first stall, then each stall and the time after it.
  struct Phase {
    std::string name;
    double seconds;
    bool stall;
  };
  std::vector<Phase> phases = {{"without the stall", o.step_seconds, false}};
  for (int k = 1; k <= o.stalls; ++k) {
    const std::string n = o.stalls > 1 ? " " + std::to_string(k) : "";
    phases.push_back(
        {"eDoklady stalled" + n + ", verifying desktops polling", o.stall_seconds, true});
    phases.push_back({"after the stall" + n, o.step_seconds, false});
  }
  std::fprintf(stderr, "opening %u desktop connections\n", pollers);
  MirvexPollers polls("127.0.0.1:" + std::to_string(real.port), verifying, phases.size());
  httplib::Client control(real.control);
  const auto check = [](const httplib::Result& r, const char* what) {
    if (!r || r->status / 100 != 2) throw std::runtime_error(std::string("stand-in ") + what);
  };

  std::printf(
      "\nBrownout: %u desktops heartbeating once a minute (%.0f/s); %u more desktops with a real "
      "verification under way, which in each stall poll as Mirvex does (one call at a time, "
      "%lld s deadline, 1 s pause, each its own connection) while the stand-in holds every "
      "request %d s\n\n",
      others, others / double(kHeartbeatSeconds), pollers,
      static_cast<long long>(kDesktopDeadline.count()), kStallMs / 1000);
  std::printf(
      "| phase | s | heartbeats | heartbeat p50 / p99 ms | errors | gateway threads, most | "
      "gateway RSS MiB, first / most / last | stand-in requests held, most | CPU cores: this "
      "program / gateway / stand-in | load |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<ScheduledResult> results;
  std::vector<std::string> slice_p99s;  // by phase
  std::vector<double> recovered_after;  // by stall: s until a poll was answered again, or -1
  ProcessSampler sampler(real.gateway->pid(), real.control);
  for (size_t i = 0; i < phases.size(); ++i) {
    const Phase& p = phases[i];
    sampler.SetPhase(i);
    polls.SetPhase(i);
    const CpuUse cpu_before = CpuNow(real);
    const Clock::time_point phase_start = Clock::now();
    if (p.stall) {
      check(control.Post("/control/faults",
                         R"({"op": "*", "delayMs": )" + std::to_string(kStallMs) + "}",
                         "application/json"),
            "refused the fault");
      polls.Start();
    }
    // The phase in slices of kSliceSeconds, so that the heartbeat p99 of each slice shows
    // when in the phase the slow ones came.
    uint64_t seq = 0;
    ScheduledResult phase_result;
    phase_result.by_kind.resize(kKinds);
    std::string slice_p99;
    for (double done = 0; done < p.seconds; done += kSliceSeconds) {
      ScheduledResult r = RunScheduled(
          Schedule(others, 0, Seconds(std::min(kSliceSeconds, p.seconds - done))), kKinds,
          [&](int, uint32_t d, grpc::CompletionQueue* cq, Clock::time_point at) {
            return StartHeartbeat(gw, d, seq++, cq, at);
          });
      char text[32];
      std::snprintf(text, sizeof text, "%s%.1f", slice_p99.empty() ? "" : ", ",
                    r.by_kind[kHeartbeat].Quantile(0.99));
      slice_p99 += text;
      for (int k = 0; k < kKinds; ++k) phase_result.by_kind[k].Merge(r.by_kind[k]);
      phase_result.all.Merge(r.all);
      phase_result.max_send_lag_ms = std::max(phase_result.max_send_lag_ms, r.max_send_lag_ms);
    }
    results.push_back(std::move(phase_result));
    slice_p99s.push_back(slice_p99);
    if (p.stall) {
      polls.Stop();
      check(control.Delete("/control/faults"), "kept the fault");
      // One desktop polls once a second until eDoklady answers it again: the circuit closes.
      const Clock::time_point cleared = Clock::now();
      double answered_after = -1;
      while (answered_after < 0 && Clock::now() - cleared < std::chrono::seconds(30)) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + kDesktopDeadline);
        ClientID id;
        id.set_clientid(ClientId(verifying[0]));
        Transaction tx;
        if (gw.edoklady[0]->GetServerTransaction(&ctx, id, &tx).ok()) {
          answered_after = std::chrono::duration<double>(Clock::now() - cleared).count();
        } else {
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      }
      recovered_after.push_back(answered_after);
    }
    const CpuUse cpu_after = CpuNow(real);
    const double wall = std::chrono::duration<double>(Clock::now() - phase_start).count();
    long most_threads = 0, most_rss = 0, first_rss = -1, last_rss = 0, most_held = 0;
    for (const ProcessSampler::Sample& s : sampler.samples()) {
      if (s.phase != i) continue;
      most_threads = std::max(most_threads, s.threads);
      most_rss = std::max(most_rss, s.rss_kib);
      if (first_rss < 0) first_rss = s.rss_kib;
      last_rss = s.rss_kib;
      most_held = std::max(most_held, s.held);
    }
    Latencies& hb = results.back().by_kind[kHeartbeat];
    std::printf(
        "| %s | %g | %zu | %.2f / %.2f | %zu | %ld | %.1f / %.1f / %.1f | %ld | %.2f / %.2f / %.2f "
        "| %s |\n",
        p.name.c_str(), p.seconds, hb.count(), hb.Quantile(0.5), hb.Quantile(0.99),
        results.back().all.errors(), most_threads, first_rss / 1024.0, most_rss / 1024.0,
        last_rss / 1024.0, most_held, (cpu_after.own - cpu_before.own) / wall,
        (cpu_after.gateway - cpu_before.gateway) / wall,
        (cpu_after.stand_in - cpu_before.stand_in) / wall, LoadAverage().c_str());
    if (results.back().all.errors() > 0) {
      std::printf("first error: %s\n", results.back().all.first_error().c_str());
    }
    std::fflush(stdout);
  }

  std::printf("\n");
  const std::vector<ProcessSampler::Sample> samples = sampler.samples();
  const auto mean = [](const std::vector<double>& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
  };
  // The phase before the first stall is the floor; each phase after a stall follows its
  // aftermath.
  const double before = results[0].by_kind[kHeartbeat].Quantile(0.99);
  bool met = true;
  for (size_t i = 1; i < phases.size(); i += 2) {
    MirvexPollers::Outcomes& stalled = polls.outcomes()[i];
    std::printf(
        "%s: the verifying desktops' polls: %zu sent, %llu answered, %llu held back at once "
        "(p50 of all polls %.2f ms), %llu past their deadline, %llu other failures%s%s\n",
        phases[i].name.c_str(), stalled.latencies.count(),
        static_cast<unsigned long long>(stalled.answered),
        static_cast<unsigned long long>(stalled.held_back), stalled.latencies.Quantile(0.5),
        static_cast<unsigned long long>(stalled.deadline),
        static_cast<unsigned long long>(stalled.other), stalled.other > 0 ? ", first: " : "",
        stalled.first_other.c_str());
    // Memory over the stall: the mean of its first and of its last quarter.
    double from = -1, to = 0;
    for (const ProcessSampler::Sample& s : samples) {
      if (s.phase != i) continue;
      if (from < 0) from = s.at_s;
      to = s.at_s;
    }
    const double quarter = (to - from) / 4;
    std::vector<double> first, last;
    for (const ProcessSampler::Sample& s : samples) {
      if (s.phase != i) continue;
      if (s.at_s < from + quarter) first.push_back(s.rss_kib / 1024.0);
      if (s.at_s > to - quarter) last.push_back(s.rss_kib / 1024.0);
    }
    const double during = results[i].by_kind[kHeartbeat].Quantile(0.99),
                 after = results[i + 1].by_kind[kHeartbeat].Quantile(0.99);
    met = met && during <= kFaultP99Factor * before && results[i].all.errors() == 0;
    std::printf(
        "  a poll answered again %.1f s after the stand-in's stall ended (-1: not in 30 s)\n",
        recovered_after[i / 2]);
    std::printf(
        "  gateway RSS: first quarter %.1f MiB, last quarter %.1f MiB (mean of the samples); "
        "others' heartbeat p99 %.2f ms, %.2fx the %.2f ms before the first stall, %.2f ms "
        "after it (%.2fx); their failed calls %zu\n",
        mean(first), mean(last), during, during / before, before, after, after / before,
        results[i].all.errors());
  }
  std::printf("Others' heartbeat p99 ms in each %g s of each phase:\n", kSliceSeconds);
  for (size_t i = 0; i < phases.size(); ++i) {
    std::printf("  %s: %s\n", phases[i].name.c_str(), slice_p99s[i].c_str());
  }
  std::printf("Others' heartbeat p99 during each stall at most %.1fx the phase before: %s\n",
              kFaultP99Factor, met ? "met" : "missed");
  std::printf("Gateway threads by name at the first sample: %s\n",
              NamesText(sampler.names_at_first()).c_str());
  std::printf("Gateway threads by name when most: %s\n",
              NamesText(sampler.names_at_most()).c_str());
  // The circuit breaker's changes, as the gateway logged them.
  std::ifstream in(real.log);
  int changes = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("eDoklady circuit ") == std::string::npos) continue;
    if (changes++ < 6) std::printf("gateway: %s\n", line.c_str());
  }
  std::printf("gateway: %d circuit changes logged\n", changes);
}

int Main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const TempDir tmp;
  std::printf("gateway_bench: %u cores, load average at start %s, data in %s\n",
              std::thread::hardware_concurrency(), LoadAverage().c_str(), tmp.path().c_str());

  if (o.only == "real" || o.only == "faults" || o.only == "brownout") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (o.only == "real") {
      RunRealMode(o, tmp.path());
    } else if (o.only == "faults") {
      RunFaults(o, tmp.path());
    } else {
      RunBrownout(o, tmp.path());
    }
    std::printf("\nload average at end %s\n", LoadAverage().c_str());
    return 0;
  }
  const int gateway_port = FreePort(), metrics_port = FreePort();
  const std::string root = tmp.path() + "/ProgramData";
  PrepareGatewayRoot(root, VELMOR_SOURCE_DIR, gateway_port, "Velmor - SPECIMEN",
                     ", \"metricsAddress\": \"127.0.0.1:" + std::to_string(metrics_port) + "\"");
  const Server gateway({GATEWAY_PROGRAM}, {"ProgramData=" + root}, tmp.path() + "/gateway.log");
  gateway.WaitReady(gateway_port);

  if (o.only != "capacity") {
    const int empty_port = FreePort();
    const Server empty({EMPTY_SERVER_PROGRAM, std::to_string(empty_port)}, {},
                       tmp.path() + "/empty.log");
    empty.WaitReady(empty_port);
    const int empty_log_port = FreePort();
    const Server empty_log({EMPTY_SERVER_PROGRAM, std::to_string(empty_log_port), "--log"}, {},
                           tmp.path() + "/empty-log.log");
    empty_log.WaitReady(empty_log_port);
    const int callback_port = FreePort();
    const Server callback({EMPTY_SERVER_PROGRAM, std::to_string(callback_port), "--callback"}, {},
                          tmp.path() + "/empty-callback.log");
    callback.WaitReady(callback_port);
    Target gateway_target(gateway_port, o.channels, gateway),
        empty_target(empty_port, o.channels, empty),
        empty_log_target(empty_log_port, o.channels, empty_log),
        callback_target(callback_port, o.channels, callback);
    RunCalls(o, gateway_target, empty_target, empty_log_target, callback_target, metrics_port,
             tmp.path());
  }
  if (o.only != "calls") RunCapacity(o, gateway_port, gateway, tmp.path());
  std::printf("\nload average at end %s\n", LoadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace gateway_bench

int main(int argc, char** argv) {
  try {
    return gateway_bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway_bench: %s\n", e.what());
    return 1;
  }
}
