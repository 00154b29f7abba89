/*
 * Scans the table from its first row, comparing whole names case-sensitively, without trimming.
 */
#include "verification/attributes.h"

namespace velmor {

std::optional<size_t> AttributeIndex(std::string_view name) {
  for (size_t i = 0; i < kAttributeCount; ++i) {
    if (name == kAttributes[i].attribute) return i;
  }
  return std::nullopt;
}

}  // namespace velmor
