/*
 * Checks the attribute table row by row and the lookup that searches it, with no state shared
 * between the tests.
 */
#include "verification/attributes.h"

#include <set>
#include <string>

#include "gtest/gtest.h"

namespace velmor {
namespace {

// Every column names each attribute once, so no two rows can meet in one place.
TEST(AttributesTest, EveryNameIsUniqueInItsColumn) {
  const std::pair<const char*, const char * Attribute::*> columns[] = {
      {"attribute", &Attribute::attribute}, {"field", &Attribute::field}, {"key", &Attribute::key},
      {"record", &Attribute::record},       {"label", &Attribute::label},
  };
  for (const auto& [column, member] : columns) {
    std::set<std::string> seen;
    for (const Attribute& a : kAttributes) {
      // Ends the test at a null name, because the lines below build a std::string from it.
      ASSERT_NE(a.*member, nullptr) << column;
      EXPECT_FALSE(std::string(a.*member).empty()) << column;
      // `seen` starts empty for each column, so "portrait" may stand under both `attribute` and
      // `key`, but not twice under one.
      EXPECT_TRUE(seen.insert(a.*member).second) << column << " " << a.*member;
    }
  }
}

TEST(AttributesTest, TranslatedAttributesNameTheirTable) {
  for (const Attribute& a : kAttributes) {
    EXPECT_EQ(a.kind == AttributeKind::kTranslated, a.translation != nullptr) << a.attribute;
  }
}

TEST(AttributesTest, IndexByEDokladyName) {
  for (size_t i = 0; i < kAttributeCount; ++i) {
    EXPECT_EQ(AttributeIndex(kAttributes[i].attribute), i);
  }
  // Near misses: a capital, a trailing space, and "FamilyName", which is a `field` name.
  for (const char* unknown : {"", "Family_name", "family_name ", "FamilyName", "documentName"}) {
    EXPECT_EQ(AttributeIndex(unknown), std::nullopt) << unknown;
  }
}

}  // namespace
}  // namespace velmor
