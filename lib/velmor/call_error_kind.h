// The kind of a failed gateway call as both programs name it. A failed handler's status
// stays code Unknown with the error's text; beside it the gateway sends one trailing
// metadata entry kCallErrorKindKey whose value names the kind of the error, from the one
// table below. A desktop application that does not know the entry ignores it; one that gets
// none (an older gateway), several, or a name not in the table judges the failure by code
// and text alone.
#pragma once

#include <optional>
#include <string_view>

#include "absl/status/status.h"

namespace velmor {

// The trailing metadata key (lower case, as gRPC requires).
inline constexpr char kCallErrorKindKey[] = "velmor-error-kind";

enum class CallErrorKind {
  kUnknown,             // nothing more is known ("unknown")
  kInvalidArgument,     // the request itself was refused ("invalid-argument")
  kNotFound,            // what the call names does not exist, at eDoklady too ("not-found")
  kFailedPrecondition,  // the gateway is not set up for it, e.g. no eDoklady certificate
  kPermissionDenied,    // refused: eDoklady refused the gateway, or a file was not trusted
  kResourceExhausted,   // a limit was reached (QR renewals, an answer's size)
  kUnavailable,         // eDoklady could not be reached
  kDeadlineExceeded,    // eDoklady did not answer in time
  kCancelled,           // the call was abandoned
  kInternal,            // the gateway failed in itself
  // Marked where the error arises, not derived from a code:
  kUnregisteredClient,   // the registry does not know the calling workstation
  kEDokladyUnavailable,  // calls to eDoklady are held back while it is slow or down
  kAccessRefused,        // the gateway's access control refused the caller
};

// The kind's name on the wire ("unregistered-client").
std::string_view CallErrorKindName(CallErrorKind kind);

// The kind a name stands for; nullopt for any text that is not exactly one of the names.
std::optional<CallErrorKind> ParseCallErrorKind(std::string_view name);

// `status` marked with `kind`, which CallErrorKindOf then gives instead of the kind of its
// code; code and text stay. An OK status stays OK.
absl::Status WithCallErrorKind(absl::Status status, CallErrorKind kind);

// The kind of a failed status: its mark, else the kind of its code (kUnauthenticated counts
// as kPermissionDenied, kDataLoss as kInternal, codes without a kind of their own as
// kUnknown).
CallErrorKind CallErrorKindOf(const absl::Status& status);

}  // namespace velmor
