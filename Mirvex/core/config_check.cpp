/*
 * Validates the texts of a settings record by their form alone: nothing is resolved, opened or
 * connected. configCheck runs one checker per key, and the checker answers with the reason for a
 * refusal, or with an empty string when the value may be stored. The address checkers share
 * hostPortProblem, which splits off the port and hands the rest to validHost. Reasons are gathered
 * instead of stopping at the first, so one call reports them all, in the order of the check calls.
 */
#include "core/config_check.h"

#include <charconv>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "core/errors.h"

namespace mirvex {
namespace {

bool hasControlOrSpace(absl::string_view text) {
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up positive; as a signed char they would compare below 0x20,
    // and UTF-8 letters would count as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A DNS name, an IPv4 address or a bracketed IPv6 address; empty when `allowEmpty`.
bool validHost(absl::string_view host, bool allowEmpty) {
  if (host.empty()) return allowEmpty;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (const char c : host.substr(1, host.size() - 2)) {
      if (!absl::ascii_isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return false;
      }
    }
    return true;
  }
  if (host.front() == '.' || host.front() == '-' || host.back() == '-') return false;
  for (const char c : host) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return true;
}

// Why "host:port" is unusable, or "" when it is fine. `portRequired`: a missing port is an
// error; else the text may be a host alone.
std::string hostPortProblem(absl::string_view text, bool allowEmptyHost, bool portRequired) {
  if (hasControlOrSpace(text)) return "contains spaces or control characters";
  const size_t bracket = text.rfind(']');
  const size_t colon = text.rfind(':');
  // A colon inside brackets belongs to the IPv6 address: in "[::1]" the last colon is at 2 and the
  // bracket at 4, so there is no port; in "[::1]:8085" the colon at 5 follows the bracket.
  const bool hasPort =
      colon != absl::string_view::npos && (bracket == absl::string_view::npos || colon > bracket);
  if (!hasPort) {
    if (portRequired) return "has no port (host:port)";
    return validHost(text, false) ? "" : "is not a host name or IP address";
  }
  if (!validHost(text.substr(0, colon), allowEmptyHost)) {
    return "is not a host name or IP address followed by a port";
  }
  const absl::string_view port = text.substr(colon + 1);
  int value = 0;
  // from_chars stops at the first non-digit without an error, so "80a" gives 80 with `end` at the
  // "a"; comparing `end` with the end of the text refuses it. A number too large for int sets
  // `ec`.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
      value > 65535) {
    return absl::StrCat("port ", port, " is not between 1 and 65535");
  }
  return "";
}

std::string urlProblem(absl::string_view url) {
  if (hasControlOrSpace(url)) return "contains spaces or control characters";
  absl::string_view rest;
  for (absl::string_view scheme : {"http://", "https://"}) {
    if (absl::StartsWithIgnoreCase(url, scheme)) rest = url.substr(scheme.size());
  }
  if (rest.data() == nullptr) return "is not an http:// or https:// address";
  const absl::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != absl::string_view::npos) return "must not hold a user name";
  const std::string problem = hostPortProblem(authority, false, false);
  return problem.empty() ? "" : absl::StrCat("server ", problem);
}

// A gRPC target: host:port, host alone, "dns:///host:port" or "unix:path".
std::string gatewayAddressProblem(absl::string_view target) {
  if (hasControlOrSpace(target)) return "contains spaces or control characters";
  if (absl::StartsWith(target, "unix:")) return "";
  if (absl::StartsWith(target, "dns:///")) target.remove_prefix(7);
  if (target.find('/') != absl::string_view::npos) {
    return "is not host:port (the gateway's address has no scheme or path)";
  }
  return hostPortProblem(target, false, false);
}

std::string pathProblem(absl::string_view path) {
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "contains control characters";
  }
  // front() needs a non-empty text; configCheck skips empty values before it calls a checker.
  if (path.front() != '/') return "is not an absolute path";
  return "";
}

std::string choiceProblem(absl::string_view value, std::vector<absl::string_view> allowed) {
  for (absl::string_view a : allowed) {
    // The comparison is exact, so "Yes" does not pass for "yes".
    if (value == a) return "";
  }
  return absl::StrCat("\"", value, "\" is not one of ", absl::StrJoin(allowed, ", "));
}

}  // namespace

absl::Status configCheck(const tConfig& c) {
  std::vector<std::string> problems;
  const auto check = [&](absl::string_view key, const std::string& value, auto problemOf) {
    if (value.empty()) return;
    if (std::string p = problemOf(value); !p.empty())
      problems.push_back(absl::StrCat(key, ": ", p));
  };
  check("api_server_listen", c.APIServerListen,
        [](absl::string_view v) { return hostPortProblem(v, true, true); });
  check("api_client_url", c.APIClientURL, urlProblem);
  check("file_export_path", c.FileExportPath, pathProblem);
  check("file_export_path_photo", c.FileExportPathPhoto, pathProblem);
  check("file_export_path_signature", c.FileExportPathSignature, pathProblem);
  check("cz_server_url", c.CZServerURL, gatewayAddressProblem);
  check("cz_server_tls", c.CZServerTLS, [](absl::string_view v) {
    return choiceProblem(v, {"no", "yes", "strict"});
  });
  check("cz_qr_output", c.CZQrOutput, [](absl::string_view v) {
    return choiceProblem(v, {"screen", "printer", "display"});
  });
  if (problems.empty()) return absl::OkStatus();
  return WithErrorKind(absl::InvalidArgumentError(absl::StrJoin(problems, "; ")),
                       ErrorKind::kSettingInvalid);
}

}  // namespace mirvex
