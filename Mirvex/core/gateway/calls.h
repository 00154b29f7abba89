// The eDokladyCZ calls the desktop features make through the application's connection, in
// plain types: the QR code of the counter, the start of a verification and its polling.
// Each call runs under the deadline of cz_server_timeout. Errors, without prefix:
// "no connection to the gateway" before any connection exists, else the call's
// "rpc error: code = ... desc = ..." text.
//
// Thread safety: every member may be called from any thread, several at once.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/config.h"
#include "velmor/attributes.h"

namespace mirvex {

class GatewayConnection;

// A QR code the gateway issued for the counter: its text and its RFC 3339 validity.
struct GatewayQRCode {
  std::string code;
  std::string validTo;
};

// The values of one answered document, in the order of velmor::kAttributes.
using GatewayDocument = std::array<std::string, velmor::kAttributeCount>;

// The gateway's view of one verification.
struct GatewayTransaction {
  std::string state;         // "OPEN", "RESPONSE_RECEIVED", "FINISHED", ...
  std::string resultStatus;  // once a response came: "SUCCESS", "MISSING_DATA", ...
  std::string qrCode;        // the text the customer scans
  std::string qrCodeValidTo;
  std::vector<GatewayDocument> documents;
};

class GatewayCalls {
 public:
  // `connection` must outlive this object.
  explicit GatewayCalls(GatewayConnection* connection) : connection_(connection) {}

  // eDokladyCZ.GetQRCode and GetNewQRCode for the application `clientID`.
  absl::StatusOr<GatewayQRCode> getQRCode(const std::string& clientID) const;
  absl::StatusOr<GatewayQRCode> getNewQRCode(const std::string& clientID) const;

  // eDokladyCZ.StartServerTransaction: one document named by `dataset` with its attribute
  // modes.
  absl::StatusOr<GatewayTransaction> startServerTransaction(const std::string& clientID,
                                                            const tCZDataset& dataset) const;
  // eDokladyCZ.GetServerTransaction: the current state of the application's verification.
  absl::StatusOr<GatewayTransaction> getServerTransaction(const std::string& clientID) const;

 private:
  GatewayConnection* connection_;
};

}  // namespace mirvex
