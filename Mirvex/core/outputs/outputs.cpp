/*
 * Hands each event to the registered outputs. Start-up, idle and started walk the list in the
 * order it was filled, while the two exports walk it once per route, so the route tables outrank
 * the order of registration.
 */
#include "core/outputs/output.h"

#include "core/log.h"

namespace mirvex {
namespace {

// The approval tells the counter's systems before anything is written on the workstation;
// the closing export writes the file before it posts.
constexpr Route kApprovalOrder[] = {Route::kReceiver, Route::kFiles, Route::kDevice};
// A route missing from one of these tables would be skipped by that export without an error.
constexpr Route kClosingOrder[] = {Route::kFiles, Route::kReceiver, Route::kDevice};

}  // namespace

void Outputs::add(Route route, std::unique_ptr<Output> output) {
  outputs_.emplace_back(route, std::move(output));
}

absl::Status Outputs::load() {
  for (const auto& [route, output] : outputs_) {
    if (absl::Status s = output->load(); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status Outputs::idle() {
  absl::Status first;
  // Update keeps an error it already holds, yet its argument is evaluated first, so an output is
  // still called after an earlier one failed.
  for (const auto& [route, output] : outputs_) first.Update(output->idle());
  return first;
}

absl::Status Outputs::started(std::string_view qrCode, std::string_view validTo) {
  absl::Status first;
  for (const auto& [route, output] : outputs_) first.Update(output->started(qrCode, validTo));
  return first;
}

absl::Status Outputs::approved(const tConfig& config, const tCZeDokladyResult& record) {
  for (Route route : kApprovalOrder) {
    // With a file output added before a receiver, the approval still calls the receiver first.
    for (const auto& [own, output] : outputs_) {
      if (own != route) continue;
      if (absl::Status s = output->approved(config, record); !s.ok()) return s;
    }
  }
  return absl::OkStatus();
}

void Outputs::closing(const tConfig& config, const tCZeDokladyResult& record) {
  for (Route route : kClosingOrder) {
    for (const auto& [own, output] : outputs_) {
      if (own != route) continue;
      if (absl::Status s = output->closing(config, record); !s.ok()) {
        LogError("%s: %s", std::string(output->name()), std::string(s.message()));
        // Leaves the inner loop only: after a failed file output the receivers still get the
        // record.
        break;
      }
    }
  }
}

absl::Status Outputs::display(std::string_view action, std::string_view text,
                              std::string_view validTo) {
  if (action == "setQR") return started(text, validTo);
  if (action == "setImage") return idle();
  return absl::InvalidArgumentError("invalid action");
}

}  // namespace mirvex
