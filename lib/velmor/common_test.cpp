/*
 * Exercises the small shared helpers: quoted splitting, path building, GUID text, file reads and
 * replacements, crash reports and percent-encoding. The text helpers run through tables of input
 * and wanted output, while the file and crash tests work on real files below a TempRoot. The crash
 * tests run the dying statement in a child process, and the parent then reads the log that the
 * child left on disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_root.h"
#include "velmor/crash.h"
#include "velmor/datadir.h"
#include "velmor/files.h"
#include "velmor/machine.h"
#include "velmor/percent.h"
#include "velmor/split_quoted.h"

namespace velmor {
namespace {

using ::testing::ElementsAreArray;

TEST(SplitQuotedTest, Table) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {R"(app.exe "C:\Program Files\x" -v)", {"app.exe", R"(C:\Program Files\x)", "-v"}},
      {R"("")", {""}},
      {R"(run "open end)", {"run", R"("open)", "end"}},
      {R"(a"b c")", {R"(a"b)", R"(c")"}},
      {"", {}},
      {" \t\r\n\f ", {}},
      {"  lead  and\ttabs ", {"lead", "and", "tabs"}},
      {R"("multi
line" x)",
       {"multi\nline", "x"}},
      {R"("a""b")", {"a", "b"}},
      {R"(back\slash "q\"x)", {R"(back\slash)", R"(q\)", R"(x)"}},
      {"\v", {"\v"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(SplitQuoted(c.line), ElementsAreArray(c.want)) << c.line;
  }
}

TEST(GetDataDirTest, JoinsAndCleans) {
  velmor::testing::TempRoot root;
  const std::string base = root.Path("ProgramData");
  setenv("ProgramData", (base + "//").c_str(), 1);
  EXPECT_EQ(GetDataDir({}), base + "/Velmor");
  EXPECT_EQ(GetDataDir({"certs", "server.crt"}), base + "/Velmor/certs/server.crt");
  EXPECT_EQ(GetDataDir({"a", "", "b"}), base + "/Velmor/a/b");
  // Cleaning works on the joined text, so a ".." in one part can remove the end of the part
  // before: a/./b/../c becomes a/c.
  EXPECT_EQ(GetDataDir({"a/./b", "../c"}), base + "/Velmor/a/c");
  EXPECT_EQ(GetDataDir({"Mirvex", "x//y"}), base + "/Velmor/Mirvex/x/y");

  // An empty variable counts as an unset one: both fall back to /var/lib.
  setenv("ProgramData", "", 1);
  EXPECT_EQ(GetDataDir({"log"}), "/var/lib/Velmor/log");
  unsetenv("ProgramData");
  EXPECT_EQ(GetDataDir({}), "/var/lib/Velmor");
}

// A ".." at the root is dropped, but a relative path keeps what it cannot resolve: in a/../.. the
// first ".." cancels a and the second stays. A path that cleans to nothing becomes ".".
TEST(CleanPathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"a//b/./c/", "a/b/c"},
      {"./", "."},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(MachineGuidTest, FromIdText) {
  const std::pair<std::string, std::string> cases[] = {
      {"0123456789ABCDEF0123456789abcdef\n", "01234567-89ab-cdef-0123-456789abcdef"},
      {"0123456789abcdef0123456789abcde", ""},    // 31 digits
      {"0123456789abcdef0123456789abcdef0", ""},  // 33 digits
      {"0123456789abcdeg0123456789abcdef", ""},   // not hex
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MachineGUIDFromIdText(in), want) << in;
}

// The value depends on the host, so only its shape is checked: 36 is 32 digits and 4 dashes, and
// empty is the answer on failure.
TEST(MachineGuidTest, ThisMachineIsAGuidOrEmpty) {
  const std::string guid = GetMachineGUID();
  EXPECT_TRUE(guid.empty() || guid.size() == 36) << guid;
}

TEST(FilesTest, AtomicWriteReplacesWholeFileWithMode) {
  velmor::testing::TempRoot root;
  const std::string path = root.Path("f.json");
  // The longer content goes first, so that a write that did not shorten the file would leave a
  // tail after "short".
  ASSERT_TRUE(WriteFileAtomic(path, "a much longer first content", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(path, "short", 0600).ok());
  EXPECT_EQ(*ReadFile(path), "short");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const absl::Status missing = WriteFileAtomic(root.Path("no/such/f"), "x", 0644);
  EXPECT_THAT(std::string(missing.message()), ::testing::HasSubstr("no/such/f"));
  EXPECT_FALSE(ReadFile(root.Path("none")).ok());
}

// Names in a shared folder that are not plain files are refused for reading and replacing,
// and the link's target is neither read nor touched.
TEST(FilesTest, SharedFilesRefuseLinksAndOtherKinds) {
  velmor::testing::TempRoot root;
  root.WriteFile("secret", "root only");
  ASSERT_EQ(symlink(root.Path("secret").c_str(), root.Path("link").c_str()), 0);
  // The target does not exist; a replacement that followed the link would create it, which the
  // last check of this test would show.
  ASSERT_EQ(symlink(root.Path("none").c_str(), root.Path("dangling").c_str()), 0);
  // Nobody writes to this FIFO, so a blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(root.Path("fifo").c_str(), 0666), 0);
  root.MakeDir("dir");
  const struct {
    std::string name, error;
  } cases[] = {
      {"link", "is a symbolic link"},
      {"dangling", "is a symbolic link"},
      {"fifo", "not a regular file"},
      {"dir", "not a regular file"},
  };
  for (const auto& c : cases) {
    const std::string path = root.Path(c.name);
    EXPECT_THAT(std::string(ReadSharedFile(path).status().message()), ::testing::EndsWith(c.error))
        << c.name;
    EXPECT_THAT(std::string(ReplaceSharedFile(path, "x", 0644).message()),
                ::testing::EndsWith(c.error))
        << c.name;
  }
  EXPECT_EQ(root.ReadFile("secret"), "root only");
  EXPECT_FALSE(FileExists(root.Path("none")));
}

TEST(FilesTest, ReplacingKeepsOwnerAndModeANewFileGetsTheGivenMode) {
  velmor::testing::TempRoot root;
  const std::string path = root.Path("config.json");
  ASSERT_TRUE(ReplaceSharedFile(path, "new", 0644).ok());
  struct stat st;
  ASSERT_TRUE(ReadSharedFile(path, &st).ok());
  // The mode is set after the file is created, so the umask takes nothing away from it.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Differs from the 0644 passed to the second replacement, so the 0600 found afterwards can only
  // come from the existing file.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // Root can hand the file to another user; the replacement must stay that user's.
  const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
  ASSERT_EQ(chown(path.c_str(), owner, getegid()), 0);
  ASSERT_TRUE(ReplaceSharedFile(path, "replaced", 0644).ok());
  EXPECT_EQ(*ReadSharedFile(path, &st), "replaced");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, owner);
}

TEST(CrashHandlerDeathTest, ReportGoesToLogAndStderr) {
  velmor::testing::TempRoot root;
  // Has to come before MakeDir, while the log folder is still missing.
  EXPECT_FALSE(StartCrashHandler("t-crash.log").ok()) << "the log folder is never created";
  root.MakeDir("ProgramData/Velmor/log");
  const std::string log = root.Path("ProgramData/Velmor/log/t-crash.log");
  // The handler is installed inside the statement, so it lives only in the child. If it cannot
  // start, exit code 3 also counts as a death, but the missing message fails the test.
  EXPECT_DEATH(
      {
        if (!StartCrashHandler("t-crash.log").ok()) std::exit(3);
        std::abort();
      },
      "fatal error: signal 6");
  // The report starts with the time of the crash in UTC.
  EXPECT_THAT(root.ReadFile("ProgramData/Velmor/log/t-crash.log"),
              ::testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z "
                                       "fatal error: signal 6 \\(ABRT\\)"));
  EXPECT_DEATH(
      {
        if (!StartCrashHandler("t-crash.log").ok()) std::exit(3);
        std::terminate();
      },
      "fatal error: std::terminate");
}

TEST(CrashHandlerDeathTest, ReportHoldsEveryThreadsStack) {
  velmor::testing::TempRoot root;
  root.MakeDir("ProgramData/Velmor/log");
  constexpr int kParked = 3;
  EXPECT_DEATH(
      {
        if (!StartCrashHandler("threads-crash.log").ok()) std::exit(3);
        std::atomic<int> parked{0};
        for (int i = 0; i < kParked; ++i) {
          // The counter rises before the thread parks, and abort waits until it reaches kParked;
          // without that wait the crash could come before some threads exist and the count below
          // would fall short.
          std::thread([&] {
            ++parked;
            // pause() returns once a signal handler has run, so the loop puts the thread back to
            // sleep.
            for (;;) pause();
          }).detach();
        }
        while (parked.load() < kParked) std::this_thread::yield();
        std::abort();
      },
      "fatal error: signal 6");
  const std::string log = root.ReadFile("ProgramData/Velmor/log/threads-crash.log");
  int stacks = 0;
  // Each stack is counted by "thread " at the start of a line. The search resumes one past the
  // last hit, and the wanted total is 4: the crashing thread and 3 parked ones.
  for (size_t at = log.find("\nthread "); at != std::string::npos;
       at = log.find("\nthread ", at + 1)) {
    ++stacks;
  }
  EXPECT_EQ(stacks, 1 + kParked) << log;
}

// Encoding goes byte by byte, so á, two bytes in UTF-8, gives %C3%A1. Only `keep` spares
// punctuation: '/' stays when listed and becomes %2F otherwise, and an empty `keep` encodes even
// "-._~". The explicit length 3 keeps the leading zero byte in its row.
TEST(PercentEncodeTest, Table) {
  constexpr char kUnreserved[] = "-._~";
  const struct {
    std::string text, keep, want;
  } cases[] = {
      {"", kUnreserved, ""},
      {"Az09-._~", kUnreserved, "Az09-._~"},
      {"a b/c?d#e%f", kUnreserved, "a%20b%2Fc%3Fd%23e%25f"},
      {"Kancelář", kUnreserved, "Kancel%C3%A1%C5%99"},
      {std::string("\0\x7f\xff", 3), kUnreserved, "%00%7F%FF"},
      {"/a b/{x}?", "/", "/a%20b/%7Bx%7D%3F"},
      {"-._~", "", "%2D%2E%5F%7E"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text, c.keep), c.want) << c.text;
}

}  // namespace
}  // namespace velmor
