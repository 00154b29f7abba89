#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "absl/strings/str_cat.h"
#include "velmor/crash.h"
#include "velmor/datadir.h"

namespace velmor {
namespace {

std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP};

// Only async-signal-safe calls below: write(2), backtrace_symbols_fd, no allocation.
void WriteAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void WriteReport(int fd, const char* reason, void* const* frames, int depth) {
  char head[256];
  const time_t now = time(nullptr);
  struct tm tm_utc;
  gmtime_r(&now, &tm_utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
  const int n =
      snprintf(head, sizeof head, "\n%s fatal error: %s\nthread %ld (pid %d):\n", stamp, reason,
               static_cast<long>(syscall(SYS_gettid)), static_cast<int>(getpid()));
  if (n > 0) WriteAll(fd, head, static_cast<size_t>(n) < sizeof head ? n : sizeof head - 1);
  backtrace_symbols_fd(frames, depth, fd);
}

void Report(const char* reason) {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  WriteReport(STDERR_FILENO, reason, frames, depth);
  const int fd = g_crash_fd.load();
  if (fd >= 0) WriteReport(fd, reason, frames, depth);
}

void OnFatalSignal(int sig) {
  char reason[64];
  snprintf(reason, sizeof reason, "signal %d (%s)", sig, sigabbrev_np(sig));
  Report(reason);
  // Re-raise with the default action so the exit status and core dump stay as usual.
  signal(sig, SIG_DFL);
  raise(sig);
}

void OnTerminate() {
  std::string reason = "std::terminate";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reason = absl::StrCat("unhandled exception: ", ex.what());
    } catch (...) {
      reason = "unhandled exception of unknown type";
    }
  }
  // abort() below raises SIGABRT; report once.
  signal(SIGABRT, SIG_DFL);
  Report(reason.c_str());
  if (g_previous_terminate != nullptr) g_previous_terminate();
  abort();
}

}  // namespace

absl::Status StartCrashHandler(std::string_view file_name) {
  const std::string path = GetDataDir({"log", file_name});
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return absl::UnknownError(absl::StrCat("open ", path, ": ", std::strerror(errno)));
  }
  const int previous = g_crash_fd.exchange(fd);
  if (previous >= 0) close(previous);
  if (g_installed.exchange(true)) return absl::OkStatus();

  // Resolve backtrace's lazy loading now, not inside a signal handler.
  void* warm[1];
  backtrace(warm, 1);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
  g_previous_terminate = std::set_terminate(OnTerminate);
  return absl::OkStatus();
}

}  // namespace velmor
