// The console's health question to a running gateway: the gRPC health check of "" at the
// address and port of the gateway's configuration, with TLS when the gateway serves TLS.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "site/config.h"

namespace corvane {

struct ProbeCredentials {
  std::string server_cert_path;  // the gateway's TLS certificate; missing: plain gRPC
  std::string client_cert_path;  // a site certificate and its key, for a gateway with a
  std::string client_key_path;   // site CA (empty: none presented)
};

// OK when the gateway answers SERVING; else the reason (no answer, refused, NOT_SERVING).
// A wildcard listen address is asked at loopback. With TLS the gateway must present its
// own certificate file or one the site CA (clientCAFile) issued, under the name that
// certificate file carries.
absl::Status ProbeHealth(const tConfig& config, const ProbeCredentials& credentials);

}  // namespace corvane
