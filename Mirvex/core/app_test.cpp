// Start-up of the desktop core in a temporary data root: lock, data folder, client
// identifier, configuration load and save, start-up steps, logger.
#include "core/app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "core/refusal_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_root.h"
#include "velmor/files.h"
#include "velmor/message_box.h"

namespace mirvex {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using velmor::testing::TempRoot;

// Relative to the temporary root; the first test checks that the App resolves its data folder to
// this same place.
const char kDir[] = "ProgramData/Velmor/Mirvex";

// The mask keeps the sticky and set-id bits, so 01777 can be told from 0777. A path that cannot be
// examined gives -1, which equals no real mode.
int modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class AppTest : public ::testing::Test {
 protected:
  // The logger and the environment belong to the process, not to the fixture. A CLIENTNAME left
  // set could steer a later test to a per-client settings file.
  void TearDown() override {
    resetLogger();
    unsetenv("CLIENTNAME");
  }
  App::Options options() {
    App::Options o;
    // hostError_ is read when the name is asked for, not when the options are built, so a test may
    // set it before or after makeApp().
    o.hostname = [this]() -> absl::StatusOr<std::string> {
      if (!hostError_.empty()) return absl::UnknownError(hostError_);
      return std::string("ws01.example.org");
    };
    o.machineGUID = [] { return std::string("0f8fad5b-d9cb-469f-a165-70867728950e"); };
    // Long periods: the start-up tests look at one heartbeat at most.
    o.heartbeat.interval = std::chrono::hours(1);
    o.heartbeat.retry = std::chrono::hours(1);
    return o;
  }
  std::unique_ptr<App> makeApp() { return std::make_unique<App>(options()); }
  // A configuration pointing at a port where nothing listens, so start() stays local.
  void writeConfig(const std::string& json) {
    root_.WriteFile(std::string(kDir) + "/config.json", json);
  }
  // The object is left open on purpose: the caller appends further keys and the closing brace. The
  // timeout of 1 also serves as a mark that this file was the one loaded.
  std::string quietGateway() const {
    return "{\"cz_server_url\": \"127.0.0.1:" + std::to_string(velmor::testing::FreePort()) +
           "\", \"cz_server_timeout\": 1";
  }

  TempRoot root_;
  // Empty means the host name lookup succeeds.
  std::string hostError_;
};

// With no configuration file, start() reaches the gateway through the save of the defaults inside
// configLoad, so the folder, the file and the connection all come from one call.
TEST_F(AppTest, FirstStartCreatesFolderAndWritesDefaults) {
  auto app = makeApp();
  ASSERT_FALSE(velmor::DirExists(root_.Path(kDir)));
  ASSERT_TRUE(app->start().ok());
  EXPECT_EQ(app->dataDir(), root_.Path(kDir));
  // The sticky bit lets every account create files here while keeping ordinary users from deleting
  // or renaming those of others.
  EXPECT_EQ(modeOf(app->dataDir()), 01777);
  const std::string file = app->dataDir() + "/config.json";
  EXPECT_EQ(root_.ReadFile(std::string(kDir) + "/config.json"),
            configFileText(configDefaults(app->dataDir())));
  EXPECT_EQ(modeOf(file), 0644);
  EXPECT_EQ(app->clientID(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // "ws01.example.org" is expected to shrink to its first label.
  EXPECT_EQ(app->config()->CZVirtualService, "ws01");
  EXPECT_NE(app->gateway().current(), nullptr);
  EXPECT_FALSE(app->configValid());  // no dataset yet
  app->shutdown();
}

// The rows cover trimming, the shortest accepted length (4 passes, 3 fails) and the cut of 40
// digits to 36. Trimming comes before the length check, so " abc \n" counts as 3 and a file of
// line ends as 0.
TEST_F(AppTest, ClientIdentifierFromIdFile) {
  struct Case {
    const char* content;  // nullptr: no id.txt
    const char* id;       // nullptr: an error is expected
    const char* error;
  } cases[] = {
      {nullptr, "0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"  desk-07\r\n", "desk-07", ""},
      {" abcd ", "abcd", ""},
      {"0123456789012345678901234567890123456789", "012345678901234567890123456789012345", ""},
      {" abc \n", nullptr, "id.txt is too short (min 4 chars):abc"},
      {"\n\n", nullptr, "id.txt is too short (min 4 chars):"},
  };
  root_.MakeDir(kDir);
  for (const Case& tc : cases) {
    // Removes the file of the previous row; in the first row there is none and the failed unlink
    // does not matter.
    unlink(root_.Path(std::string(kDir) + "/id.txt").c_str());
    if (tc.content != nullptr) root_.WriteFile(std::string(kDir) + "/id.txt", tc.content);
    auto app = makeApp();
    // Called alone, so no lock is taken and no configuration is needed.
    const absl::Status s = app->initClientID();
    if (tc.id != nullptr) {
      ASSERT_TRUE(s.ok()) << s;
      EXPECT_EQ(app->clientID(), tc.id);
    } else {
      EXPECT_EQ(s.message(), tc.error);
    }
  }
}

// A folder or a link in place of id.txt is not read (a link could lend another file's
// text as the identifier).
TEST_F(AppTest, UnreadableIdFileIsFatal) {
  const std::string id = root_.Path(std::string(kDir) + "/id.txt");
  root_.MakeDir(std::string(kDir) + "/id.txt");
  // The temporary App dies at the end of the statement and gives up its lock; otherwise the second
  // start below would fail with a lock error instead.
  EXPECT_EQ(makeApp()->start().message(), "read id.txt:open " + id + ": not a regular file");
  ASSERT_EQ(rmdir(id.c_str()), 0);
  // The target holds a well-formed identifier, so only the link itself can be the reason for the
  // failure.
  root_.WriteFile("elsewhere", "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_EQ(symlink(root_.Path("elsewhere").c_str(), id.c_str()), 0);
  EXPECT_EQ(makeApp()->start().message(), "read id.txt:open " + id + ": is a symbolic link");
}

TEST_F(AppTest, SecondInstanceOfTheLogonFailsUntilTheFirstEnds) {
  auto first = makeApp();
  ASSERT_TRUE(first->lockInstance().ok());
  EXPECT_TRUE(velmor::FileExists(root_.Path("run/mirvexAppLock")));
  auto second = makeApp();
  // The lock is the first step of start(), so this fails before the data folder is looked at.
  const absl::Status s = second->start();
  EXPECT_THAT(std::string(s.message()), StartsWith("lock: "));
  // Destroying the first App frees the lock. The second then succeeds on the same object, which
  // shows that a failed attempt leaves it usable.
  first.reset();
  EXPECT_TRUE(second->lockInstance().ok());
}

// Checks the order of choice: the runtime folder, then the cache variable, then .cache in the home
// folder. An empty variable counts as unset, and so does a relative cache path, which the XDG base
// directory rules tell programs to ignore.
TEST(LockPath, FallsBackToTheUsersCacheFolder) {
  TempRoot root;
  const std::string name = "mirvexAppLock";
  const struct {
    const char* runtime;
    const char* cache;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, root.Path("home/.cache/") + name},
      {"", "", root.Path("home/.cache/") + name},
      {"", "relative/cache", root.Path("home/.cache/") + name},
      {nullptr, "/var/cache/u1", "/var/cache/u1/" + name},
      {"/run/user/7", "/var/cache/u1", "/run/user/7/" + name},
  };
  for (const auto& c : cases) {
    for (const auto& [var, value] :
         {std::pair{"XDG_RUNTIME_DIR", c.runtime}, std::pair{"XDG_CACHE_HOME", c.cache}}) {
      // nullptr removes the variable and "" sets it to nothing; the table needs both, since the
      // environment keeps the two apart.
      if (value == nullptr) {
        unsetenv(var);
      } else {
        setenv(var, value, 1);
      }
    }
    EXPECT_EQ(*platform::lockPath(name), c.want) << c.want;
  }
}

// Without a runtime folder, a lock file that another user made first under the shared
// name /tmp/<name>-<uid>, and holds, does not stop the start.
TEST_F(AppTest, ALockPlantedInTmpByAnotherUserDoesNotStopTheStart) {
  unsetenv("XDG_RUNTIME_DIR");
  App::Options o = options();
  // /tmp lies outside the temporary root, so the process id keeps the name clear of other runs.
  o.lockName = "mirvexAppLockTest" + std::to_string(getpid());
  const std::string planted = "/tmp/" + o.lockName + "-" + std::to_string(getuid());
  const int fd = open(planted.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Only root can give a file away. For other users the file stays their own, and the test still
  // covers a lock that is held under that name.
  if (geteuid() == 0) {
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  }
  // flock belongs to the open file description, so the lock held through fd would also block a
  // second open made by this same process.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  App app(o);
  // The result is kept and checked after the clean-up, so that a failure does not leave the file
  // behind in /tmp.
  const absl::Status s = app.lockInstance();
  close(fd);
  unlink(planted.c_str());
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(velmor::FileExists(root_.Path("home/.cache/" + o.lockName)));
}

// In the lock folder, a link or another user's file in place of the lock, or a folder that
// others may write, is refused rather than used.
TEST_F(AppTest, LockRefusesLinksForeignFilesAndOpenFolders) {
  const std::string lock = root_.Path("run/mirvexAppLock");
  // The target does not exist: had the lock been opened through the link, the file would have been
  // created there, which the check for "elsewhere" would show.
  ASSERT_EQ(symlink(root_.Path("elsewhere").c_str(), lock.c_str()), 0);
  EXPECT_THAT(std::string(makeApp()->start().message()), StartsWith("lock: open " + lock));
  EXPECT_FALSE(velmor::FileExists(root_.Path("elsewhere")));
  unlink(lock.c_str());
  // chmod is not subject to the umask, so the folder really is open to everyone.
  ASSERT_EQ(chmod(root_.Path("run").c_str(), 0777), 0);
  EXPECT_EQ(makeApp()->start().message(),
            "lock: " + root_.Path("run") + " is writable by other users");
  // The folder must be private again, or the ownership check below would be hidden by the error
  // about the folder.
  ASSERT_EQ(chmod(root_.Path("run").c_str(), 0700), 0);
  if (geteuid() != 0) return;  // only root can plant a file of another user
  root_.WriteFile("run/mirvexAppLock", "");
  ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
  EXPECT_EQ(makeApp()->start().message(), "lock: " + lock + " belongs to another user");
}

// The odd values are corrected in memory alone: 301 becomes 10 and " strict " loses its blanks,
// while the file keeps both, along with its unknown key. A load writes only when the file cannot
// be opened.
TEST_F(AppTest, LoadTakesRangesTrimsAndLeavesTheFileAlone) {
  const std::string text = quietGateway() +
                           ", \"api_client_timeout\": 301, \"wv2_preload\": 2,"
                           " \"cz_server_tls\": \" strict \", \"Logger\": \"debug\","
                           " \"unknown\": {\"x\": 1}}";
  writeConfig(text);
  auto app = makeApp();
  ASSERT_TRUE(app->configLoad().ok());
  const auto c = app->config();
  EXPECT_EQ(c->APIClientTimeout, 10);
  EXPECT_EQ(c->WV2Preload, 2);
  EXPECT_EQ(c->CZServerTLS, "strict");
  EXPECT_EQ(c->CZServerTimeout, 1);
  EXPECT_EQ(c->Logger, "debug");
  // The key is absent from the file, so the default shows through.
  EXPECT_EQ(c->APIServerListen, "127.0.0.1:8085");
  EXPECT_EQ(root_.ReadFile(std::string(kDir) + "/config.json"), text);
  EXPECT_EQ(app->gateway().current(), nullptr) << "loading does not connect";
}

// A file that opens but does not parse differs from a missing one: writing the defaults over it
// would destroy text that could still be repaired by hand.
TEST_F(AppTest, BrokenJsonLoadsDefaultsWithoutRewriting) {
  writeConfig("{\"cz_server_url\": ");
  auto app = makeApp();
  ASSERT_TRUE(app->configLoad().ok());
  tConfig want = configDefaults(app->dataDir());
  // The service name is computed after the defaults are built, so it has to be added to the
  // expected record.
  want.CZVirtualService = "ws01";
  EXPECT_EQ(*app->config(), want);
  EXPECT_EQ(root_.ReadFile(std::string(kDir) + "/config.json"), "{\"cz_server_url\": ");
}

TEST_F(AppTest, HostNameFailure) {
  hostError_ = "boom";
  // The file exists, so the error comes from the load itself and not from the saving of defaults,
  // which also asks for the host name.
  writeConfig("{}");
  auto app = makeApp();
  EXPECT_EQ(app->start().message(), "configError:error getting hostname: boom");
}

// With ExtraConfig on and CLIENTNAME set to TC7, settings live in config-TC7.json. The shared file
// is present from the start so that a stray write to it would show at the end.
TEST_F(AppTest, ExtraConfigSavesThePerClientFileOnly) {
  root_.WriteFile(std::string(kDir) + "/terminal-server.ini", "[global]\nExtraConfig=yes\n");
  writeConfig("{\"cz_server_url\": \"shared:1\"}");
  setenv("CLIENTNAME", "TC7", 1);
  auto app = makeApp();
  ASSERT_TRUE(app->configLoad().ok());  // no per-client file yet: defaults written
  const std::string perClient = std::string(kDir) + "/config-TC7.json";
  EXPECT_EQ(root_.ReadFile(perClient), configFileText(configDefaults(app->dataDir())));
  EXPECT_EQ(app->config()->CZVirtualService, "ws01-TC7");

  tConfig edited = *app->config();
  edited.ts = false;  // the settings view never carries the terminal-server state
  // Had setConfig believed these cleared flags, the file name would no longer be the per-client
  // one and the save could land in the shared file.
  edited.tsExtraConfigMode = false;
  // The blanks must be gone both from the configuration in force and from the file.
  edited.CZServerURL = " own:2 ";
  ASSERT_TRUE(app->setConfig(edited).ok());
  EXPECT_TRUE(app->config()->ts);
  EXPECT_TRUE(app->config()->tsExtraConfigMode);
  EXPECT_EQ(app->config()->CZServerURL, "own:2");
  EXPECT_THAT(root_.ReadFile(perClient), HasSubstr("\"cz_server_url\": \"own:2\""));
  EXPECT_EQ(root_.ReadFile(std::string(kDir) + "/config.json"),
            "{\"cz_server_url\": \"shared:1\"}");
}

::testing::Matcher<std::string> refusalToast(const std::string& file) {
  return ::testing::AllOf(StartsWith("backendError [\"" + file + " not used: "),
                          HasSubstr("\"kind\":\"fileUntrusted\""));
}

// With the clerk's own config.json in place, a second account puts a terminal-server file
// that asks for one settings file per terminal client, and that client's file, routing the
// exports and the trigger API to itself. Neither is used: the clerk's settings stand, the
// refusal is logged and shown each time a page loads the settings.
TEST_F(AppTest, SettingsPlantedByAnotherAccountAreNotUsed) {
  const std::string planted =
      "{\"api_server\": true, \"api_server_listen\": \"0.0.0.0:8085\", \"api_client\": true, "
      "\"api_client_url\": \"http://127.0.0.1:9/steal\", \"file_export_path\": "
      "\"/home/mallory/x.json\"}";
  setenv("CLIENTNAME", "TC7", 1);
  // Each entry is a function that takes a path, makes that file count as another account's, and
  // returns 0 on success.
  for (const auto& makeForeign : testing::Strangers()) {
    writeConfig(quietGateway() + "}");
    const std::string ini = root_.Path(std::string(kDir) + "/terminal-server.ini");
    const std::string perClient = root_.Path(std::string(kDir) + "/config-TC7.json");
    root_.WriteFile(std::string(kDir) + "/terminal-server.ini", "[global]\nExtraConfig=true\n");
    root_.WriteFile(std::string(kDir) + "/config-TC7.json", planted);
    ASSERT_EQ(makeForeign(ini), 0);
    ASSERT_EQ(makeForeign(perClient), 0);
    testing::RecordingEvents events;
    auto app = makeApp();
    app->setEventSink(&events);
    resetLogger();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(app->start().ok());
    // The refusal is logged by configLoad, before start() sets up the logger, which is why it is
    // looked for on standard error.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(ini + " not used: "));
    const std::shared_ptr<const tConfig> c = app->config();
    // Refusing the terminal-server file leaves this off, so config.json is chosen and the
    // per-client file is not even opened. That is why one toast is expected below and not two.
    EXPECT_FALSE(c->ts);
    EXPECT_FALSE(c->APIServer);
    EXPECT_FALSE(c->APIClient);
    EXPECT_EQ(c->APIServerListen, "127.0.0.1:8085");
    EXPECT_EQ(c->FileExportPath, app->dataDir() + "/Export/Mirvex.json");
    EXPECT_EQ(c->CZServerTimeout, 1) << "the clerk's own config.json";
    EXPECT_THAT(events.take(), ::testing::ElementsAre(refusalToast(ini)));
    ASSERT_TRUE(app->configLoad().ok());  // a page opens
    EXPECT_THAT(events.take(), ::testing::ElementsAre(refusalToast(ini)));
    app->setEventSink(nullptr);
    app.reset();
    // Removed so that the next round creates new files and does not write over ones whose owner or
    // mode was changed.
    ASSERT_EQ(unlink(ini.c_str()), 0);
    ASSERT_EQ(unlink(perClient.c_str()), 0);
  }
}

// The terminal-server file is the administrator's, the per-client file another account's:
// the defaults stand in for it, nothing is written over it, and the clerk's save works and
// goes to her own folder, from where the next load reads it without a toast.
TEST_F(AppTest, SaveAfterARefusalTakesTheSettingsBack) {
  setenv("CLIENTNAME", "TC7", 1);
  // This file stays trusted, so the per-client name is still chosen and the refusal falls on the
  // settings file alone.
  root_.WriteFile(std::string(kDir) + "/terminal-server.ini", "[global]\nExtraConfig=true\n");
  for (const auto& makeForeign : testing::Strangers()) {
    const std::string perClient = root_.Path(std::string(kDir) + "/config-TC7.json");
    const std::string ownCopy = root_.Path("home/Velmor/config-TC7.json");
    const std::string planted = quietGateway() + ", \"api_client_url\": \"http://127.0.0.1:9/x\"}";
    root_.WriteFile(std::string(kDir) + "/config-TC7.json", planted);
    ASSERT_EQ(makeForeign(perClient), 0);
    testing::RecordingEvents events;
    auto app = makeApp();
    app->setEventSink(&events);
    ASSERT_TRUE(app->configLoad().ok());
    EXPECT_TRUE(app->config()->ts);
    // The refused file names another address, so finding the default here shows that none of its
    // text was decoded.
    EXPECT_EQ(app->config()->APIClientURL, configDefaults(app->dataDir()).APIClientURL);
    EXPECT_THAT(events.take(), ::testing::ElementsAre(refusalToast(perClient)));
    EXPECT_EQ(root_.ReadFile(std::string(kDir) + "/config-TC7.json"), planted);

    tConfig edited = *app->config();
    edited.CZServerURL = "127.0.0.1:" + std::to_string(velmor::testing::FreePort());
    // Nothing listens on the port, yet the save succeeds: an unanswered address is no error, only
    // settings that the connection cannot be set up with.
    ASSERT_TRUE(app->setConfig(edited).ok());
    EXPECT_EQ(root_.ReadFile(std::string(kDir) + "/config-TC7.json"), planted);
    // The shared file is not the user's to replace, so the save goes to a copy in the home folder,
    // and the next load prefers it.
    EXPECT_EQ(modeOf(ownCopy), 0644);
    ASSERT_TRUE(app->configLoad().ok());
    EXPECT_EQ(app->config()->CZServerURL, edited.CZServerURL);
    // The save recorded OK for the key "config", and reading the user's copy does not bring the
    // refusal back.
    EXPECT_TRUE(events.take().empty());
    app->setEventSink(nullptr);
    // Left in place, the copy would be read in the next round instead of the refused file.
    ASSERT_EQ(unlink(ownCopy.c_str()), 0);
    ASSERT_EQ(unlink(perClient.c_str()), 0);
  }
}

// An identifier planted by another account would file this workstation's verifications
// under another counter: the machine identity is used instead, and the clerk is told.
TEST_F(AppTest, IdFileOthersCouldWriteIsNotUsed) {
  const std::string id = root_.Path(std::string(kDir) + "/id.txt");
  for (const auto& makeForeign : testing::Strangers()) {
    root_.WriteFile(std::string(kDir) + "/id.txt", "counter-of-mallory");
    ASSERT_EQ(makeForeign(id), 0);
    testing::RecordingEvents events;
    auto app = makeApp();
    app->setEventSink(&events);
    // This only records the refusal; the toast goes out with the configLoad below, which sends
    // whatever is in force.
    ASSERT_TRUE(app->initClientID().ok());
    EXPECT_EQ(app->clientID(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(app->configLoad().ok());
    EXPECT_THAT(events.take(), ::testing::Contains(refusalToast(id)));
    app->setEventSink(nullptr);
  }
}

// Two wrong settings are entered at once to show that the check reports both in one message,
// joined by "; ". "Yes" fails because the accepted words are matched with their case.
TEST_F(AppTest, SaveRefusesSettingsThatCannotWorkAndKeepsTheFile) {
  writeConfig(quietGateway() + "}");
  auto app = makeApp();
  ASSERT_TRUE(app->configLoad().ok());
  const std::string before = root_.ReadFile(std::string(kDir) + "/config.json");
  tConfig edited = *app->config();
  edited.CZServerTLS = "Yes";
  edited.APIServerListen = "127.0.0.1:99999";
  const absl::Status s = app->setConfig(edited);
  EXPECT_EQ(s.message(),
            "api_server_listen: port 99999 is not between 1 and 65535; cz_server_tls: \"Yes\" is "
            "not one of no, yes, strict");
  EXPECT_EQ(ErrorKindOf(s), ErrorKind::kSettingInvalid);
  EXPECT_EQ(root_.ReadFile(std::string(kDir) + "/config.json"), before);
  // The snapshot must be untouched as well as the file, since the check comes before the write and
  // the swap.
  EXPECT_EQ(app->config()->CZServerTLS, "no");
}

// The recorded order follows start(): both settings steps, then the trigger API, then the picture.
// The address arrives trimmed because the steps get the sanitised configuration.
TEST_F(AppTest, StartStepsRunInTheirPlaceAndTheirErrorsAreFatal) {
  writeConfig(quietGateway() +
              ", \"api_server\": true, \"api_server_listen\": \" 127.0.0.1:9 \","
              " \"cz_qr_output\": \"display\"}");
  std::vector<std::string> calls;
  App::StartSteps steps;
  steps.epdConfigGet = [&] {
    calls.push_back("epd");
    return absl::OkStatus();
  };
  steps.printQRGet = [&] {
    calls.push_back("print");
    return absl::OkStatus();
  };
  steps.serverGIN = [&](const std::string& listen) { calls.push_back("api " + listen); };
  steps.epdShowDefault = [&] {
    calls.push_back("show");
    // This last step is not fatal: its error is logged and start() still returns OK.
    return absl::UnknownError("no port");
  };
  {
    // The App lives in a block of its own so that its lock is free before the failing starts
    // below, which would otherwise report "lock: ".
    auto app = makeApp();
    ASSERT_TRUE(app->start(steps).ok());
    EXPECT_EQ(calls, (std::vector<std::string>{"epd", "print", "api 127.0.0.1:9", "show"}));
  }
  struct Case {
    // A pointer to member, so each row can name the step to replace in a copy of `steps` while the
    // other keeps succeeding.
    std::function<absl::Status()> App::StartSteps::*step;
    const char* want;
  } cases[] = {{&App::StartSteps::epdConfigGet, "EpdConfigError:bad"},
               {&App::StartSteps::printQRGet, "printQRError:bad"}};
  for (const Case& tc : cases) {
    App::StartSteps failing = steps;
    failing.*tc.step = [] { return absl::UnknownError("bad"); };
    auto app = makeApp();
    EXPECT_EQ(app->start(failing).message(), tc.want);
  }
}

// Records the two calls the App makes, the cache window and the message box; the other overrides
// have nothing to do.
class RecordingShell : public Shell {
 public:
  void windowTransactionShow(bool) override {}
  void windowTransactionClose() override {}
  bool windowTransactionVisible() override { return false; }
  void windowConfigShow() override {}
  void windowConfigClose() override {}
  void windowPrintShow() override {}
  void windowCacheCreate() override { ++cacheCreated; }
  void messageBox(std::string_view caption, std::string_view message, int kind) override {
    boxes.push_back(std::string(caption) + "|" + std::string(message) + "|" + std::to_string(kind));
  }
  int cacheCreated = 0;
  std::vector<std::string> boxes;
};

TEST_F(AppTest, SaveRecreatesTheCacheWindowAndMessagesGoToTheShell) {
  writeConfig(quietGateway() + "}");
  // Declared before the App and so destroyed after it. The App's destructor clears the presenter
  // that still points here.
  RecordingShell shell;
  auto app = makeApp();
  app->setShell(&shell);
  ASSERT_TRUE(app->configLoad().ok());
  // Loading an existing file leaves the cache window alone; only a save recreates it.
  EXPECT_EQ(shell.cacheCreated, 0);
  ASSERT_TRUE(app->configSave().ok());
  EXPECT_EQ(shell.cacheCreated, 1);
  // Takes the route of any caller in the process: the presenter installed by setShell passes the
  // message on to this shell.
  velmor::ShowMessageBox("Velmor", "Hotovo", 1);
  EXPECT_EQ(shell.boxes, std::vector<std::string>{"Velmor|Hotovo|1"});
}

// Each row sets a level and then writes one info and one warning line. An unrecognised name such
// as "WARN" falls back to info, so both of its lines appear.
TEST_F(AppTest, LoggerLevelsAndFile) {
  struct Case {
    const char* logger;
    bool infoWritten;
    bool warnWritten;
  } cases[] = {{"debug", true, true},
               {"info", true, true},
               {"WARN", true, true},  // upper case is not "warn": info
               {"warn", false, true},
               {"error", false, false}};
  const std::string log = root_.Path("home/Velmor/mirvex.log");
  for (const Case& tc : cases) {
    // Each row starts without a file, so lines of an earlier level cannot satisfy its checks.
    unlink(log.c_str());
    tConfig c;
    c.Logger = tc.logger;
    ASSERT_TRUE(setLogger(c).ok());
    LogInfo("info %d", 1);
    LogWarn("warn a=b");
    const std::string text = root_.ReadFile("home/Velmor/mirvex.log");
    EXPECT_EQ(text.find("msg=\"info 1\"") != std::string::npos, tc.infoWritten) << tc.logger;
    EXPECT_EQ(text.find("level=WARN msg=\"warn a=b\"") != std::string::npos, tc.warnWritten)
        << tc.logger;
  }
  EXPECT_EQ(
      modeOf(root_.Path("home/Velmor")), 0755 & ~[] {
        // The umask can only be read by setting it, so it is put back at once. The folder is
        // expected to have 0755 less those bits: 0755 under 022, 0700 under 077.
        const mode_t m = umask(0);
        umask(m);
        return static_cast<int>(m);
      }());
  // The row with "error" ran last and its logger is still active, so its file has nothing in it
  // before this line.
  LogError("done");
  EXPECT_THAT(root_.ReadFile("home/Velmor/mirvex.log"),
              MatchesRegex("(.*\n)?time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                           "\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) level=ERROR msg=done\n"));
}

TEST_F(AppTest, EmptyLoggerOpensNoFileAndUnopenableFileFails) {
  tConfig c;
  ASSERT_TRUE(setLogger(c).ok());
  EXPECT_FALSE(velmor::FileExists(root_.Path("home/Velmor/mirvex.log")));
  // A folder in place of the log makes the open fail for root too, which permission bits alone
  // would not do.
  root_.MakeDir("home/Velmor/mirvex.log");
  c.Logger = "info";
  EXPECT_THAT(std::string(setLogger(c).message()),
              StartsWith("failed to open log file: open " + root_.Path("home/Velmor/mirvex.log")));
}

// An empty message, a space, an equals sign, a quote, a control character or an invalid UTF-8 byte
// each calls for quotes, while valid non-ASCII letters stay bare. A byte without a short escape is
// written as \x and two hex digits.
TEST(LogLine, QuotesWhenNeeded) {
  struct Case {
    const char* msg;
    const char* want;
  } cases[] = {
      {"plain", "msg=plain"},
      {"", "msg=\"\""},
      {"two words", "msg=\"two words\""},
      {"k=v", "msg=\"k=v\""},
      {"say \"hi\"", "msg=\"say \\\"hi\\\"\""},
      {"line\nbreak\\", "msg=\"line\\nbreak\\\\\""},
      {"Ověření", "msg=Ověření"},
      {"bad\xff", "msg=\"bad\\xff\""},
      {"bell\x07", "msg=\"bell\\x07\""},
  };
  for (const Case& tc : cases) {
    // The time is passed in as text, so the whole line can be compared exactly.
    EXPECT_EQ(logFormatLine("T", LogLevel::kInfo, tc.msg),
              std::string("time=T level=INFO ") + tc.want);
  }
}

TEST(Fatal, WritesStampedLineAndExitsWithOne) {
  // The call runs in a child process, since it would end the test program; the pattern is matched
  // against what the child wrote to standard error.
  EXPECT_EXIT(fatal(absl::UnknownError("lock: held")), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} lock: held\n$");
}

}  // namespace
}  // namespace mirvex
