/*
 * Builds paths as text, without asking the file system. GetDataDir puts the platform's data folder
 * and "Velmor" before the caller's parts, and JoinPath hands the joined text to CleanPath.
 */
#include "velmor/datadir.h"

#include "platform/platform.h"

namespace velmor {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In "a/../.." the first ".." removes "a" and the second stays, giving "..". Under a root
      // there is nothing above, so "/../a" becomes "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // No parts give an empty string here, although CleanPath would turn an empty path into ".".
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::string GetDataDir(const std::vector<std::string>& parts) {
  std::string tail;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!tail.empty()) tail += '/';
    tail += p;
  }
  return JoinPath({platform::ProgramDataDir(), "Velmor", tail});
}

std::string GetDataDir(std::initializer_list<std::string_view> parts) {
  return GetDataDir(std::vector<std::string>(parts.begin(), parts.end()));
}

}  // namespace velmor
