// Which copy of a settings file is read and written, and how an unreadable file is told.
#include "core/trusted_file.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_root.h"
#include "velmor/files.h"

namespace mirvex {
namespace {

using ::testing::HasSubstr;
using velmor::testing::TempRoot;

// The save goes to the shared file only while it is the user's own file that nobody else
// can replace (or there is none yet in a folder others cannot replace it in).
TEST(SettingsFile, ReadsAndWritesTheCopyTheUserOwns) {
  struct Case {
    const char* name;
    std::function<void(const TempRoot&, const SettingsFile&)> arrange;
    bool personal;  // where read and write go
  };
  const Case cases[] = {
      {"nothing yet", [](const TempRoot&, const SettingsFile&) {}, false},
      {"her shared file",
       [](const TempRoot& r, const SettingsFile&) { r.WriteFile("shared/config.json", "{}"); },
       false},
      {"a shared file others may write",
       [](const TempRoot& r, const SettingsFile& f) {
         r.WriteFile("shared/config.json", "{}");
         ASSERT_EQ(chmod(f.shared.c_str(), 0666), 0);
       },
       true},
      {"a link in the shared place",
       [](const TempRoot& r, const SettingsFile& f) {
         r.WriteFile("elsewhere", "{}");
         ASSERT_EQ(symlink(r.Path("elsewhere").c_str(), f.shared.c_str()), 0);
       },
       true},
      {"a shared folder others may write",
       [](const TempRoot&, const SettingsFile& f) {
         ASSERT_EQ(chmod(f.shared.substr(0, f.shared.rfind('/')).c_str(), 0777), 0);
       },
       true},
      {"her own copy beside her shared file",
       [](const TempRoot& r, const SettingsFile&) {
         r.WriteFile("shared/config.json", "{}");
         r.WriteFile("home/Velmor/config.json", "{}");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.MakeDir("shared");
    const SettingsFile file{root.Path("shared/config.json"), root.Path("home/Velmor/config.json")};
    c.arrange(root, file);
    EXPECT_EQ(file.writePath(), c.personal ? file.personal : file.shared);
    std::string written;
    ASSERT_TRUE(WriteSettingsFile(file, "{\"saved\": 1}", 0644, &written).ok());
    EXPECT_EQ(written, file.writePath());
    std::string read;
    absl::StatusOr<std::string> text = ReadSettingsFile(file, &read);
    EXPECT_EQ(read, written) << "the next load reads what the save wrote";
    ASSERT_TRUE(text.ok()) << text.status();
    EXPECT_EQ(*text, "{\"saved\": 1}");
  }
}

// As another account (as root: a child that has become nobody), a file it may not read is
// told with its owner, group and mode, a closed folder with that folder.
TEST(ExplainUnreadable, SaysWhoMayRead) {
  TempRoot root;
  root.WriteFile("keys/ws.key", "KEY");
  root.WriteFile("closed/inner/ws.key", "KEY");
  const std::string key = root.Path("keys/ws.key"), closed = root.Path("closed");
  ASSERT_EQ(chmod(key.c_str(), geteuid() == 0 ? 0600 : 0200), 0);
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  const auto explain = [](const std::string& path) {
    absl::StatusOr<std::string> text = velmor::ReadFile(path);
    return std::string(ExplainUnreadable(path, text.status()).message());
  };
  if (geteuid() != 0) {
    EXPECT_THAT(explain(key),
                HasSubstr(absl::StrCat(": Permission denied (it belongs to user ", geteuid())));
    return;
  }
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const std::string out = explain(key) + "\n" + explain(root.Path("closed/inner/ws.key"));
    (void)!write(pipeFds[1], out.data(), out.size());
    _exit(0);
  }
  close(pipeFds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(out, HasSubstr("open " + key +
                             ": Permission denied (it belongs to user 0, group 0, mode 0600; "
                             "this account is user 65534 in groups 65534)"));
  EXPECT_THAT(out, HasSubstr("(the folder " + closed +
                             " (user 0, group 0, mode 0700) is closed to it; this account is "
                             "user 65534 in groups 65534)"));
}

}  // namespace
}  // namespace mirvex
