// The printed QR record and its file, qr.yaml and qr.png, the print page rendered from the
// template, and template.tmpl; the renewals against the real gateway in specimen mode.
#include "core/printqr/printqr.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/printqr/test_gateway.h"
#include "core/qr/qr.h"
#include "gmock/gmock.h"
#include "velmor/rfc3339.h"
#include "yaml-cpp/yaml.h"

namespace mirvex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class PrintQRTest : public testing::GatewayTest {
 protected:
  // An App without gateway: its data folder only.
  void makeOffline() {
    app_ = std::make_unique<App>(App::Options{});
    ASSERT_TRUE(app_->initDataDir().ok());
  }
  PrintQR printQR(std::string host = "ws07.branch.example.org") {
    return PrintQR(app_.get(), [host] { return absl::StatusOr<std::string>(host); });
  }
  std::string file(const std::string& name) {
    return root_.ReadFile("ProgramData/Velmor/Mirvex/" + name);
  }
  void writeFile(const std::string& name, const std::string& text) {
    root_.WriteFile("ProgramData/Velmor/Mirvex/" + name, text);
  }
};

TEST_F(PrintQRTest, RecordFileCreatedReadAndRewritten) {
  app_ = std::make_unique<App>(App::Options{});
  EXPECT_THAT(std::string(printQR().Get().message()), StartsWith("stat ")) << "no data folder";

  makeOffline();
  PrintQR first = printQR();
  ASSERT_TRUE(first.Get().ok());
  EXPECT_EQ(file("printQR.json"), "{\n  \"qrcode\": \"\",\n  \"valid_to\": \"\"\n}");

  writeFile("printQR.json",
            R"({"QRCode": "CODE-1", "extra": [1, 2], "valid_to": "2025-03-01T14:05:00+01:00"})");
  PrintQR second = printQR();
  ASSERT_TRUE(second.Get().ok());
  EXPECT_EQ(second.record().QRCode, "CODE-1") << "keys match without regard to case";
  EXPECT_EQ(second.record().ValidTo, "2025-03-01T14:05:00+01:00");
  ASSERT_TRUE(second.Set().ok());
  EXPECT_EQ(file("printQR.json"),
            "{\n  \"qrcode\": \"CODE-1\",\n  \"valid_to\": \"2025-03-01T14:05:00+01:00\"\n}")
      << "the extra key is dropped";

  writeFile("printQR.json", R"({"valid_to": 5})");
  EXPECT_EQ(printQR().Get().message(),
            "json: cannot unmarshal number into field tPrintQR.valid_to of type string");
  writeFile("printQR.json", "[]");
  EXPECT_EQ(printQR().Get().message(),
            "json: cannot unmarshal array into Go value of type main.tPrintQR");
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

  EXPECT_EQ(p.eDokladySaveQRtoFile(std::string(1700, 'x'), "v").message(),
            "text too long to encode as QR");
  EXPECT_THAT(file("qr.yaml"), HasSubstr("xxxxxxxx")) << "qr.yaml already written stays";
  EXPECT_EQ(file("qr.png"), *qrTextToPNG(code)) << "qr.png not replaced";
}

TEST_F(PrintQRTest, PrintPageFieldsAreInsertedUnescaped) {
  makeOffline();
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
  writeFile("templateQR.tmpl", testing::readSource("Mirvex/data/templateQR.tmpl"));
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
  PrintQR noHost(app_.get(), [] { return absl::StatusOr<std::string>(absl::InternalError("h")); });
  ASSERT_TRUE(noHost.Get().ok());
  writeFile("templateQR.tmpl", "{{.HostName}}");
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
  ASSERT_EQ(chmod(tmpl.c_str(), 0644), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(p.eDokladyProcessTemplate().status().message(), folder + " is writable by others");
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  EXPECT_TRUE(p.eDokladyProcessTemplate().ok()) << "nobody replaces a file in a sticky folder";
  ASSERT_EQ(rename(tmpl.c_str(), (tmpl + ".real").c_str()), 0);
  ASSERT_EQ(symlink((tmpl + ".real").c_str(), tmpl.c_str()), 0);
  EXPECT_EQ(p.eDokladyProcessTemplate().status().message(),
            "open " + tmpl + ": is a symbolic link");
}

TEST_F(PrintQRTest, FirstPrintPageRenewsTheCountersCodeAtTheGateway) {
  startSpecimenGateway();
  makeApp("printer");
  PrintQR p = printQR();
  ASSERT_TRUE(p.Get().ok());
  writeFile("templateQR.tmpl", "{{.ValidTo}} {{.QRCode}}");
  absl::StatusOr<std::string> page = p.eDokladyProcessTemplate();
  ASSERT_TRUE(page.ok()) << page.status();
  const tPrintQR printed = p.record();
  EXPECT_EQ(printed.QRCode, testing::kSpecimenName);
  absl::StatusOr<velmor::Time> validTo = velmor::Time::Parse(printed.ValidTo);
  ASSERT_TRUE(validTo.ok()) << printed.ValidTo;
  EXPECT_EQ(*page, validTo->FormatDate() + " " + *qrTextToDataURL(testing::kSpecimenName));
  EXPECT_EQ(file("printQR.json"), "{\n  \"qrcode\": \"Velmor - SPECIMEN\",\n  \"valid_to\": \"" +
                                      printed.ValidTo + "\"\n}");

  absl::StatusOr<GatewayQRCode> current = p.eDokladyGetQRcode();
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->validTo, printed.ValidTo) << "the gateway's current code";

  gateway_.reset();  // gateway gone: nothing changes
  EXPECT_THAT(std::string(p.eDokladyGetNewQRcodePrinter().message()), StartsWith("rpc error: "));
  EXPECT_EQ(p.record().ValidTo, printed.ValidTo);
}

TEST_F(PrintQRTest, TemplateTextSavedAndLoadedInTheWorkingFolder) {
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(root_.path().c_str()), 0);
  EXPECT_THAT(std::string(LoadTemplate().status().message()), HasSubstr("template.tmpl"));
  ASSERT_TRUE(SaveTemplate("Dobrý den {{.FamilyName}}").ok());
  EXPECT_EQ(*LoadTemplate(), "Dobrý den {{.FamilyName}}");
  ASSERT_TRUE(SaveTemplate("").ok());
  EXPECT_EQ(*LoadTemplate(), "");
  ASSERT_EQ(chdir(old), 0);
  free(old);
}

}  // namespace
}  // namespace mirvex
