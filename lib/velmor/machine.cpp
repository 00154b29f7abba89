/*
 * Trims and checks an identity text and rewrites it as a dashed GUID; GetMachineGUID passes the
 * platform's text through the same checks.
 */
#include "velmor/machine.h"

#include <cctype>

#include "platform/platform.h"

namespace velmor {

std::string MachineGUIDFromIdText(std::string_view text) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() != 32) return {};
  std::string guid;
  guid.reserve(36);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isxdigit(c) == 0) return {};
    // Dashes go in before digits 8, 12, 16 and 20, counted from 0, which turns 32 characters into
    // 36.
    if (i == 8 || i == 12 || i == 16 || i == 20) guid += '-';
    guid += static_cast<char>(std::tolower(c));
  }
  return guid;
}

std::string GetMachineGUID() { return MachineGUIDFromIdText(platform::MachineIdentityText()); }

}  // namespace velmor
