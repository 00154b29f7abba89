// Who made a call, as the audit trail and the backends name the caller. The gRPC layer
// gives one per call; its answers are worked out only when asked for.
#pragma once

#include <string>

namespace corvane {

class Caller {
 public:
  virtual ~Caller() = default;

  // The caller's network address, "address:port".
  virtual std::string Address() const = 0;
  // "workstation ID" or "administrator NAME" for a caller whose certificate the access
  // control accepted, else "-".
  virtual std::string Name() const = 0;
};

}  // namespace corvane
