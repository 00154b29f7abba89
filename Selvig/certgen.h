// The self-signed certificate and key with which the gateway serves gRPC over TLS.
#pragma once

#include <string>

namespace selvig {

// Generates a new P-256 key and a self-signed certificate for it and writes them as
// `<dir>/server.crt` and `<dir>/server.key` (PKCS #8, readable by the owner only),
// creating `dir` itself (not its parents) when missing. Returns the empty text on success,
// else the message for the person at the console.
std::string GenerateSelfSigned(const std::string& dir);

}  // namespace selvig
