// The floor of one eDoklady call: a bare libcurl GET on a fresh handle (new connection,
// full TLS 1.3 handshake, no session reuse) with the client certificate and key given as
// PEM files, the request headers those of the eDoklady client, answer discarded. Shared by
// the benchmarks that compare against it.
#pragma once

#include <string>

namespace bench {

struct BareGetResult {
  bool ok = false;    // the transfer completed and the answer was HTTP 200
  std::string error;  // libcurl's text and the HTTP status when not ok
};

// Thread-safe once curl_global_init has run.
BareGetResult BareCurlGet(const std::string& url, const std::string& cert_file,
                          const std::string& key_file, const std::string& ca_file);

}  // namespace bench
