// What the clerk is told when something fails: every error the pages may show carries a
// kind, set where the failure is known (the gateway call, the export, the display, the
// template), and one table gives each kind a Czech summary and a Czech sentence saying what
// to do. The error's own text stays in the log and in the toast's details.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "velmor/gojson.h"

namespace mirvex {

enum class ErrorKind {
  kOther,
  kGatewayUnreachable,  // no connection, or the gateway is down
  kGatewayTimeout,      // the gateway did not answer within the response time
  kGatewayRefused,      // the gateway's access control refused this workstation
  kGatewayIdentity,     // the gateway's certificate did not verify: maybe not our gateway
  kGatewayInterrupted,  // the call was cut off because the connection was rebuilt
  kEDokladyFailed,      // the gateway answered with an error of the eDoklady service
  kExportStatus,        // the export receiver answered with an HTTP status other than 200
  kExportTimeout,       // the export receiver did not answer in time
  kExportUntrusted,     // the export receiver's certificate was not accepted
  kExportBadURL,        // the export address is not a usable URL
  kExportUnreachable,   // no connection to the export receiver
  kDisplayMissing,      // the QR display device is not attached
  kTemplate,            // the print template could not be read or rendered
  kExportTemplate,      // an export template could not be read or rendered
  kFileUntrusted,       // a file was not used: another local user could have written it
  kSettingInvalid,      // a setting was refused before saving
  // The state's eDoklady system is slow or down: the gateway holds its calls back for now.
  kEDokladyUnavailable,
  // The gateway does not know this workstation (yet): its heartbeat registers it.
  kGatewayUnregistered,
};

// The words by which a gateway that does not name the kinds of its errors says that it does
// not call eDoklady right now because the state's eDoklady system is slow or unavailable
// (they stand inside its error text).
inline constexpr char kEDokladyUnavailableText[] = "eDoklady is slow or unavailable right now";

// `status` with `kind` attached; an OK status stays OK.
absl::Status WithErrorKind(absl::Status status, ErrorKind kind);

// The kind attached to `status`; kOther when none is.
ErrorKind ErrorKindOf(const absl::Status& status);

// "<prefix>: <message>" with the code and the attached kind of `inner`.
absl::Status PrefixError(std::string_view prefix, const absl::Status& inner);

struct ErrorAdvice {
  std::string_view summary;  // what went wrong, a few words
  std::string_view action;   // one sentence: what the clerk can do
};

// The Czech texts of `kind`.
ErrorAdvice AdviceFor(ErrorKind kind);

// The kind's name as the pages and the log see it ("gatewayTimeout").
std::string_view ErrorKindName(ErrorKind kind);

// {"kind": name, "summary": ..., "action": ...} of the kind attached to `status`: what the
// pages show beside the error's text.
velmor::OrderedJson ErrorAdviceJson(const absl::Status& status);

}  // namespace mirvex
