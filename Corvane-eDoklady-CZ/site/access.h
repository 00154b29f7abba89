// Access control of the gateway's calls: with a site CA configured, every call must come
// with a certificate that this CA issued, and the access rules (site/access_rules.h) say
// what that certificate may do. Without one, every call is taken as before.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "absl/status/statusor.h"
#include "common/logger.h"
#include "google/protobuf/message.h"
#include "site/refusal_log.h"
#include "site/revocation.h"
#include "velmor/openssl.h"

namespace corvane {

// The organisational unit that marks what a certificate of the site CA is for; its common
// name is the client id (for an administrator, the name in `administrators`, which is also
// the client id it acts as).
inline constexpr char kWorkstationUnit[] = "Workstation";
inline constexpr char kAdministratorUnit[] = "Administrator";
// A health certificate may ask whether the gateway serves, nothing else.
inline constexpr char kHealthUnit[] = "Health";

// The caller's address as address:port ("[::1]:port" for IPv6), without its family.
std::string PeerAddress(const grpc::ServerContextBase* context);

// Thread-safe after construction; the gateway builds one at start.
class AccessControl {
 public:
  // No site CA: every call is allowed and none is authenticated.
  AccessControl();
  ~AccessControl();
  AccessControl(const AccessControl&) = delete;
  AccessControl& operator=(const AccessControl&) = delete;

  // Calls need a certificate issued by the CA certificate in `ca_pem` (PEM, a CA) and not
  // withdrawn by the revocation list in the file `crl_file` (none when empty), which is
  // read as it is at each call. `logger` receives the refusals (see RefusalLog) and must
  // outlive this object.
  static absl::StatusOr<std::unique_ptr<AccessControl>> ForSiteCA(
      std::string_view ca_pem, std::vector<std::string> administrators, const std::string& crl_file,
      Logger* logger);

  bool required() const { return store_ != nullptr; }

  // OK when the call may go on; else INVALID_ARGUMENT (a text of the request beyond its
  // bound, site/request_bounds.h; with or without a site CA, not logged), UNAUTHENTICATED (no, a
  // foreign or a withdrawn certificate: "certificate revoked"), UNAVAILABLE (the revocation list is
  // unusable, so no certificate is taken) or PERMISSION_DENIED (the certificate may not do this),
  // logged with the peer and the call, once per peer and reason a minute with the count of the
  // rest.
  grpc::Status Check(const grpc::ServerContextBase* context, std::string_view method,
                     const google::protobuf::Message& request) const;

  // "workstation ID", "administrator NAME" or "health NAME" for a certificate that Check accepted,
  // else
  // "-"; the audit trail names the caller by it.
  std::string CallerName(const grpc::ServerContextBase* context) const;

 private:
  struct Caller;
  absl::StatusOr<Caller> Authenticate(const grpc::ServerContextBase* context) const;

  velmor::X509StorePtr store_;
  std::vector<std::string> administrators_;
  std::unique_ptr<RevocationList> revocations_;
  std::unique_ptr<RefusalLog> refusals_;
};

}  // namespace corvane
