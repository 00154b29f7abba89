// The gateway's command line: single-dash options in the usual Go-style form.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct Options {
  std::string service;      // -service: control verb, empty to run
  int instance = 0;         // -instance
  bool version = false;     // -version: print the version and end
  bool health = false;      // -health: ask the running gateway whether it serves, and end
  std::string health_cert;  // -health-cert: the site certificate -health presents (PEM)
  std::string health_key;   // -health-key: its private key (PEM)
  std::string backup;       // -backup: copy the registry to this new file, and end
};

struct ParseResult {
  std::optional<Options> options;  // set when the gateway should go on
  int exit_code = 0;               // otherwise: end with this code...
  std::string output;              // ...after writing this to standard error
};

// Accepts -name value, -name=value and the same with two dashes; the booleans -version
// and -health take no value (or -version=true/false). -h and -help print the usage (exit code 0);
// an undefined option, a missing or malformed value print the reason and the usage (exit
// code 2). Parsing stops at the first non-option argument.
ParseResult ParseCommandLine(const std::vector<std::string>& args);

}  // namespace corvane
