/*
 * Runs a child program over three pipes and collects what it prints. The constructor forks and
 * executes it, then starts two threads running Reader, which append one stream each to a string
 * under mu_ and wake cv_. WaitFor sleeps on that condition variable, while Wait polls waitpid and
 * joins the readers once the child is reaped, so the captured text is complete when it returns a
 * code. exit_code_ remembers the reaped status, and Run chains these steps for a program that
 * needs no dialogue.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace velmor::testing {

Process::Process(std::vector<std::string> argv,
                 std::map<std::string, std::optional<std::string>> env) {
  // Built before fork, so that the child has little to do but dup2 and execve. The map makes an
  // override replace the inherited variable instead of standing beside it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the program; holding the write end of its
  // own input, it would never see end of file. dup2 clears the flag on 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // fork and exec rather than posix_spawn: the child asks to be killed when the test ends,
  // also when a sanitizer or a crash ends it before the destructor runs. A close-on-exec
  // pipe carries exec's error number back.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A parent that died before prctl took effect would send no signal, so the parent's ID is
    // compared as well.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    int error = 0;
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
      error = errno;
    } else {
      execve(args[0], args.data(), envp.data());
      error = errno;
    }
    (void)!write(status_pipe[1], &error, sizeof error);
    _exit(127);
  }
  int rc = pid_ < 0 ? errno : 0;
  // With this copy open, the read below would not see end of file after a successful exec.
  close(status_pipe[1]);
  if (pid_ > 0) {
    int error = 0;
    ssize_t n;
    // Zero bytes mean that exec closed the pipe, a whole int that it failed.
    while ((n = read(status_pipe[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == sizeof error) {
      rc = error;
      waitpid(pid_, nullptr, 0);
    }
  }
  close(status_pipe[0]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  stdin_fd_ = in[1];
  out_thread_ = std::thread(&Process::Reader, this, out[0], &out_);
  err_thread_ = std::thread(&Process::Reader, this, err[0], &err_);
}

Process::~Process() {
  if (!Wait(std::chrono::milliseconds(0))) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  CloseStdin();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Process::Reader(int fd, std::string* buf) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    buf->append(chunk, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  // At zero both streams have ended, and WaitFor stops waiting for text that can't come.
  --open_streams_;
  cv_.notify_all();
}

void Process::WriteStdin(const std::string& data) {
  size_t done = 0;
  while (stdin_fd_ >= 0 && done < data.size()) {
    const ssize_t n = write(stdin_fd_, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void Process::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

bool Process::WaitFor(const std::string* buf, const std::string& text,
                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return buf->find(text) != std::string::npos || open_streams_ == 0;
  }) && buf->find(text) != std::string::npos;
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&err_, text, timeout);
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&out_, text, timeout);
}

void Process::Signal(int sig) {
  // After reaping, the system may give the same ID to another process.
  if (!exit_code_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A program killed by SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Let the readers drain what the program wrote last.
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return exit_code_;
    }
    // Checked after waitpid, so a timeout of zero still asks once, as the destructor does.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

RunResult Run(std::vector<std::string> argv, const std::string& input,
              std::map<std::string, std::optional<std::string>> env) {
  Process p(std::move(argv), std::move(env));
  // The reader threads already drain the output, so a program that prints while it reads doesn't
  // block on a full pipe.
  p.WriteStdin(input);
  p.CloseStdin();
  const std::optional<int> code = p.Wait(std::chrono::seconds(60));
  return RunResult{code.value_or(-1), p.Stdout(), p.Stderr()};
}

long StatusValue(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:   1234 kB" gives 1234: stol skips the leading blanks and stops at the unit.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

}  // namespace velmor::testing
