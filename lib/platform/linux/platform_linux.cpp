/*
 * Looks everything up afresh on each call and caches nothing, so a changed environment or identity
 * file shows at once.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace velmor::platform {

std::string ProgramDataDir() {
  const char* v = std::getenv("ProgramData");
  if (v != nullptr && *v != '\0') return v;
  return "/var/lib";
}

std::vector<std::string> MachineIdentityFiles() {
  return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

std::string MachineIdentityText() {
  for (const std::string& path : MachineIdentityFiles()) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // An empty file counts like an unreadable one; text is returned untrimmed, including any final
    // newline.
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace velmor::platform
