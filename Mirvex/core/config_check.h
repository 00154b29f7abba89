// The checks a settings record passes before it is saved: addresses, ports, URLs, paths and
// choices that could never work are refused by name, so that no page stores them.
#pragma once

#include "absl/status/status.h"
#include "core/config.h"

namespace mirvex {

// OK, or an InvalidArgument error of kind ErrorKind::kSettingInvalid naming every refused
// key and why ("api_server_listen: port 99999 is not between 1 and 65535; ..."). Empty
// texts pass: the features that need them say so when used.
absl::Status configCheck(const tConfig& config);

}  // namespace mirvex
