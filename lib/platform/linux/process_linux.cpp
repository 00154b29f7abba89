// Linux child processes: posix_spawn with file actions (no shell, no fork of a large
// process), pipes read with poll until both ends close, waitpid for the status.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "platform/process.h"

extern char** environ;

namespace velmor::platform {
namespace {

absl::Status systemError(int err) {
  return absl::Status(absl::ErrnoToStatusCode(err), std::strerror(err));
}

// Both ends of a pipe, closed when it goes.
struct Pipe {
  std::array<int, 2> fd = {-1, -1};
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  absl::Status open() {
    return pipe2(fd.data(), O_CLOEXEC) == 0 ? absl::OkStatus() : systemError(errno);
  }
  void closeEnd(int end) {
    if (fd[end] >= 0) close(fd[end]);
    fd[end] = -1;
  }
};

// The spawn's file actions and attributes, released when they go.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

// Reads both pipes until each reaches its end.
void collect(int outFd, int errFd, std::string* out, std::string* err) {
  std::array<pollfd, 2> fds = {pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
  std::array<std::string*, 2> bufs = {out, err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string ProcessResult::Describe() const {
  if (signal != 0) return absl::StrCat("signal ", signal);
  return absl::StrCat("exit status ", exitStatus);
}

absl::StatusOr<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                         const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return absl::InvalidArgumentError("no program given");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Pipe out, err;
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture) {
    for (Pipe* p : {&out, &err}) {
      if (absl::Status s = p->open(); !s.ok()) return s;
    }
    posix_spawn_file_actions_adddup2(&setup.actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.fd[1], 2);
  }
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.workDir.c_str());
  }
  // The child starts with no blocked signals and the default action for SIGPIPE and
  // SIGXFSZ, whatever this process and its threads have set for themselves.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc =
      options.searchPath
          ? posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ)
          : posix_spawn(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  if (rc != 0) return systemError(rc);

  ProcessResult result;
  if (options.capture) {
    out.closeEnd(1);
    err.closeEnd(1);
    collect(out.fd[0], err.fd[0], &result.out, &result.err);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError(errno);
  }
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.exitStatus = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace velmor::platform
