/*
 * Tests what the instance number changes, how the configuration is written and read as JSON, and
 * how Context loads and saves it. The instance and JSON tests are tables worked through in memory.
 * The Context tests use real files below a temporary root and a logger that records its lines, so
 * they check the returned status, the file on disk and the log together. Each test makes its own
 * values and depends on no other.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/recording_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "site/config.h"
#include "site/context.h"
#include "site/instance.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;

// Numbers outside 1 to 5 share the unnumbered instance's names and folder but not its port: 6
// gives 50201 + 6 = 50207, and -1 gives 50200.
TEST(InstanceTest, Table) {
  struct Case {
    int raw;
    std::string name;
    std::vector<std::string> args;
    std::string folder;
    int port;
  } cases[] = {
      {0, "Corvane-eDoklady-CZ", {}, "Corvane-eDoklady-CZ", 50201},
      {3, "Corvane-eDoklady-CZ-3", {"-instance", "3"}, "Corvane-eDoklady-CZ/Instance-3", 50204},
      {5, "Corvane-eDoklady-CZ-5", {"-instance", "5"}, "Corvane-eDoklady-CZ/Instance-5", 50206},
      {6, "Corvane-eDoklady-CZ", {}, "Corvane-eDoklady-CZ", 50207},
      {-1, "Corvane-eDoklady-CZ", {}, "Corvane-eDoklady-CZ", 50200},
  };
  for (const Case& c : cases) {
    const Instance i(c.raw);
    EXPECT_EQ(i.ServiceName(), c.name);
    EXPECT_EQ(i.DisplayName(), "Velmor " + c.name);
    EXPECT_EQ(i.ServiceArguments(), c.args);
    std::string folder;
    // Joins the parts with a slash between them and none in front, so one string can stand for the
    // folder in the table.
    for (const std::string& p : i.DataDirParts()) folder += (folder.empty() ? "" : "/") + p;
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(i.DefaultPort(), c.port);
  }
}

// The default file is compared byte for byte, so a change of key order, indentation or final line
// break fails here. Instance 2 gives port 50201 + 2 = 50203. The connection bounds do not appear
// in the default text.
TEST(ConfigTest, DefaultFileBytes) {
  EXPECT_EQ(EncodeConfig(DefaultConfig(Instance(2))),
            "{\n"
            "  \"grpcServerAddress\": \"0.0.0.0\",\n"
            "  \"grpcServerPort\": 50203,\n"
            "  \"eDoklady\": {\n"
            "    \"certificateCommonName\": \"\",\n"
            "    \"virtualServicePrefix\": \"Corvane-\"\n"
            "  }\n"
            "}\n");
  tConfig c = DefaultConfig(Instance(0));
  c.eDoklady.certificateCommonName = "Velmor <test> & co";
  EXPECT_THAT(EncodeConfig(c), HasSubstr(R"("Velmor \u003ctest\u003e \u0026 co")"));
}

// Keys match in any letter case, unknown keys are skipped, null keeps the default, and whatever
// follows the first object is ignored, so a second port of 2 does not replace 1. A value of the
// wrong type, a fraction for the port, a top-level array, a cut-off object and an empty text are
// errors.
TEST(ConfigTest, DecodeTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string address;
    int64_t port;
    std::string cn;
    std::string prefix;
  } cases[] = {
      {R"({"grpcServerPort": 1234})", true, "0.0.0.0", 1234, "", "Corvane-"},
      {R"({"GRPCSERVERADDRESS": "::1", "edoklady": {"CertificateCommonName": "X"}})", true, "::1",
       50201, "X", "Corvane-"},
      {R"({"unknown": [1, 2], "eDoklady": {"virtualServicePrefix": "P-", "more": 1}})", true,
       "0.0.0.0", 50201, "", "P-"},
      {R"({"grpcServerPort": 1} {"grpcServerPort": 2})", true, "0.0.0.0", 1, "", "Corvane-"},
      {R"({"grpcServerPort": 1} not json)", true, "0.0.0.0", 1, "", "Corvane-"},
      {R"({"grpcServerAddress": null})", true, "0.0.0.0", 50201, "", "Corvane-"},
      {R"({"grpcServerPort": "50201"})", false, "", 0, "", ""},
      {R"({"grpcServerPort": 1.5})", false, "", 0, "", ""},
      {R"({"eDoklady": "x"})", false, "", 0, "", ""},
      {R"({"eDoklady": {"certificateCommonName": 7}})", false, "", 0, "", ""},
      {R"([1])", false, "", 0, "", ""},
      {R"({"grpcServerPort": )", false, "", 0, "", ""},
      {"", false, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    // Decoding writes over a filled record, so keys that the text leaves out keep their defaults:
    // {"grpcServerPort": 1234} changes the port and nothing else.
    tConfig config = DefaultConfig(Instance(0));
    const absl::Status s = DecodeConfig(c.text, &config);
    EXPECT_EQ(s.ok(), c.ok) << c.text << ": " << s;
    // What a failed decode leaves in the record is not checked.
    if (!c.ok || !s.ok()) continue;
    EXPECT_EQ(config.grpcServerAddress, c.address) << c.text;
    EXPECT_EQ(config.grpcServerPort, c.port) << c.text;
    EXPECT_EQ(config.eDoklady.certificateCommonName, c.cn) << c.text;
    EXPECT_EQ(config.eDoklady.virtualServicePrefix, c.prefix) << c.text;
  }
}

// The smallest bound taken is 1; 0 and -5 are refused, not read as "no limit". A null keeps the
// default, and a number in quotes is an error as it is for the port.
TEST(ConfigTest, ConnectionBounds) {
  struct Case {
    std::string text;
    bool ok;
    int64_t total, per_peer;
  } cases[] = {
      {"{}", true, kDefaultMaxConnections, kDefaultMaxConnectionsPerPeer},
      {R"({"maxconnections": 10, "maxConnectionsPerPeer": null})", true, 10,
       kDefaultMaxConnectionsPerPeer},
      {R"({"maxConnections": 1, "maxConnectionsPerPeer": 1})", true, 1, 1},
      {R"({"maxConnections": 0})", false, 0, 0},
      {R"({"maxConnectionsPerPeer": -5})", false, 0, 0},
      {R"({"maxConnections": "10"})", false, 0, 0},
  };
  for (const Case& c : cases) {
    tConfig config = DefaultConfig(Instance(0));
    const absl::Status s = DecodeConfig(c.text, &config);
    EXPECT_EQ(s.ok(), c.ok) << c.text << ": " << s;
    if (!c.ok || !s.ok()) continue;
    EXPECT_EQ(config.maxConnections, c.total) << c.text;
    EXPECT_EQ(config.maxConnectionsPerPeer, c.per_peer) << c.text;
    // What the file says comes back from the file the gateway writes.
    tConfig again = DefaultConfig(Instance(0));
    // The second record starts from the defaults, so a bound that EncodeConfig left out by mistake
    // would show: 10 would come back as kDefaultMaxConnections.
    ASSERT_TRUE(DecodeConfig(EncodeConfig(config), &again).ok());
    EXPECT_EQ(again.maxConnections, c.total);
    EXPECT_EQ(again.maxConnectionsPerPeer, c.per_peer);
  }
  // The message has to name the key and the smallest value, since it is what an operator sees.
  tConfig config = DefaultConfig(Instance(0));
  EXPECT_THAT(DecodeConfig(R"({"maxConnections": 0})", &config).message(),
              HasSubstr("maxConnections must be at least 1"));
}

// Three loads of one context in turn: without a file, with a partial file, and with a file that
// does not decode.
TEST(ContextTest, LoadWritesDefaultsThenKeepsWhatTheFileSays) {
  velmor::testing::TempRoot root;
  RecordingLogger log;
  // The folder exists but is empty, so the first load finds no config.json and is able to write
  // one.
  Context ctx(Instance(1), log, root.MakeDir("gw"), velmor::Time());
  ASSERT_TRUE(ctx.configLoad().ok());
  EXPECT_THAT(log.lines().at(0), HasSubstr("W Could not open config file open "));
  EXPECT_THAT(log.lines().at(0), HasSubstr(" - starting with default."));
  EXPECT_EQ(root.ReadFile("gw/config.json"), EncodeConfig(DefaultConfig(Instance(1))));
  struct stat st;
  ASSERT_EQ(stat(root.Path("gw/config.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may write, everyone
  // may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  root.WriteFile("gw/config.json", R"({"grpcServerPort": 7})");
  ASSERT_TRUE(ctx.configLoad().ok());
  // The port comes from the file and the address from the defaults, because each load starts from
  // the defaults again.
  EXPECT_EQ(ctx.config()->grpcServerPort, 7);
  EXPECT_EQ(ctx.config()->grpcServerAddress, "0.0.0.0");
  EXPECT_EQ(root.ReadFile("gw/config.json"), R"({"grpcServerPort": 7})") << "a load writes nothing";

  // The port is in quotes, which is a type error. Unlike a missing file, a file that does not
  // decode makes the load fail.
  root.WriteFile("gw/config.json", R"({"grpcServerPort": "7"})");
  const absl::Status bad = ctx.configLoad();
  EXPECT_FALSE(bad.ok());
  EXPECT_THAT(log.lines().back(),
              HasSubstr("E Could not decode config file: json: cannot unmarshal"));
}

// An extra instance on a host whose first instance requires workstation certificates does
// not serve unauthenticated beside it by mistake.
TEST(ContextTest, AnExtraInstanceWithoutTheSiteCABesideAHardenedFirstIsRefused) {
  // A start is refused only when the instance is a numbered one, the first instance's file names a
  // clientCAFile, and the instance's own file has neither a clientCAFile nor allowUnauthenticated.
  // Each of the other rows breaks one of these conditions.
  struct Case {
    int instance;
    const char* first;  // the first instance's config.json; null: none
    const char* own;    // null: none yet, the instance's first start
    bool starts;
  } cases[] = {
      {2, R"({"clientCAFile": "/ca.crt"})", "{}", false},
      {2, R"({"clientCAFile": "/ca.crt"})", nullptr, false},
      {2, nullptr, nullptr, true},
      {2, R"({"clientCAFile": "/ca.crt"})", R"({"allowUnauthenticated": true})", true},
      {2, R"({"clientCAFile": "/ca.crt"})", R"({"clientCAFile": "/ca.crt"})", true},
      {2, R"({"clientCAFile": ""})", "{}", true},
      {2, "{broken", "{}", true},  // the first fails its own start
      {2, nullptr, "{}", true},
      {0, R"({"clientCAFile": "/ca.crt"})", "{}", true},  // the first instance itself
      {7, R"({"clientCAFile": "/ca.crt"})", "{}", true},  // 7 is the first instance too
  };
  for (const Case& c : cases) {
    velmor::testing::TempRoot root;
    RecordingLogger log;
    const std::string first = root.MakeDir("ProgramData/Velmor/Corvane-eDoklady-CZ");
    if (c.first != nullptr)
      root.WriteFile("ProgramData/Velmor/Corvane-eDoklady-CZ/config.json", c.first);
    // Instances 0 and 7 are both unnumbered, so they use the first instance's folder. Their `own`
    // text is therefore not written, and they read the file that `first` describes.
    const std::string dir = c.instance == 0 || c.instance == 7 ? first : root.MakeDir("own");
    if (dir != first && c.own != nullptr) root.WriteFile("own/config.json", c.own);
    Context ctx(Instance(c.instance), log, dir, velmor::Time());
    const absl::Status s = ctx.configLoad();
    EXPECT_EQ(s.ok(), c.starts) << c.instance << " " << (c.first ? c.first : "-") << " "
                                << (c.own ? c.own : "-");
    // A first start leaves the defaults to edit, refused or not.
    if (c.own == nullptr) {
      EXPECT_THAT(root.ReadFile("own/config.json"), HasSubstr("grpcServerPort"));
    }
    if (!c.starts) {
      // The refusal has to name the file that caused it and, below, the setting that permits the
      // start, so that the operator can act on the message alone.
      EXPECT_THAT(std::string(s.message()),
                  HasSubstr("this host's first gateway instance requires workstation "
                            "certificates (clientCAFile in " +
                            first + "/config.json)"));
      EXPECT_THAT(std::string(s.message()), HasSubstr("\"allowUnauthenticated\": true"));
    }
  }
}

// The folder is named but not created, so config.json cannot be opened for writing in it.
TEST(ContextTest, SaveFailureKeepsRecordInMemory) {
  velmor::testing::TempRoot root;
  RecordingLogger log;
  Context ctx(Instance(0), log, root.Path("missing"), velmor::Time());
  // config() hands out a read-only snapshot, so the change is made on a copy and put in place
  // whole by set_config.
  tConfig c = *ctx.config();
  c.eDoklady.certificateCommonName = "Velmor - SPECIMEN";
  ctx.set_config(c);
  EXPECT_FALSE(ctx.configSave().ok());
  EXPECT_THAT(log.lines().back(), HasSubstr("E Could not create config file: open "));
  // A failed save does not undo the change in memory. This is checked before the load below, which
  // resets the configuration to the defaults first.
  EXPECT_EQ(ctx.config()->eDoklady.certificateCommonName, "Velmor - SPECIMEN");
  EXPECT_FALSE(ctx.configLoad().ok()) << "the defaults cannot be written either";
}

}  // namespace
}  // namespace corvane
