/*
 * Checks the renaming of configuration keys at two levels. The table test calls MigrateConfigText
 * directly, while the fixture tests run the built program as a child process and judge it by exit
 * code, output and the state of the disk afterwards. Where a case needs one, the test first
 * prepares a file, a link or a folder mode under a temporary root. Failures to read or write the
 * file are expected to exit with 0, so those tests recognise them by the printed text.
 */
#include <sys/stat.h>

#include <string>

#include "Mirvex-Updater/migrate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "version/velmor_version.h"

namespace {

using ::testing::HasSubstr;

TEST(MigrateTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ww2_preload": 2, "api_export_empty": true})",
       R"({"wv2_preload": 2, "api_client_export_empty": true})"},
      // Already current, or without either key: unchanged.
      {R"({"wv2_preload": 1, "api_client_export_empty": false})",
       R"({"wv2_preload": 1, "api_client_export_empty": false})"},
      {R"({"logger": "info"})", R"({"logger": "info"})"},
      // Plain text: values change too, every occurrence.
      {R"({"logger": "ww2_preload ww2_preload"})", R"({"logger": "wv2_preload wv2_preload"})"},
      {"", ""},
      // The certificate settings pass through untouched.
      {R"({"ww2_preload": 0, "api_client_ca_file": "/etc/velmor/receiver.crt", )"
       R"("cz_client_cert_file": "/etc/velmor/ws.crt", "cz_client_key_file": "/etc/velmor/ws.key"})",
       R"({"wv2_preload": 0, "api_client_ca_file": "/etc/velmor/receiver.crt", )"
       R"("cz_client_cert_file": "/etc/velmor/ws.crt", "cz_client_key_file": "/etc/velmor/ws.key"})"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(updater::MigrateConfigText(in), want);
    EXPECT_EQ(updater::MigrateConfigText(want), want) << "a second run changes nothing";
  }
}

class UpdaterProgramTest : public ::testing::Test {
 protected:
  // Run takes the program as the first argument, so its path goes in front of the caller's
  // arguments.
  velmor::testing::RunResult RunUpdater(std::vector<std::string> args = {}) {
    args.insert(args.begin(), velmor::testing::BuildPath("Mirvex-Updater/Mirvex-Updater"));
    return velmor::testing::Run(args);
  }
  velmor::testing::TempRoot root_;
  // Built from root_, so it must stay declared after it. It is also the path the program is
  // expected to print.
  const std::string path_ = root_.Path("ProgramData/Velmor/Mirvex/config.json");
};

TEST_F(UpdaterProgramTest, RewritesFileInPlaceKeepingItsMode) {
  root_.WriteFile("ProgramData/Velmor/Mirvex/config.json",
                  "{\n  \"ww2_preload\": 1,\n  \"api_export_empty\": true\n}\n");
  // Differs from the 0644 the program passes to ReplaceSharedFile, so a file recreated with that
  // mode would be noticed.
  chmod(path_.c_str(), 0640);
  const auto r = RunUpdater();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Config file: " + path_ + "\n");
  EXPECT_EQ(root_.ReadFile("ProgramData/Velmor/Mirvex/config.json"),
            "{\n  \"wv2_preload\": 1,\n  \"api_client_export_empty\": true\n}\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A config.json planted as a link to a file only root may read: nothing is read through
// it, and no copy of the target appears.
TEST_F(UpdaterProgramTest, LinkedConfigIsRefused) {
  // Holds an old key on purpose: had the program rewritten the target, the text would now read
  // "wv2_preload private".
  root_.WriteFile("secret.key", "ww2_preload private");
  const std::string secret = root_.Path("secret.key");
  chmod(secret.c_str(), 0600);
  root_.MakeDir("ProgramData/Velmor/Mirvex");
  ASSERT_EQ(symlink(secret.c_str(), path_.c_str()), 0);
  const auto r = RunUpdater();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out,
              HasSubstr("Error reading config file: open " + path_ + ": is a symbolic link\n"));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(root_.ReadFile("secret.key"), "ww2_preload private");
}

// Root rewrites only files that root owns: another user's file is left as it is.
TEST_F(UpdaterProgramTest, RootLeavesAnotherUsersFileAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the file to another user";
  root_.WriteFile("ProgramData/Velmor/Mirvex/config.json", "{\"ww2_preload\": 1}");
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  const auto r = RunUpdater();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("Error: " + path_ + " belongs to user 65534, not root"));
  EXPECT_EQ(root_.ReadFile("ProgramData/Velmor/Mirvex/config.json"), "{\"ww2_preload\": 1}");
}

TEST_F(UpdaterProgramTest, MissingFileIsReportedAndNothingWritten) {
  const auto r = RunUpdater();
  EXPECT_EQ(r.exit_code, 0);
  // The leading newline places the error after the "Config file" line; the text after the path is
  // left open.
  EXPECT_THAT(r.out, HasSubstr("\nError reading config file: open " + path_));
  struct stat st;
  EXPECT_NE(stat(path_.c_str(), &st), 0);
}

// --help and --version answer and end; anything else is refused; none touches the file.
TEST_F(UpdaterProgramTest, CommandLine) {
  // A good option does not excuse a bad one: "--version x" must give exit code 2 and print no
  // version.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"--version"}, 0, std::string("Mirvex-Updater ") + velmor::kVersion + "\n", ""},
      {{"--help"}, 0, "Usage: Mirvex-Updater [--help] [--version]\n", ""},
      {{"-h"}, 2, "", "Mirvex-Updater: unrecognized argument '-h'\n"},
      {{"--version", "x"}, 2, "", "unrecognized argument 'x'\nTry 'Mirvex-Updater --help'"},
      {{"config.json"}, 2, "", "unrecognized argument 'config.json'"},
  };
  root_.WriteFile("ProgramData/Velmor/Mirvex/config.json", "{\"ww2_preload\": 1}");
  for (const auto& c : cases) {
    const auto r = RunUpdater(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << where;
    // StartsWith accepts everything for an empty prefix, so silence needs its own exact check.
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << where;
    } else {
      EXPECT_THAT(r.out, ::testing::StartsWith(c.out)) << where;
    }
    // An empty expectation matches any text here, so the first two rows leave standard error
    // unchecked.
    EXPECT_THAT(r.err, HasSubstr(c.err)) << where;
  }
  EXPECT_EQ(root_.ReadFile("ProgramData/Velmor/Mirvex/config.json"), "{\"ww2_preload\": 1}");
}

TEST_F(UpdaterProgramTest, UnwritableFolderIsReportedAndOldFileKept) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  root_.WriteFile("ProgramData/Velmor/Mirvex/config.json", "{\"ww2_preload\": 1}");
  // Without write permission on the folder neither a new file nor a rename is possible in it,
  // though the old file can still be read.
  chmod(root_.Path("ProgramData/Velmor/Mirvex").c_str(), 0555);
  const auto r = RunUpdater();
  // Restored before the checks, so that the folder can be removed afterwards whatever they find.
  chmod(root_.Path("ProgramData/Velmor/Mirvex").c_str(), 0755);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("Error writing config file: "));
  EXPECT_EQ(root_.ReadFile("ProgramData/Velmor/Mirvex/config.json"), "{\"ww2_preload\": 1}");
}

}  // namespace
