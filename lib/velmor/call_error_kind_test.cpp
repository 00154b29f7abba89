/*
 * Checks that error kinds survive the trip through their names and through absl::Status. The name
 * tests turn kinds into text and back and refuse near misses. The status tests go through
 * CallErrorKindOf, which prefers a valid mark set by WithCallErrorKind and otherwise derives the
 * kind from the status code. The tests share no mutable state, so their order does not matter.
 */
#include "velmor/call_error_kind.h"

#include <set>
#include <string>

#include "absl/strings/cord.h"
#include "gtest/gtest.h"

namespace velmor {
namespace {

// Kept by hand: a kind missing from this list is not covered by the name test, so a new kind needs
// a row here too.
constexpr CallErrorKind kEveryKind[] = {
    CallErrorKind::kUnknown,
    CallErrorKind::kInvalidArgument,
    CallErrorKind::kNotFound,
    CallErrorKind::kFailedPrecondition,
    CallErrorKind::kPermissionDenied,
    CallErrorKind::kResourceExhausted,
    CallErrorKind::kUnavailable,
    CallErrorKind::kDeadlineExceeded,
    CallErrorKind::kCancelled,
    CallErrorKind::kInternal,
    CallErrorKind::kUnregisteredClient,
    CallErrorKind::kEDokladyUnavailable,
    CallErrorKind::kAccessRefused,
};

// Every kind has a name of its own that reads back as that kind: a row left out of the table
// would give its kind the name "unknown", and two rows with one name would read back wrong.
TEST(CallErrorKind, EveryKindHasItsOwnNameThatReadsBack) {
  std::set<std::string> names;
  for (CallErrorKind kind : kEveryKind) {
    const std::string name(CallErrorKindName(kind));
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(ParseCallErrorKind(name), kind) << name;
  }
}

TEST(CallErrorKind, OnlyExactNamesAreRead) {
  for (std::string_view text :
       {"", "Unavailable", "UNAVAILABLE", " unavailable", "unavailable ", "unavailable,not-found",
        "unavailable\n", "edoklady_unavailable", "14"}) {
    EXPECT_EQ(ParseCallErrorKind(text), std::nullopt) << text;
  }
  // The length 13 takes in the zero byte and the x after the 11 letters; a view built from the
  // bare literal would stop at 11 and equal the real name.
  EXPECT_EQ(ParseCallErrorKind(std::string_view("unavailable\0x", 13)), std::nullopt);
}

TEST(CallErrorKind, AMarkOutweighsTheCodeAndKeepsCodeAndText) {
  const absl::Status marked = WithCallErrorKind(absl::NotFoundError("client x not found"),
                                                CallErrorKind::kUnregisteredClient);
  EXPECT_EQ(CallErrorKindOf(marked), CallErrorKind::kUnregisteredClient);
  EXPECT_EQ(marked.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(marked.message(), "client x not found");
  EXPECT_EQ(CallErrorKindOf(absl::NotFoundError("client x not found")), CallErrorKind::kNotFound);
  // Marking a success leaves it a success, so a status can be wrapped without testing it first.
  EXPECT_TRUE(WithCallErrorKind(absl::OkStatus(), CallErrorKind::kInternal).ok());

  // A mark that names no kind (written by anything but WithCallErrorKind) is no mark.
  absl::Status forged = absl::UnavailableError("x");
  forged.SetPayload("type.velmor/CallErrorKind", absl::Cord("access refused"));
  EXPECT_EQ(CallErrorKindOf(forged), CallErrorKind::kUnavailable);
}

// Codes without a matching kind either fold into a near one, as kDataLoss into kInternal, or give
// kUnknown. The value 99 is no code of absl's and must end as kUnknown too.
TEST(CallErrorKind, CodesWithoutAKindOfTheirOwn) {
  const struct {
    absl::StatusCode code;
    CallErrorKind kind;
  } cases[] = {
      {absl::StatusCode::kUnauthenticated, CallErrorKind::kPermissionDenied},
      {absl::StatusCode::kDataLoss, CallErrorKind::kInternal},
      {absl::StatusCode::kOutOfRange, CallErrorKind::kInvalidArgument},
      {absl::StatusCode::kAborted, CallErrorKind::kUnknown},
      {absl::StatusCode::kAlreadyExists, CallErrorKind::kUnknown},
      {absl::StatusCode::kUnimplemented, CallErrorKind::kUnknown},
      {static_cast<absl::StatusCode>(99), CallErrorKind::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallErrorKindOf(absl::Status(c.code, "x")), c.kind) << static_cast<int>(c.code);
  }
}

}  // namespace
}  // namespace velmor
