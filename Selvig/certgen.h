// The certificates that Selvig makes: the self-signed certificate and key with which the
// gateway serves gRPC over TLS, and the site certificate authority with the workstation
// and administrator certificates issued from it, by which the gateway knows its callers.
#pragma once

#include <string>
#include <string_view>

namespace selvig {

// Generates a new P-256 key and a self-signed certificate for it and writes them as
// `<dir>/server.crt` and `<dir>/server.key` (PKCS #8, readable by the owner only),
// creating `dir` itself (not its parents) when missing. Returns the empty text on success,
// else the message for the person at the console.
std::string GenerateSelfSigned(const std::string& dir);

// The site CA's files in the certificate folder, and what the certificates say.
inline constexpr char kSiteCACert[] = "site-ca.crt";
inline constexpr char kSiteCAKey[] = "site-ca.key";
inline constexpr char kOrganisation[] = "Velmor";
inline constexpr char kSiteCAName[] = "Velmor site CA";
// The organisational unit that says what a certificate is for; the gateway reads it.
inline constexpr char kWorkstationUnit[] = "Workstation";
inline constexpr char kAdministratorUnit[] = "Administrator";
// Validity in calendar years; an issued certificate never outlives its CA.
inline constexpr int kSiteCAYears = 10;
inline constexpr int kWorkstationYears = 3;
inline constexpr int kAdministratorYears = 1;

// Makes the site CA (P-256, self-signed, CA for end certificates only) as
// `<dir>/site-ca.crt` and `<dir>/site-ca.key` (0600), creating `dir` itself when missing.
// Refuses to replace an existing CA: that would void every certificate issued from it.
std::string GenerateSiteCA(const std::string& dir);

enum class Role { kWorkstation, kAdministrator };

// Why `id` cannot be a client id as the desktop application sends it (4 to 36 bytes of
// UTF-8 text without control characters or surrounding blanks); empty when it can.
std::string ClientIdProblem(std::string_view id);

// "workstation-ID" or "administrator-ID", with every character other than letters,
// digits, '-', '_' and '.' replaced by '_'.
std::string IssuedFileName(Role role, std::string_view id);

// Issues a client certificate from the site CA in `ca_dir`: subject O=Velmor, OU=role,
// CN=`id` (the client id it acts as; for an administrator also the name listed in the
// gateway's administrators), client authentication only. Writes
// `<out_dir>/<base>.crt` and `<out_dir>/<base>.key` (0600), `base` = IssuedFileName, which
// is handed back in `*base_name`.
std::string IssueCertificate(const std::string& ca_dir, Role role, const std::string& id,
                             const std::string& out_dir, std::string* base_name);

}  // namespace selvig
