// For tests: Debian's promtool judges a metrics page.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"

namespace corvane::testing {

// Whether promtool (Debian package prometheus) is installed; what a test skipped without it
// says.
inline bool HavePromtool() { return std::system("command -v promtool >/dev/null") == 0; }
inline constexpr char kNoPromtool[] =
    "promtool (Debian package prometheus) is not installed: the page's format is not checked";

// Whether "promtool check metrics" accepts `page` (written to `name` in the test's temporary
// folder).
inline bool PromtoolAccepts(const std::string& page, const std::string& name) {
  const std::string path = ::testing::TempDir() + "/" + name;
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  std::fwrite(page.data(), 1, page.size(), out);
  std::fclose(out);
  return std::system(("promtool check metrics < " + path).c_str()) == 0;
}

}  // namespace corvane::testing
