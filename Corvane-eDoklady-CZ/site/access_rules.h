// Who may call which method of the gateway when workstation certificates are required:
// the one table of access rules.
#pragma once

#include <string_view>
#include <vector>

namespace corvane {

enum class Allowed {
  kAnyCertificate,  // any workstation or administrator certificate of the site CA
  kHealthCheck,     // any certificate of the site CA, a health certificate included
  kOwnClient,       // only as the client id that the caller's certificate names
  kAdministrator,   // an administrator certificate listed in `administrators`
};

struct AccessRule {
  std::string_view method;  // full method name, "/Service/Method"
  Allowed allowed;
  std::string_view client_id_field;  // kOwnClient: the request field holding the client id
};

// Every method of the three services and of the health service, each exactly once.
const std::vector<AccessRule>& AccessRules();

// The rule for `method`; nullptr for a method the table does not know (refused).
const AccessRule* AccessRuleFor(std::string_view method);

}  // namespace corvane
