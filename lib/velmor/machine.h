// The machine identity that serves the desktop application as its default client
// identifier.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

// The machine's identity as a lower-case GUID (8-4-4-4-12 hex digits), or the empty text
// on any failure. Never reports an error. Thread-safe.
std::string GetMachineGUID();

// Formats the text of a machine-id file (32 hex digits, surrounding white space allowed)
// as a lower-case GUID; the empty text when it is not exactly 32 hex digits.
std::string MachineGUIDFromIdText(std::string_view text);

}  // namespace velmor
