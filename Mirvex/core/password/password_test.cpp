/*
 * Checks the record format byte by byte and the password life cycle on real files in a temporary
 * folder. The format tests compare encoded heads with fixed hex text and feed hand-made broken
 * messages to the decoder. The password tests go through Set, Check, IsSet and Delete, and place
 * files directly where Set would not produce them: another cost, cut data, or a text that is no
 * hash. The fixed bytes describe the stored form, so a failure there means existing files may no
 * longer be readable.
 */
#include "core/password/password.h"

#include <crypt.h>
#include <sys/stat.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_root.h"

namespace mirvex {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The unsigned loop variable matters: with a signed char, a byte such as FF would give a negative
// index into digits.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(BinaryRecord, EncodesLengthsInOneOrSeveralBytes) {
  struct Case {
    size_t size;
    std::string head;  // bytes before the text
  };
  // The head covers message length, type, delta and text length. 124 characters make a body of 127
  // (7F), the last one-byte length; 256 need three bytes for the text length, so the body is 1 + 1
  // + 3 + 256 = 261, written FE 01 05.
  const Case cases[] = {
      {0, "03 0C 00 00"},
      {60, "3F 0C 00 3C"},
      {124, "7F 0C 00 7C"},
      {125, "FF 80 0C 00 7D"},  // the message reaches 128 bytes
      {256, "FE 01 05 0C 00 FE 01 00"},
  };
  for (const Case& c : cases) {
    const std::string text(c.size, 'x');
    const std::string encoded = binaryEncodeText(text);
    const std::string head = encoded.substr(0, encoded.size() - c.size);
    EXPECT_EQ(hex(head), c.head) << c.size;
    std::string decoded;
    ASSERT_TRUE(binaryDecodeText(encoded, &decoded).ok()) << c.size;
    EXPECT_EQ(decoded, text);
  }
}

TEST(BinaryRecord, RefusesMalformedMessages) {
  const std::string good = binaryEncodeText("$2a$10$abc");
  struct Case {
    std::string name;
    std::string data;
    std::string error;
  };
  // Lengths are passed explicitly because the literals contain NUL bytes. Each entry breaks one
  // rule: in the integer case 04 decodes to type 2, in the record case the delta is 1, and in the
  // extra-data case a text length of 1 leaves the y over.
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"truncated", good.substr(0, good.size() - 1), "unexpected EOF"},
      {"only the length", good.substr(0, 1), "unexpected EOF"},
      {"an integer", std::string("\x03\x04\x00\x02", 4), "type 2 is not a text"},
      {"a record", std::string("\x04\x0C\x01\x01x", 5), "field delta"},
      {"text longer than the message", std::string("\x04\x0C\x00\x05x", 5), "unexpected EOF"},
      {"extra bytes in the message", std::string("\x05\x0C\x00\x01xy", 6), "extra data"},
      {"length of nine bytes", std::string("\xF7", 1), "out of range"},
  };
  for (const Case& c : cases) {
    // A known starting value shows that a failed decode does not touch the output.
    std::string value = "unchanged";
    const absl::Status s = binaryDecodeText(c.data, &value);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_THAT(std::string(s.message()), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(value, "unchanged") << c.name;
  }
}

TEST(BinaryRecord, FileRoundTripAndMode) {
  velmor::testing::TempRoot root;
  const std::string path = root.Path("value.dbx");
  ASSERT_TRUE(binaryFileWrite(path, "first, longer value").ok());
  // The second write goes to an existing file, which must be replaced and not refused.
  ASSERT_TRUE(binaryFileWrite(path, "second").ok());
  std::string value;
  ASSERT_TRUE(binaryFileRead(path, &value).ok());
  EXPECT_EQ(value, "second");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const absl::Status missing = binaryFileRead(root.Path("none.dbx"), &value);
  EXPECT_THAT(std::string(missing.message()), HasSubstr("No such file"));
  EXPECT_FALSE(binaryFileWrite(root.Path("no/such/folder/x.dbx"), "x").ok());
}

TEST(Password, SetWritesTheExactFileAndChecks) {
  velmor::testing::TempRoot root;
  const tPassword password(root.path());
  EXPECT_FALSE(password.IsSet());
  // The longest permitted password and the empty one are both valid, so the limits are covered
  // from inside.
  for (const std::string& pw : {std::string("tajne heslo"), std::string(72, 'p'), std::string()}) {
    ASSERT_TRUE(password.Set(pw).ok()) << pw.size();
    const std::string file = root.ReadFile("data.dbx");
    // 4 bytes of head and 60 of hash, whatever the length of the password.
    ASSERT_EQ(file.size(), 64u);
    EXPECT_EQ(hex(file.substr(0, 4)), "3F 0C 00 3C");
    EXPECT_THAT(file.substr(4), StartsWith("$2a$10$"));
    EXPECT_TRUE(password.IsSet());
    EXPECT_TRUE(password.Check(pw)) << pw.size();
    // For the 72-byte password this makes 73 bytes. bcrypt would ignore the last one and match, so
    // only the length check in Check gives false.
    EXPECT_FALSE(password.Check(pw + "x"));
  }
  ASSERT_TRUE(password.Set("Heslo").ok());
  EXPECT_FALSE(password.Check("heslo"));
  EXPECT_FALSE(password.Check("HESLO"));
  // crypt would stop at the NUL and see just "Heslo", the right password; Check has to refuse the
  // text before that.
  EXPECT_FALSE(password.Check(std::string("Heslo\0x", 7)));
  // Every Set draws a new salt.
  const std::string first = root.ReadFile("data.dbx");
  ASSERT_TRUE(password.Set("Heslo").ok());
  EXPECT_NE(root.ReadFile("data.dbx"), first);
}

TEST(Password, ChecksHashesOfOtherCosts) {
  velmor::testing::TempRoot root;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 differs from the 10 that Set uses, so a match proves that the cost comes from the
  // stored hash.
  ASSERT_NE(crypt_gensalt_rn("$2a$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  const char* hash = crypt_rn("password", setting, &data, sizeof data);
  ASSERT_NE(hash, nullptr);
  ASSERT_THAT(hash, StartsWith("$2a$04$"));
  ASSERT_TRUE(binaryFileWrite(root.Path("data.dbx"), hash).ok());
  const tPassword password(root.path());
  EXPECT_TRUE(password.Check("password"));
  // Only the last letter differs from the right password.
  EXPECT_FALSE(password.Check("passwore"));
}

TEST(Password, RefusesLongAndNulPasswords) {
  velmor::testing::TempRoot root;
  const tPassword password(root.path());
  // One byte over the limit.
  const absl::Status tooLong = password.Set(std::string(73, 'a'));
  EXPECT_EQ(tooLong.message(), "error hashing password: bcrypt: password length exceeds 72 bytes");
  EXPECT_THAT(std::string(password.Set(std::string("a\0b", 3)).message()),
              StartsWith("error hashing password: "));
  // Both refusals must come before anything is written to the folder.
  EXPECT_FALSE(password.IsSet());
}

TEST(Password, DamagedOrMissingFiles) {
  velmor::testing::TempRoot root;
  const tPassword password(root.path());
  // With no file at all, even the empty password must not match.
  EXPECT_FALSE(password.Check(""));
  EXPECT_FALSE(password.Delete().ok());

  struct Case {
    std::string name;
    std::string data;
  };
  const std::string good = binaryEncodeText("$2a$10$abcdefghijklmnopqrstuu");
  // The first two entries fail while decoding. The third decodes well but lacks the "$2" start,
  // and checking it with its own text shows that the content is not compared as a plain password.
  const Case cases[] = {
      {"zero bytes", ""},
      {"truncated", good.substr(0, 20)},
      {"not a bcrypt hash", binaryEncodeText("plain text")},
  };
  for (const Case& c : cases) {
    root.WriteFile("data.dbx", c.data);
    // A damaged file still counts as a set password, so damage does not lift the lock.
    EXPECT_TRUE(password.IsSet()) << c.name;
    EXPECT_FALSE(password.Check("plain text")) << c.name;
    EXPECT_FALSE(password.Check("")) << c.name;
  }
  EXPECT_TRUE(password.Delete().ok());
  EXPECT_FALSE(password.IsSet());
  EXPECT_THAT(std::string(password.Delete().message()), HasSubstr("No such file"));
}

TEST(FileExists, OnlyEntriesThatAreNotFolders) {
  velmor::testing::TempRoot root;
  root.WriteFile("file", "x");
  root.MakeDir("folder");
  EXPECT_TRUE(fileExists(root.Path("file")));
  EXPECT_FALSE(fileExists(root.Path("folder")));
  EXPECT_FALSE(fileExists(root.Path("missing")));
}

}  // namespace
}  // namespace mirvex
