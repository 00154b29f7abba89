/*
 * Makes two replacement passes over a copy of the text; nothing parses it, so invalid JSON is
 * accepted too.
 */
#include "Mirvex-Updater/migrate.h"

#include "absl/strings/str_replace.h"

namespace updater {

std::string MigrateConfigText(std::string_view text) {
  std::string out(text);
  absl::StrReplaceAll({{"ww2_preload", "wv2_preload"}}, &out);
  absl::StrReplaceAll({{"api_export_empty", "api_client_export_empty"}}, &out);
  return out;
}

}  // namespace updater
