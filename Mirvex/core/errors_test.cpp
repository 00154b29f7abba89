/*
 * Checks the kind table for completeness and distinct texts, and checks that a kind survives being
 * attached, prefixed and turned into JSON. The tests use only the public functions and need no
 * files or devices.
 */
#include "core/errors.h"

#include <set>

#include "gtest/gtest.h"

namespace mirvex {
namespace {

// Kept by hand: a new ErrorKind must be added here too, or the table test does not look at it.
constexpr ErrorKind kAllKinds[] = {
    ErrorKind::kOther,
    ErrorKind::kGatewayUnreachable,
    ErrorKind::kGatewayTimeout,
    ErrorKind::kGatewayRefused,
    ErrorKind::kGatewayIdentity,
    ErrorKind::kGatewayInterrupted,
    ErrorKind::kEDokladyFailed,
    ErrorKind::kExportStatus,
    ErrorKind::kExportTimeout,
    ErrorKind::kExportUntrusted,
    ErrorKind::kExportBadURL,
    ErrorKind::kExportUnreachable,
    ErrorKind::kDisplayMissing,
    ErrorKind::kTemplate,
    ErrorKind::kExportTemplate,
    ErrorKind::kFileUntrusted,
    ErrorKind::kSettingInvalid,
    ErrorKind::kEDokladyUnavailable,
    ErrorKind::kGatewayUnregistered,
};

TEST(ErrorsTest, EveryKindHasItsOwnNameAndCzechTexts) {
  std::set<std::string_view> names;
  std::set<std::string_view> summaries;
  for (ErrorKind kind : kAllKinds) {
    const ErrorAdvice advice = AdviceFor(kind);
    // A kind without a table row comes back as "other", which kOther has already put into the set,
    // so the insert fails and shows the missing row.
    EXPECT_TRUE(names.insert(ErrorKindName(kind)).second) << ErrorKindName(kind);
    EXPECT_TRUE(summaries.insert(advice.summary).second) << advice.summary;
    EXPECT_FALSE(advice.action.empty()) << ErrorKindName(kind);
    EXPECT_EQ(advice.action.back(), '.') << "a whole sentence: " << advice.action;
  }
}

TEST(ErrorsTest, KindTravelsWithTheStatusThroughPrefixes) {
  struct Case {
    absl::Status status;
    ErrorKind kind;
  };
  const Case cases[] = {
      {absl::UnknownError("plain"), ErrorKind::kOther},
      {WithErrorKind(absl::UnavailableError("x"), ErrorKind::kGatewayUnreachable),
       ErrorKind::kGatewayUnreachable},
      {WithErrorKind(absl::DeadlineExceededError("x"), ErrorKind::kExportTimeout),
       ErrorKind::kExportTimeout},
      // A payload of another sender is no kind of ours.
      {[] {
         absl::Status s = absl::UnknownError("x");
         // The key is spelled out because the constant is private to errors.cpp. It must match
         // that constant, or this case stops reaching the name comparison.
         s.SetPayload("type.velmor/mirvex.ErrorKind", absl::Cord("noSuchKind"));
         return s;
       }(),
       ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorKindOf(c.status), c.kind) << c.status;
    // Two prefixes in a row show that the copying repeats: "x" becomes "outer: inner: x", with
    // code and kind as before.
    const absl::Status outer = PrefixError("outer", PrefixError("inner", c.status));
    EXPECT_EQ(ErrorKindOf(outer), c.kind) << outer;
    EXPECT_EQ(outer.code(), c.status.code());
    EXPECT_EQ(outer.message(), "outer: inner: " + std::string(c.status.message()));
    const velmor::OrderedJson json = ErrorAdviceJson(outer);
    EXPECT_EQ(json["kind"], ErrorKindName(c.kind));
    EXPECT_EQ(json["summary"], AdviceFor(c.kind).summary);
    EXPECT_EQ(json["action"], AdviceFor(c.kind).action);
  }
}

TEST(ErrorsTest, AnOkStatusGetsNoKind) {
  EXPECT_TRUE(WithErrorKind(absl::OkStatus(), ErrorKind::kTemplate).ok());
}

}  // namespace
}  // namespace mirvex
