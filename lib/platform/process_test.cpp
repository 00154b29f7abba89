/*
 * Runs small real programs, chiefly /bin/sh scripts, through RunProcess and checks what comes
 * back. A failed start must give an error status, while a program that ran gives a ProcessResult
 * even when it exited nonzero or died by a signal. Tests that compare output pass the options from
 * capturing(). The signal test changes the state of the test process itself, so it puts that state
 * back before its later assertions can leave the function.
 */
#include "platform/process.h"

#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_root.h"

namespace velmor::platform {
namespace {

using ::testing::HasSubstr;

ProcessOptions capturing() {
  ProcessOptions o;
  o.capture = true;
  return o;
}

TEST(RunProcessTest, HowTheProgramEnded) {
  struct Case {
    std::string script;
    int exitStatus;
    // 0 when the program exited by itself. For `kill -TERM $$` it is 15 while exitStatus stays 0,
    // so success cannot be read from exitStatus alone.
    int signal;
    bool succeeded;
    std::string describe;
  } cases[] = {
      {"exit 0", 0, 0, true, "exit status 0"},
      {"exit 1", 1, 0, false, "exit status 1"},
      {"exit 255", 255, 0, false, "exit status 255"},
      {"kill -TERM $$", 0, 15, false, "signal 15"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<ProcessResult> r = RunProcess({"/bin/sh", "-c", c.script});
    // Reading r-> on an error status would abort the whole test program, so this has to be an
    // ASSERT.
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.status();
    EXPECT_EQ(r->exitStatus, c.exitStatus) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(r->Succeeded(), c.succeeded) << c.script;
    EXPECT_EQ(r->Describe(), c.describe) << c.script;
  }
}

TEST(RunProcessTest, AProgramThatCannotStartIsAnErrorWithTheSystemsText) {
  testing::TempRoot root;
  // The file exists but is never made executable, so starting it fails for lack of permission, for
  // root as well.
  root.WriteFile("plain.txt", "not a program");
  ProcessOptions inMissingFolder;
  // Used with /bin/true, which does exist: the error in that row can come only from the missing
  // folder.
  inMissingFolder.workDir = root.Path("no/such/folder");
  struct Case {
    std::vector<std::string> argv;
    ProcessOptions options;
    std::string error;
  } cases[] = {
      {{"velmor-no-such-program-here"}, {}, "No such file or directory"},
      {{"/no/such/program"}, {}, "No such file or directory"},
      {{root.Path("plain.txt")}, {}, "Permission denied"},
      {{"/bin/true"}, inMissingFolder, "No such file or directory"},
      {{}, {}, "no program given"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<ProcessResult> r = RunProcess(c.argv, c.options);
    ASSERT_FALSE(r.ok()) << c.error;
    // The whole message is compared, so it must carry the system's text without a program name or
    // other prefix.
    EXPECT_EQ(r.status().message(), c.error);
  }
}

TEST(RunProcessTest, CapturesBothOutputsApartAndInFull) {
  // More than a pipe holds on each side, written interleaved: a reader that drained one
  // pipe before the other would wait forever.
  absl::StatusOr<ProcessResult> r =
      RunProcess({"/bin/sh", "-c",
                  "i=0; while [ $i -lt 3000 ]; do echo out-$i; echo err-$i >&2; i=$((i+1)); done; "
                  "printf 'end'; exit 3"},
                 capturing());
  ASSERT_TRUE(r.ok()) << r.status();
  // A nonzero exit must not cost the caller the captured output.
  EXPECT_EQ(r->exitStatus, 3);
  std::string wantOut, wantErr;
  for (int i = 0; i < 3000; ++i) {
    wantOut += "out-" + std::to_string(i) + "\n";
    wantErr += "err-" + std::to_string(i) + "\n";
  }
  // The closing `end` has no newline, which shows that an unfinished last line is kept too.
  EXPECT_EQ(r->out, wantOut + "end");
  EXPECT_EQ(r->err, wantErr);
}

TEST(RunProcessTest, ArgumentsReachTheProgramUnchangedAndStdinIsEmpty) {
  // The shell takes "sh" as $0, so "$@" starts at "two words". printf repeats its format for each
  // argument, giving `two words|`, `$HOME|`, `; rm -rf x|` and, for the empty one, `|`. After that
  // cat copies standard input, which must end at once and add nothing.
  const std::vector<std::string> argv = {
      "/bin/sh", "-c", "printf '%s|' \"$@\"; cat", "sh", "two words", "$HOME", "; rm -rf x", ""};
  absl::StatusOr<ProcessResult> r = RunProcess(argv, capturing());
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->out, "two words|$HOME|; rm -rf x||");
  EXPECT_TRUE(r->Succeeded());
}

TEST(RunProcessTest, TheChildStartsWithNoSignalBlockedAndSigpipeAtItsDefault) {
  // As a program with its own signal handling has them: SIGPIPE ignored, SIGTERM blocked.
  struct sigaction ignore = {}, saved = {};
  // Ignored signals and the blocked mask both survive fork and exec, so the child would show them
  // unless they are reset before the program starts.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
  sigset_t term, savedMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &savedMask), 0);
  absl::StatusOr<ProcessResult> r =
      RunProcess({"/bin/sh", "-c", "exec sed -n 's/^Sig\\(Blk\\|Ign\\):\t//p' /proc/self/status"},
                 capturing());
  // Restored before the first ASSERT after the run, because a failing ASSERT returns and would
  // leave the later tests with SIGTERM blocked and SIGPIPE ignored.
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(r.ok()) << r.status();
  // Two masks in hex, one a line; bit n-1 stands for signal n.
  unsigned long long blocked = 0, ignored = 0;
  // The kernel lists SigBlk before SigIgn, so the first number is the blocked mask.
  ASSERT_EQ(std::sscanf(r->out.c_str(), "%llx %llx", &blocked, &ignored), 2) << r->out;
  EXPECT_EQ(blocked, 0u) << r->out;
  // SIGPIPE is 13, so its bit is 12, or 0x1000. The other bits are not checked, since the test may
  // itself have been started with some signals ignored.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(RunProcessTest, WithoutCaptureTheOutputsAreLeftAlone) {
  absl::StatusOr<ProcessResult> r = RunProcess({"/bin/sh", "-c", "echo hidden; exit 0"});
  ASSERT_TRUE(r.ok()) << r.status();
  // The script does print, so the empty strings show that capturing happens only on request.
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
}

TEST(RunProcessTest, WorkingFolderAndWhereTheProgramIsFound) {
  testing::TempRoot root;
  root.MakeDir("work/bin");
  // The two tools print different texts, so the output tells which of them ran.
  root.WriteFile("work/bin/tool", "#!/bin/sh\necho tool in \"$(pwd)\"\n");
  root.WriteFile("work/tool", "#!/bin/sh\necho local tool\n");
  for (const char* file : {"work/bin/tool", "work/tool"}) {
    ASSERT_EQ(chmod(root.Path(file).c_str(), 0755), 0) << file;
  }
  const std::string work = root.Path("work");
  // Relative names with a slash are resolved from workDir, not from the folder of the test
  // process, whether or not searchPath is set.
  struct Case {
    std::vector<std::string> argv;
    std::string workDir;
    bool searchPath;
    std::string out;  // empty: the start fails
  } cases[] = {
      {{"/bin/pwd"}, work, true, work + "\n"},
      {{"./bin/tool"}, work, true, "tool in " + work + "\n"},
      {{"bin/tool"}, work, false, "tool in " + work + "\n"},
      // A bare name: PATH when looked up (not the working folder), the folder otherwise.
      {{"tool"}, work, false, "local tool\n"},
      {{"tool"}, work, true, ""},
  };
  for (const Case& c : cases) {
    ProcessOptions o = capturing();
    o.workDir = c.workDir;
    o.searchPath = c.searchPath;
    absl::StatusOr<ProcessResult> r = RunProcess(c.argv, o);
    if (c.out.empty()) {
      EXPECT_FALSE(r.ok()) << c.argv[0];
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.argv[0] << ": " << r.status();
    EXPECT_EQ(r->out, c.out) << c.argv[0];
  }
}

}  // namespace
}  // namespace velmor::platform
