// The per-call cost of the eDoklady client (Get of a counter: fresh connection, TLS 1.3
// handshake with the client certificate looked up in the folder store and signed through
// it) against its floor: a bare libcurl GET of the same URL with the same certificate and
// key given as files, against the same stand-in. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>

#include "bench/common/bare_curl.h"
#include "edoklady/edoklady.h"
#include "mTLS/cert_store.h"
#include "mTLS/testing/test_certs.h"

extern char** environ;

namespace {

constexpr char kClientName[] = "Velmor Bench Client";

// The stand-in, started beside this program and stopped at the end.
class Sim {
 public:
  explicit Sim(const std::string& program) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[1024] = "";
    if (std::fgets(line, sizeof line, f) == nullptr) throw std::runtime_error("sim did not start");
    std::fclose(f);
    std::cmatch m;
    if (!std::regex_search(line, m, std::regex(R"(api=(\S+) control=(\S+) ca=(\S+))"))) {
      throw std::runtime_error(std::string("unexpected start line: ") + line);
    }
    base_url = m[1];
    control_url = m[2];
    ca_file = m[3];
  }
  ~Sim() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string base_url, control_url, ca_file;

 private:
  pid_t pid_ = -1;
};

struct World {
  std::string root;
  std::unique_ptr<Sim> sim;
  std::string cert_file, key_file, counter_id;
  std::unique_ptr<edoklady::API> api;
};

World* world = nullptr;

void BM_EdokladyGetCounter(benchmark::State& state) {
  edoklady::TVirtualService vs;
  for (auto _ : state) {
    vs.ID = world->counter_id;
    if (absl::Status s = vs.Get(*world->api); !s.ok()) {
      state.SkipWithError(std::string(s.message()).c_str());
      return;
    }
  }
}
// The client's work runs on the road's own thread: the CPU time is the whole process's.
BENCHMARK(BM_EdokladyGetCounter)->UseRealTime()->MeasureProcessCPUTime();

void BM_BareCurlGet(benchmark::State& state) {
  const std::string url =
      world->sim->base_url + "/integration/virtualServiceCounters/" + world->counter_id;
  for (auto _ : state) {
    const bench::BareGetResult r =
        bench::BareCurlGet(url, world->cert_file, world->key_file, world->sim->ca_file);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return;
    }
  }
}
BENCHMARK(BM_BareCurlGet)->UseRealTime()->MeasureProcessCPUTime();

// Keeps the console output and remembers the mean time per call of each benchmark.
// Keeps each benchmark's real and CPU time per call: the median over the repetitions when
// there are some, else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0, cpu = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && (r.run_type != Run::RT_Iteration || r.repetitions > 1)) continue;
      times[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
    }
  }
  std::map<std::string, Times> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  World w;
  std::string templ = (std::filesystem::temp_directory_path() / "edoklady-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return 1;
  w.root = templ;
  setenv("ProgramData", w.root.c_str(), 1);
  const std::string store = mtls::SystemStoreDir("LOCAL_MACHINE");
  mtls::testing::AddClientCertificate(store, "bench", kClientName);
  w.cert_file = store + "/bench.crt";
  w.key_file = store + "/bench.key";
  // Files written less than two seconds ago are parsed at every handshake (they may still be
  // being written); a real store's files are older, so these are made so.
  const timespec minute_ago[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  for (const std::string& f : {w.cert_file, w.key_file}) {
    utimensat(AT_FDCWD, f.c_str(), minute_ago, 0);
  }

  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::filesystem::path build =
      std::filesystem::path(self).parent_path().parent_path().parent_path();
  w.sim = std::make_unique<Sim>((build / "tools/edoklady-sim/edoklady-sim").string());
  auto settings = std::make_shared<edoklady::Settings>();
  settings->base_url = w.sim->base_url;
  settings->extra_ca_file = w.sim->ca_file;
  settings->provider = std::make_shared<mtls::SystemSigner>("LOCAL_MACHINE", kClientName);
  w.api = std::make_unique<edoklady::API>(settings);
  auto counter = edoklady::CreateVirtualService(*w.api, "bench");
  if (!counter.ok()) {
    std::fprintf(stderr, "cannot create a counter: %s\n",
                 std::string(counter.status().message()).c_str());
    return 1;
  }
  w.counter_id = counter->ID;
  world = &w;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto client = reporter.times.find("BM_EdokladyGetCounter");
  const auto bare = reporter.times.find("BM_BareCurlGet");
  if (client != reporter.times.end() && bare != reporter.times.end()) {
    std::printf(
        "Get of a counter / bare libcurl call: CPU per call %.3f (goal: at most 1.05), real "
        "time %.3f\n",
        client->second.cpu / bare->second.cpu, client->second.real / bare->second.real);
  }
  w.sim.reset();
  std::filesystem::remove_all(w.root);
  return 0;
}
