// The engine against a table of cases whose expected output and error texts were produced by
// the reference implementation of the template language (tests/data/template_cases.json).
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "core/records/records.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "support/memory.h"
#include "template/template.h"

namespace tmpl {
namespace {

using Json = nlohmann::ordered_json;

// Parsed on the first call and kept for the process, so references into the document stay valid.
// An unreadable file leaves the text empty, and parsing that throws.
const Json& Cases() {
  static const Json doc = [] {
    std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/data/template_cases.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
  }();
  return doc;
}

// Declared ahead because the two converters call each other: a record's fields may hold further
// lists, maps and records.
Value FromJson(const Json& j);

Value RecordFromJson(const Json& j) {
  std::string type = j["$record"];
  // Works on a copy so that the type marker can be removed before the remaining keys are read as
  // fields.
  Json fields = j;
  fields.erase("$record");
  if (type == "tCZeDokladyResult") {
    auto r = mirvex::ExportRecordFromJson(fields);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this function
    // must return one. A failed conversion is reported and an empty record stands in.
    EXPECT_TRUE(r.ok()) << r.status();
    return mirvex::ToTemplateValue(r.ok() ? *r : mirvex::tCZeDokladyResult{});
  }
  if (type == "tPrintTemplateData") {
    return mirvex::ToTemplateValue(
        mirvex::tPrintTemplateData{fields.value("QRCode", ""), fields.value("ValidTo", ""),
                                   fields.value("Edokladylogo", ""), fields.value("HostName", "")});
  }
  // An unknown type name fails the test but still yields a record of this shape. Absent fields get
  // empty defaults, and Extra is nil whatever the JSON holds.
  EXPECT_EQ(type, "tItem");
  return MakeRecord(
      "main.tItem",
      {{"Name", Value::String(fields.value("Name", ""))},
       {"Count", Value::Int(fields.value("Count", 0))},
       {"Tags", fields.contains("Tags") ? FromJson(fields["Tags"]) : Value::List({})},
       {"Attrs", fields.contains("Attrs") ? FromJson(fields["Attrs"]) : Value::Map({})},
       {"Extra", Value()}});
}

// The JSON spelling picks the kind: 7 becomes an Int and 7.0 a Float64, which templates can tell
// apart.
Value FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Value::Int(j.get<int64_t>());
    case Json::value_t::number_float:
      return Value::Float64(j.get<double>());
    case Json::value_t::string:
      return Value::String(j.get<std::string>());
    case Json::value_t::array: {
      ValueList items;
      for (const Json& e : j) items.push_back(FromJson(e));
      return Value::List(std::move(items));
    }
    case Json::value_t::object: {
      // Must come before the map branch, otherwise a record would turn into a plain map with the
      // marker as one of its keys.
      if (j.contains("$record")) return RecordFromJson(j);
      ValueMap entries;
      for (const auto& item : j.items()) entries[item.key()] = FromJson(item.value());
      return Value::Map(std::move(entries));
    }
    default:
      ADD_FAILURE() << "unexpected fixture value " << j.dump();
      return Value();
  }
}

// The part of a case name before the first slash: "a/b" gives "a". Without a slash, find returns
// npos and substr keeps the whole name.
std::string Group(const std::string& name) { return name.substr(0, name.find('/')); }

std::vector<std::string> Groups() {
  std::vector<std::string> groups;
  std::set<std::string> seen;
  for (const Json& c : Cases()["cases"]) {
    std::string g = Group(c["name"]);
    // The set only filters out repeats; the vector keeps the groups in order of first appearance.
    if (seen.insert(g).second) groups.push_back(g);
  }
  return groups;
}

// The parameter is a group name, so each group runs and reports as its own test.
class TemplateCases : public ::testing::TestWithParam<std::string> {};

TEST_P(TemplateCases, MatchReference) {
  std::map<std::string, Value> fixtures;
  for (const auto& item : Cases()["fixtures"].items()) {
    fixtures[item.key()] = FromJson(item.value());
  }
  int count = 0;
  for (const Json& c : Cases()["cases"]) {
    std::string name = c["name"];
    if (Group(name) != GetParam()) continue;
    ++count;
    SCOPED_TRACE(name);
    std::string text = c["template"];
    std::string want_out;
    // Base64 can carry bytes that are not valid UTF-8, which a JSON string cannot.
    if (c.contains("output_b64")) {
      ASSERT_TRUE(absl::Base64Unescape(c["output_b64"].get<std::string>(), &want_out));
    } else {
      want_out = c["output"];
    }
    // A case without an error expects the empty message of an OK status, so success is checked by
    // the same comparison as failure.
    std::string want_err = c.value("error", "");
    // Without a data key the template runs on nil; an unknown fixture name makes at() throw.
    Value data = c.contains("data") ? fixtures.at(c["data"]) : Value();

    std::string out;
    absl::Status st;
    auto t = Template::Parse(text);
    if (t.ok()) {
      st = t->Execute(data, &out);
    } else {
      st = t.status();
    }
    // Parse and execution errors share one expected text. The output is compared after a failure
    // too: empty if parsing failed, otherwise whatever was written before the error.
    EXPECT_EQ(std::string(st.message()), want_err) << "template: " << text;
    EXPECT_EQ(out, want_out) << "template: " << text;
    // Limits far above what a case makes change nothing.
    if (t.ok()) {
      std::string bounded;
      st = t->Execute(data, &bounded, Limits{64 << 20, std::chrono::seconds(60)});
      EXPECT_EQ(std::string(st.message()), want_err) << "bounded, template: " << text;
      EXPECT_EQ(bounded, want_out) << "bounded, template: " << text;
    }
  }
  // Keeps a group that matches no case from passing without checking anything.
  EXPECT_GT(count, 0);
}

// `levels` named templates, each running the one below it twice: 2^levels times `leaf`.
std::string Doubling(int levels, const std::string& leaf) {
  std::string text = absl::StrCat("{{define \"t0\"}}", leaf, "{{end}}");
  for (int i = 1; i <= levels; ++i) {
    // Each level adds one short definition but doubles the calls, so the text grows linearly while
    // the work grows as 2^levels.
    absl::StrAppend(&text, "{{define \"t", i, "\"}}{{template \"t", i - 1, "\"}}{{template \"t",
                    i - 1, "\"}}{{end}}");
  }
  return absl::StrCat(text, "{{template \"t", levels, "\"}}");
}

// Templates written to exhaust the machine stop at the caller's limits with their own
// error, and the memory they reach stays near the output limit.
TEST(Limits, StopBombsWithAClearError) {
  constexpr size_t kMaxOutput = 1 << 20;
  const Limits limits{kMaxOutput, std::chrono::milliseconds(300)};
  struct Case {
    const char* name;
    std::string text;
    absl::StatusCode code;
    const char* error;
  };
  const std::string pad = "{{$x := \"0123456789abcdef\"}}";
  std::string variables = pad;
  // Writes no output, so the limit has to act on the text printf builds. From 16 bytes, 16
  // doublings reach exactly 1048576, and the 17th goes beyond it.
  for (int i = 0; i < 40; ++i) variables += "{{$x = printf \"%s%s\" $x $x}}";
  std::string widths = "{{printf \"";
  for (int i = 0; i < 2000; ++i) widths += "%1000000d";
  widths += "\" 1}}";
  const Case cases[] = {
      {"output doubled 40 times", Doubling(40, "Bohumil Podvrh, 700101/0001"),
       absl::StatusCode::kResourceExhausted, "output exceeds the limit of 1048576 bytes"},
      {"a variable doubled 40 times", variables, absl::StatusCode::kResourceExhausted,
       "output exceeds the limit of 1048576 bytes"},
      {"widths of 2 GB in one printf", widths, absl::StatusCode::kResourceExhausted,
       "output exceeds the limit of 1048576 bytes"},
      {"2^40 calls that write nothing", Doubling(40, ""), absl::StatusCode::kDeadlineExceeded,
       "execution exceeds the time limit of 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<Template> t = Template::Parse(c.text);
    ASSERT_TRUE(t.ok()) << t.status();
    // Read after parsing, so that the difference below covers the execution alone.
    const long before = velmor::testing::PeakRssKiB();
    std::string out;
    const absl::Status st = t->Execute(Value(), &out, limits);
    EXPECT_EQ(st.code(), c.code) << st;
    EXPECT_THAT(std::string(st.message()), ::testing::StartsWith("template: template:1:"));
    EXPECT_THAT(std::string(st.message()), ::testing::EndsWith(c.error));
    EXPECT_LE(out.size(), kMaxOutput);
    EXPECT_LT(velmor::testing::PeakRssKiB() - before,
              64 * 1024 + velmor::testing::kSanitizerQuarantineKiB)
        << "KiB more at the peak";
  }
}

// Output up to the limit is written in full; one byte more is refused.
TEST(Limits, OutputUpToTheLimit) {
  // Four levels run the leaf 2^4 = 16 times, and 16 times 2 bytes is 32, exactly the first limit
  // below.
  absl::StatusOr<Template> t = Template::Parse(Doubling(4, "ab"));
  ASSERT_TRUE(t.ok()) << t.status();
  std::string out;
  ASSERT_TRUE(t->Execute(Value(), &out, Limits{32}).ok());
  std::string want;
  for (int i = 0; i < 16; ++i) want += "ab";
  EXPECT_EQ(out, want);
  // Execution appends, so text already in the string must survive a refused run. Only these four
  // bytes are checked, not how much output follows them.
  out = "kept";
  EXPECT_EQ(t->Execute(Value(), &out, Limits{31}).code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(out.substr(0, 4), "kept");
}

// The group name becomes the test name suffix, which googletest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reference, TemplateCases, ::testing::ValuesIn(Groups()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tmpl
