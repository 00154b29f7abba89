// The bounds of what a request may carry into the gateway's log lines and audit trail:
// every text of a request, at any depth, is at most kMaxTextBytes long (a client id at most
// kMaxClientIdBytes, the longest the registry keeps). A request beyond them is refused as a
// whole before anything of it is logged, so that no caller decides how long a line is.
#pragma once

#include <cstddef>

#include "absl/status/status.h"
#include "google/protobuf/message.h"

namespace corvane {

inline constexpr size_t kMaxTextBytes = 255;
inline constexpr size_t kMaxClientIdBytes = 511;

// OK, or INVALID_ARGUMENT naming the first field beyond its bound, for example
// "Hostname is too long: 15360 bytes, at most 255 are taken". Thread-safe.
absl::Status CheckRequestBounds(const google::protobuf::Message& request);

}  // namespace corvane
