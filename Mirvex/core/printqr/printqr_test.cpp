// The printed QR record and its file, qr.yaml and qr.png, the print page rendered from the
// template, template.tmpl, the renewals and the counter's code checked before a start, with
// a fake gateway.
#include "core/printqr/printqr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/gateway/fake_calls.h"
#include "core/log.h"
#include "core/qr/qr.h"
#include "core/refusal_testing.h"
#include "gmock/gmock.h"
#include "support/temp_root.h"
#include "velmor/files.h"
#include "velmor/rfc3339.h"
#include "yaml-cpp/yaml.h"

namespace mirvex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A well-formed RFC 3339 validity with its own offset, for codes whose exact expiry no test looks
// at by itself.
constexpr char kValidTo[] = "2025-03-01T14:05:00+01:00";

// Each test gets a fresh root folder, fake gateway and App pointer. A PrintQR is built on raw
// pointers to the App and the gateway, so app_ has to be set before printQR() and must not be
// replaced while that PrintQR is in use. Calling printQR() again over the same files plays the
// part of the next program start.
class PrintQRTest : public ::testing::Test {
 protected:
  // gtest runs this before the fixture's members are destroyed, so the App is gone and the logger
  // reset while root_ is still alive.
  void TearDown() override {
    app_.reset();
    resetLogger();
  }
  // An App with its data folder and the settings of `qrOutput`.
  void makeOffline(const std::string& qrOutput = "screen") {
    app_ = std::make_unique<App>(App::Options{});
    ASSERT_TRUE(app_->initDataDir().ok());
    // The defaults are built from the data folder's path, so this has to follow initDataDir().
    tConfig cfg = configDefaults(app_->dataDir());
    cfg.CZQrOutput = qrOutput;
    ASSERT_TRUE(app_->setConfig(cfg).ok());
  }
  // The host name goes in as a function, so a test can also supply one that fails, as noHost does
  // in PrintPageFailures.
  PrintQR printQR(std::string host = "ws07.branch.example.org") {
    return PrintQR(app_.get(), &gateway_, [host] { return absl::StatusOr<std::string>(host); });
  }
  std::string file(const std::string& name) {
    return root_.ReadFile("ProgramData/Velmor/Mirvex/" + name);
  }
  void writeFile(const std::string& name, const std::string& text) {
    root_.WriteFile("ProgramData/Velmor/Mirvex/" + name, text);
  }

  // Declared first and therefore destroyed last, after the gateway and the App.
  velmor::testing::TempRoot root_;
  testing::FakeGatewayCalls gateway_;
  std::unique_ptr<App> app_;
};

TEST_F(PrintQRTest, RecordFileCreatedReadAndRewritten) {
  // This App has not run initDataDir(), so Get() reports the failed stat instead of creating a
  // record.
  app_ = std::make_unique<App>(App::Options{});
  EXPECT_THAT(std::string(printQR().Get().message()), StartsWith("stat ")) << "no data folder";

  makeOffline();
  PrintQR first = printQR();
  // With no file yet, Get() succeeds and writes an empty record; the exact bytes expected include
  // the two-space indent and no newline at the end.
  ASSERT_TRUE(first.Get().ok());
  EXPECT_EQ(file("printQR.json"), "{\n  \"qrcode\": \"\",\n  \"valid_to\": \"\"\n}");

  writeFile("printQR.json",
            R"({"QRCode": "CODE-1", "extra": [1, 2], "valid_to": "2025-03-01T14:05:00+01:00"})");
  PrintQR second = printQR();
  ASSERT_TRUE(second.Get().ok());
  EXPECT_EQ(second.record().QRCode, "CODE-1") << "keys match without regard to case";
  EXPECT_EQ(second.record().ValidTo, "2025-03-01T14:05:00+01:00");
  // Set() writes the record's two fields and not the text that was read, so "QRCode" comes back as
  // "qrcode".
  ASSERT_TRUE(second.Set().ok());
  EXPECT_EQ(file("printQR.json"),
            "{\n  \"qrcode\": \"CODE-1\",\n  \"valid_to\": \"2025-03-01T14:05:00+01:00\"\n}")
      << "the extra key is dropped";

  // A value of the wrong type fails the load and the message names the field; an array at the top
  // has no field to name, so the next message names the record's type.
  writeFile("printQR.json", R"({"valid_to": 5})");
  EXPECT_EQ(printQR().Get().message(),
            "json: cannot unmarshal number into field tPrintQR.valid_to of type string");
  writeFile("printQR.json", "[]");
  EXPECT_EQ(printQR().Get().message(),
            "json: cannot unmarshal array into Go value of type main.tPrintQR");
}

// A printed code planted by another account would be printed for the citizens to scan:
// it is not loaded, the clerk is told, and the code she prints herself is kept in her own
// folder, from where the next start loads it.
TEST_F(PrintQRTest, RecordOthersCouldWriteIsNotLoaded) {
  makeOffline("printer");
  const std::string shared = root_.Path("ProgramData/Velmor/Mirvex/printQR.json");
  const std::string ownCopy = root_.Path("home/Velmor/printQR.json");
  const std::string planted =
      R"({"qrcode": "COUNTER OF MALLORY", "valid_to": ")" + std::string(kValidTo) + "\"}";
  for (const auto& makeForeign : testing::Strangers()) {
    writeFile("printQR.json", planted);
    ASSERT_EQ(makeForeign(shared), 0);
    testing::RecordingEvents events;
    // The sink lives on this round's stack, so it is detached from the App before the round ends.
    app_->setEventSink(&events);
    PrintQR p = printQR();
    // A refused file does not make Get() fail: the record stays empty, and the refusal is expected
    // as one event once configLoad() has run.
    ASSERT_TRUE(p.Get().ok());
    EXPECT_EQ(p.record().QRCode, "");
    ASSERT_TRUE(app_->configLoad().ok());  // a page opens
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_THAT(events.seen[0], StartsWith("backendError [\"" + shared + " not used: "));

    // The first pair is the gateway's current code, the second the one it gives after a renewal.
    gateway_.setCodes({"OLD", kValidTo}, {"COUNTER 07", "2025-04-01T09:00:00+02:00"});
    ASSERT_TRUE(p.eDokladyGetNewQRcodePrinter().ok());
    EXPECT_EQ(file("printQR.json"), planted);
    // The planted file is still in place here, so "COUNTER 07" can come only from the clerk's own
    // copy. The event count staying at 1 shows that this start raises no second notice.
    PrintQR next = printQR();
    ASSERT_TRUE(next.Get().ok());
    EXPECT_EQ(next.record().QRCode, "COUNTER 07");
    ASSERT_TRUE(app_->configLoad().ok());
    EXPECT_EQ(events.seen.size(), 1u) << events.seen.back();
    app_->setEventSink(nullptr);
    // Without this the next round would load the copy left here, and its check for an empty record
    // would fail.
    ASSERT_EQ(unlink(ownCopy.c_str()), 0);
  }
}

TEST_F(PrintQRTest, SavedQRFilesHoldTheCodeAndItsPicture) {
  makeOffline();
  PrintQR p = printQR();
  const std::string code = "https://edoklady.example/c/ABC-123?x=1";
  ASSERT_TRUE(p.eDokladySaveQRtoFile(code, "2025-03-01T14:05:00+01:00").ok());
  const YAML::Node yaml = YAML::Load(file("qr.yaml"));
  EXPECT_EQ(yaml["qr_code"].as<std::string>(), code);
  EXPECT_EQ(yaml["valid_to"].as<std::string>(), "2025-03-01T14:05:00+01:00");
  EXPECT_EQ(yaml.size(), 2u);
  EXPECT_EQ(file("qr.png"), *qrTextToPNG(code));

  // Lower-case letters force byte mode, where the largest symbol, version 40 at level Q, holds
  // 1663 bytes, so 1700 do not fit. The same count of capital X would fit, as alphanumeric mode
  // holds 2420.
  EXPECT_EQ(p.eDokladySaveQRtoFile(std::string(1700, 'x'), "v").message(),
            "text too long to encode as QR");
  // qr.yaml is written before the picture is encoded, so after this failure it holds the new text
  // while qr.png still shows the earlier code.
  EXPECT_THAT(file("qr.yaml"), HasSubstr("xxxxxxxx")) << "qr.yaml already written stays";
  EXPECT_EQ(file("qr.png"), *qrTextToPNG(code)) << "qr.png not replaced";
}

TEST_F(PrintQRTest, PrintPageFieldsAreInsertedUnescaped) {
  makeOffline();
  // Half past midnight at +01:00 is 23:30 on 28 February in UTC, so a page that converted the time
  // would show 28.02.2025 instead of 01.03.2025.
  writeFile("printQR.json", R"({"qrcode": "COUNTER 07", "valid_to": "2025-03-01T00:30:00+01:00"})");
  writeFile("templateQR.tmpl",
            "<p>{{.ValidTo}}|{{.HostName}}</p><img src=\"{{.QRCode}}\">{{.Edokladylogo}}");
  PrintQR p = printQR("ws<07>&co");
  ASSERT_TRUE(p.Get().ok());
  absl::StatusOr<std::string> page = p.eDokladyProcessTemplate();
  ASSERT_TRUE(page.ok()) << page.status();
  EXPECT_EQ(*page, "<p>01.03.2025|ws<07>&co</p><img src=\"" + *qrTextToDataURL("COUNTER 07") +
                       "\">" + kEdokladyLogoSVG)
      << "the date in the validity's own offset, every field verbatim";
  EXPECT_THAT(std::string(kEdokladyLogoSVG), StartsWith("\n<svg"));
  EXPECT_THAT(std::string(kEdokladyLogoSVG), HasSubstr("viewBox=\"0 0 120 120\""));

  // The installed default template renders with every field.
  writeFile("templateQR.tmpl",
            *velmor::ReadFile(std::string(VELMOR_SOURCE_DIR) + "/Mirvex/data/templateQR.tmpl"));
  // The same object picks up the new template without another Get(): the template is read at each
  // rendering, while the record stays as loaded.
  page = p.eDokladyProcessTemplate();
  ASSERT_TRUE(page.ok()) << page.status();
  for (const std::string& part :
       {std::string("01.03.2025"), std::string("ws<07>&co"), *qrTextToDataURL("COUNTER 07"),
        std::string(kEdokladyLogoSVG), std::string("size: A4")}) {
    EXPECT_THAT(*page, HasSubstr(part));
  }
}

TEST_F(PrintQRTest, PrintPageFailures) {
  makeOffline();
  writeFile("printQR.json", R"({"qrcode": "C", "valid_to": "01.03.2025"})");
  PrintQR p = printQR();
  ASSERT_TRUE(p.Get().ok());
  // The validity in this record is malformed too, yet the error names the template, so the missing
  // file is reported ahead of the bad date.
  EXPECT_THAT(std::string(p.eDokladyProcessTemplate().status().message()),
              HasSubstr("templateQR.tmpl"))
      << "missing template: the read error";
  writeFile("templateQR.tmpl", "{{.ValidTo}}");
  EXPECT_FALSE(p.eDokladyProcessTemplate().ok()) << "validity not RFC 3339";
  writeFile("printQR.json", R"({"qrcode": "C", "valid_to": "2025-03-01T14:05:00Z"})");
  ASSERT_TRUE(p.Get().ok());
  writeFile("templateQR.tmpl", "{{.Missing}}");
  EXPECT_THAT(std::string(p.eDokladyProcessTemplate().status().message()),
              StartsWith("template: template:1:2: executing \"template\""));
  PrintQR noHost(app_.get(), &gateway_,
                 [] { return absl::StatusOr<std::string>(absl::InternalError("h")); });
  ASSERT_TRUE(noHost.Get().ok());
  writeFile("templateQR.tmpl", "{{.HostName}}");
  // The host function's error reaches the caller unchanged, without a prefix.
  EXPECT_EQ(noHost.eDokladyProcessTemplate().status().message(), "h");
}

// The page's markup only from a template that no other local user could have written, and
// never through a link.
TEST_F(PrintQRTest, TemplateOthersCouldWriteIsRefused) {
  makeOffline();
  writeFile("printQR.json", R"({"qrcode": "C", "valid_to": "2025-03-01T14:05:00Z"})");
  PrintQR p = printQR();
  ASSERT_TRUE(p.Get().ok());
  const std::string tmpl = root_.Path("ProgramData/Velmor/Mirvex/templateQR.tmpl");
  writeFile("templateQR.tmpl", "<p>{{.HostName}}</p>");
  EXPECT_EQ(*p.eDokladyProcessTemplate(), "<p>ws07.branch.example.org</p>");
  ASSERT_EQ(chmod(tmpl.c_str(), 0666), 0);
  EXPECT_EQ(p.eDokladyProcessTemplate().status().message(), tmpl + " is writable by others");
  const std::string folder = root_.Path("ProgramData/Velmor/Mirvex");
  // The file's mode is put right first, so the next refusal can come only from the folder. Whoever
  // may write to a folder without the sticky bit can swap a file in it, whatever the file's own
  // mode.
  ASSERT_EQ(chmod(tmpl.c_str(), 0644), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(p.eDokladyProcessTemplate().status().message(), folder + " is writable by others");
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  EXPECT_TRUE(p.eDokladyProcessTemplate().ok()) << "nobody replaces a file in a sticky folder";
  // The link leads to the very file that was accepted a moment ago, in the same folder, so the
  // link itself is the reason for the refusal.
  ASSERT_EQ(rename(tmpl.c_str(), (tmpl + ".real").c_str()), 0);
  ASSERT_EQ(symlink((tmpl + ".real").c_str(), tmpl.c_str()), 0);
  EXPECT_EQ(p.eDokladyProcessTemplate().status().message(),
            "open " + tmpl + ": is a symbolic link");
}

TEST_F(PrintQRTest, FirstPrintPageRenewsTheCountersCodeAtTheGateway) {
  makeOffline("printer");
  gateway_.setCodes({"OLD", kValidTo}, {"COUNTER 07", "2025-04-01T09:00:00+02:00"});
  PrintQR p = printQR();
  // No record file exists, so the record is empty, and with "printer" output the first rendering
  // fetches a renewed code and saves it before filling the page.
  ASSERT_TRUE(p.Get().ok());
  writeFile("templateQR.tmpl", "{{.ValidTo}} {{.QRCode}}");
  absl::StatusOr<std::string> page = p.eDokladyProcessTemplate();
  ASSERT_TRUE(page.ok()) << page.status();
  EXPECT_EQ(*page, "01.04.2025 " + *qrTextToDataURL("COUNTER 07"));
  EXPECT_EQ(file("printQR.json"),
            "{\n  \"qrcode\": \"COUNTER 07\",\n  \"valid_to\": \"2025-04-01T09:00:00+02:00\"\n}");
  ASSERT_TRUE(p.eDokladyProcessTemplate().ok());
  EXPECT_EQ(gateway_.renewals(), 1) << "a printed code is not renewed again";

  gateway_.setFailure(absl::UnavailableError("rpc error: gone"));  // nothing changes
  // A failed renewal passes on the gateway's message as it is and leaves the record in memory
  // untouched.
  EXPECT_EQ(p.eDokladyGetNewQRcodePrinter().message(), "rpc error: gone");
  EXPECT_EQ(p.record().QRCode, "COUNTER 07");
}

// The counter's code before a start: fetched, written when qr.yaml is missing, for the
// printer the printed one and still valid, otherwise renewed when it expires within 48 hours.
struct StartCheck {
  // Also used as the test's name suffix, so it must be unique and made of letters and digits.
  const char* name;
  std::string qrOutput;
  int validHours;       // the current code's validity from now
  bool printedCurrent;  // the printed record holds the current code
  bool yamlPresent;     // qr.yaml exists before the check
  std::string error;    // "" for success
  int renewals;
  std::string yamlCode;  // the code in qr.yaml afterwards ("stale": left as it was)
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of StartCheck;
// without it a failure would print the parameter as raw bytes.
void PrintTo(const StartCheck& c, std::ostream* os) { *os << c.name; }

// PrintQRTest already derives from ::testing::Test, so WithParamInterface is added here;
// TestWithParam would bring in a second Test base.
class StartCheckTest : public PrintQRTest, public ::testing::WithParamInterface<StartCheck> {};

TEST_P(StartCheckTest, CountersCodeCheckedBeforeAStart) {
  const StartCheck& c = GetParam();
  makeOffline(c.qrOutput);
  // The check takes the time as an argument, so the cases do not depend on the clock. The 48-hour
  // limit falls at 12:00 UTC on 3 March: 47 hours end at 11:00 that day and are renewed, 49 end at
  // 13:00 and are kept.
  const velmor::Time now = *velmor::Time::Parse("2025-03-01T12:00:00Z");
  const std::string validTo = now.AddSeconds(int64_t(c.validHours) * 3600).Format();
  gateway_.setCodes({"CURRENT", validTo}, {"RENEWED", now.AddSeconds(30 * 86400).Format()});
  writeFile("printQR.json", absl::StrCat(R"({"qrcode": ")", c.printedCurrent ? "CURRENT" : "OTHER",
                                         R"(", "valid_to": ")", validTo, R"("})"));
  if (c.yamlPresent) writeFile("qr.yaml", "stale");
  PrintQR p = printQR();
  ASSERT_TRUE(p.Get().ok());

  // An OK status has an empty message, so this one comparison covers success and failure.
  EXPECT_EQ(p.checkBeforeStart(*app_->config(), now).message(), c.error);
  EXPECT_EQ(gateway_.renewals(), c.renewals);
  // Compared as raw text, since "stale" is not a map with a qr_code; qr.png is left out because
  // nothing has written it in these cases.
  if (c.yamlCode == "stale") {
    EXPECT_EQ(file("qr.yaml"), "stale");
  } else {
    EXPECT_EQ(YAML::Load(file("qr.yaml"))["qr_code"].as<std::string>(), c.yamlCode);
    EXPECT_EQ(file("qr.png"), *qrTextToPNG(c.yamlCode));
  }
}

// The two refusals leave qr.yaml alone and renew nothing. The last case has one hour left, well
// inside the 48-hour window, and still expects no renewal because the code is already on paper.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartCheckTest,
    ::testing::Values(
        StartCheck{"ScreenRenewsWithin48Hours", "screen", 47, false, true, "", 1, "RENEWED"},
        StartCheck{"ScreenKeepsA49HourCode", "screen", 49, false, true, "", 0, "stale"},
        StartCheck{"MissingYamlWrittenFirst", "screen", 49, false, false, "", 0, "CURRENT"},
        StartCheck{"PrinterRefusesAnotherCode", "printer", 1, false, true, "QRmismatch", 0,
                   "stale"},
        StartCheck{"PrinterRefusesAnExpiredCode", "printer", -1, true, true, "QRexpired", 0,
                   "stale"},
        StartCheck{"PrinterNeverRenews", "printer", 1, true, false, "", 0, "CURRENT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrintQRTest, StartCheckFailuresArePrefixed) {
  makeOffline();
  PrintQR p = printQR();
  const velmor::Time now = velmor::Time::Now();
  gateway_.setCodes({"C", "not a time"}, {"R", kValidTo});
  EXPECT_FALSE(p.checkBeforeStart(*app_->config(), now).ok()) << "validity not RFC 3339";
  // Thirty days lie outside the renewal window, so the failure comes from saving the current code
  // and carries that step's prefix.
  gateway_.setCodes({std::string(1700, 'x'), now.AddSeconds(86400 * 30).Format()}, {"R", kValidTo});
  EXPECT_EQ(p.checkBeforeStart(*app_->config(), now).message(),
            "could not save QR to file: text too long to encode as QR");
  gateway_.setFailure(absl::UnavailableError("no connection to the gateway"));
  EXPECT_EQ(p.checkBeforeStart(*app_->config(), now).message(),
            "could not get virtual service: no connection to the gateway");
}

TEST_F(PrintQRTest, TemplateTextSavedAndLoadedInTheWorkingFolder) {
  // With a null buffer getcwd allocates the result, which is freed at the end. The working folder
  // belongs to the whole process, so it is put back for the tests that follow.
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(root_.path().c_str()), 0);
  EXPECT_THAT(std::string(LoadTemplate().status().message()), HasSubstr("template.tmpl"));
  ASSERT_TRUE(SaveTemplate("Dobrý den {{.FamilyName}}").ok());
  EXPECT_EQ(*LoadTemplate(), "Dobrý den {{.FamilyName}}");
  // An empty text is a saved template like any other: loading it gives "" and not the error of a
  // missing file.
  ASSERT_TRUE(SaveTemplate("").ok());
  EXPECT_EQ(*LoadTemplate(), "");
  ASSERT_EQ(chdir(old), 0);
  free(old);
}

}  // namespace
}  // namespace mirvex
