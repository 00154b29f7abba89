// The site CA's revocation list, read from its file as it is at each call, so that a list
// signed anew (a certificate withdrawn) counts from the next call on without a restart.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <openssl/x509.h>

#include "absl/status/statusor.h"
#include "velmor/openssl.h"

namespace corvane {

// Thread-safe.
class RevocationList {
 public:
  // `path` names the list (PEM); `ca` is the site CA that must have signed it.
  RevocationList(std::string path, X509* ca);
  RevocationList(const RevocationList&) = delete;
  RevocationList& operator=(const RevocationList&) = delete;

  // Whether the list withdraws `cert`; an error (naming the file) while the list is
  // missing, unreadable, not a regular file (a link or a FIFO there is refused at once,
  // never followed or waited on), not signed by the site CA, not yet valid or expired.
  absl::StatusOr<bool> Revoked(X509* cert) const;

  const std::string& path() const { return path_; }

 private:
  struct Parsed;
  // The list as the file holds it now, parsed again only when the file changed.
  absl::StatusOr<std::shared_ptr<const Parsed>> Current() const;

  const std::string path_;
  const velmor::X509Ptr ca_;  // a reference of its own
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Parsed> cached_;
};

}  // namespace corvane
