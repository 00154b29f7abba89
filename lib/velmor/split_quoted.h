#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// Splits a command line into arguments: each argument is either a double-quoted run
// without a quote inside (returned without its quotes) or a run of non-white-space
// characters. A quote only opens a quoted argument where an argument begins; a backslash
// is an ordinary character. An empty or all-blank line gives an empty list.
std::vector<std::string> SplitQuoted(std::string_view line);

}  // namespace velmor
