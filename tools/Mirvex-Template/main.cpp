// Mirvex-Template: renders an export or print template the way the desktop application
// does, for site staff writing templates.
//
//   Mirvex-Template TEMPLATE_FILE [DATA_JSON_FILE]   export record (sample when no data)
//   Mirvex-Template --print TEMPLATE_FILE            print record with a sample code
//
// Writes exactly the rendered bytes to standard output and exits 0; on an error writes the
// error text as the last line of standard error and exits 1.
#include <cstdio>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/records/records.h"
#include "template/template.h"
#include "velmor/files.h"
#include "velmor/gojson.h"

namespace {

constexpr char kUsage[] =
    "usage: Mirvex-Template TEMPLATE_FILE [DATA_JSON_FILE]\n"
    "       Mirvex-Template --print TEMPLATE_FILE";

// A verification result as an approval exports it.
mirvex::tCZeDokladyResult SampleResult() {
  mirvex::tCZeDokladyResult r;
  r.Portrait =
      "/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////////2wBDAf//////////"
      "//////////////////////////////8=";
  r.FamilyName = "Nováková";
  r.GivenName = "Jana Marie";
  r.ResidentAddress = "Na Pankráci 1683/127, 140 00 Praha 4";
  r.PersonalNumber = "855105/1234";
  r.BirthDate = "1985-01-05";
  r.BirthPlace = "Brno";
  r.Nationality = "CZE";
  r.Sex = "F";
  r.SignatureUsualMark =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg="
      "=";
  r.DocumentNumber = "123456789";
  r.IssueDate = "2020-02-03";
  r.ExpiryDate = "2030-02-03";
  r.IssuingAuthority = "Úřad městské části Praha 4";
  r.MaritalStatus = "svobodná";
  r.AgeOver15 = "true";
  r.AgeOver18 = "true";
  r.AgeOver21 = "true";
  r.AgeOver60 = "false";
  r.AgeOver65 = "false";
  r.IssuingStateCode = "CZE";
  r.DocumentClassCode = "ID";
  r.Timestamp = 1735732800;
  r.TriggerID = "PREVIEW-1";
  r.Action = "confirm";
  return r;
}

mirvex::tPrintTemplateData SamplePrint() {
  return {
      "data:image/"
      "png;base64,"
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABAQAAAAA3bvkkAAAACklEQVR4nGNoAAAAggCBd81ytgAAAABJRU5ErkJggg="
      "=",
      "01.03.2025", "\n<svg viewBox=\"0 0 120 120\" width=\"32%\" height=\"32%\"></svg>",
      "PREPAZKA-01"};
}

absl::StatusOr<tmpl::Value> LoadData(bool print, const std::vector<std::string>& files) {
  if (print) return mirvex::ToTemplateValue(SamplePrint());
  if (files.size() < 2) return mirvex::ToTemplateValue(SampleResult());
  auto text = velmor::ReadFile(files[1]);
  if (!text.ok()) return text.status();
  auto json = velmor::JsonReadAll(*text);
  if (!json.ok())
    return absl::InvalidArgumentError(files[1] + ": " + std::string(json.status().message()));
  auto record = mirvex::ExportRecordFromJson(*json);
  if (!record.ok()) {
    return absl::InvalidArgumentError(files[1] + ": " + std::string(record.status().message()));
  }
  return mirvex::ToTemplateValue(*record);
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool print = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--print") {
      print = true;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty() || files.size() > (print ? 1u : 2u)) return Fail(kUsage);

  auto text = velmor::ReadFile(files[0]);
  if (!text.ok()) return Fail(std::string(text.status().message()));
  auto data = LoadData(print, files);
  if (!data.ok()) return Fail(std::string(data.status().message()));
  auto tmpl = tmpl::Template::Parse(*text);
  if (!tmpl.ok()) return Fail(std::string(tmpl.status().message()));
  std::string out;
  absl::Status st = tmpl->Execute(*data, &out);
  if (!st.ok()) return Fail(std::string(st.message()));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : Fail("write standard output failed");
}
