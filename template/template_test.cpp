// The engine against a table of cases whose expected output and error texts were produced by
// the reference implementation of the template language (tests/data/template_cases.json).
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "core/records/records.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "template/template.h"

namespace tmpl {
namespace {

using Json = nlohmann::ordered_json;

// Reads the file on the first call and keeps it until exit, so references into it stay valid.
// Groups() needs it while gtest registers the tests, before a test body runs. A missing or
// malformed file makes parse throw.
const Json& Cases() {
  static const Json doc = [] {
    std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/data/template_cases.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
  }();
  return doc;
}

// Declared early because records and plain values can nest in each other.
Value FromJson(const Json& j);

Value RecordFromJson(const Json& j) {
  std::string type = j["$record"];
  Json fields = j;
  // The marker is removed from a copy, so the converters below see the record's own fields only.
  fields.erase("$record");
  if (type == "tCZeDokladyResult") {
    auto r = mirvex::ExportRecordFromJson(fields);
    EXPECT_TRUE(r.ok()) << r.status();
    // EXPECT_TRUE does not end the function, so a failed conversion still needs a value to return:
    // an empty record.
    return mirvex::ToTemplateValue(r.ok() ? *r : mirvex::tCZeDokladyResult{});
  }
  if (type == "tPrintTemplateData") {
    return mirvex::ToTemplateValue(
        mirvex::tPrintTemplateData{fields.value("QRCode", ""), fields.value("ValidTo", ""),
                                   fields.value("Edokladylogo", ""), fields.value("HostName", "")});
  }
  // Any other type is reported here but still built as a tItem. Absent fields get defaults, and
  // Extra is nil whatever the fixture says.
  EXPECT_EQ(type, "tItem");
  return MakeRecord(
      "main.tItem",
      {{"Name", Value::String(fields.value("Name", ""))},
       {"Count", Value::Int(fields.value("Count", 0))},
       {"Tags", fields.contains("Tags") ? FromJson(fields["Tags"]) : Value::List({})},
       {"Attrs", fields.contains("Attrs") ? FromJson(fields["Attrs"]) : Value::Map({})},
       {"Extra", Value()}});
}

Value FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Value::Int(j.get<int64_t>());
    // The spelling in the JSON decides the kind: 1 becomes an Int, 1.0 a Float64.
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
      // This test must come before the map is built, or a record would reach the template as a map
      // with a "$record" key.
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

// "range/else" gives "range"; without a slash, find returns npos and substr keeps the whole name.
std::string Group(const std::string& name) { return name.substr(0, name.find('/')); }

std::vector<std::string> Groups() {
  std::vector<std::string> groups;
  std::set<std::string> seen;
  for (const Json& c : Cases()["cases"]) {
    std::string g = Group(c["name"]);
    // The set drops repeats while the vector keeps file order. Repeats would give two tests the
    // same name, which gtest refuses.
    if (seen.insert(g).second) groups.push_back(g);
  }
  return groups;
}

class TemplateCases : public ::testing::TestWithParam<std::string> {};

TEST_P(TemplateCases, MatchReference) {
  std::map<std::string, Value> fixtures;
  for (const auto& item : Cases()["fixtures"].items()) {
    fixtures[item.key()] = FromJson(item.value());
  }
  int count = 0;
  for (const Json& c : Cases()["cases"]) {
    std::string name = c["name"];
    // Each parameter walks the full case list and runs its own group's cases only.
    if (Group(name) != GetParam()) continue;
    ++count;
    SCOPED_TRACE(name);
    std::string text = c["template"];
    std::string want_out;
    // Base64 can carry output bytes that are not UTF-8, which a JSON string cannot hold.
    if (c.contains("output_b64")) {
      ASSERT_TRUE(absl::Base64Unescape(c["output_b64"].get<std::string>(), &want_out));
    } else {
      want_out = c["output"];
    }
    std::string want_err = c.value("error", "");
    // A case without data runs with nil as dot; an unknown fixture name makes at() throw.
    Value data = c.contains("data") ? fixtures.at(c["data"]) : Value();

    std::string out;
    // Starts as OK with an empty message, so a case that expects no error passes the same
    // comparison as one that does.
    absl::Status st;
    auto t = Template::Parse(text);
    if (t.ok()) {
      st = t->Execute(data, &out);
    } else {
      // After a parse error `out` is still empty, and it is compared all the same; after an
      // execution error it holds the partial output.
      st = t.status();
    }
    EXPECT_EQ(std::string(st.message()), want_err) << "template: " << text;
    EXPECT_EQ(out, want_out) << "template: " << text;
  }
  // Without this, a group that matched no case would pass unchecked.
  EXPECT_GT(count, 0);
}

// The group becomes part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reference, TemplateCases, ::testing::ValuesIn(Groups()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tmpl
