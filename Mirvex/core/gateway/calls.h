// The eDokladyCZ calls the desktop features make, in plain types: the QR code of the
// counter, the start of a verification and its polling. The features take the interface;
// the application gives them the calls through its connection, each under the deadline of
// cz_server_timeout, with errors without prefix: "no connection to the gateway" before any
// connection exists, else the call's "rpc error: code = ... desc = ..." text.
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
  std::string id;            // eDoklady's identifier of the transaction
  std::string state;         // "OPEN", "RESPONSE_RECEIVED", "FINISHED", ...
  std::string resultStatus;  // once a response came: "SUCCESS", "MISSING_DATA", ...
  std::string qrCode;        // the text the customer scans
  std::string qrCodeValidTo;
  std::vector<GatewayDocument> documents;
};

// The calls the desktop features make; tests give a fake of their own.
class GatewayCalls {
 public:
  virtual ~GatewayCalls() = default;

  // eDokladyCZ.GetQRCode and GetNewQRCode for the application `clientID`.
  virtual absl::StatusOr<GatewayQRCode> getQRCode(const std::string& clientID) const = 0;
  virtual absl::StatusOr<GatewayQRCode> getNewQRCode(const std::string& clientID) const = 0;

  // eDokladyCZ.StartServerTransaction: one document named by `dataset` with its attribute
  // modes.
  virtual absl::StatusOr<GatewayTransaction> startServerTransaction(
      const std::string& clientID, const tCZDataset& dataset) const = 0;
  // eDokladyCZ.GetServerTransaction: the current state of the application's verification.
  virtual absl::StatusOr<GatewayTransaction> getServerTransaction(
      const std::string& clientID) const = 0;
};

// The calls through the application's gateway connection.
class ConnectionGatewayCalls final : public GatewayCalls {
 public:
  // `connection` must outlive this object.
  explicit ConnectionGatewayCalls(GatewayConnection* connection) : connection_(connection) {}

  absl::StatusOr<GatewayQRCode> getQRCode(const std::string& clientID) const override;
  absl::StatusOr<GatewayQRCode> getNewQRCode(const std::string& clientID) const override;
  absl::StatusOr<GatewayTransaction> startServerTransaction(
      const std::string& clientID, const tCZDataset& dataset) const override;
  absl::StatusOr<GatewayTransaction> getServerTransaction(
      const std::string& clientID) const override;

 private:
  GatewayConnection* connection_;
};

}  // namespace mirvex
