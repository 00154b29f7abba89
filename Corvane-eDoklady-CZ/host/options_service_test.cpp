// The command line and the control of the system service.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/options.h"
#include "host/service_control.h"
#include "site/instance.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs argument lists through ParseCommandLine and checks the options or error text that come
// back, then drives ServiceControl and checks the unit text, the unit file and the systemctl calls
// it makes. The parser tests are tables in which exit code -1 marks a row that must yield options.
// The service tests share a fixture with a temporary folder for units and a script in place of
// systemctl. That script appends its arguments to one file, so a test can check which commands ran
// and in what order.
TEST(OptionsTest, Table) {
  // Which fields count depends on exit_code: at -1 the output is not compared, otherwise service,
  // instance and version are ignored.
  struct Case {
    std::vector<std::string> args;
    int exit_code;  // -1: the gateway goes on
    std::string service;
    int instance;
    std::string output;
    bool version = false;
  } cases[] = {
      {{"gw"}, -1, "", 0, ""},
      {{"gw", "-instance", "3"}, -1, "", 3, ""},
      {{"gw", "-instance=4", "-service", "start"}, -1, "start", 4, ""},
      {{"gw", "--service=install"}, -1, "install", 0, ""},
      {{"gw", "-instance", "-2"}, -1, "", -2, ""},
      {{"gw", "-instance", "0x2"}, -1, "", 2, ""},
      {{"gw", "-service", "stop", "extra", "-bogus"}, -1, "stop", 0, ""},
      {{"gw", "-h"}, 0, "", 0, "Usage of gw:\n"},
      {{"gw", "-help"}, 0, "", 0, "Control the system service."},
      {{"gw", "-bogus"}, 2, "", 0, "flag provided but not defined: -bogus\nUsage of gw:"},
      {{"gw", "-instance"}, 2, "", 0, "flag needs an argument: -instance"},
      {{"gw", "-instance", "x"}, 2, "", 0, "invalid value \"x\" for flag -instance: parse error"},
      {{"gw", "-instance", "99999999999"}, 2, "", 0, "value out of range"},
      {{"gw", "---x"}, 2, "", 0, "bad flag syntax: ---x"},
      {{"gw", "--version"}, -1, "", 0, "", true},
      {{"gw", "-version", "-instance", "2"}, -1, "", 2, "", true},
      {{"gw", "-version=false"}, -1, "", 0, "", false},
      {{"gw", "-version=T"}, -1, "", 0, "", true},
      {{"gw", "-version=maybe"}, 2, "", 0, "invalid boolean value \"maybe\" for -version"},
      {{"gw", "--help"}, 0, "", 0, "  -version\n    \tPrint the version and exit.\n"},
  };
  // Some rows pin down where values end: "-instance -2" takes -2 as the value and not as another
  // option, and "-bogus" after "extra" is no error because parsing has already stopped.
  for (const Case& c : cases) {
    const ParseResult r = ParseCommandLine(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    if (c.exit_code < 0) {
      // ASSERT, since the lines below dereference the optional; a failure here ends the test and
      // leaves the remaining rows unrun.
      ASSERT_TRUE(r.options.has_value()) << where << r.output;
      EXPECT_EQ(r.options->service, c.service) << where;
      EXPECT_EQ(r.options->instance, c.instance) << where;
      EXPECT_EQ(r.options->version, c.version) << where;
    } else {
      // Help ends with code 0 yet must give no options either, so the missing options, not the
      // code, tell the caller to stop.
      EXPECT_FALSE(r.options.has_value()) << where;
      EXPECT_EQ(r.exit_code, c.exit_code) << where;
      EXPECT_THAT(r.output, HasSubstr(c.output)) << where;
    }
  }
}

// GoogleTest builds a new fixture for each test, so recorded calls do not carry over from one test
// to the next.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = root_.MakeDir("units");
    // A stand-in systemctl that records its arguments and fails for "start".
    root_.WriteFile("systemctl", "#!/bin/sh\necho \"$@\" >> \"" + root_.Path("calls") +
                                     "\"\n[ \"$1\" = start ] && exit 5\nexit 0\n");
    // The script is run as a program, so it needs the execute bit.
    chmod(root_.Path("systemctl").c_str(), 0755);
  }
  // The program path holds a space and a percent sign on purpose: the unit must quote the one and
  // double the other, because systemd reads % as the start of a specifier.
  ServiceControl Control(int instance) {
    return ServiceControl(DefinitionFor(Instance(instance), "/opt/velmor/Corvane eDoklady%1"),
                          units_, root_.Path("systemctl"));
  }
  velmor::testing::TempRoot root_;
  std::string units_;
};

TEST_F(ServiceControlTest, InstallWritesUnitOnceAndEnablesIt) {
  ServiceControl c = Control(3);
  ASSERT_TRUE(c.Control("install").ok());
  const std::string unit = root_.ReadFile("units/Corvane-eDoklady-CZ-3.service");
  EXPECT_THAT(unit, HasSubstr("Description=API klient pro eDoklady [CZ]\n"));
  EXPECT_THAT(unit,
              HasSubstr("ExecStart=\"/opt/velmor/Corvane eDoklady%%1\" \"-instance\" \"3\"\n"));
  EXPECT_THAT(unit, HasSubstr("WantedBy=multi-user.target\n"));
  // Compared as a whole, so order and number count: the reload comes first, letting systemd see
  // the new unit before it is enabled. This has to precede the second install, which might add
  // calls.
  EXPECT_EQ(root_.ReadFile("calls"), "daemon-reload\nenable Corvane-eDoklady-CZ-3.service\n");

  const absl::Status again = c.Control("install");
  EXPECT_EQ(again.message(), "service Corvane-eDoklady-CZ-3 already exists");
}

// systemd restarts on failure (an exit code other than 0, a signal, a failed start) after
// 5 s; exit codes or signals declared a success would end the service for good.
TEST(OptionsTest, ConsoleOptions) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;  // -1: the gateway goes on
    bool health;
    std::string cert, key, backup, output;
  } cases[] = {
      {{"gw", "-health"}, -1, true, "", "", "", ""},
      {{"gw", "-health=false"}, -1, false, "", "", "", ""},
      {{"gw", "-health", "-health-cert", "c.pem", "--health-key=k.pem"},
       -1,
       true,
       "c.pem",
       "k.pem",
       "",
       ""},
      {{"gw", "-backup", "/tmp/copy.db"}, -1, false, "", "", "/tmp/copy.db", ""},
      {{"gw", "-backup=-x"}, -1, false, "", "", "-x", ""},
      {{"gw", "-backup"}, 2, false, "", "", "", "flag needs an argument: -backup"},
      {{"gw", "-health=maybe"},
       2,
       false,
       "",
       "",
       "",
       "invalid boolean value \"maybe\" for -health"},
      {{"gw", "-healthcheck"}, 2, false, "", "", "", "flag provided but not defined: -healthcheck"},
      {{"gw", "-help"}, 0, false, "", "", "", "  -backup string\n"},
  };
  // "-backup=-x" must yield "-x", as all that follows the equals sign is the value, and
  // "-healthcheck" must not pass as "-health" with something appended.
  for (const Case& c : cases) {
    const ParseResult r = ParseCommandLine(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    if (c.exit_code < 0) {
      ASSERT_TRUE(r.options.has_value()) << where << r.output;
      EXPECT_EQ(r.options->health, c.health) << where;
      EXPECT_EQ(r.options->health_cert, c.cert) << where;
      EXPECT_EQ(r.options->health_key, c.key) << where;
      EXPECT_EQ(r.options->backup, c.backup) << where;
    } else {
      EXPECT_FALSE(r.options.has_value()) << where;
      EXPECT_EQ(r.exit_code, c.exit_code) << where;
      EXPECT_THAT(r.output, HasSubstr(c.output)) << where;
    }
  }
}

TEST_F(ServiceControlTest, UnitRestartsAfterEveryFailure) {
  const std::string unit = Control(0).UnitText();
  // One string with newlines around it requires both settings as whole, adjacent lines.
  EXPECT_THAT(unit, HasSubstr("\nRestart=on-failure\nRestartSec=5\n"));
  EXPECT_THAT(unit, Not(HasSubstr("SuccessExitStatus")));
}

TEST_F(ServiceControlTest, UnitRunsSandboxedAsItsOwnUser) {
  // Instance 0 uses the base folder itself; instance 3 gets "Instance-3" beneath it.
  const struct {
    int instance;
    std::string state_directory;
  } cases[] = {{0, "Velmor/Corvane-eDoklady-CZ"}, {3, "Velmor/Corvane-eDoklady-CZ/Instance-3"}};
  for (const auto& c : cases) {
    const std::string unit = Control(c.instance).UnitText();
    // The data folder is the only writable place: systemd creates it for the user.
    EXPECT_THAT(unit, HasSubstr("\nUser=corvane\nGroup=corvane\nStateDirectory=" +
                                c.state_directory + "\nStateDirectoryMode=0750\n"));
    // Such a line would open further paths for writing despite ProtectSystem=strict.
    EXPECT_THAT(unit, Not(HasSubstr("ReadWritePaths")));
    for (const char* line :
         {"NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
          "PrivateDevices=yes", "CapabilityBoundingSet=",
          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6", "SystemCallFilter=@system-service"}) {
      // The closing newline matters for "CapabilityBoundingSet=": without it, a line that lists
      // capabilities after the equals sign would match too.
      EXPECT_THAT(unit, HasSubstr(std::string("\n") + line + "\n")) << c.instance;
    }
  }
}

TEST_F(ServiceControlTest, VerbsRunSystemctlAndReportFailures) {
  ServiceControl c = Control(0);
  // Has to run before the install below, while no unit file exists.
  EXPECT_FALSE(c.Control("uninstall").ok()) << "nothing installed";
  ASSERT_TRUE(c.Control("install").ok());
  EXPECT_TRUE(c.Control("stop").ok());
  EXPECT_TRUE(c.Control("restart").ok());
  // The script exits with 5 for "start" alone, and that status must reach the message along with
  // the verb and unit name.
  const absl::Status start = c.Control("start");
  EXPECT_THAT(std::string(start.message()),
              HasSubstr("start Corvane-eDoklady-CZ.service: exit status 5"));
  // Verbs are case-sensitive, so "Install" is unknown, and the empty verb leaves the message
  // ending in a space.
  for (const char* verb : {"pause", "continue", "", "Install"}) {
    EXPECT_EQ(c.Control(verb).message(), std::string("Unknown action ") + verb);
  }
  ASSERT_TRUE(c.Control("uninstall").ok());
  struct stat st;
  EXPECT_NE(stat(c.UnitPath().c_str(), &st), 0) << "the unit file is removed";
  // A substring is enough here because the file also holds the calls of the earlier verbs; the
  // match still fixes that the reload follows the disable.
  EXPECT_THAT(root_.ReadFile("calls"),
              HasSubstr("disable --now Corvane-eDoklady-CZ.service\ndaemon-reload\n"))
      << "uninstall stops the service as well";
}

}  // namespace
}  // namespace corvane
