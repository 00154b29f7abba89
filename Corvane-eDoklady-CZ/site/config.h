// The gateway's configuration record and its file form, config.json in the data folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "site/instance.h"

namespace corvane {

// The certificate common name that selects the specimen mode, in which the gateway answers
// a fixed specimen person without contacting eDoklady.
inline constexpr char kSpecimenCommonName[] = "Velmor - SPECIMEN";

struct tEDokladyConfig {
  std::string certificateCommonName;  // empty: not configured
  std::string virtualServicePrefix = "Corvane-";
};

struct tConfig {
  std::string grpcServerAddress = "0.0.0.0";
  int64_t grpcServerPort = kBasePort;
  tEDokladyConfig eDoklady;
  // Workstation certificates (both optional, written to the file only when set). With
  // `clientCAFile` the gateway serves TLS only and takes calls only from certificates that
  // this site CA issued; `administrators` names the administrator certificates (their
  // common names) that may administer clients, counters and the eDoklady certificate.
  std::string clientCAFile;
  std::vector<std::string> administrators;
  // Optional, with `clientCAFile` only: the site CA's revocation list (PEM). Every call is
  // checked against it as it is on disk; while it is missing, expired or not signed by the
  // site CA, every call is refused.
  std::string clientCRLFile;
  // "host:port" of the metrics page (written to the file only when set); empty: no metrics
  // page. The host must be a loopback address.
  std::string metricsAddress;
  // Whether the health check of the gateway as a whole ("") leaves out the eDoklady side
  // (written to the file only when set). By default a gateway that cannot reach eDoklady
  // with its certificate answers NOT_SERVING, so that a standby without a usable
  // certificate never takes over; a site that runs without one (a training site in the
  // specimen mode, a test site) may set it.
  bool healthIgnoresEDoklady = false;
};

// The defaults for `instance` (its default port).
tConfig DefaultConfig(const Instance& instance);

// The file's exact bytes: keys in record order, two-space indent, < > & escaped, one
// line break after the closing brace. `clientCAFile`, `administrators`, `clientCRLFile`,
// `metricsAddress` and `healthIgnoresEDoklady` appear only when set, so a file without them is
// written as before they existed.
std::string EncodeConfig(const tConfig& config);

// Reads the first JSON value of `text` over `*config`: keys match without regard to
// letter case, absent keys keep their values, unknown keys are ignored, a value of the
// wrong type fails.
absl::Status DecodeConfig(std::string_view text, tConfig* config);

}  // namespace corvane
