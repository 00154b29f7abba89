/*
 * Checks the rules that the rows of the attribute table must keep, so that a careless new row
 * fails here. The lookup by name and PercentEncode are each run over a list of inputs.
 */
#include "velmor/attributes.h"

#include <set>
#include <string>

#include "gtest/gtest.h"
#include "velmor/percent.h"

namespace velmor {
namespace {

// Every column names each attribute once, so no two rows can meet in one place.
TEST(AttributesTest, EveryNameIsUniqueInItsColumn) {
  const std::pair<const char*, const char * Attribute::*> columns[] = {
      {"attribute", &Attribute::attribute},
      {"field", &Attribute::field},
      {"key", &Attribute::key},
      {"record", &Attribute::record},
  };
  for (const auto& [column, member] : columns) {
    std::set<std::string> seen;
    for (const Attribute& a : kAttributes) {
      ASSERT_NE(a.*member, nullptr) << column;
      EXPECT_FALSE(std::string(a.*member).empty()) << column;
      // The set holds strings, so texts are compared and not pointers; insert reports false for a
      // repeated one.
      EXPECT_TRUE(seen.insert(a.*member).second) << column << " " << a.*member;
    }
  }
}

TEST(AttributesTest, TranslatedAttributesNameTheirTable) {
  for (const Attribute& a : kAttributes) {
    // Tests both directions: a translated row without a file fails, and so does a file on any
    // other kind.
    EXPECT_EQ(a.kind == AttributeKind::kTranslated, a.translation != nullptr) << a.attribute;
  }
}

TEST(AttributesTest, IndexByEDokladyName) {
  for (size_t i = 0; i < kAttributeCount; ++i) {
    EXPECT_EQ(AttributeIndex(kAttributes[i].attribute), i);
  }
  // Near misses: wrong case, a trailing space, and the spelling of another column.
  for (const char* unknown : {"", "Family_name", "family_name ", "FamilyName", "documentName"}) {
    EXPECT_EQ(AttributeIndex(unknown), std::nullopt) << unknown;
  }
}

TEST(PercentEncodeTest, Table) {
  // Letters and digits need no listing here: "Az09" comes through unchanged. Encoding goes by
  // bytes, so "á", two bytes in UTF-8, becomes %C3%A1.
  constexpr char kUnreserved[] = "-._~";
  const struct {
    std::string text, keep, want;
  } cases[] = {
      {"", kUnreserved, ""},
      {"Az09-._~", kUnreserved, "Az09-._~"},
      {"a b/c?d#e%f", kUnreserved, "a%20b%2Fc%3Fd%23e%25f"},
      {"Kancelář", kUnreserved, "Kancel%C3%A1%C5%99"},
      {std::string("\0\x7f\xff", 3), kUnreserved, "%00%7F%FF"},
      {"/a b/{x}?", "/", "/a%20b/%7Bx%7D%3F"},
      {"-._~", "", "%2D%2E%5F%7E"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text, c.keep), c.want) << c.text;
}

}  // namespace
}  // namespace velmor
