// The configuration record: file form, ranges, trimming, decoding, terminal-server mode.
#include "core/config.h"

#include <cstdlib>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_root.h"

namespace mirvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kDataDir[] = "/pd/Velmor/Mirvex";

// Pins the whole file: key order, two-space indent and no line break after the closing brace.
// "logger" is written although empty, while cz_default_dataset and cz_datasets are absent from a
// default file.
TEST(ConfigFile, DefaultFileBytes) {
  EXPECT_EQ(configFileText(configDefaults(kDataDir)),
            "{\n"
            "  \"api_server\": false,\n"
            "  \"api_server_listen\": \"127.0.0.1:8085\",\n"
            "  \"api_client\": false,\n"
            "  \"api_client_url\": \"https://127.0.0.1:9290/api/v1/scannerdata\",\n"
            "  \"api_client_timeout\": 10,\n"
            "  \"api_client_export_empty\": false,\n"
            "  \"file_export\": false,\n"
            "  \"file_export_path\": \"/pd/Velmor/Mirvex/Export/Mirvex.json\",\n"
            "  \"file_export_path_photo\": \"/pd/Velmor/Mirvex/Export/Mirvex_photo.jpg\",\n"
            "  \"file_export_path_signature\": "
            "\"/pd/Velmor/Mirvex/Export/Mirvex_signature.png\",\n"
            "  \"file_external_app\": \"xdg-open\",\n"
            "  \"file_external_app_args\": \"/pd/Velmor/Mirvex/Export/Mirvex.json\",\n"
            "  \"logger\": \"\",\n"
            "  \"wv2_preload\": 0,\n"
            "  \"cz_qr_output\": \"printer\",\n"
            "  \"cz_server_url\": \"127.0.0.1:50201\",\n"
            "  \"cz_server_tls\": \"no\",\n"
            "  \"cz_server_timeout\": 5\n"
            "}");
}

TEST(ConfigFile, OmittedKeysEscapesAndDatasets) {
  tConfig c = configDefaults(kDataDir);
  c.CZQrOutput = "";
  c.CZVirtualService = "ws01-TC7";
  c.APIClientURL = "https://x/<a>&b";
  c.CZDefaultDataSet = "11111111-2222-3333-4444-555555555555";
  tCZDataset d;
  d.UUID = "11111111-2222-3333-4444-555555555555";
  d.DatasetName = "Ověření";
  d.DocumentName = "";
  d.FamilyName = 2;
  d.AgeOver18 = 1;
  d.DocumentClassCode = 7;
  c.CZDatasets = {d};
  const std::string text = configFileText(c);
  EXPECT_THAT(text, Not(HasSubstr("cz_qr_output")));
  EXPECT_THAT(text, Not(HasSubstr("cz_virtual_service")));
  EXPECT_THAT(text, HasSubstr("\"https://x/\\u003ca\\u003e\\u0026b\""));
  EXPECT_THAT(text,
              HasSubstr("  \"cz_server_timeout\": 5,\n"
                        "  \"cz_default_dataset\": \"11111111-2222-3333-4444-555555555555\",\n"
                        "  \"cz_datasets\": [\n"
                        "    {\n"
                        "      \"uuid\": \"11111111-2222-3333-4444-555555555555\",\n"
                        "      \"dataset_name\": \"Ověření\",\n"
                        "      \"document_name\": \"\",\n"
                        "      \"family_name\": 2,\n"
                        "      \"age_over_18\": 1,\n"
                        "      \"document_class_code\": 7\n"
                        "    }\n"
                        "  ]\n"
                        "}"));
  // The web form carries the virtual service name, never the terminal-server state.
  c.ts = true;
  const velmor::OrderedJson web = configToJson(c);
  EXPECT_EQ(web.at("cz_virtual_service"), "ws01-TC7");
  // The default file has 18 keys; cz_qr_output drops out and cz_virtual_service,
  // cz_default_dataset and cz_datasets join: 18 - 1 + 3 = 20. An added key for ts would show up
  // here.
  EXPECT_EQ(web.size(), 20u);  // 21 keys, cz_qr_output empty
  // Round trip through the decoder.
  tConfig back;
  // `back` starts as a plain tConfig. Starting from configDefaults would leave the omitted
  // cz_qr_output at "printer", and the comparison with the empty text in `c` would fail.
  ASSERT_TRUE(configFromJson(web, &back).ok());
  // The JSON has no key for ts, so the decoded record has it off; `c` is set to match before the
  // comparison.
  c.ts = false;
  EXPECT_EQ(back, c);
}

// The certificate keys are left out while empty, so a file without them is written back
// byte for byte (DefaultFileBytes); set, they sit beside the settings they belong to.
TEST(ConfigFile, CertificateKeysOnlyWhenSet) {
  // Some values carry leading or trailing spaces on purpose, to be trimmed by configSanitize after
  // decoding. Keys that are not listed keep the defaults already in `c`.
  const std::string file =
      "{\n"
      "  \"api_client_export_empty\": true,\n"
      "  \"api_client_ca_file\": \"/etc/velmor/receiver.crt\",\n"
      "  \"cz_server_tls\": \"strict\",\n"
      "  \"cz_server_timeout\": 5,\n"
      "  \"cz_server_ca_file\": \" /etc/velmor/site-ca.crt\",\n"
      "  \"cz_client_cert_file\": \" /etc/velmor/ws.crt \",\n"
      "  \"cz_client_key_file\": \"/etc/velmor/ws.key\",\n"
      "  \"cz_client_cert_name\": \" desk-0001\"\n"
      "}";
  tConfig c = configDefaults(kDataDir);
  absl::StatusOr<velmor::OrderedJson> json = velmor::JsonReadFirst(file);
  ASSERT_TRUE(json.ok());
  ASSERT_TRUE(configFromJson(*json, &c).ok());
  configSanitize(&c);
  EXPECT_EQ(c.APIClientCAFile, "/etc/velmor/receiver.crt");
  EXPECT_EQ(c.CZClientCertFile, "/etc/velmor/ws.crt");
  EXPECT_EQ(c.CZClientKeyFile, "/etc/velmor/ws.key");
  EXPECT_EQ(c.CZClientCertName, "desk-0001");
  EXPECT_EQ(c.CZServerCAFile, "/etc/velmor/site-ca.crt");
  // The neighbours in these fragments fix the place of the certificate keys: the receiver's
  // between api_client_export_empty and file_export, the other four after cz_server_timeout and
  // last before the closing brace.
  const std::string text = configFileText(c);
  EXPECT_THAT(text, HasSubstr("  \"api_client_export_empty\": true,\n"
                              "  \"api_client_ca_file\": \"/etc/velmor/receiver.crt\",\n"
                              "  \"file_export\": false,\n"));
  EXPECT_THAT(text, HasSubstr("  \"cz_server_timeout\": 5,\n"
                              "  \"cz_server_ca_file\": \"/etc/velmor/site-ca.crt\",\n"
                              "  \"cz_client_cert_file\": \"/etc/velmor/ws.crt\",\n"
                              "  \"cz_client_key_file\": \"/etc/velmor/ws.key\",\n"
                              "  \"cz_client_cert_name\": \"desk-0001\"\n}"));
  // Emptied in the settings page, they leave the file again.
  c.APIClientCAFile = c.CZClientCertFile = c.CZClientKeyFile = c.CZClientCertName =
      c.CZServerCAFile = "";
  // The expected text is built from the defaults plus the two values in which the file above
  // differs from them; its timeout of 5 equals the default. A certificate key still written would
  // break the equality.
  EXPECT_EQ(configFileText(c), configFileText([&] {
              tConfig d = configDefaults(kDataDir);
              d.APIClientExportEmpty = true;
              d.CZServerTLS = "strict";
              return d;
            }()));
}

// An out-of-range number goes back to the default and not to the nearest limit: an
// APIClientTimeout of 301 becomes 10, not 300. The rows sit on both sides of the limits, 1 to 300
// there and 1 to 60 for CZServerTimeout.
TEST(ConfigSanitize, RangesFallBackToDefaults) {
  struct Case {
    int tConfig::*field;
    int value;
    int want;
  } cases[] = {
      {&tConfig::APIClientTimeout, 0, 10},    {&tConfig::APIClientTimeout, 301, 10},
      {&tConfig::APIClientTimeout, 300, 300}, {&tConfig::APIClientTimeout, 1, 1},
      {&tConfig::CZServerTimeout, 0, 5},      {&tConfig::CZServerTimeout, -1, 5},
      {&tConfig::CZServerTimeout, 61, 5},     {&tConfig::CZServerTimeout, 60, 60},
      {&tConfig::CZServerTimeout, 1, 1},      {&tConfig::WV2Preload, 3, 0},
      {&tConfig::WV2Preload, -1, 0},          {&tConfig::WV2Preload, 2, 2},
  };
  for (const Case& tc : cases) {
    tConfig c = configDefaults(kDataDir);
    c.*tc.field = tc.value;
    configSanitize(&c);
    EXPECT_EQ(c.*tc.field, tc.want) << "value " << tc.value;
  }
}

// Export files are the clerk's only unless the setting names a mode that keeps them
// readable and writable by the clerk and grants nothing beyond reading and writing.
TEST(ConfigSanitize, ExportFileMode) {
  // `kept` is the text after configSanitize, `mode` the number taken from it. " 644\n" is trimmed
  // but not rewritten as "0644". Refused texts become empty, which means 0600: "0755" holds
  // execute bits, "4600" a bit beyond the nine permission bits, "0400" lacks owner write, "0060"
  // gives the owner nothing, "64" and "00640" have the wrong length, and "0648" holds a digit that
  // is not octal.
  const struct {
    std::string value, kept;
    unsigned mode;
  } cases[] = {
      {"", "", 0600},         {"0640", "0640", 0640},  {" 644\n", "644", 0644},
      {"0666", "0666", 0666}, {"0600", "0600", 0600},  {"0755", "", 0600},
      {"4600", "", 0600},     {"0400", "", 0600},      {"0060", "", 0600},
      {"64", "", 0600},       {"00640", "", 0600},     {"0x1a4", "", 0600},
      {"0648", "", 0600},     {"rw-r-----", "", 0600},
  };
  for (const auto& tc : cases) {
    tConfig c = configDefaults(kDataDir);
    c.FileExportMode = tc.value;
    configSanitize(&c);
    EXPECT_EQ(c.FileExportMode, tc.kept) << tc.value;
    EXPECT_EQ(configExportFileMode(c), tc.mode) << tc.value;
  }
}

// Whitespace inside a text stays: "\tA B\t" becomes "A B". Text made of whitespace alone becomes
// empty, as Logger does.
TEST(ConfigSanitize, TrimsTextFieldsAndDatasetNames) {
  tConfig c;
  c.CZServerTLS = " strict ";
  c.APIServerListen = "\t127.0.0.1:8085 \r\n";
  c.Logger = " \n";
  c.CZDatasets = {tCZDataset{.UUID = " u ", .DatasetName = "\tA B\t", .DocumentName = "\nd\n"}};
  configSanitize(&c);
  EXPECT_EQ(c.CZServerTLS, "strict");
  EXPECT_EQ(c.APIServerListen, "127.0.0.1:8085");
  EXPECT_EQ(c.Logger, "");
  EXPECT_EQ(c.CZDatasets[0].UUID, "u");
  EXPECT_EQ(c.CZDatasets[0].DatasetName, "A B");
  EXPECT_EQ(c.CZDatasets[0].DocumentName, "d");
}

// configFromJson writes over a record that is already filled, which is how defaults survive for
// absent keys. Matching ignores case at both levels, the dataset keys "UUID" and "Portrait"
// included, and an unknown key is no error.
TEST(ConfigDecode, CaseInsensitiveKeysUnknownKeysAndAbsentKeys) {
  tConfig c = configDefaults(kDataDir);
  auto json = velmor::OrderedJson::parse(
      R"({"CZ_SERVER_URL": "gw:1", "Api_Server": true, "no_such_key": [1],
          "cz_datasets": [{"UUID": "x", "Portrait": 2}]})");
  ASSERT_TRUE(configFromJson(json, &c).ok());
  EXPECT_EQ(c.CZServerURL, "gw:1");
  EXPECT_TRUE(c.APIServer);
  EXPECT_EQ(c.CZServerTimeout, 5);  // absent: default kept
  ASSERT_EQ(c.CZDatasets.size(), 1u);
  EXPECT_EQ(c.CZDatasets[0].UUID, "x");
  EXPECT_EQ(c.CZDatasets[0].Portrait, 2);
}

// An error status does not mean the record is untouched: the bad field keeps its value, the
// remaining keys are still taken, and the status names the mismatch. The bad key stands first in
// each row, so cz_server_url shows that decoding went on.
TEST(ConfigDecode, WrongTypesKeepDefaultsAndTakeTheRest) {
  // 7.5 and 99999999999 are JSON numbers but do not fit an int, so they are reported like a wrong
  // type instead of being rounded or cut.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"cz_server_timeout": "7", "cz_server_url": "gw:1"})",
       "json: cannot unmarshal string into field tConfig.cz_server_timeout of type int"},
      {R"({"api_server": 1, "cz_server_url": "gw:1"})",
       "json: cannot unmarshal number into field tConfig.api_server of type bool"},
      {R"({"cz_server_timeout": 7.5, "cz_server_url": "gw:1"})",
       "json: cannot unmarshal number into field tConfig.cz_server_timeout of type int"},
      {R"({"cz_server_timeout": 99999999999, "cz_server_url": "gw:1"})",
       "json: cannot unmarshal number into field tConfig.cz_server_timeout of type int"},
      {R"({"cz_datasets": {"uuid": "a"}, "cz_server_url": "gw:1"})",
       "json: cannot unmarshal object into field tConfig.cz_datasets of type []tCZDataset"},
      {R"({"logger": false, "cz_server_url": "gw:1"})",
       "json: cannot unmarshal bool into field tConfig.logger of type string"},
  };
  for (const Case& tc : cases) {
    tConfig c = configDefaults(kDataDir);
    const absl::Status s = configFromJson(velmor::OrderedJson::parse(tc.json), &c);
    EXPECT_EQ(s.message(), tc.error) << tc.json;
    EXPECT_EQ(c.CZServerURL, "gw:1") << tc.json;
    tConfig expected = configDefaults(kDataDir);
    expected.CZServerURL = "gw:1";
    EXPECT_EQ(c, expected) << tc.json;
  }
}

// The error path names the array and the field without an index. The damaged dataset is not
// dropped: its uuid stays empty, its other fields are filled, and the second dataset is read as
// well.
TEST(ConfigDecode, WrongTypeInsideADatasetKeepsTheOtherFields) {
  tConfig c;
  const absl::Status s =
      configFromJson(velmor::OrderedJson::parse(R"({"cz_datasets": [{"uuid": 5, "dataset_name": "A",
                                                      "sex": 2}, {"uuid": "b"}]})"),
                     &c);
  EXPECT_EQ(s.message(),
            "json: cannot unmarshal number into field tConfig.cz_datasets.uuid of type string");
  ASSERT_EQ(c.CZDatasets.size(), 2u);
  EXPECT_EQ(c.CZDatasets[0].UUID, "");
  EXPECT_EQ(c.CZDatasets[0].DatasetName, "A");
  EXPECT_EQ(c.CZDatasets[0].Sex, 2);
  EXPECT_EQ(c.CZDatasets[1].UUID, "b");
}

TEST(ConfigValid, NeedsAddressTimeoutAndDataset) {
  tConfig c = configDefaults(kDataDir);
  EXPECT_FALSE(configValid(c));
  // An empty dataset entry is enough: configValid asks that one exists, not what it holds.
  c.CZDatasets.push_back({});
  EXPECT_TRUE(configValid(c));
  c.CZServerTimeout = 0;
  EXPECT_FALSE(configValid(c));
  c.CZServerTimeout = 5;
  c.CZServerURL = "";
  EXPECT_FALSE(configValid(c));
}

// Canonical here means 36 characters in groups of 8-4-4-4-12 with hyphens between. The row with an
// "x" keeps that length, so it fails by its separator and not by its size.
TEST(IsValidUUID, AcceptsOnlyTheCanonicalLowerCaseForm) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bxd9cb-469f-a165-70867728950e", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950}", false},
      {"", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(isValidUUID(tc.text), tc.want) << tc.text;
}

class TerminalServer : public ::testing::Test {
 protected:
  // Clears a CLIENTNAME inherited from the environment, so that a test sees the variable only if
  // it sets it.
  void SetUp() override { unsetenv("CLIENTNAME"); }
  void TearDown() override { unsetenv("CLIENTNAME"); }
  std::string dataDir() const { return root_.MakeDir("ProgramData/Velmor/Mirvex"); }
  velmor::testing::TempRoot root_;
};

// A missing terminal-server.ini is a normal state, not a failure. The virtual service name is then
// just the first label of the host name.
TEST_F(TerminalServer, NoFileMeansOff) {
  tConfig c;
  ASSERT_TRUE(configReadTerminalServer(dataDir(), &c).ok());
  EXPECT_FALSE(c.ts);
  EXPECT_EQ(configFilePath(dataDir(), c), dataDir() + "/config.json");
  EXPECT_EQ(configVirtualServiceName("ws01.example.org", c), "ws01");
}

// The bare [global] section is enough to switch the mode on. The identification falls back to
// CLIENTNAME, whose value is appended to the host label, giving "ws01-TC7"; without ExtraConfig
// the clients keep sharing config.json.
TEST_F(TerminalServer, EmptyGlobalSectionUsesClientNameAndSharedFile) {
  root_.WriteFile("ProgramData/Velmor/Mirvex/terminal-server.ini", "[global]\n");
  setenv("CLIENTNAME", "TC7", 1);
  tConfig c;
  ASSERT_TRUE(configReadTerminalServer(dataDir(), &c).ok());
  EXPECT_TRUE(c.ts);
  EXPECT_EQ(c.tsClientIdentification, "CLIENTNAME");
  EXPECT_FALSE(c.tsExtraConfigMode);
  EXPECT_EQ(configFilePath(dataDir(), c), dataDir() + "/config.json");
  EXPECT_EQ(configVirtualServiceName("ws01.example.org", c), "ws01-TC7");
}

// The accepted spellings form a fixed list and not a case-insensitive match: "y" counts but "Y"
// does not, "TRUE" counts but "tRUE" does not. The other values tried mean off and give no error.
TEST_F(TerminalServer, ExtraConfigValues) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"1", true},    {"t", true},    {"T", true},   {"y", true},   {"true", true},
               {"TRUE", true}, {"True", true}, {"yes", true}, {"YES", true}, {"Yes", true},
               {"on", true},   {"ON", true},   {"On", true},  {"Y", false},  {"tRUE", false},
               {"0", false},   {"", false},    {"no", false}};
  for (const Case& tc : cases) {
    root_.WriteFile("ProgramData/Velmor/Mirvex/terminal-server.ini",
                    std::string("[global]\nExtraConfig=") + tc.value + "\n");
    tConfig c;
    ASSERT_TRUE(configReadTerminalServer(dataDir(), &c).ok()) << tc.value;
    EXPECT_EQ(c.tsExtraConfigMode, tc.want) << tc.value;
  }
}

TEST_F(TerminalServer, PerClientFileNamedByTheChosenVariable) {
  // ExtraConfig appears in two sections with opposite values; the one in [global] must win.
  root_.WriteFile(
      "ProgramData/Velmor/Mirvex/terminal-server.ini",
      "[other]\nExtraConfig=no\n[global]\nClientIdentification=SEAT\nExtraConfig=yes\n");
  // Slashes become underscores and dots stay, so the value ends up inside a single file name.
  setenv("SEAT", "../TC/9", 1);
  tConfig c;
  ASSERT_TRUE(configReadTerminalServer(dataDir(), &c).ok());
  EXPECT_EQ(c.tsClientIdentification, "SEAT");
  EXPECT_TRUE(c.tsExtraConfigMode);
  // A client name never leads out of the data folder.
  EXPECT_EQ(configFilePath(dataDir(), c), dataDir() + "/config-.._TC_9.json");
  // TearDown clears CLIENTNAME, not SEAT, so this test removes its own variable.
  unsetenv("SEAT");
}

TEST_F(TerminalServer, UnparsableFileIsAnError) {
  root_.WriteFile("ProgramData/Velmor/Mirvex/terminal-server.ini", "[global\nno equals here\n");
  tConfig c;
  const absl::Status s = configReadTerminalServer(dataDir(), &c);
  EXPECT_THAT(s.message(), HasSubstr("terminal-server.ini: parse error on line 1"));
}

}  // namespace
}  // namespace mirvex
