// The eDokladyCZ calls the desktop features make, in the verification model's types
// (verification/model.h): the QR code of the counter, the start of a verification and its polling.
// The features take the interface; the application gives them the calls through its connection,
// each under the deadline of cz_server_timeout, with errors without prefix: "no connection to the
// gateway" before any connection exists, else the call's "rpc error: code = ... desc = ..." text.
//
// Thread safety: every member may be called from any thread, several at once.
#pragma once

#include <string>

#include "absl/status/statusor.h"
#include "verification/model.h"

namespace mirvex {

class GatewayConnection;

// The calls the desktop features make; tests give a fake of their own.
class GatewayCalls {
 public:
  virtual ~GatewayCalls() = default;

  // eDokladyCZ.GetQRCode and GetNewQRCode for the application `clientID`.
  virtual absl::StatusOr<velmor::QRCode> getQRCode(const std::string& clientID) const = 0;
  virtual absl::StatusOr<velmor::QRCode> getNewQRCode(const std::string& clientID) const = 0;

  // eDokladyCZ.StartServerTransaction.
  virtual absl::StatusOr<velmor::Transaction> startServerTransaction(
      const velmor::Request& request) const = 0;
  // eDokladyCZ.GetServerTransaction: the current state of the application's verification.
  virtual absl::StatusOr<velmor::Transaction> getServerTransaction(
      const std::string& clientID) const = 0;
};

// The calls through the application's gateway connection.
class ConnectionGatewayCalls final : public GatewayCalls {
 public:
  // `connection` must outlive this object.
  explicit ConnectionGatewayCalls(GatewayConnection* connection) : connection_(connection) {}

  absl::StatusOr<velmor::QRCode> getQRCode(const std::string& clientID) const override;
  absl::StatusOr<velmor::QRCode> getNewQRCode(const std::string& clientID) const override;
  absl::StatusOr<velmor::Transaction> startServerTransaction(
      const velmor::Request& request) const override;
  absl::StatusOr<velmor::Transaction> getServerTransaction(
      const std::string& clientID) const override;

 private:
  GatewayConnection* connection_;
};

}  // namespace mirvex
