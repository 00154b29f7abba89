/*
 * Derives the names, stored arguments and data folder from the instance number: 2 gives the
 * service "Corvane-eDoklady-CZ-2" and the folder part "Instance-2", while 7 counts as unnumbered
 * and adds neither.
 */
#include "site/instance.h"

#include "absl/strings/str_cat.h"

namespace corvane {

std::string Instance::ServiceName() const {
  return numbered() ? absl::StrCat(kAppName, "-", raw_) : kAppName;
}

std::string Instance::DisplayName() const { return absl::StrCat("Velmor ", ServiceName()); }

std::vector<std::string> Instance::ServiceArguments() const {
  if (!numbered()) return {};
  return {"-instance", std::to_string(raw_)};
}

std::vector<std::string> Instance::DataDirParts() const {
  if (!numbered()) return {kAppName};
  return {kAppName, absl::StrCat("Instance-", raw_)};
}

}  // namespace corvane
