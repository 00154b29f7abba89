// The e-paper display as an output of the desktop (core/outputs/output.h): its settings are
// read at start-up, it shows the transaction's QR code while a verification polls and its
// default picture between verifications. Every event does nothing unless the QR output is
// "display" (Epd::epdControl), except load().
#pragma once

#include <string_view>

#include "core/epd/epd.h"
#include "core/outputs/output.h"

namespace mirvex {

// `epd` is not owned and outlives this object. Errors are Epd's, unchanged; thread safety is
// Epd's (commands are not serialised: a second one at the same time fails on the busy port).
class EpdDisplay : public Output {
 public:
  explicit EpdDisplay(Epd* epd) : epd_(epd) {}

  std::string_view name() const override { return "epdControl"; }
  // Epd::Get: epdConfig.json, created when missing.
  absl::Status load() override { return epd_->Get(); }
  // "setImage": epdDefault.png.
  absl::Status idle() override { return epd_->epdControl("setImage", "", ""); }
  // "setQR": the composed QR picture.
  absl::Status started(std::string_view qrCode, std::string_view validTo) override {
    return epd_->epdControl("setQR", qrCode, validTo);
  }

 private:
  Epd* epd_;
};

}  // namespace mirvex
