// The cleaning and the translation tables of the values shared with the desktop
// application.
#pragma once

#include <string>
#include <string_view>

#include "common/logger.h"

namespace corvane {

// Line feeds become the two characters \n, then carriage returns \r.
std::string sanitizeString(std::string_view text);

// The "To" of the first row of the translation table `file` in `data_dir` whose "From"
// equals `value`; `value` itself when there is none or the table cannot be read (logged).
// The table is read afresh on every call.
std::string translateValue(const std::string& data_dir, const std::string& file,
                           const std::string& value, Logger& logger);

}  // namespace corvane
