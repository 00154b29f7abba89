// Brings an older desktop configuration file to the current key names.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// Renames, as plain text and everywhere in the file, "ww2_preload" to "wv2_preload" and
// then "api_export_empty" to "api_client_export_empty". Running it twice changes nothing
// more: neither new name contains an old one.
std::string MigrateConfigText(std::string_view text);

}  // namespace updater
