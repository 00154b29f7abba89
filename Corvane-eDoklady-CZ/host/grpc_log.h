// gRPC's own log messages (those GRPC_VERBOSITY lets through: errors by default, such as one
// for every failed TLS handshake) into the gateway's logger, a few a minute at most, instead
// of standard error without limit.
#pragma once

#include "common/logger.h"

namespace corvane {

// At most this many of gRPC's messages a minute reach the log; the rest are counted.
inline constexpr int kGrpcLinesPerMinute = 20;

// From now on for the whole process; called once, with a `logger` that lives until the
// process ends.
void RouteGrpcLog(Logger& logger);

}  // namespace corvane
