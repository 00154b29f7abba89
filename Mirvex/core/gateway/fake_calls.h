// A stand-in for the gateway in the desktop features' unit tests: answers every call from
// what the test set and counts the calls. Header-only; for tests only.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "core/gateway/calls.h"

namespace mirvex::testing {

class FakeGatewayCalls final : public GatewayCalls {
 public:
  // GetQRCode's answer; GetNewQRCode gives `renewed` and makes it the current code.
  void setCodes(velmor::QRCode current, velmor::QRCode renewed) {
    std::lock_guard lock(mu_);
    current_ = std::move(current);
    renewed_ = std::move(renewed);
  }
  // The start's answer, then one answer per poll (the last one repeats).
  void setTransactions(velmor::Transaction started,
                       std::deque<absl::StatusOr<velmor::Transaction>> polls) {
    std::lock_guard lock(mu_);
    started_ = std::move(started);
    polls_ = std::move(polls);
  }
  // When not OK, every call fails with it.
  void setFailure(absl::Status failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }

  int renewals() const {
    std::lock_guard lock(mu_);
    return renewals_;
  }
  int polls() const {
    std::lock_guard lock(mu_);
    return pollCount_;
  }

  absl::StatusOr<velmor::QRCode> getQRCode(const std::string&) const override {
    std::lock_guard lock(mu_);
    if (!failure_.ok()) return failure_;
    return current_;
  }
  absl::StatusOr<velmor::QRCode> getNewQRCode(const std::string&) const override {
    std::lock_guard lock(mu_);
    if (!failure_.ok()) return failure_;
    ++renewals_;
    current_ = renewed_;
    return current_;
  }
  absl::StatusOr<velmor::Transaction> startServerTransaction(
      const velmor::Request&) const override {
    std::lock_guard lock(mu_);
    if (!failure_.ok()) return failure_;
    return started_;
  }
  absl::StatusOr<velmor::Transaction> getServerTransaction(const std::string&) const override {
    std::lock_guard lock(mu_);
    ++pollCount_;
    if (!failure_.ok()) return failure_;
    if (polls_.empty()) return started_;
    absl::StatusOr<velmor::Transaction> next = polls_.front();
    if (polls_.size() > 1) polls_.pop_front();
    return next;
  }

 private:
  mutable std::mutex mu_;
  mutable velmor::QRCode current_;
  velmor::QRCode renewed_;
  velmor::Transaction started_;
  mutable std::deque<absl::StatusOr<velmor::Transaction>> polls_;
  absl::Status failure_;
  mutable int renewals_ = 0;
  mutable int pollCount_ = 0;
};

}  // namespace mirvex::testing
