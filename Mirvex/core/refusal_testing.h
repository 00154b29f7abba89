// For tests of files that another local user could have written: the pages' events as the
// shell would deliver them, and ways of making a file look like another user's.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shell.h"

namespace mirvex::testing {

// Keeps every event as "NAME PAYLOAD".
struct RecordingEvents : EventSink {
  void emit(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mu);
    seen.push_back(std::string(name) + " " + payload);
  }
  // The events so far, forgotten here.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// As anybody: a file that everybody may write; as root also a file of another user.
inline std::vector<std::function<int(const std::string&)>> Strangers() {
  std::vector<std::function<int(const std::string&)>> out = {
      [](const std::string& path) { return chmod(path.c_str(), 0666); }};
  if (geteuid() == 0) {
    out.push_back([](const std::string& path) { return chown(path.c_str(), 65534, 65534); });
  }
  return out;
}

}  // namespace mirvex::testing
