// The command line of the console tools: they answer --help and --version the way Linux
// programs do and take no other argument.
#pragma once

#include <iostream>
#include <optional>
#include <string_view>

#include "version/velmor_version.h"

namespace velmor {

// `--help` writes `usage` to standard output, `--version` writes "PROGRAM VERSION"; both
// end the program with exit code 0. Any other argument is refused on standard error
// (exit code 2). Returns the exit code when the program is to end, nothing when it goes on.
inline std::optional<int> AnswerConsoleOptions(int argc, char** argv, std::string_view program,
                                               std::string_view usage) {
  if (argc < 2) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--help") {
    std::cout << usage;
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::cout << program << " " << kVersion << "\n";
    return 0;
  }
  const std::string_view refused = arg == "--help" || arg == "--version" ? argv[2] : arg;
  std::cerr << program << ": unrecognized argument '" << refused << "'\n"
            << "Try '" << program << " --help' for more information.\n";
  return 2;
}

}  // namespace velmor
