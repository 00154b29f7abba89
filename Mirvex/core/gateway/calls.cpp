#include "core/gateway/calls.h"

#include "core/gateway/clients.h"
#include "core/gateway/convert.h"

namespace mirvex {

TransactionRequest requestFromDataset(const std::string& clientID, const tCZDataset& ds) {
  const google::protobuf::Descriptor* descriptor = DocumentRequest::descriptor();
  const google::protobuf::Reflection* reflection = DocumentRequest::GetReflection();
  TransactionRequest req;
  req.set_clientid(clientID);
  DocumentRequest* d = req.add_documents();
  d->set_documentname(ds.DocumentName);
  for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
    reflection->SetInt32(d, descriptor->FindFieldByName(velmor::kAttributes[i].field),
                         int32_t(ds.*kDatasetModes[i]));
  }
  return req;
}

GatewayDocument documentFromProto(const DocumentResponse& d) {
  const google::protobuf::Descriptor* descriptor = DocumentResponse::descriptor();
  const google::protobuf::Reflection* reflection = DocumentResponse::GetReflection();
  GatewayDocument values;
  for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
    values[i] = reflection->GetString(d, descriptor->FindFieldByName(velmor::kAttributes[i].field));
  }
  return values;
}

GatewayTransaction transactionFromProto(const Transaction& tx) {
  GatewayTransaction out;
  out.id = tx.id();
  out.state = tx.state();
  out.resultStatus = tx.resultstatus();
  out.qrCode = tx.qrcode();
  out.qrCodeValidTo = tx.qrcodevalidto();
  out.documents.reserve(static_cast<size_t>(tx.documents_size()));
  for (const DocumentResponse& d : tx.documents()) out.documents.push_back(documentFromProto(d));
  return out;
}

namespace {

// One eDokladyCZ call; its errors without prefix.
template <typename Invoke>
absl::Status callEDoklady(GatewayConnection& gateway, Invoke invoke) {
  return callGateway(
      gateway.current(), gateway.timeoutSeconds(), "",
      [&](const GatewayClients& c, grpc::ClientContext* ctx) { return invoke(*c.eDoklady, ctx); });
}

using QRMethod = grpc::Status (eDokladyCZ::Stub::*)(grpc::ClientContext*, const ClientID&, QRCode*);

absl::StatusOr<GatewayQRCode> qrCall(GatewayConnection& gateway, const std::string& clientID,
                                     QRMethod method) {
  ClientID request;
  request.set_clientid(clientID);
  QRCode reply;
  absl::Status s = callEDoklady(gateway, [&](eDokladyCZ::Stub& stub, grpc::ClientContext* ctx) {
    return (stub.*method)(ctx, request, &reply);
  });
  if (!s.ok()) return s;
  return GatewayQRCode{reply.qrcode(), reply.qrcodevalidto()};
}

}  // namespace

absl::StatusOr<GatewayQRCode> ConnectionGatewayCalls::getQRCode(const std::string& clientID) const {
  return qrCall(*connection_, clientID, &eDokladyCZ::Stub::GetQRCode);
}

absl::StatusOr<GatewayQRCode> ConnectionGatewayCalls::getNewQRCode(
    const std::string& clientID) const {
  return qrCall(*connection_, clientID, &eDokladyCZ::Stub::GetNewQRCode);
}

absl::StatusOr<GatewayTransaction> ConnectionGatewayCalls::startServerTransaction(
    const std::string& clientID, const tCZDataset& dataset) const {
  const TransactionRequest request = requestFromDataset(clientID, dataset);
  Transaction reply;
  absl::Status s =
      callEDoklady(*connection_, [&](eDokladyCZ::Stub& stub, grpc::ClientContext* ctx) {
        return stub.StartServerTransaction(ctx, request, &reply);
      });
  if (!s.ok()) return s;
  return transactionFromProto(reply);
}

absl::StatusOr<GatewayTransaction> ConnectionGatewayCalls::getServerTransaction(
    const std::string& clientID) const {
  ClientID request;
  request.set_clientid(clientID);
  Transaction reply;
  absl::Status s =
      callEDoklady(*connection_, [&](eDokladyCZ::Stub& stub, grpc::ClientContext* ctx) {
        return stub.GetServerTransaction(ctx, request, &reply);
      });
  if (!s.ok()) return s;
  return transactionFromProto(reply);
}

}  // namespace mirvex
