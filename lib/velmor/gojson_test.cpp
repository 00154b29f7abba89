/*
 * Checks the JSON helpers on literal texts: the exact output of both writers, how much of a text
 * each reader takes, and how the getters treat matching, missing, null and ill-typed members.
 * Where no write is expected, the output variable is preloaded so that one would show.
 */
#include "velmor/gojson.h"

#include "gtest/gtest.h"

namespace velmor {
namespace {

TEST(GoJsonTest, IndentEscapesHtmlAndLineSeparators) {
  // Inserted as b, a, e and expected in that order; an object type that sorts its keys would put a
  // first.
  OrderedJson j;
  j["b"] = "<a href=\"x\">&</a>";
  // The bytes C5 A1 are an ordinary non-ASCII letter and must pass unescaped, unlike the separator
  // before them.
  j["a"] = OrderedJson::object({{"n", 1}, {"u", "\xE2\x80\xA8 \xC5\xA1"}});
  j["e"] = OrderedJson::object();
  EXPECT_EQ(JsonIndent(j),
            "{\n  \"b\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n"
            "  \"a\": {\n    \"n\": 1,\n    \"u\": \"\\u2028 \xC5\xA1\"\n  },\n  \"e\": {}\n}");
  EXPECT_EQ(JsonCompact(j), R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e",)"
                            R"("a":{"n":1,"u":"\u2028 š"},"e":{}})");
}

TEST(GoJsonTest, ReadFirstIgnoresTrailingText) {
  auto j = JsonReadFirst(R"({"a": 1} {"a": 2} garbage)");
  ASSERT_TRUE(j.ok()) << j.status();
  EXPECT_EQ((*j)["a"], 1);
  EXPECT_FALSE(JsonReadFirst("").ok());
  EXPECT_FALSE(JsonReadFirst("{\"a\":").ok());
  EXPECT_FALSE(JsonReadAll(R"({"a": 1} x)").ok());
}

TEST(GoJsonTest, MembersMatchWithoutCaseLastWins) {
  auto j = JsonReadAll(R"({"Port": 1, "name": "x", "PORT": 2, "flag": true, "s": 5})");
  ASSERT_TRUE(j.ok());
  int64_t port = 0;
  ASSERT_TRUE(JsonGetInt(*j, "tConfig", "port", &port).ok());
  EXPECT_EQ(port, 2);
  std::string name = "keep";
  ASSERT_TRUE(JsonGetString(*j, "tConfig", "missing", &name).ok());
  EXPECT_EQ(name, "keep");
  bool flag = false;
  ASSERT_TRUE(JsonGetBool(*j, "tConfig", "FLAG", &flag).ok());
  EXPECT_TRUE(flag);
  const absl::Status wrong = JsonGetString(*j, "tConfig", "s", &name);
  EXPECT_EQ(wrong.message(), "json: cannot unmarshal number into field tConfig.s of type string");
}

TEST(GoJsonTest, IntRefusesFractionsAndOverflow) {
  // 1e3 is whole but parsed as a float, and 18446744073709551615 is the largest uint64_t, too
  // large for the signed result.
  for (const char* text : {R"({"p": 1.5})", R"({"p": 1e3})", R"({"p": "1"})",
                           R"({"p": 18446744073709551615})", R"({"p": true})"}) {
    auto j = JsonReadAll(text);
    ASSERT_TRUE(j.ok()) << text;
    int64_t v = 7;
    EXPECT_FALSE(JsonGetInt(*j, "r", "p", &v).ok()) << text;
    EXPECT_EQ(v, 7);
  }
  auto null_value = JsonReadAll(R"({"p": null})");
  int64_t v = 7;
  EXPECT_TRUE(JsonGetInt(*null_value, "r", "p", &v).ok());
  EXPECT_EQ(v, 7);
}

}  // namespace
}  // namespace velmor
