// Who made a call, as the audit trail and the backends name the caller. The gRPC layer
// gives one per call; its answers are worked out only when asked for.
#pragma once

#include <chrono>
#include <string>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"

namespace corvane {

// Receives the outcome of an operation that answers later: exactly once, from any thread.
// What the operation fills for its caller is complete when it runs.
using Done = absl::AnyInvocable<void(const absl::Status&) &&>;

class Caller {
 public:
  virtual ~Caller() = default;

  // The caller's network address, "address:port".
  virtual std::string Address() const = 0;
  // "workstation ID" or "administrator NAME" for a caller whose certificate the access
  // control accepted, else "-".
  virtual std::string Name() const = 0;
  // The moment the caller stops waiting for the answer; the far future when it gave none.
  virtual std::chrono::system_clock::time_point Deadline() const {
    return std::chrono::system_clock::time_point::max();
  }
  // Whether the caller has gone away (cancelled, or its deadline passed, or its connection
  // lost), so that nothing more done for it matters.
  virtual bool Gone() const { return false; }
};

}  // namespace corvane
