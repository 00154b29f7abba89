// One call of the gateway's eDokladyCZ service through the application's connection, under
// the deadline of cz_server_timeout. Shared by the printed QR code and the verification flow.
#pragma once

#include <functional>

#include "absl/status/status.h"
#include "core/gateway.h"

namespace mirvex {

// Runs `invoke` with the current eDokladyCZ client and a context carrying the deadline.
// Errors, without prefix: "no connection to the gateway" before any connection exists,
// else the call's "rpc error: code = ... desc = ..." text. Thread-safe.
absl::Status callEDoklady(
    GatewayConnection& gateway,
    const std::function<grpc::Status(eDokladyCZ::Stub&, grpc::ClientContext*)>& invoke);

// eDokladyCZ calls that name this application by its client identifier.
absl::StatusOr<QRCode> eDokladyGetQRCodeCall(GatewayConnection& gateway,
                                             const std::string& clientID);
absl::StatusOr<QRCode> eDokladyGetNewQRCodeCall(GatewayConnection& gateway,
                                                const std::string& clientID);

}  // namespace mirvex
