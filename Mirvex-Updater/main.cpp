// Mirvex-Updater: rewrites the desktop configuration file of an older installation.
#include <iostream>
#include <string>

#include "console_options.h"
#include "migrate.h"
#include "velmor/datadir.h"
#include "velmor/files.h"

namespace {

constexpr char kUsage[] =
    "Usage: Mirvex-Updater [--help] [--version]\n"
    "Brings the desktop configuration $ProgramData/Velmor/Mirvex/config.json\n"
    "(/var/lib/Velmor/Mirvex/config.json when ProgramData is not set) of an older\n"
    "installation to the current key names. Run it before the upgraded Mirvex starts.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> done =
          velmor::AnswerConsoleOptions(argc, argv, "Mirvex-Updater", kUsage)) {
    return *done;
  }
  const std::string path = velmor::GetDataDir({"Mirvex"}) + "/config.json";
  std::cout << "Config file: " << path << std::endl;
  absl::StatusOr<std::string> text = velmor::ReadFile(path);
  if (!text.ok()) {
    std::cout << "Error reading config file: " << text.status().message() << std::endl;
    return 0;
  }
  // Written to a temporary file and renamed over the old one, so that a failed write
  // leaves the old file whole.
  const absl::Status written =
      velmor::WriteFileAtomic(path, updater::MigrateConfigText(*text), 0644);
  if (!written.ok()) std::cout << "Error writing config file: " << written.message() << std::endl;
  return 0;
}
