// The settings password: a bcrypt hash in the file `data.dbx` of the data folder, and the
// compact one-value record format that file is written in.
//
// Thread safety: every function works on the file alone and keeps nothing in memory, so
// all may be called from any thread; concurrent Set calls leave one of the two hashes.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace mirvex {

// The password file's name in the data folder.
inline constexpr char kPasswordFile[] = "data.dbx";

class tPassword {
 public:
  explicit tPassword(std::string dataDir);

  // Hashes `password` (bcrypt "$2a$", cost 10, random salt) and writes data.dbx.
  // Errors: "error hashing password: ..." (a password over 72 bytes:
  // "bcrypt: password length exceeds 72 bytes"), or the write error unchanged.
  absl::Status Set(std::string_view password) const;

  // False only when data.dbx does not exist: a file that cannot be looked at or read
  // keeps the lock on.
  bool IsSet() const;

  // True only when data.dbx holds a bcrypt hash that `password` matches. A file that
  // cannot be opened or decoded is logged ("error reading password: ...") and gives false.
  bool Check(std::string_view password) const;

  // Removes data.dbx; the removal error (a missing file included) is returned.
  absl::Status Delete() const;

  std::string path() const;

 private:
  std::string dataDir_;
};

// Writes `value` as the only message of the compact record format to `path` (created or
// replaced, permission bits 0644). Returns the open or write error.
absl::Status binaryFileWrite(const std::string& path, std::string_view value);

// Reads the first message of `path` (a regular file, not a link) into `*value`. Fails on an
// open error, a truncated or malformed message, or a message that does not hold a text.
absl::Status binaryFileRead(const std::string& path, std::string* value);

// The encoding of one text message (what binaryFileWrite writes) and its decoding.
std::string binaryEncodeText(std::string_view value);
absl::Status binaryDecodeText(std::string_view data, std::string* value);

// True when `path` names an existing entry that is not a folder.
bool fileExists(const std::string& path);

}  // namespace mirvex
