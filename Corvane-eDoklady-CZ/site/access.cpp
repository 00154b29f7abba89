/*
 * Decides whether a gRPC call may go ahead, judging by the certificate that the caller presented
 * at the handshake. Check tests the bounds of the request first, then lets Authenticate verify the
 * certificate against the site CA, the revocation list and the subject, and last applies the
 * access rule of the method to the role found. ForSiteCA sets up what these steps read; the
 * outcome of one call is not kept for the next. A refusal goes both to the caller and to the
 * refusal log.
 */
#include "site/access.h"

#include <algorithm>
#include <optional>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "site/access_rules.h"
#include "site/request_bounds.h"
#include "velmor/openssl.h"

namespace corvane {
namespace {

using velmor::X509Ptr;

// The BIO reads `pem` in place, so the text must stay alive during the parse. Only the first
// certificate in it is read; null means there was none to read.
X509Ptr ParsePem(std::string_view pem) {
  const velmor::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The only entry of `nid` in `name`; nullopt when there is none or more than one.
std::optional<std::string> OnlyEntry(const X509_NAME* name, int nid) {
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  // The second search starts after the entry found. A subject with two common names is turned down
  // as a whole, so nothing depends on which of them is taken.
  if (i < 0 || X509_NAME_get_index_by_NID(name, nid, i) >= 0) return std::nullopt;
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the text, which is why it is released with OPENSSL_free. The length is kept,
  // so a zero byte inside a name stays in the string and does not cut it short.
  const int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// "address:port" or "[address]:port" without the port.
std::string PeerHost(const std::string& peer) {
  // An IPv6 address has colons of its own, so the closing bracket marks its end: "[::1]:50" gives
  // "[::1]".
  if (!peer.empty() && peer.front() == '[') return peer.substr(0, peer.find(']') + 1);
  // Without a colon the whole text stays, and an empty peer stays empty.
  return peer.substr(0, peer.rfind(':'));
}

// The certificates (PEM) that the caller presented at the handshake, its own first.
std::vector<grpc::string_ref> PresentedPems(const grpc::ServerContextBase* context) {
  const std::shared_ptr<const grpc::AuthContext> auth =
      context == nullptr ? nullptr : context->auth_context();
  // The results are references and not copies, so they may be read only while the context of the
  // call is alive.
  return auth == nullptr ? std::vector<grpc::string_ref>()
                         : auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
}

// How a refusal names the certificate that came with a call it did not accept: the unit and
// common name it claims (escaped, at most 64 bytes each) and its serial number.
std::string PresentedCertificate(const grpc::ServerContextBase* context) {
  // Nothing is verified here: the names are what the certificate claims, fit for a log line and
  // not for granting access.
  const std::vector<grpc::string_ref> pems = PresentedPems(context);
  X509Ptr cert =
      pems.empty() ? nullptr : ParsePem(std::string_view(pems.front().data(), pems.front().size()));
  if (cert == nullptr) return "no accepted certificate";
  const auto part = [&](int nid) {
    const std::optional<std::string> value = OnlyEntry(X509_get_subject_name(cert.get()), nid);
    // Cut first and escaped after, so no escape is split; an escaped byte takes four characters in
    // the log. A part that is missing or given twice shows as "?".
    return value ? absl::CHexEscape(value->substr(0, 64)) : std::string("?");
  };
  // Both the number and its hexadecimal text belong to this function; the two releases below
  // accept null, so a failed conversion needs no branch.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* hex = serial == nullptr ? nullptr : BN_bn2hex(serial);
  const std::string out =
      absl::StrCat("certificate OU=", part(NID_organizationalUnitName),
                   " CN=", part(NID_commonName), " serial ", hex == nullptr ? "?" : hex);
  OPENSSL_free(hex);
  BN_free(serial);
  return out;
}

std::string MethodName(std::string_view method) {
  // "/package.Service/ListClients" gives "ListClients"; a name without a slash stays whole.
  const size_t slash = method.rfind('/');
  return std::string(slash == std::string_view::npos ? method : method.substr(slash + 1));
}

}  // namespace

// What Authenticate learns from an accepted certificate. Check compares `name` with the list of
// administrators or with the client id in the request.
struct AccessControl::Caller {
  enum class Role { kWorkstation, kAdministrator, kHealth };
  Role role = Role::kWorkstation;
  std::string name;  // the client id (or administrator or health name) of the certificate
  bool administrator() const { return role == Role::kAdministrator; }
  std::string Describe() const {
    return absl::StrCat(role == Role::kAdministrator ? "administrator "
                        : role == Role::kHealth      ? "health "
                                                     : "workstation ",
                        name);
  }
};

// Turns "ipv6:%5B::1%5D:50" into "[::1]:50", the form that PeerHost can split. Without a context
// the result is empty.
std::string PeerAddress(const grpc::ServerContextBase* context) {
  if (context == nullptr) return "";
  const std::string whole = context->peer();
  // A view into `whole`, which therefore has to be a variable that outlives the loop below.
  absl::string_view peer = whole;
  for (absl::string_view family : {"ipv4:", "ipv6:", "unix:"}) {
    if (absl::StartsWith(peer, family)) {
      peer.remove_prefix(family.size());
      break;
    }
  }
  // The transport writes the peer as a URI with the brackets percent-encoded ("%5B::1%5D").
  std::string out;
  for (size_t i = 0; i < peer.size(); ++i) {
    // Decoded only when two hexadecimal digits follow; a lone or cut-off percent sign is kept as
    // it is.
    if (peer[i] == '%' && i + 2 < peer.size() && absl::ascii_isxdigit(peer[i + 1]) &&
        absl::ascii_isxdigit(peer[i + 2])) {
      out += absl::HexStringToBytes(peer.substr(i + 1, 2));
      // Together with the step of the loop this passes the three characters of the escape.
      i += 2;
    } else {
      out += peer[i];
    }
  }
  return out;
}

AccessControl::AccessControl() = default;

AccessControl::~AccessControl() = default;

absl::StatusOr<std::unique_ptr<AccessControl>> AccessControl::ForSiteCA(
    std::string_view ca_pem, std::vector<std::string> administrators, const std::string& crl_file,
    Logger* logger) {
  X509Ptr ca = ParsePem(ca_pem);
  if (ca == nullptr) return absl::InvalidArgumentError("no PEM certificate in it");
  // Zero means no authority; the other results tell kinds of authority apart, so the test is for 0
  // and not for 1.
  if (X509_check_ca(ca.get()) == 0) {
    return absl::InvalidArgumentError("the certificate in it is no certificate authority");
  }
  auto access = std::make_unique<AccessControl>();
  access->store_.reset(X509_STORE_new());
  // The store takes its own reference to the certificate, so `ca` may be released when this
  // function ends.
  if (access->store_ == nullptr || X509_STORE_add_cert(access->store_.get(), ca.get()) != 1) {
    return absl::InternalError("cannot set up the certificate store");
  }
  access->administrators_ = std::move(administrators);
  access->refusals_ = std::make_unique<RefusalLog>(logger);
  // Without a file revocations_ stays null and Authenticate skips that check. With one, `logger`
  // must not be null, as it is used below.
  if (!crl_file.empty()) {
    access->revocations_ = std::make_unique<RevocationList>(crl_file, ca.get());
    // The list is read at every call; its state at the start is told here.
    const absl::StatusOr<bool> usable = access->revocations_->Revoked(ca.get());
    // Only whether the list can be used matters here. An unusable one does not fail the setup: the
    // object is returned, and calls are refused until the list can be read.
    if (usable.ok()) {
      logger->Info(absl::StrCat("Certificates withdrawn in ", crl_file, " are refused"));
    } else {
      logger->Error(absl::StrCat("Every call is refused until the revocation list is usable: ",
                                 usable.status().message()));
    }
  }
  return access;
}

// Starts afresh at each call, so a certificate that has expired or been withdrawn is refused even
// on a connection that was opened before.
absl::StatusOr<AccessControl::Caller> AccessControl::Authenticate(
    const grpc::ServerContextBase* context) const {
  const std::vector<grpc::string_ref> pems = PresentedPems(context);
  if (pems.empty()) {
    return absl::UnauthenticatedError(
        "client certificate required: this gateway takes calls only from certificates issued "
        "by its site CA");
  }
  X509Ptr cert = ParsePem(std::string_view(pems.front().data(), pems.front().size()));
  if (cert == nullptr) return absl::UnauthenticatedError("client certificate unreadable");

  // The last argument of the setup below is null: other certificates sent by the caller are not
  // used to build a chain. One issued by an intermediate authority is thus refused, even if the
  // caller sends that authority along.
  const velmor::X509StoreCtxPtr verify(X509_STORE_CTX_new());
  if (verify == nullptr ||
      X509_STORE_CTX_init(verify.get(), store_.get(), cert.get(), nullptr) != 1) {
    return absl::InternalError("cannot verify the client certificate");
  }
  // Must be set before the verification; it refuses a certificate whose extensions do not allow
  // use as a TLS client.
  X509_STORE_CTX_set_purpose(verify.get(), X509_PURPOSE_SSL_CLIENT);
  const bool verified = X509_verify_cert(verify.get()) == 1;
  const int error = X509_STORE_CTX_get_error(verify.get());
  // OpenSSL keeps its errors per thread; emptying the queue keeps what this verification left from
  // being taken for the failure of a later operation on the same thread.
  ERR_clear_error();
  if (!verified) {
    return absl::UnauthenticatedError(
        absl::StrCat("client certificate not accepted: ", X509_verify_cert_error_string(error),
                     " (not issued by this gateway's site CA, or no longer valid)"));
  }

  // Asked only about certificates that the site CA did issue. A list that cannot be read refuses
  // the call, but as unavailable, so the caller can tell it from a bad certificate.
  if (revocations_ != nullptr) {
    const absl::StatusOr<bool> revoked = revocations_->Revoked(cert.get());
    if (!revoked.ok()) {
      return absl::UnavailableError(
          absl::StrCat("certificate revocation cannot be checked: ", revoked.status().message()));
    }
    if (*revoked) return absl::UnauthenticatedError("certificate revoked");
  }

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::optional<std::string> unit = OnlyEntry(subject, NID_organizationalUnitName);
  const std::optional<std::string> name = OnlyEntry(subject, NID_commonName);
  // A unit or name that is missing or given twice has come back as nullopt and is refused too. The
  // name must not be empty, since Check compares it with the client id of a request.
  if (!unit || !name || name->empty() ||
      (*unit != kWorkstationUnit && *unit != kAdministratorUnit && *unit != kHealthUnit)) {
    return absl::UnauthenticatedError(
        "client certificate not accepted: it names no workstation, administrator or health "
        "check");
  }
  return Caller{*unit == kAdministratorUnit ? Caller::Role::kAdministrator
                : *unit == kHealthUnit      ? Caller::Role::kHealth
                                            : Caller::Role::kWorkstation,
                *name};
}

grpc::Status AccessControl::Check(const grpc::ServerContextBase* context, std::string_view method,
                                  const google::protobuf::Message& request) const {
  // Before anything of the request reaches a log line, with or without a site CA.
  if (const absl::Status bounds = CheckRequestBounds(request); !bounds.ok()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(bounds.message()));
  }
  // The bounds above hold even when no certificate is required.
  if (!required()) return grpc::Status::OK;
  const absl::StatusOr<Caller> caller = Authenticate(context);
  // Goes only into the log line: role and name for an accepted caller, the claims of the
  // certificate for one that was not.
  const std::string who = caller.ok() ? caller->Describe() : PresentedCertificate(context);
  grpc::Status refused;
  if (!caller.ok()) {
    // Two kinds of error keep their meaning for the caller; whatever else Authenticate returns
    // becomes INTERNAL.
    const absl::StatusCode code = caller.status().code();
    refused =
        grpc::Status(code == absl::StatusCode::kUnauthenticated ? grpc::StatusCode::UNAUTHENTICATED
                     : code == absl::StatusCode::kUnavailable   ? grpc::StatusCode::UNAVAILABLE
                                                                : grpc::StatusCode::INTERNAL,
                     std::string(caller.status().message()));
  } else if (const AccessRule* rule = AccessRuleFor(method); rule == nullptr) {
    // Refused for every role, so a new method stays closed until it is given a rule.
    refused = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                           absl::StrCat(MethodName(method), " has no access rule"));
  } else if (caller->role == Caller::Role::kHealth && rule->allowed != Allowed::kHealthCheck) {
    // Decided before the other rules, so a health certificate whose name equals a client id does
    // not get as far as the comparison of names.
    refused = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                           absl::StrCat(MethodName(method),
                                        " needs a workstation or administrator certificate; this "
                                        "is the health certificate ",
                                        caller->name, ", which may only ask for the health"));
  } else if (rule->allowed == Allowed::kAdministrator) {
    // Two conditions must hold: the unit in the certificate and the name in the list. A valid
    // administrator certificate whose name is not listed is refused.
    const bool listed = std::find(administrators_.begin(), administrators_.end(), caller->name) !=
                        administrators_.end();
    if (!caller->administrator()) {
      refused = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                             absl::StrCat(MethodName(method),
                                          " needs an administrator certificate; this is the "
                                          "certificate of workstation ",
                                          caller->name));
    } else if (!listed) {
      refused = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                             absl::StrCat(MethodName(method),
                                          " needs an administrator listed in the gateway's "
                                          "administrators; ",
                                          caller->name, " is not listed"));
    }
  } else if (rule->allowed == Allowed::kOwnClient) {
    // The rule names the field of the request that holds the client id; it must be a single string
    // field, as GetString reads it.
    const google::protobuf::FieldDescriptor* field =
        request.GetDescriptor()->FindFieldByName(std::string(rule->client_id_field));
    // An unknown field counts as an empty id. The name of a caller is not empty, so this leads to
    // a refusal.
    const std::string asked =
        field == nullptr ? std::string() : request.GetReflection()->GetString(request, field);
    // Holds for administrators as well: their name too must equal the client id. The id comes from
    // the request, so it is escaped in the message.
    if (asked != caller->name) {
      refused =
          grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                       absl::StrFormat("the certificate of client %s may not act as client \"%s\"",
                                       caller->name, absl::CHexEscape(asked)));
    }
  }
  // `refused` starts as OK and only a refusing branch changes it. A rule for the health check
  // matches none of the branches above and so lets any authenticated role through.
  if (refused.ok()) return refused;
  const std::string peer = PeerAddress(context);
  // The host goes without its port, so new connections from one machine are reported under the
  // same host. The last argument is true when the gateway could not decide, as opposed to a caller
  // that was turned down.
  refusals_->Refused(PeerHost(peer), refused.error_message(),
                     absl::StrFormat("Refused %s from %s (%s): %s", std::string(method), peer, who,
                                     refused.error_message()),
                     refused.error_code() == grpc::StatusCode::UNAVAILABLE ||
                         refused.error_code() == grpc::StatusCode::INTERNAL);
  return refused;
}

// Verifies the certificate once more and does not rely on an earlier Check. "-" stands both for a
// gateway that requires no certificate and for a caller that is not accepted.
std::string AccessControl::CallerName(const grpc::ServerContextBase* context) const {
  if (!required()) return "-";
  const absl::StatusOr<Caller> caller = Authenticate(context);
  return caller.ok() ? caller->Describe() : "-";
}

}  // namespace corvane
