/*
 * Builds the error for an unregistered client and later recognises it by its payload key, not by
 * its code or wording.
 */
#include "backend/backend.h"

#include "absl/strings/cord.h"
#include "absl/strings/str_format.h"

namespace corvane {
namespace {

constexpr char kUnregisteredClient[] = "corvane/unregistered-client";

}  // namespace

absl::Status UnregisteredClientError(const std::string& client_id, const std::string& peer) {
  absl::Status s = absl::NotFoundError(
      absl::StrFormat("client %s not found in system database (IP: %s)", client_id, peer));
  // The payload is empty; its presence alone is the mark.
  s.SetPayload(kUnregisteredClient, absl::Cord());
  return s;
}

bool IsUnregisteredClient(const absl::Status& s) {
  return s.GetPayload(kUnregisteredClient).has_value();
}

}  // namespace corvane
