#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "absl/strings/str_cat.h"
#include "platform/crash.h"

namespace velmor::platform {
namespace {

std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_installed{false};
std::atomic<CrashStamp> g_stamp{nullptr};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP};

// Asks another thread for its stack. A real-time signal that the programs use for nothing
// else; the C library keeps the lowest ones for itself.
int DumpSignal() { return SIGRTMAX - 1; }
// How long the crashing thread waits for one other thread's stack; a thread that cannot
// run its handler (blocked in the kernel, or blocking the signal) is skipped after this.
constexpr long kThreadWaitNanos = 500L * 1000 * 1000;

std::atomic<bool> g_reporting{false};
std::atomic<long> g_dumped_tid{0};

// Only async-signal-safe calls below: write(2), backtrace_symbols_fd, no allocation.
void WriteAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

long ThreadID() { return static_cast<long>(syscall(SYS_gettid)); }

void WriteStack(int fd, long tid, void* const* frames, int depth) {
  char head[64];
  const int n = snprintf(head, sizeof head, "\nthread %ld:\n", tid);
  if (n > 0) WriteAll(fd, head, static_cast<size_t>(n));
  backtrace_symbols_fd(frames, depth, fd);
}

// Runs in every other thread at the crashing thread's request.
void OnDumpSignal(int) {
  const int saved_errno = errno;
  void* frames[64];
  const int depth = backtrace(frames, 64);
  const long tid = ThreadID();
  WriteStack(STDERR_FILENO, tid, frames, depth);
  const int fd = g_crash_fd.load();
  if (fd >= 0) WriteStack(fd, tid, frames, depth);
  g_dumped_tid.store(tid);
  errno = saved_errno;
}

long Nanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

// Has every other thread of the process write its stack, one after the other, by reading
// /proc/self/task with the raw system call (no allocation in a dying process).
void DumpOtherThreads() {
  const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const long self = ThreadID();
  alignas(8) char buf[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      at += entry->d_reclen;
      long tid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (*c != '\0' || tid == 0 || tid == self) continue;
      g_dumped_tid.store(0);
      if (syscall(SYS_tgkill, getpid(), tid, DumpSignal()) != 0) continue;
      const long deadline = Nanos() + kThreadWaitNanos;
      while (g_dumped_tid.load() != tid && Nanos() < deadline) {
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
      }
    }
  }
  close(dir);
}

void WriteReport(int fd, const char* reason, void* const* frames, int depth) {
  char head[256];
  char stamp[21] = "";
  // The C library's time formatting may allocate.
  if (const CrashStamp format = g_stamp.load()) format(time(nullptr), stamp);
  const int n = snprintf(head, sizeof head, "\n%s fatal error: %s\nthread %ld (pid %d):\n", stamp,
                         reason, ThreadID(), static_cast<int>(getpid()));
  if (n > 0) WriteAll(fd, head, static_cast<size_t>(n) < sizeof head ? n : sizeof head - 1);
  backtrace_symbols_fd(frames, depth, fd);
}

// The crashing thread's stack first, then every other thread's. A second fatal error
// while the report is written (another thread crashing) only ends the process.
void Report(const char* reason) {
  if (g_reporting.exchange(true)) return;
  void* frames[64];
  const int depth = backtrace(frames, 64);
  WriteReport(STDERR_FILENO, reason, frames, depth);
  const int fd = g_crash_fd.load();
  if (fd >= 0) WriteReport(fd, reason, frames, depth);
  DumpOtherThreads();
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

absl::Status StartCrashHandler(const std::string& path, CrashStamp stamp) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return absl::UnknownError(absl::StrCat("open ", path, ": ", std::strerror(errno)));
  }
  g_stamp.store(stamp);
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
  struct sigaction dump;
  std::memset(&dump, 0, sizeof dump);
  dump.sa_handler = OnDumpSignal;
  sigemptyset(&dump.sa_mask);
  dump.sa_flags = SA_RESTART;
  sigaction(DumpSignal(), &dump, nullptr);
  g_previous_terminate = std::set_terminate(OnTerminate);
  return absl::OkStatus();
}

}  // namespace velmor::platform
