/*
 * Translates call error kinds to their wire names and back, and stores a kind in an absl::Status
 * or reads it out again. The mark is a payload holding the kind's name, so writing and reading go
 * through the same table. A readable mark wins over the status code, which decides otherwise.
 */
#include "velmor/call_error_kind.h"

#include <array>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"

namespace velmor {
namespace {

constexpr absl::string_view kMarkPayload = "type.velmor/CallErrorKind";

// The entry for kUnknown has to stay first in the table, since CallErrorKindName falls back to
// entry 0.
struct Entry {
  CallErrorKind kind;
  std::string_view name;
};

// The one list of names both programs use.
constexpr std::array kTable = {
    Entry{CallErrorKind::kUnknown, "unknown"},
    Entry{CallErrorKind::kInvalidArgument, "invalid-argument"},
    Entry{CallErrorKind::kNotFound, "not-found"},
    Entry{CallErrorKind::kFailedPrecondition, "failed-precondition"},
    Entry{CallErrorKind::kPermissionDenied, "permission-denied"},
    Entry{CallErrorKind::kResourceExhausted, "resource-exhausted"},
    Entry{CallErrorKind::kUnavailable, "unavailable"},
    Entry{CallErrorKind::kDeadlineExceeded, "deadline-exceeded"},
    Entry{CallErrorKind::kCancelled, "cancelled"},
    Entry{CallErrorKind::kInternal, "internal"},
    Entry{CallErrorKind::kUnregisteredClient, "unregistered-client"},
    Entry{CallErrorKind::kEDokladyUnavailable, "edoklady-unavailable"},
    Entry{CallErrorKind::kAccessRefused, "access-refused"},
};

// Never gives kUnregisteredClient, kEDokladyUnavailable or kAccessRefused; those come only from a
// mark.
CallErrorKind KindOfCode(absl::StatusCode code) {
  switch (code) {
    case absl::StatusCode::kInvalidArgument:
    case absl::StatusCode::kOutOfRange:
      return CallErrorKind::kInvalidArgument;
    case absl::StatusCode::kNotFound:
      return CallErrorKind::kNotFound;
    case absl::StatusCode::kFailedPrecondition:
      return CallErrorKind::kFailedPrecondition;
    case absl::StatusCode::kPermissionDenied:
    case absl::StatusCode::kUnauthenticated:
      return CallErrorKind::kPermissionDenied;
    case absl::StatusCode::kResourceExhausted:
      return CallErrorKind::kResourceExhausted;
    case absl::StatusCode::kUnavailable:
      return CallErrorKind::kUnavailable;
    case absl::StatusCode::kDeadlineExceeded:
      return CallErrorKind::kDeadlineExceeded;
    case absl::StatusCode::kCancelled:
      return CallErrorKind::kCancelled;
    case absl::StatusCode::kInternal:
    case absl::StatusCode::kDataLoss:
      return CallErrorKind::kInternal;
    // Takes in kAlreadyExists, kAborted and kUnimplemented, and also kOk, so an unmarked OK status
    // yields kUnknown.
    default:
      return CallErrorKind::kUnknown;
  }
}

}  // namespace

std::string_view CallErrorKindName(CallErrorKind kind) {
  for (const Entry& e : kTable) {
    if (e.kind == kind) return e.name;
  }
  return kTable[0].name;
}

std::optional<CallErrorKind> ParseCallErrorKind(std::string_view name) {
  for (const Entry& e : kTable) {
    // Compared byte for byte: "Not-Found" is no match for "not-found".
    if (e.name == name) return e.kind;
  }
  return std::nullopt;
}

absl::Status WithCallErrorKind(absl::Status status, CallErrorKind kind) {
  if (!status.ok()) {
    // Setting the payload again replaces the earlier mark, so the last kind given counts.
    status.SetPayload(kMarkPayload, absl::Cord(std::string(CallErrorKindName(kind))));
  }
  return status;
}

CallErrorKind CallErrorKindOf(const absl::Status& status) {
  if (const auto mark = status.GetPayload(kMarkPayload); mark.has_value()) {
    // A mark whose name is not in the table is passed over: on a kNotFound status it still gives
    // kNotFound, by way of the code.
    if (std::optional<CallErrorKind> kind = ParseCallErrorKind(std::string(*mark))) return *kind;
  }
  return KindOfCode(status.code());
}

}  // namespace velmor
