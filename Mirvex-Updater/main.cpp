// Mirvex-Updater: rewrites the desktop configuration file of an older installation.
#include <iostream>
#include <string>

#include "migrate.h"
#include "velmor/datadir.h"
#include "velmor/files.h"

int main() {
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
