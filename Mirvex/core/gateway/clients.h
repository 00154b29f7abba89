// Inside the gateway folder only: the gRPC clients of one connection and the one helper
// through which every call runs, which sets its deadline and words its errors.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "core/errors.h"
#include "core/gateway/connection.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"

namespace mirvex {

// One channel and the three service clients bound to it; immutable once made.
struct GatewayClients {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Info::Stub> info;
  std::unique_ptr<CertificateStore::Stub> certificateStore;
  std::unique_ptr<eDokladyCZ::Stub> eDoklady;
  // Set by stopCZGRPC: calls through these clients then fail without reaching the wire
  // ("rpc error: code = Canceled desc = grpc: the client connection is closing").
  std::atomic<bool> closed{false};

  // The status every call through a closed connection gets.
  static grpc::Status closedStatus();
};

// "rpc error: code = Unknown desc = client ID is required": the text of a failed call.
std::string rpcErrorText(const grpc::Status& status);

// The trailing metadata of a call, as gRPC gives it to the client.
using CallTrailers = std::multimap<grpc::string_ref, grpc::string_ref>;

// The error of a failed call: "<prefix>: rpc error: code = ... desc = ...", with the call's
// code and the kind of failure: the kind the gateway names in `trailers`
// (velmor/call_error_kind.h) when it names exactly one that it knows, else the kind the code
// names (unreachable, timeout, refused, ...) or the gateway's text tells.
absl::Status gatewayCallError(std::string_view prefix, const grpc::Status& status,
                              const CallTrailers& trailers = {});

// A channel whose last connection attempt failed waits out a back-off that grows with every
// failure and fails calls at once meanwhile, so a gateway that is back would stay
// "unreachable" for seconds. Such a channel tries again at once, and the call waits for
// that attempt: at most one second and never longer than `timeoutSeconds`.
void awaitReconnect(const GatewayClients& clients, int timeoutSeconds);

// Sets the deadline of one call `timeoutSeconds` from now.
void setCallDeadline(grpc::ClientContext* context, int timeoutSeconds);

// "<prefix>: <text>", or the text alone for an empty prefix.
std::string prefixedText(std::string_view prefix, std::string_view text);

// One call through `clients` under the deadline of `timeoutSeconds`; `invoke(clients,
// context)` makes it. Errors read "<prefix>: no connection to the gateway" while no
// connection exists (code Unavailable), else "<prefix>: rpc error: code = ... desc = ...";
// without the "<prefix>: " for an empty prefix.
template <typename Invoke>
absl::Status callGateway(const std::shared_ptr<const GatewayClients>& clients, int timeoutSeconds,
                         std::string_view prefix, Invoke invoke) {
  if (clients == nullptr) {
    return WithErrorKind(absl::UnavailableError(prefixedText(prefix, kNoGatewayConnection)),
                         ErrorKind::kGatewayUnreachable);
  }
  if (clients->closed.load()) return gatewayCallError(prefix, GatewayClients::closedStatus());
  awaitReconnect(*clients, timeoutSeconds);
  grpc::ClientContext context;
  setCallDeadline(&context, timeoutSeconds);
  const grpc::Status status = invoke(*clients, &context);
  if (!status.ok()) return gatewayCallError(prefix, status, context.GetServerTrailingMetadata());
  return absl::OkStatus();
}

}  // namespace mirvex
