/*
 * Runs one unary call on the eDokladyCZ stub at a time: the callback receives the stub and a
 * context whose deadline is already set, and its gRPC status is turned into an absl one. Both QR
 * calls share a helper that fills in the client identifier and differs only in the stub method
 * passed to it.
 */
#include "core/printqr/calls.h"

namespace mirvex {

absl::Status callEDoklady(
    GatewayConnection& gateway,
    const std::function<grpc::Status(eDokladyCZ::Stub&, grpc::ClientContext*)>& invoke) {
  // The shared_ptr in this frame keeps the clients, and so the stub passed to invoke, alive until
  // the call returns.
  const std::shared_ptr<const GatewayClients> clients = gateway.current();
  if (clients == nullptr) return absl::UnavailableError(kNoGatewayConnection);
  grpc::ClientContext context;
  setCallDeadline(&context, gateway.timeoutSeconds());
  const grpc::Status status = clients->closed.load() ? GatewayClients::closedStatus()
                                                     : invoke(*clients->eDoklady, &context);
  if (!status.ok()) return rpcError(status);
  return absl::OkStatus();
}

namespace {

using QRMethod = grpc::Status (eDokladyCZ::Stub::*)(grpc::ClientContext*, const ClientID&, QRCode*);

// Capturing request and reply by reference works because the callback runs before callEDoklady
// returns.
absl::StatusOr<QRCode> qrCall(GatewayConnection& gateway, const std::string& clientID,
                              QRMethod method) {
  ClientID request;
  request.set_clientid(clientID);
  QRCode reply;
  absl::Status s = callEDoklady(gateway, [&](eDokladyCZ::Stub& stub, grpc::ClientContext* ctx) {
    return (stub.*method)(ctx, request, &reply);
  });
  if (!s.ok()) return s;
  return reply;
}

}  // namespace

absl::StatusOr<QRCode> eDokladyGetQRCodeCall(GatewayConnection& gateway,
                                             const std::string& clientID) {
  return qrCall(gateway, clientID, &eDokladyCZ::Stub::GetQRCode);
}

absl::StatusOr<QRCode> eDokladyGetNewQRCodeCall(GatewayConnection& gateway,
                                                const std::string& clientID) {
  return qrCall(gateway, clientID, &eDokladyCZ::Stub::GetNewQRCode);
}

}  // namespace mirvex
