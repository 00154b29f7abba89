#include "common/audit_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "common/recording_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The lines of a file's text, each of which must end with a line break.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  EXPECT_EQ(lines.back(), "") << "the last line ends with a line break";
  lines.pop_back();
  return lines;
}

class AuditFileTest : public ::testing::Test {
 protected:
  std::string path() const { return root_.Path(AuditFile::kFileName); }
  bool Exists(const std::string& name) const {
    struct stat st;
    return lstat(root_.Path(name).c_str(), &st) == 0;
  }

  velmor::testing::TempRoot root_;
  RecordingLogger errors_;
};

// Two writers on the same file (as two gateways, or a gateway and its restarted self, would
// be) and several threads each: every line arrives whole, none is lost or overwritten.
TEST_F(AuditFileTest, ConcurrentWritersAppendWholeLines) {
  AuditFile first(path(), errors_), second(path(), errors_);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      AuditFile& file = t % 2 == 0 ? first : second;
      for (int i = 0; i < kLines; ++i) {
        file.Append(std::to_string(t) + ":" + std::string(100 + 37 * (i % 50), 'a' + t));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> lines = Lines(root_.ReadFile(AuditFile::kFileName));
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::vector<int> counts(kThreads);
  for (const std::string& line : lines) {
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads && line[1] == ':') << line.substr(0, 40);
    EXPECT_EQ(line.find_first_not_of(static_cast<char>('a' + t), 2), std::string::npos)
        << line.substr(0, 40);
    ++counts[t];
  }
  EXPECT_THAT(counts, ElementsAre(kLines, kLines, kLines, kLines));
  EXPECT_THAT(errors_.lines(), IsEmpty());
}

TEST_F(AuditFileTest, NewFileIsNotReadableByOthers) {
  const mode_t saved = umask(0);
  AuditFile(path(), errors_).Append("line");
  umask(saved);
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Files fill up to the limit, then move up by one; the oldest beyond `keep` goes. What is
// kept is the newest lines, in order, none split between two files.
TEST_F(AuditFileTest, RotatesBySizeAndKeepsTheNewestFiles) {
  const AuditFile::Rotation rotation{100, 2};
  AuditFile file(path(), errors_, rotation);
  std::vector<std::string> written;
  for (int i = 0; i < 40; ++i) {
    written.push_back("line " + std::to_string(i) + std::string(i % 7, '.'));
    file.Append(written.back());
  }
  std::vector<std::string> kept;
  for (const std::string& name :
       {std::string(AuditFile::kFileName) + ".2", std::string(AuditFile::kFileName) + ".1",
        std::string(AuditFile::kFileName)}) {
    const std::string text = root_.ReadFile(name);
    EXPECT_LE(text.size(), rotation.max_bytes) << name;
    EXPECT_FALSE(text.empty()) << name;
    for (std::string& line : Lines(text)) kept.push_back(std::move(line));
  }
  EXPECT_FALSE(Exists(std::string(AuditFile::kFileName) + ".3"));
  ASSERT_LT(kept.size(), written.size());
  EXPECT_EQ(kept, std::vector<std::string>(written.end() - kept.size(), written.end()));
  // A file is full only when the next line would not have fitted.
  const std::string full = root_.ReadFile(std::string(AuditFile::kFileName) + ".1");
  const std::string next = Lines(root_.ReadFile(AuditFile::kFileName)).front();
  EXPECT_GT(full.size() + next.size() + 1, rotation.max_bytes);
  EXPECT_THAT(errors_.lines(), IsEmpty());
}

// Whatever a hostile local user puts where the file goes is refused, never followed or
// written through; the failure is reported once, and lines are written again once the path
// is usable.
TEST_F(AuditFileTest, RefusesWhatIsNoRegularFile) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& victim);
  };
  const Case cases[] = {
      {"link to a file",
       [](const std::string& p, const std::string& victim) {
         ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
       }},
      {"dangling link",
       [](const std::string& p, const std::string& victim) {
         unlink(victim.c_str());
         ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
       }},
      {"fifo",
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"folder",
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = root_.Path("victim");
    root_.WriteFile("victim", "untouched\n");
    errors_.clear();
    c.make(path(), victim);
    {
      AuditFile file(path(), errors_);
      file.Append("first");
      file.Append("second");
      EXPECT_EQ(errors_.lines().size(), 1u) << ::testing::PrintToString(errors_.lines());
      if (!errors_.lines().empty()) {
        EXPECT_THAT(errors_.lines()[0], HasSubstr("E Could not write the audit file: "));
      }
      if (std::string(c.name) == "dangling link") {
        EXPECT_FALSE(Exists("victim")) << "created through the link";
      } else {
        EXPECT_EQ(root_.ReadFile("victim"), "untouched\n");
      }

      if (rmdir(path().c_str()) != 0) {
        ASSERT_EQ(unlink(path().c_str()), 0);
      }
      file.Append("third");
      EXPECT_EQ(root_.ReadFile(AuditFile::kFileName), "third\n");
      ASSERT_EQ(errors_.lines().size(), 2u);
      EXPECT_THAT(errors_.lines()[1], HasSubstr("I Writing the audit file "));
    }
    ASSERT_EQ(unlink(path().c_str()), 0);
  }
}

// A link put where a rotated file goes is moved aside as a name, never written through.
TEST_F(AuditFileTest, RotationDoesNotFollowLinks) {
  root_.WriteFile("victim", "untouched\n");
  const std::string rotated = std::string(AuditFile::kFileName) + ".1";
  ASSERT_EQ(symlink(root_.Path("victim").c_str(), root_.Path(rotated).c_str()), 0);
  AuditFile file(path(), errors_, AuditFile::Rotation{10, 2});
  file.Append("12345678");
  file.Append("abcdefgh");
  EXPECT_EQ(root_.ReadFile("victim"), "untouched\n");
  EXPECT_EQ(root_.ReadFile(rotated), "12345678\n");
  EXPECT_EQ(root_.ReadFile(AuditFile::kFileName), "abcdefgh\n");
  EXPECT_THAT(errors_.lines(), IsEmpty());
}

// Rotated files are archived by moving them away. Before rotation drops one that is still
// there with lines of the retention period, a warning says so; dropping it is an error.
// Files older than the retention period go without a word.
TEST_F(AuditFileTest, RotationWarnsBeforeItDropsAFileNotYetArchived) {
  const std::string oldest = std::string(AuditFile::kFileName) + ".2";
  const struct {
    std::string name;
    bool archive;   // the rotated files are moved away before the drop
    bool outdated;  // the oldest file's last line is older than the retention period
    bool warned;    // the drop is an error
  } cases[] = {
      {"not archived", false, false, true},
      {"archived", true, false, false},
      {"beyond retention", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", ".1", ".2"}) unlink((path() + suffix).c_str());
    errors_.clear();
    std::vector<bool> at_risk;
    int dropped = 0;
    AuditFile file(path(), errors_, AuditFile::Rotation{100, 2});
    file.WatchArchive(
        {std::chrono::hours(24 * 365), [&](bool r) { at_risk.push_back(r); }, [&] { ++dropped; }});
    // Two lines a file: after six the oldest slot is taken, and the next rotation drops it.
    for (int i = 0; i < 6; ++i) file.Append(std::string(39, 'a'));
    ASSERT_TRUE(Exists(oldest));
    ASSERT_EQ(errors_.lines().size(), 1u);
    EXPECT_THAT(errors_.lines()[0], HasSubstr(oldest + " (last line "));
    EXPECT_THAT(errors_.lines()[0],
                HasSubstr("has not been archived and the next rotation drops it"));
    ASSERT_FALSE(at_risk.empty());
    EXPECT_TRUE(at_risk.back());
    if (c.archive) {
      for (const char* suffix : {".1", ".2"}) unlink((path() + suffix).c_str());
    }
    if (c.outdated) {
      const time_t then = time(nullptr) - 2 * 366 * 86400;
      const struct timespec times[2] = {{then, 0}, {then, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, root_.Path(oldest).c_str(), times, 0), 0);
    }
    errors_.clear();
    for (int i = 0; i < 2; ++i) file.Append(std::string(39, 'b'));  // one more rotation
    EXPECT_EQ(dropped, c.warned ? 1 : 0);
    bool error = false;
    for (const std::string& line : errors_.lines()) {
      error = error || line.find("which had not been archived") != std::string::npos;
    }
    EXPECT_EQ(error, c.warned) << ::testing::PrintToString(errors_.lines());
    // Archived, nothing is left for the next rotation to drop.
    if (c.archive) {
      EXPECT_FALSE(at_risk.back());
    }
  }
}
}  // namespace
}  // namespace corvane
