// What the pages may ask of the core, in the core's own types: the settings and their
// password, the gateway's counters (virtual services, clients, certificates), the
// verification, the printed QR code and the display device. The desktop shell binds these
// to the pages' service methods and does every JSON conversion itself; window operations
// stay with the shell.
//
// Thread safety: every member may be called from any thread, several at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/app.h"
#include "core/epd/epd.h"
#include "core/export/export.h"
#include "core/flow/flow.h"
#include "core/printqr/printqr.h"

namespace mirvex {

class PageRequests {
 public:
  virtual ~PageRequests() = default;

  // Settings. reloadConfig reads the file again (a failure is logged, "getConfig: ...")
  // and returns the configuration then in force.
  virtual std::shared_ptr<const tConfig> reloadConfig() = 0;
  virtual std::shared_ptr<const tConfig> config() = 0;
  // Replaces the settings from the settings view (App::setConfig).
  virtual absl::Status setConfig(tConfig edited) = 0;

  // The settings password (data.dbx in the data folder).
  virtual absl::Status setPassword(const std::string& password) = 0;
  virtual bool passwordIsSet() = 0;
  virtual bool checkPassword(const std::string& password) = 0;
  virtual absl::Status deletePassword() = 0;

  // The gateway: its state, the workstation certificate, the counters and clients.
  virtual absl::StatusOr<GatewayStatus> gatewayStatus() = 0;
  virtual absl::StatusOr<std::string> certificate() = 0;
  virtual absl::StatusOr<std::vector<GatewayCertificate>> certificates() = 0;
  virtual absl::Status setCertificate(const std::string& name) = 0;
  virtual absl::StatusOr<std::vector<GatewayVirtualService>> virtualServices() = 0;
  virtual absl::Status deleteVirtualService(const std::string& id) = 0;
  virtual absl::StatusOr<std::vector<GatewayClient>> clients() = 0;
  virtual absl::Status deleteClient(const std::string& id) = 0;

  // The verification: its start, the start request a trigger left, the clerk's export.
  virtual absl::StatusOr<tEdokladyQR> startTransaction(const std::string& datasetUUID) = 0;
  virtual std::string takeStartRequest() = 0;
  virtual absl::Status exportData() = 0;

  // The printed QR code: the print page, a renewed code, the free template text.
  virtual absl::StatusOr<std::string> printPage() = 0;
  virtual absl::Status renewPrintedQR() = 0;
  virtual absl::Status saveTemplate(const std::string& text) = 0;
  virtual absl::StatusOr<std::string> loadTemplate() = 0;

  // The display device: its settings (read from the file first) and the attached devices.
  virtual absl::StatusOr<tEpdConfig> displayConfig() = 0;
  virtual absl::Status setDisplayConfig(tEpdConfig config) = 0;
  virtual absl::StatusOr<std::vector<std::string>> displayDevices() = 0;
};

// The requests served by the core's objects, none of them owned; each outlives this.
class CoreRequests : public PageRequests {
 public:
  struct Parts {
    App* app;
    Flow* flow;
    PrintQR* printQR;
    Epd* epd;
    ResultExport* exporter;
  };
  explicit CoreRequests(Parts parts) : p_(parts) {}

  std::shared_ptr<const tConfig> reloadConfig() override;
  std::shared_ptr<const tConfig> config() override;
  absl::Status setConfig(tConfig edited) override;
  absl::Status setPassword(const std::string& password) override;
  bool passwordIsSet() override;
  bool checkPassword(const std::string& password) override;
  absl::Status deletePassword() override;
  absl::StatusOr<GatewayStatus> gatewayStatus() override;
  absl::StatusOr<std::string> certificate() override;
  absl::StatusOr<std::vector<GatewayCertificate>> certificates() override;
  absl::Status setCertificate(const std::string& name) override;
  absl::StatusOr<std::vector<GatewayVirtualService>> virtualServices() override;
  absl::Status deleteVirtualService(const std::string& id) override;
  absl::StatusOr<std::vector<GatewayClient>> clients() override;
  absl::Status deleteClient(const std::string& id) override;
  absl::StatusOr<tEdokladyQR> startTransaction(const std::string& datasetUUID) override;
  std::string takeStartRequest() override;
  absl::Status exportData() override;
  absl::StatusOr<std::string> printPage() override;
  absl::Status renewPrintedQR() override;
  absl::Status saveTemplate(const std::string& text) override;
  absl::StatusOr<std::string> loadTemplate() override;
  absl::StatusOr<tEpdConfig> displayConfig() override;
  absl::Status setDisplayConfig(tEpdConfig config) override;
  absl::StatusOr<std::vector<std::string>> displayDevices() override;

 private:
  Parts p_;
};

}  // namespace mirvex
