// The operating-system facilities that the common library builds on. Each function has
// one implementation per platform (platform/linux/ now); the logic above stays portable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::platform {

// The machine-wide application-data folder: $ProgramData when set and not empty, else
// /var/lib.
std::string ProgramDataDir();

// The raw text of the machine's identity (for example the 32 hex digits of
// /etc/machine-id), or the empty text when none can be read.
std::string MachineIdentityText();

// Files consulted by MachineIdentityText, in order.
std::vector<std::string> MachineIdentityFiles();

}  // namespace velmor::platform
