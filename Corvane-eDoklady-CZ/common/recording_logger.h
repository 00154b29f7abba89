// A logger for tests that keeps every line, marked "I ", "W " or "E " by its level.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace corvane {

class RecordingLogger : public Logger {
 public:
  void Info(std::string_view m) override { Add("I ", m); }
  void Warning(std::string_view m) override { Add("W ", m); }
  void Error(std::string_view m) override { Add("E ", m); }

  // The lines so far, in their order.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  void Add(std::string_view level, std::string_view m) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::string(level) + std::string(m));
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace corvane
