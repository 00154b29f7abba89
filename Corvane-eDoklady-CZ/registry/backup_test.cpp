// The registry copied while the gateway serves a stream of heartbeats: the copy, restored
// into a new data folder, holds every record acknowledged before the copy began. And the
// copy's target: a new file only, never an existing file or a link.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/recording_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "registry/registry.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using velmor::testing::BuildPath;
using velmor::testing::FreePort;
using velmor::testing::Process;
using velmor::testing::TempRoot;

// Checks the registry backup in two ways. The first test runs the real gateway as a process, loads
// it with heartbeats from eight threads, copies the registry with a second process started with
// -backup, and opens the copy through tDatabase to compare its clients with the acknowledged ones.
// The second calls BackupRegistry directly and looks at which targets it accepts and what it
// leaves on disk.
constexpr char kDataDir[] = "ProgramData/Velmor/Corvane-eDoklady-CZ";

// Opens a registry file in the test's own process, with an eDoklady callback that only returns an
// error. A failed open is reported with EXPECT because ASSERT cannot be used in a function that
// returns a value.
std::unique_ptr<tDatabase> OpenRegistry(const std::string& path, Logger& log) {
  auto db = std::make_unique<tDatabase>(
      path, log,
      [](const std::string&) -> absl::StatusOr<CounterQR> {
        return absl::UnavailableError("no eDoklady here");
      },
      [] { return velmor::Time::Now(); });
  const absl::Status opened = db->Open();
  EXPECT_TRUE(opened.ok()) << opened;
  return db;
}

// data/system.db with one client, closed again.
std::string RegistryWithOneClient(TempRoot& root) {
  const std::string source = root.MakeDir("data") + "/system.db";
  RecordingLogger log;
  std::unique_ptr<tDatabase> db = OpenRegistry(source, log);
  EXPECT_TRUE(db->RecordHeartbeat({"desk", "PC", "Mirvex", "1"}).ok());
  return source;
}

std::string Gateway() { return BuildPath("Corvane-eDoklady-CZ/Corvane-eDoklady-CZ"); }

TEST(BackupTest, CopyUnderHeartbeatsHoldsEveryRecordAcknowledgedBeforeIt) {
  TempRoot root;
  const int port = FreePort();
  root.WriteFile(
      std::string(kDataDir) + "/config.json",
      "{\"grpcServerAddress\": \"127.0.0.1\", \"grpcServerPort\": " + std::to_string(port) + "}");
  Process gw({Gateway()}, {{"INVOCATION_ID", std::nullopt}});
  // Clients start only after this line appears, so their first calls do not meet a closed port.
  ASSERT_TRUE(gw.WaitForStderr("Server listening at")) << gw.Stderr();

  auto info = Info::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  std::mutex mu;
  std::set<std::string> acknowledged;  // guarded by mu
  std::atomic<bool> stop{false};
  std::vector<std::thread> desktops;
  for (int d = 0; d < 8; ++d) {
    // `d` is captured by value because the loop changes it while the threads run.
    desktops.emplace_back([&, d] {
      for (int n = 0; !stop; ++n) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        Client request;
        // Each heartbeat uses a new id, such as desk-3-17, so each one adds a record of its own
        // and a lost one shows up as a missing id.
        request.set_clientid("desk-" + std::to_string(d) + "-" + std::to_string(n));
        HeartbeatResponse response;
        // An unanswered heartbeat may or may not be stored, so its id is not noted, and `n` moves
        // on so that it is not used again.
        if (!info->Heartbeat(&context, request, &response).ok()) continue;
        std::lock_guard<std::mutex> lock(mu);
        acknowledged.insert(request.clientid());
      }
    });
  }
  // Let the load run, then copy while it goes on.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (acknowledged.size() >= 200) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::set<std::string> before;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Taken before the backup process starts. Ids acknowledged later may or may not be in the
    // copy, so only these are required of it.
    before = acknowledged;
  }
  const std::string copy = root.Path("copy.db");
  Process backup({Gateway(), "-backup", copy}, {{"INVOCATION_ID", std::nullopt}});
  EXPECT_EQ(backup.Wait(), 0) << backup.Stderr();
  // The load went on during the copy.
  {
    std::lock_guard<std::mutex> lock(mu);
    // The set only grows, so a larger size proves that heartbeats were still being acknowledged
    // after the snapshot.
    EXPECT_GT(acknowledged.size(), before.size());
  }
  stop = true;
  // The threads finish before the gateway is told to stop, so calls under way still get their
  // answer. An id that the copy caught before its acknowledgement is then in `acknowledged` for
  // the last check.
  for (std::thread& t : desktops) t.join();
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(), 0);

  struct stat st;
  // lstat does not follow links, so the mode is that of the copy itself. The mask includes the
  // setuid, setgid and sticky bits, which must be clear.
  ASSERT_EQ(lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Restored: the copy as system.db of a new data folder.
  const std::string restored = root.MakeDir("restored") + "/system.db";
  ASSERT_EQ(rename(copy.c_str(), restored.c_str()), 0);
  RecordingLogger log;
  std::unique_ptr<tDatabase> db = OpenRegistry(restored, log);
  absl::StatusOr<std::vector<tDatabaseClient>> all = db->ListClients();
  ASSERT_TRUE(all.ok()) << all.status();
  std::set<std::string> stored;
  for (const tDatabaseClient& c : *all) stored.insert(c.ClientID);
  size_t missing = 0;
  for (const std::string& id : before) missing += stored.count(id) == 0;
  EXPECT_EQ(missing, 0u) << "of " << before.size() << " acknowledged before the copy";
  // And nothing that was never acknowledged or written.
  for (const std::string& id : stored) EXPECT_EQ(acknowledged.count(id), 1u) << id;
}

TEST(BackupTest, TargetMustBeANewFile) {
  TempRoot root;
  const std::string source = RegistryWithOneClient(root);
  root.WriteFile("existing.db", "keep me");
  ASSERT_EQ(symlink(root.Path("elsewhere.db").c_str(), root.Path("link.db").c_str()), 0);
  struct Case {
    std::string target;
    std::string error;  // empty: copied
  } cases[] = {
      {root.Path("existing.db"), "File exists"},
      {root.Path("link.db"), "File exists"},
      {root.Path("no-such-folder/copy.db"), "No such file or directory"},
      {root.Path("copy.db"), ""},
  };
  for (const Case& c : cases) {
    const absl::Status s = BackupRegistry(source, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.target << ": " << s;
    } else {
      EXPECT_THAT(std::string(s.message()), HasSubstr(c.error)) << c.target;
    }
  }
  EXPECT_EQ(root.ReadFile("existing.db"), "keep me");
  EXPECT_NE(access(root.Path("elsewhere.db").c_str(), F_OK), 0) << "written through the link";
  // A registry that does not exist gives an error and leaves no file behind.
  EXPECT_FALSE(BackupRegistry(root.Path("data/none.db"), root.Path("none-copy.db")).ok());
  EXPECT_NE(access(root.Path("none-copy.db").c_str(), F_OK), 0);
}

// A registry without its lock file (restored into a new folder, the gateway stopped): the
// copy is refused and creates no lock file; and a lock file the gateway cannot open stops
// its start with an error that names the lock file.
TEST(BackupTest, ARegistryWithoutItsLockFileIsNotCopiedAndALockFileAtFaultIsNamed) {
  TempRoot root;
  const std::string source = RegistryWithOneClient(root);
  const std::string lock = source + "-lock";
  ASSERT_EQ(unlink(lock.c_str()), 0);
  const absl::Status s = BackupRegistry(source, root.Path("copy.db"));
  EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(s.message()),
              HasSubstr("open " + lock +
                        ": the registry has no lock file, so no gateway has it "
                        "open; copy " +
                        source + " itself while the gateway is stopped"));
  struct stat st;
  EXPECT_NE(lstat(lock.c_str(), &st), 0)
      << "a lock file was created, mode " << (st.st_mode & 07777);
  EXPECT_NE(access(root.Path("copy.db").c_str(), F_OK), 0);

  // Through the program as an administrator runs it.
  root.WriteFile(std::string(kDataDir) + "/config.json", "{}");
  ASSERT_EQ(rename(source.c_str(), root.Path(std::string(kDataDir) + "/system.db").c_str()), 0);
  Process backup({Gateway(), "-backup", root.Path("copy.db")}, {{"INVOCATION_ID", std::nullopt}});
  EXPECT_EQ(backup.Wait(), 1);
  EXPECT_THAT(backup.Stderr(), HasSubstr("Backup failed: open " +
                                         root.Path(std::string(kDataDir) + "/system.db-lock") +
                                         ": the registry has no lock file"));
  EXPECT_NE(lstat(root.Path(std::string(kDataDir) + "/system.db-lock").c_str(), &st), 0);

  // A lock file that cannot be opened for writing (here a folder in its place, which root
  // cannot write either) is named by the error.
  root.MakeDir(std::string(kDataDir) + "/system.db-lock");
  RecordingLogger log;
  tDatabase db(
      root.Path(std::string(kDataDir) + "/system.db"), log,
      [](const std::string&) -> absl::StatusOr<CounterQR> { return absl::UnavailableError("-"); },
      [] { return velmor::Time::Now(); });
  const absl::Status opened = db.Open();
  EXPECT_EQ(opened.message(),
            "open " + root.Path(std::string(kDataDir) + "/system.db-lock") + ": Is a directory");
}

}  // namespace
}  // namespace corvane
