// The machine-wide data folder shared by every program of the family.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// Joins the machine-wide application-data folder, "Velmor" and `parts` (empty parts are
// skipped) and cleans the result lexically. Never fails; the folder is neither created
// nor tested. Thread-safe.
std::string GetDataDir(const std::vector<std::string>& parts = {});
std::string GetDataDir(std::initializer_list<std::string_view> parts);

// Joins `parts` with '/' (empty parts skipped) and cleans the result lexically: repeated
// separators collapse, "." parts disappear and ".." removes the part before it.
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view path);

}  // namespace velmor
