/*
 * Forwards what the pages ask to the core object that does the work, and passes statuses and
 * results back as they come. It keeps no state beyond the pointers in p_, so concurrent calls rely
 * on the locking of those objects. Only the configuration reload and the display settings take two
 * steps, where the order matters.
 */
#include "core/requests/requests.h"

#include "core/log.h"
#include "core/password/password.h"

namespace mirvex {

// A failed load is only logged, and the caller still gets whatever configuration the app holds;
// the result alone does not show that the reload failed.
std::shared_ptr<const tConfig> CoreRequests::reloadConfig() {
  if (absl::Status status = p_.app->configLoad(); !status.ok()) {
    LogError("getConfig: %s\n", std::string(status.message()));
  }
  return p_.app->config();
}

std::shared_ptr<const tConfig> CoreRequests::config() { return p_.app->config(); }

absl::Status CoreRequests::setConfig(tConfig edited) {
  return p_.app->setConfig(std::move(edited));
}

// The password object is made anew from the data folder for each call, so nothing about the
// password is held here between requests.
absl::Status CoreRequests::setPassword(const std::string& password) {
  return tPassword(p_.app->dataDir()).Set(password);
}

bool CoreRequests::passwordIsSet() { return tPassword(p_.app->dataDir()).IsSet(); }

bool CoreRequests::checkPassword(const std::string& password) {
  return tPassword(p_.app->dataDir()).Check(password);
}

absl::Status CoreRequests::deletePassword() { return tPassword(p_.app->dataDir()).Delete(); }

absl::StatusOr<GatewayStatus> CoreRequests::gatewayStatus() {
  return p_.app->gateway().eDokladyGRPCGetStatus();
}

absl::StatusOr<std::string> CoreRequests::certificate() {
  return p_.app->gateway().eDokladyGRPCgetCertificate();
}

absl::StatusOr<std::vector<GatewayCertificate>> CoreRequests::certificates() {
  return p_.app->gateway().eDokladyGRPClistCertificates();
}

absl::Status CoreRequests::setCertificate(const std::string& name) {
  return p_.app->gateway().eDokladyGRPCsetCertificate(name);
}

absl::StatusOr<std::vector<GatewayVirtualService>> CoreRequests::virtualServices() {
  return p_.app->gateway().eDokladyGRPClistVirtualServices();
}

// The gateway method has no verb in its name, but this is the call that the deletion request maps
// to.
absl::Status CoreRequests::deleteVirtualService(const std::string& id) {
  return p_.app->gateway().eDokladyGRPCVirtualService(id);
}

absl::StatusOr<std::vector<GatewayClient>> CoreRequests::clients() {
  return p_.app->gateway().eDokladyListClients();
}

absl::Status CoreRequests::deleteClient(const std::string& id) {
  return p_.app->gateway().eDokladyDeleteClient(id);
}

absl::StatusOr<tEdokladyQR> CoreRequests::startTransaction(const std::string& datasetUUID) {
  return p_.flow->eDokladyGRPCstartServerTransaction(datasetUUID);
}

std::string CoreRequests::takeStartRequest() { return p_.flow->StartTransactionRequested(); }

absl::Status CoreRequests::exportData() { return p_.exporter->ExportData(); }

absl::StatusOr<std::string> CoreRequests::printPage() {
  return p_.printQR->eDokladyProcessTemplate();
}

absl::Status CoreRequests::renewPrintedQR() { return p_.printQR->eDokladyGetNewQRcodePrinter(); }

// Saving and loading the template go through free functions, not through one of the parts in p_.
absl::Status CoreRequests::saveTemplate(const std::string& text) { return SaveTemplate(text); }

absl::StatusOr<std::string> CoreRequests::loadTemplate() { return LoadTemplate(); }

// Get must run before config() is read. If it fails, its error is returned instead of the settings
// held from before.
absl::StatusOr<tEpdConfig> CoreRequests::displayConfig() {
  if (absl::Status status = p_.epd->Get(); !status.ok()) return status;
  return p_.epd->config();
}

absl::Status CoreRequests::setDisplayConfig(tEpdConfig config) {
  return p_.epd->Set(std::move(config));
}

absl::StatusOr<std::vector<std::string>> CoreRequests::displayDevices() {
  return p_.epd->epdListDevices();
}

}  // namespace mirvex
