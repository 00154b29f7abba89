/*
 * Carries the desktop's verification calls over the connection's eDokladyCZ stub and turns the
 * replies into the verification model's types. Each call asks the connection for its current
 * clients and timeout, so a connection started later serves the next call without a new object
 * here. The status is checked before the reply is converted, so a failed call never yields a
 * half-filled model.
 */
#include "core/gateway/calls.h"

#include "core/gateway/clients.h"
#include "core/gateway/replies.h"
#include "verification/wire.h"

namespace mirvex {

// Drops all documents but the first, in the caller's own message: with 3 documents,
// DeleteSubrange(1, 2) removes the second and third. Zero or one document passes unchanged.
velmor::Transaction transactionFromReply(::Transaction* reply) {
  if (reply->documents_size() > 1) {
    reply->mutable_documents()->DeleteSubrange(1, reply->documents_size() - 1);
  }
  return velmor::wire::FromProto(*reply);
}

namespace {

// One eDokladyCZ call; its errors without prefix.
template <typename Invoke>
absl::Status callEDoklady(GatewayConnection& gateway, Invoke invoke) {
  // The shared pointer from current() lives until callGateway returns, so the stub stays valid
  // even if startCZGRPC replaces the connection during the call.
  return callGateway(
      gateway.current(), gateway.timeoutSeconds(), "",
      [&](const GatewayClients& c, grpc::ClientContext* ctx) { return invoke(*c.eDoklady, ctx); });
}

using QRMethod = grpc::Status (eDokladyCZ::Stub::*)(grpc::ClientContext*, const ClientID&, QRCode*);

// Both QR calls have the same request and reply types, so the caller passes the stub method as a
// member pointer.
absl::StatusOr<velmor::QRCode> qrCall(GatewayConnection& gateway, const std::string& clientID,
                                      QRMethod method) {
  ClientID request;
  request.set_clientid(clientID);
  QRCode reply;
  absl::Status s = callEDoklady(gateway, [&](eDokladyCZ::Stub& stub, grpc::ClientContext* ctx) {
    return (stub.*method)(ctx, request, &reply);
  });
  if (!s.ok()) return s;
  return velmor::wire::FromProto(reply);
}

}  // namespace

absl::StatusOr<velmor::QRCode> ConnectionGatewayCalls::getQRCode(
    const std::string& clientID) const {
  return qrCall(*connection_, clientID, &eDokladyCZ::Stub::GetQRCode);
}

absl::StatusOr<velmor::QRCode> ConnectionGatewayCalls::getNewQRCode(
    const std::string& clientID) const {
  return qrCall(*connection_, clientID, &eDokladyCZ::Stub::GetNewQRCode);
}

absl::StatusOr<velmor::Transaction> ConnectionGatewayCalls::startServerTransaction(
    const velmor::Request& model) const {
  const TransactionRequest request = velmor::wire::ToProto(model);
  Transaction reply;
  absl::Status s =
      callEDoklady(*connection_, [&](eDokladyCZ::Stub& stub, grpc::ClientContext* ctx) {
        return stub.StartServerTransaction(ctx, request, &reply);
      });
  if (!s.ok()) return s;
  return transactionFromReply(&reply);
}

absl::StatusOr<velmor::Transaction> ConnectionGatewayCalls::getServerTransaction(
    const std::string& clientID) const {
  ClientID request;
  request.set_clientid(clientID);
  Transaction reply;
  absl::Status s =
      callEDoklady(*connection_, [&](eDokladyCZ::Stub& stub, grpc::ClientContext* ctx) {
        return stub.GetServerTransaction(ctx, request, &reply);
      });
  if (!s.ok()) return s;
  return transactionFromReply(&reply);
}

}  // namespace mirvex
