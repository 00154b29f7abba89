// A program started for a test, with its standard input, output and error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {

class Process {
 public:
  // Starts `argv[0]` with the test's environment plus `env` (a value of nullopt removes
  // the variable). Throws when the program cannot be started.
  explicit Process(std::vector<std::string> argv,
                   std::map<std::string, std::optional<std::string>> env = {});
  ~Process();  // kills the program when it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void WriteStdin(const std::string& data);
  void CloseStdin();

  // Waits until standard output or error (as chosen) holds `text`; false on time-out or
  // when the program ended without printing it.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForStdout(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends `sig`; then Wait().
  void Signal(int sig);
  // Waits for the end and returns the exit code (128 + signal when killed); nullopt on
  // time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string Stdout();
  std::string Stderr();
  // The program's process ID (its /proc entry while it runs).
  pid_t pid() const { return pid_; }

 private:
  bool WaitFor(const std::string* buf, const std::string& text, std::chrono::milliseconds timeout);
  void Reader(int fd, std::string* buf);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_code_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_streams_ = 2;
  std::thread out_thread_, err_thread_;
};

// Runs a program to its end with `input` on standard input.
struct RunResult {
  int exit_code;
  std::string out, err;
};
RunResult Run(std::vector<std::string> argv, const std::string& input = "",
              std::map<std::string, std::optional<std::string>> env = {});

// One "Name: value" line of /proc/PID/status as a number (VmRSS in KiB, Threads), or -1.
long StatusValue(pid_t pid, const std::string& name);

}  // namespace velmor::testing
