// The gateway's configuration record and its file form, config.json in the data folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "site/instance.h"
#include "verification/model.h"

namespace corvane {

// The certificate common name that selects the specimen mode.
inline constexpr const char* kSpecimenCommonName = velmor::kSpecimenName;

// What a gateway holds at once by default. A connection that stops in its TLS handshake
// holds about 85 KiB until the handshake time-out (measured by the listener test), so the
// whole bound of such connections stays below the unit's memory ceiling (MemoryMax=512M).
inline constexpr int64_t kDefaultMaxConnections = 4096;
inline constexpr int64_t kDefaultMaxConnectionsPerPeer = 1024;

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
  // An extra instance (1 to 5) on a host whose first instance requires workstation
  // certificates refuses to start without `clientCAFile` unless this is true (written to the
  // file only when true): it would serve with the site's server certificate to anyone.
  bool allowUnauthenticated = false;
  // Optional: the health certificate (PEM) with which this host's checks call the gateway
  // (keepalived's -health); the gateway warns before it ends, as it does for its own.
  std::string healthCertFile;
  // "host:port" of the metrics page (written to the file only when set); empty: no metrics
  // page. The host must be a loopback address.
  std::string metricsAddress;
  // Connections the gateway holds at once, in total and from one peer address; further
  // connections are closed as they arrive. A terminal server's logons and the desktops of
  // a site behind NAT share one address, so the per-peer bound is generous. Both at least
  // 1; written to the file only when they differ from the defaults.
  int64_t maxConnections = kDefaultMaxConnections;
  int64_t maxConnectionsPerPeer = kDefaultMaxConnectionsPerPeer;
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
// `allowUnauthenticated`, `healthCertFile`, `metricsAddress`, the connection bounds and
// `healthIgnoresEDoklady` appear only when set, so a file without them is written as before
// they existed.
std::string EncodeConfig(const tConfig& config);

// Reads the first JSON value of `text` over `*config`: keys match without regard to
// letter case, absent keys keep their values, unknown keys are ignored, a value of the
// wrong type fails.
absl::Status DecodeConfig(std::string_view text, tConfig* config);

// Whether `instance` may serve with `config` beside the host's first instance, whose
// config.json is `first_config_text` (nullopt: it has none). An extra instance without
// `clientCAFile` next to a first instance with one is refused, unless
// `allowUnauthenticated` says so; the first instance itself is never refused here.
absl::Status CheckBesideFirstInstance(const Instance& instance, const tConfig& config,
                                      const std::optional<std::string>& first_config_text,
                                      const std::string& first_config_path);

}  // namespace corvane
