// Child processes: a program started with its arguments (never through a shell), with
// standard input from /dev/null, and waited for. One implementation per platform
// (platform/linux/ now).
//
//   absl::StatusOr<ProcessResult> r = RunProcess({"systemctl", "daemon-reload"});
//   if (!r.ok()) ...                     // could not start: the system's error text
//   else if (!r->Succeeded()) ...        // r->Describe(): "exit status 1" / "signal 9"
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace velmor::platform {

struct ProcessOptions {
  // The child's working folder; empty: the caller's. A relative program path (one with a
  // '/') is taken from this folder.
  std::string workDir;
  // A program name without '/' is looked up in PATH; false: it is taken from the working
  // folder like any relative path.
  bool searchPath = true;
  // Collects standard output and standard error into the result; false: the child writes
  // to the caller's.
  bool capture = false;
};

struct ProcessResult {
  int exitStatus = 0;  // the status the program exited with; 0 when a signal ended it
  int signal = 0;      // the signal that ended it; 0 when it exited
  std::string out;     // standard output when captured
  std::string err;     // standard error when captured

  // True when the program exited with status 0.
  bool Succeeded() const { return signal == 0 && exitStatus == 0; }
  // How it ended: "exit status N" or "signal N".
  std::string Describe() const;
};

// Starts argv[0] with the arguments argv[1...] and waits until it has ended (and, when
// capturing, until both outputs are closed). Errors when it cannot start, the text being
// the system's own (for example "No such file or directory"); callers name the program.
absl::StatusOr<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                         const ProcessOptions& options = {});

}  // namespace velmor::platform
