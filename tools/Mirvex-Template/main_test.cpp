// Mirvex-Template run as a program: example templates, data files and the error paths.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "velmor/files.h"

namespace {

using velmor::testing::BuildPath;

std::string Data(const std::string& name) {
  return std::string(VELMOR_SOURCE_DIR) + "/tests/data/templates/" + name;
}

// Drops the trailing newlines first, so "a\nb\n" gives "b"; text without a line break comes back
// whole.
std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// Found through VELMOR_BUILD_DIR, so the tool must be built before these tests run.
std::string Tool() { return BuildPath("tools/Mirvex-Template/Mirvex-Template"); }

// Output equal, byte for byte, to what the reference implementation rendered.
TEST(MirvexTemplate, RendersExampleTemplatesWithData) {
  for (const std::string name : {"export_api", "export_file"}) {
    SCOPED_TRACE(name);
    auto r = velmor::testing::Run({Tool(), Data(name + ".tmpl"), Data("result.json")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, *velmor::ReadFile(Data(name + ".out")));
  }
}

TEST(MirvexTemplate, SampleDataWithoutDataFileAndPrintRecord) {
  auto r = velmor::testing::Run({Tool(), Data("export_file.tmpl")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The text before the first semicolon is the family name that the tool's SampleResult() sets.
  EXPECT_EQ(r.out.substr(0, r.out.find(';')), "Nováková");

  auto p = velmor::testing::Run({Tool(), "--print", Data("print.tmpl")});
  EXPECT_EQ(p.exit_code, 0) << p.err;
  // The image prefix and the SVG markup must come out unescaped; the sample's SVG value itself
  // begins with a line break.
  EXPECT_NE(p.out.find("<img src=\"data:image/png;base64,"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("<div class=\"logo\">\n<svg "), std::string::npos) << p.out;
}

TEST(MirvexTemplate, FailuresEndStandardErrorWithTheirText) {
  velmor::testing::TempRoot root;
  std::string dir = root.path();
  // "ok " comes before the failing field, so the empty output expected below shows that nothing is
  // written when rendering stops half-way. Column 16 in the message is the offset of .X: 5
  // characters for "ok {{" and 11 for .FamilyName.
  ASSERT_TRUE(velmor::WriteFileAtomic(dir + "/bad.tmpl", "ok {{.FamilyName.X}}", 0644).ok());
  // Well-formed JSON with a field the record does not have; the tool puts the data file's path
  // before the message.
  ASSERT_TRUE(
      velmor::WriteFileAtomic(dir + "/unknown.json", "{\"FamilyName\":\"A\",\"Foo\":1}", 0644)
          .ok());
  ASSERT_TRUE(velmor::WriteFileAtomic(dir + "/type.json", "{\"Timestamp\":\"x\"}", 0644).ok());
  // Fails while parsing, before any field is looked up.
  ASSERT_TRUE(velmor::WriteFileAtomic(dir + "/parse.tmpl", "{{if}}", 0644).ok());
  // The usage text has two lines, so only its second, indented one is compared. It is expected
  // when --print gets two files and when there are no arguments at all.
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
  } cases[] = {
      {{dir + "/bad.tmpl"},
       "template: template:1:16: executing \"template\" at <.FamilyName.X>: can't evaluate "
       "field X in type string"},
      {{dir + "/parse.tmpl"}, "template: template:1: missing value for if"},
      {{Data("export_api.tmpl"), dir + "/unknown.json"},
       dir + "/unknown.json: json: unknown field \"Foo\""},
      {{Data("export_api.tmpl"), dir + "/type.json"},
       dir + "/type.json: json: cannot unmarshal string into field tCZeDokladyResult.Timestamp "
             "of type int"},
      {{dir + "/missing.tmpl"}, "open " + dir + "/missing.tmpl: No such file or directory"},
      {{"--print", Data("print.tmpl"), Data("result.json")},
       "       Mirvex-Template --print TEMPLATE_FILE"},
      {{}, "       Mirvex-Template --print TEMPLATE_FILE"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {Tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = velmor::testing::Run(argv);
    // Tells which case failed, as all of them share the checks below.
    SCOPED_TRACE(c.last_line);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LastLine(r.err), c.last_line);
  }
}

}  // namespace
