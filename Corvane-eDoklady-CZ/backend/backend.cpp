/*
 * Marks the unregistered client error with a kind and tests for that kind, not for code or text,
 * so a plain not-found status with the same message gives false.
 */
#include "backend/backend.h"

#include "absl/strings/str_format.h"
#include "velmor/call_error_kind.h"

namespace corvane {

absl::Status UnregisteredClientError(const std::string& client_id, const std::string& peer) {
  return velmor::WithCallErrorKind(
      absl::NotFoundError(
          absl::StrFormat("client %s not found in system database (IP: %s)", client_id, peer)),
      velmor::CallErrorKind::kUnregisteredClient);
}

bool IsUnregisteredClient(const absl::Status& s) {
  return velmor::CallErrorKindOf(s) == velmor::CallErrorKind::kUnregisteredClient;
}

}  // namespace corvane
