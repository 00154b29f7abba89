// The servers under load, each a program of its own started on 127.0.0.1 and stopped
// again: the gateway with a temporary data root in specimen mode, and the empty-handler
// server.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace gateway_bench {

// A folder under $TMPDIR (else /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A started program, its standard output and error going to `log_path`. `env` entries
// ("NAME=value") replace the inherited ones; INVOCATION_ID is dropped so that the gateway
// logs to its console. Ended with SIGTERM (SIGKILL after 10 s) when destroyed, and with
// SIGTERM when this program ends otherwise.
class Server {
 public:
  Server(const std::vector<std::string>& argv, const std::vector<std::string>& env,
         const std::string& log_path);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits (at most 20 s) until the server at 127.0.0.1:`port` answers GetStatus; throws
  // when it does not.
  void WaitReady(int port) const;
  // Waits (at most 20 s) until the log holds `text` and returns the log; throws when it
  // does not.
  std::string WaitForLog(const std::string& text) const;
  // CPU time (user and system, all threads) the program has used so far, in seconds.
  double CpuSeconds() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

// CPU time (user and system, all threads) this process has used so far, in seconds.
double OwnCpuSeconds();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Writes the gateway's configuration (`port` on 127.0.0.1, `common_name` as its eDoklady
// certificate: specimen mode by default; `extra_config` more members of the file, each
// after a comma) and its data files from `source_dir` into the data root `root`, and returns
// the gateway's data folder.
std::string PrepareGatewayRoot(const std::string& root, const std::string& source_dir, int port,
                               const std::string& common_name = "Velmor - SPECIMEN",
                               const std::string& extra_config = "");

}  // namespace gateway_bench
