// Mirvex-Updater: rewrites the desktop configuration file of an older installation.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "Mirvex-Updater/migrate.h"
#include "velmor/datadir.h"
#include "velmor/files.h"
#include "version/console_options.h"

namespace {

constexpr char kUsage[] =
    "Usage: Mirvex-Updater [--help] [--version]\n"
    "Brings the desktop configuration $ProgramData/Velmor/Mirvex/config.json\n"
    "(/var/lib/Velmor/Mirvex/config.json when ProgramData is not set) of an older\n"
    "installation to the current key names. Run it before the upgraded Mirvex starts,\n"
    "as the owner of that file (it needs no root).\n";

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> done =
          velmor::AnswerConsoleOptions(argc, argv, "Mirvex-Updater", kUsage)) {
    return *done;
  }
  const std::string path = velmor::GetDataDir({"Mirvex"}) + "/config.json";
  std::cout << "Config file: " << path << std::endl;
  // The data folder is shared by every user of the machine: a link or another user's file
  // there must not make root read or rewrite anything on that user's say.
  struct stat info;
  absl::StatusOr<std::string> text = velmor::ReadSharedFile(path, &info);
  if (!text.ok()) {
    std::cout << "Error reading config file: " << text.status().message() << std::endl;
    return 0;
  }
  if (geteuid() == 0 && info.st_uid != 0) {
    std::cout << "Error: " << path << " belongs to user " << info.st_uid
              << ", not root; run Mirvex-Updater as that user (it needs no root)" << std::endl;
    return 0;
  }
  // Written to a temporary file and renamed over the old one, so that a failed write
  // leaves the old file whole; the file keeps its owner and mode.
  const absl::Status written =
      velmor::ReplaceSharedFile(path, updater::MigrateConfigText(*text), 0644);
  if (!written.ok()) std::cout << "Error writing config file: " << written.message() << std::endl;
  return 0;
}
