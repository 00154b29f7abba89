#include "site/access_rules.h"

namespace corvane {

const std::vector<AccessRule>& AccessRules() {
  static const std::vector<AccessRule> rules = {
      {"/Info/GetStatus", Allowed::kAnyCertificate, ""},
      {"/Info/Heartbeat", Allowed::kOwnClient, "ClientID"},
      {"/Info/ListClients", Allowed::kAdministrator, ""},
      {"/Info/DeleteClient", Allowed::kAdministrator, ""},
      {"/CertificateStore/ListCertificates", Allowed::kAdministrator, ""},
      {"/CertificateStore/SetCertificate", Allowed::kAdministrator, ""},
      // The common name only, no secret; the desktop application shows it.
      {"/CertificateStore/GetCertificate", Allowed::kAnyCertificate, ""},
      {"/eDokladyCZ/ListVirtualServices", Allowed::kAdministrator, ""},
      {"/eDokladyCZ/CreateVirtualService", Allowed::kAdministrator, ""},
      {"/eDokladyCZ/DeleteVirtualService", Allowed::kAdministrator, ""},
      {"/eDokladyCZ/GetVirtualService", Allowed::kOwnClient, "ClientID"},
      {"/eDokladyCZ/UpdateVirtualService", Allowed::kOwnClient, "ClientID"},
      {"/eDokladyCZ/GetQRCode", Allowed::kOwnClient, "ClientID"},
      {"/eDokladyCZ/GetNewQRCode", Allowed::kOwnClient, "ClientID"},
      {"/eDokladyCZ/StartServerTransaction", Allowed::kOwnClient, "ClientID"},
      {"/eDokladyCZ/GetServerTransaction", Allowed::kOwnClient, "ClientID"},
      // The standard health checking protocol: whether the gateway serves, no data. The only
      // service a health certificate (a standby's or a monitor's check) may call.
      {"/grpc.health.v1.Health/Check", Allowed::kHealthCheck, ""},
      {"/grpc.health.v1.Health/Watch", Allowed::kHealthCheck, ""},
  };
  return rules;
}

const AccessRule* AccessRuleFor(std::string_view method) {
  // The match is exact, letter case and leading slash included: "/info/GetStatus" finds nothing.
  // The first match wins, so a second row for the same method would have no effect.
  for (const AccessRule& rule : AccessRules()) {
    if (rule.method == method) return &rule;
  }
  return nullptr;
}

}  // namespace corvane
