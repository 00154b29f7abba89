/*
 * Keeps a single bcrypt hash in a file and compares passwords with it. On the way in, Set checks
 * the password, hashes it with a fresh salt, and binaryFileWrite wraps the hash in a
 * length-prefixed record; on the way out, Check unwraps the record and hashes the candidate with
 * the stored salt. The record code builds on one variable-length number form, written by
 * appendUnsigned and read by Reader. Encoder and decoder must change together, or files already
 * written can no longer be read.
 */
#include "core/password/password.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/log.h"
#include "velmor/files.h"

namespace mirvex {
namespace {

// bcrypt reads at most this many bytes; longer passwords are refused, not cut.
constexpr size_t kBcryptMaxPassword = 72;
// Applies to new hashes only: Check takes the cost from the stored hash, so a change here leaves
// existing passwords valid.
constexpr int kBcryptCost = 10;
// The type identifier of a text value in the record format.
constexpr int64_t kTypeText = 6;

// Numbers below 128 take one byte. Larger ones get a byte holding the negated count of the bytes
// that follow, then the value with its highest byte first: 128 is FF 80 and 256 is FE 01 00.
void appendUnsigned(std::string* out, uint64_t v) {
  if (v < 0x80) {
    out->push_back(static_cast<char>(v));
    return;
  }
  char bytes[8];
  int n = 0;
  // Filled from the end of the array, so the lowest byte comes last and no leading zero bytes are
  // written.
  for (uint64_t rest = v; rest != 0; rest >>= 8) bytes[7 - n++] = static_cast<char>(rest & 0xff);
  out->push_back(static_cast<char>(-n));
  out->append(bytes + 8 - n, static_cast<size_t>(n));
}

// The sign moves into the lowest bit so that small negative numbers stay short: 6 becomes 12 (0C),
// -1 becomes 1 and -2 becomes 3.
void appendSigned(std::string* out, int64_t v) {
  const uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  appendUnsigned(out, u);
}

// Reads the numbers of one message; every error names what went wrong.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // On an error *v is left alone, but the first byte may already be consumed, so the reader should
  // not be used further.
  absl::Status readUnsigned(uint64_t* v) {
    if (data_.empty()) return absl::DataLossError("unexpected EOF");
    const auto first = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    if (first < 0x80) {
      *v = first;
      return absl::OkStatus();
    }
    // The count byte is read as a negative number: FE is -2, so two bytes follow. F7 gives 9, more
    // than a 64-bit value can hold, and is refused.
    const int n = -static_cast<int8_t>(first);
    if (n > 8) return absl::DataLossError("encoded unsigned integer out of range");
    if (data_.size() < static_cast<size_t>(n)) return absl::DataLossError("unexpected EOF");
    uint64_t value = 0;
    for (int i = 0; i < n; ++i) value = value << 8 | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(static_cast<size_t>(n));
    *v = value;
    return absl::OkStatus();
  }

  absl::Status readSigned(int64_t* v) {
    uint64_t u = 0;
    if (absl::Status s = readUnsigned(&u); !s.ok()) return s;
    *v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return absl::OkStatus();
  }

  // The result is a view into the reader's data, not a copy, and is valid only as long as that
  // data. The size check comes first because n is read from the input.
  absl::Status readBytes(uint64_t n, std::string_view* out) {
    if (data_.size() < n) return absl::DataLossError("unexpected EOF");
    *out = data_.substr(0, n);
    data_.remove_prefix(n);
    return absl::OkStatus();
  }

  size_t remaining() const { return data_.size(); }

 private:
  std::string_view data_;
};

}  // namespace

// The body is built first because its length has to precede it. For a 60-byte hash the body is 1 +
// 1 + 1 + 60 = 63 bytes, so the message is 3F 0C 00 3C and the hash, 64 bytes in all.
std::string binaryEncodeText(std::string_view value) {
  std::string body;
  appendSigned(&body, kTypeText);
  body.push_back('\0');  // field delta 0: a single value, not a record
  appendUnsigned(&body, value.size());
  body.append(value);
  std::string message;
  appendUnsigned(&message, body.size());
  message += body;
  return message;
}

absl::Status binaryDecodeText(std::string_view data, std::string* value) {
  if (data.empty()) return absl::DataLossError("EOF");
  Reader file(data);
  uint64_t length = 0;
  std::string_view message;
  if (absl::Status s = file.readUnsigned(&length); !s.ok()) return s;
  // Only the first message is cut out; bytes after it in the data are not looked at, unlike extra
  // bytes inside the message, which are an error.
  if (absl::Status s = file.readBytes(length, &message); !s.ok()) return s;

  Reader in(message);
  int64_t type = 0;
  if (absl::Status s = in.readSigned(&type); !s.ok()) return s;
  if (type != kTypeText) {
    return absl::InvalidArgumentError(
        absl::StrFormat("binary record: type %d is not a text", type));
  }
  uint64_t delta = 0;
  if (absl::Status s = in.readUnsigned(&delta); !s.ok()) return s;
  if (delta != 0) return absl::DataLossError("binary record: corrupted data: field delta");
  uint64_t size = 0;
  std::string_view text;
  if (absl::Status s = in.readUnsigned(&size); !s.ok()) return s;
  if (absl::Status s = in.readBytes(size, &text); !s.ok()) return s;
  if (in.remaining() != 0) return absl::DataLossError("binary record: extra data in message");
  // Assigned after the last check, so *value keeps its old content on every error.
  value->assign(text);
  return absl::OkStatus();
}

absl::Status binaryFileWrite(const std::string& path, std::string_view value) {
  // Readable by every clerk's program, writable by whoever sets the password only.
  return velmor::WriteFileAtomic(path, binaryEncodeText(value), 0644);
}

absl::Status binaryFileRead(const std::string& path, std::string* value) {
  absl::StatusOr<std::string> data = velmor::ReadSharedFile(path);
  if (!data.ok()) return data.status();
  return binaryDecodeText(*data, value);
}

bool fileExists(const std::string& path) { return velmor::FileExists(path); }

tPassword::tPassword(std::string dataDir) : dataDir_(std::move(dataDir)) {}

std::string tPassword::path() const { return absl::StrCat(dataDir_, "/", kPasswordFile); }

absl::Status tPassword::Set(std::string_view password) const {
  const auto hashError = [](std::string_view reason) {
    return absl::InvalidArgumentError(absl::StrFormat("error hashing password: %s", reason));
  };
  if (password.size() > kBcryptMaxPassword) {
    return hashError("bcrypt: password length exceeds 72 bytes");
  }
  // crypt reads the password up to its first NUL byte: the rest would be ignored silently.
  if (password.find('\0') != std::string_view::npos) {
    return hashError("bcrypt: password contains a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null pointer for the random bytes, the library draws the salt from the system itself.
  if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return hashError(std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  // crypt_rn needs a terminated string, which a string_view does not promise.
  const std::string pw(password);
  const char* hash = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
  if (hash == nullptr || hash[0] == '*') {
    OPENSSL_cleanse(data.get(), sizeof *data);
    return hashError(std::strerror(errno));
  }
  // The hash lies inside *data, so it must be copied out before that buffer is wiped.
  const std::string stored(hash);
  OPENSSL_cleanse(data.get(), sizeof *data);
  return binaryFileWrite(path(), stored);
}

// lstat does not follow links, so even a dangling link counts as a set password.
bool tPassword::IsSet() const {
  struct stat st;
  return !(lstat(path().c_str(), &st) != 0 && errno == ENOENT);
}

bool tPassword::Check(std::string_view password) const {
  std::string stored;
  if (absl::Status s = binaryFileRead(path(), &stored); !s.ok()) {
    LogError("error reading password: %s", std::string(s.message()));
    return false;
  }
  // Only bcrypt hashes count; crypt would also verify other schemes.
  if (stored.rfind("$2", 0) != 0 || password.size() > kBcryptMaxPassword ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  // The stored hash serves as the setting: crypt_rn reads salt and cost from it and, for the right
  // password, yields the same text again.
  const char* hash = crypt_rn(pw.c_str(), stored.c_str(), data.get(), sizeof *data);
  // Equal lengths are checked first so that the comparison stays inside both strings;
  // CRYPTO_memcmp then takes the same time wherever they differ.
  const bool match = hash != nullptr && hash[0] != '*' && std::strlen(hash) == stored.size() &&
                     CRYPTO_memcmp(hash, stored.data(), stored.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  return match;
}

absl::Status tPassword::Delete() const {
  if (unlink(path().c_str()) != 0) return velmor::ErrnoError("remove", path(), errno);
  return absl::OkStatus();
}

}  // namespace mirvex
