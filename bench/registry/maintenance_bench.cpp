// The maintenance pass at the gateway's start over a registry of N clients, none of them
// expired (heard of an hour ago, QR codes valid for another day): the time of Open (the
// environment, "Database loaded" and the whole pass with its log lines), logged the way
// the gateway logs to its console, into a file; and the same with the log lines dropped,
// to show what they cost. Each size is measured --reps times; the median and the spread
// are printed.
//
// Options (--name=value): reps (default 5), sizes (comma-separated, default
// 10000,25000,50000,100000,200000).
#include <fcntl.h>
#include <lmdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logger.h"
#include "registry/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

// Messages arrive as finished text, so the cost of building them stays in the timing and only that
// of writing them falls away.
class NullLogger : public corvane::Logger {
 public:
  void Info(std::string_view) override {}
  void Warning(std::string_view) override {}
  void Error(std::string_view) override {}
};

void Check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
}

// Writes `count` records straight into a new file, in one transaction.
void Fill(const std::string& path, int count) {
  MDB_env* env;
  Check(mdb_env_create(&env), "create");
  Check(mdb_env_set_maxdbs(env, 2), "maxdbs");
  // The map size is also the upper limit of the file: records that do not fit make mdb_put fail,
  // and Check throws.
  Check(mdb_env_set_mapsize(env, size_t{1} << 30), "mapsize");
  Check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), "open");
  MDB_txn* txn;
  // A single transaction means one sync to disk at the commit instead of one per record.
  Check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
  MDB_dbi dbi;
  Check(mdb_dbi_open(txn, "clients", MDB_CREATE, &dbi), "dbi");
  const velmor::Time now = velmor::Time::Now();
  for (int i = 0; i < count; ++i) {
    corvane::tDatabaseClient c;
    char id[40];
    // Zero padding gives each ID 36 characters, which fits the buffer with its terminator, and
    // makes the keys ascend in LMDB's byte order: i = 42 ends in 000000000042.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    c.ClientID = id;
    c.Timestamp = now.AddSeconds(-3600);
    c.Hostname = "PC-" + std::to_string(i);
    c.AppName = "Mirvex";
    c.AppVersion = "1.0.0";
    c.VirtualServiceID = "vs-" + std::to_string(i);
    c.QRCode = "https://edoklady.gov.cz/qr/" + std::to_string(i);
    c.QRCodeValidTo = now.AddSeconds(86400);
    c.CurrentTransaction = "tx-" + std::to_string(i);
    const std::string value = corvane::EncodeClient(c);
    MDB_val k{c.ClientID.size(), c.ClientID.data()};
    // mdb_put copies the key and value into the database, so these pointers need to hold only
    // until it returns.
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    Check(mdb_put(txn, dbi, &k, &v, 0), "put");
  }
  Check(mdb_txn_commit(txn), "commit");
  // Has to be closed before TimeOpen opens the same file, as LMDB does not allow a process to have
  // one environment open twice at a time.
  mdb_env_close(env);
}

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall, cpu;  // seconds
};

// One Open of the file at `path`: wall-clock and CPU seconds (user + system).
Timing TimeOpen(const std::string& path, corvane::Logger& log) {
  int fetches = 0;
  corvane::tDatabase db(
      path, log,
      [&](const std::string&) -> absl::StatusOr<corvane::CounterQR> {
        // Counts the request and refuses it. After Open, a count above 0 becomes an exception,
        // because the timing would then include work on expired records.
        ++fetches;
        return absl::UnavailableError("no eDoklady here");
      },
      [] { return velmor::Time::Now(); });
  const double cpu = CpuSeconds();
  const Clock::time_point start = Clock::now();
  const absl::Status s = db.Open();
  // Braced initialisers are evaluated from left to right, so the wall clock is read before
  // CpuSeconds makes its system call. The destruction of `db` falls outside both spans.
  const Timing t{std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds() - cpu};
  if (!s.ok()) throw std::runtime_error(std::string(s.message()));
  if (fetches > 0) throw std::runtime_error("the pass fetched counters: records counted expired");
  return t;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Stats {
  double median, min, max;
};

// Sorts its own copy, so the caller's order stays. Of 5 values the median is v[2]; of 1, 2, 4 and
// 9 it is (2 + 4) / 2 = 3. `v` must not be empty.
Stats Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

int Main(int argc, char** argv) {
  int reps = 5;
  std::vector<int> sizes = {10000, 25000, 50000, 100000, 200000};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    if (a.rfind("--reps=", 0) == 0) {
      reps = std::stoi(a.substr(7));
    } else if (a.rfind("--sizes=", 0) == 0) {
      sizes.clear();
      std::string list = a.substr(8);
      // For "100,200" the first round takes 0 to 3 and moves p to 4; the second finds no comma,
      // takes the rest up to 7 and sets p to 8, which ends the loop. An empty item, as after a
      // trailing comma, makes stoi throw.
      for (size_t p = 0; p <= list.size();) {
        const size_t comma = std::min(list.find(',', p), list.size());
        sizes.push_back(std::stoi(list.substr(p, comma - p)));
        p = comma + 1;
      }
    } else {
      throw std::invalid_argument("unknown option " + a);
    }
  }
  // At least one repetition also keeps the vectors given to Summary from being empty. The limits
  // are checked before the folder is made, so a bad option leaves nothing on disk.
  if (reps < 1 || reps > 50) throw std::invalid_argument("--reps is 1 to 50");
  for (int n : sizes) {
    if (n < 1 || n > 1'000'000) throw std::invalid_argument("sizes are 1 to 1000000");
  }

  char tmpl[] = "/tmp/maintenance-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = tmpl;
  std::printf("maintenance_bench: load average at start %s, data in %s\n\n", LoadAverage().c_str(),
              dir.c_str());
  std::printf(
      "| clients | Open with pass, logged: wall (min–max) | CPU | CPU per client | without the "
      "log lines: wall (min–max) | CPU | file MB | load |\n|---|---|---|---|---|---|---|---|\n");
  for (int n : sizes) {
    const std::string path = dir + "/system-" + std::to_string(n) + ".db";
    Fill(path, n);
    std::vector<double> logged, silent, logged_cpu, silent_cpu;
    for (int r = 0; r < reps; ++r) {
      // O_TRUNC empties the log, so each repetition writes into a file that starts at zero length.
      const int fd = open((dir + "/gateway.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) throw std::runtime_error("cannot open the log file");
      {
        // The block ends the logger's life before its descriptor is closed.
        const std::unique_ptr<corvane::Logger> console = corvane::NewConsoleLogger(fd);
        const Timing t = TimeOpen(path, *console);
        logged.push_back(t.wall);
        logged_cpu.push_back(t.cpu);
      }
      close(fd);
      // The silent run follows the logged one within each repetition, so a slow change in the
      // machine's load touches both series alike.
      NullLogger null;
      const Timing t = TimeOpen(path, null);
      silent.push_back(t.wall);
      silent_cpu.push_back(t.cpu);
    }
    const Stats l = Summary(logged), s = Summary(silent);
    const double lc = Summary(logged_cpu).median, sc = Summary(silent_cpu).median;
    // The CPU column per client is in microseconds: 0.5 s over 100000 clients gives 0.5 / 100000 *
    // 1e6 = 5.
    std::printf(
        "| %d | %.3f s (%.3f–%.3f) | %.3f s | %.2f µs | %.3f s (%.3f–%.3f) | %.3f s | %.1f "
        "| %s |\n",
        n, l.median, l.min, l.max, lc, lc / n * 1e6, s.median, s.min, s.max, sc,
        std::filesystem::file_size(path) / 1e6, LoadAverage().c_str());
    // Shows each row as soon as its size is done, also when the output goes to a pipe or a file.
    std::fflush(stdout);
    std::filesystem::remove(path);
    // With MDB_NOSUBDIR, LMDB names its lock file after the data file plus "-lock". remove returns
    // false for a file that does not exist, so neither name has to be present.
    std::filesystem::remove(path + "-lock");
    std::filesystem::remove(path + ".lock");
  }
  std::filesystem::remove_all(dir);
  std::printf("\nload average at end %s\n", LoadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Bad options and failed measurements arrive here as exceptions and become one line on stderr
    // and exit code 1.
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "maintenance_bench: %s\n", e.what());
    return 1;
  }
}
