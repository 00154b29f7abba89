// What the desktop hands a verification to: the counter's own systems (the HTTP export), the
// workstation (the export files, the external program) and the citizen's side of the counter
// (the e-paper display). Each is an Output; the site's outputs are built in one place
// (core/outputs/site.h) and walked by Outputs, which the verification flow, the approval and
// closing exports and the start-up tell.
//
// Events of one program run, in this order:
//   load()                      once at start-up; an error ends the start
//   idle()                      at start-up (QR output "display") and after every polling
//   for each verification:
//     started(qr, validTo)      the polling task begins: the transaction's QR code
//     approved(config, record)  the clerk approved (at most once): the filtered record
//     closing(config, record)   the window closed: the emptied record (action "cancel"),
//                               only when no approval export succeeded
//     idle()                    the polling task ended, whatever the outcome; it may come
//                               before or after approved() and closing()
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "core/config.h"
#include "core/records/records.h"

namespace mirvex {

// An output of the desktop. Every event has a default that does nothing and succeeds, so an
// output states only what it acts on.
//
// Errors: each event returns the output's own error text unchanged (the pages show it, or
// the callers log it); an output never retries.
// Thread safety: events may arrive from any thread (start-up, the polling task, the pages'
// worker tasks, the window's close handler), several at once; an output guards what it
// keeps itself.
class Output {
 public:
  virtual ~Output() = default;

  // The prefix of this output's lines in the log ("NAME: error").
  virtual std::string_view name() const = 0;

  // Start-up: reads what the output keeps (its settings file).
  virtual absl::Status load() { return absl::OkStatus(); }
  // Back to the picture between verifications.
  virtual absl::Status idle() { return absl::OkStatus(); }
  // A verification's polling began with the transaction's QR code and its end of validity
  // (RFC 3339 text).
  virtual absl::Status started(std::string_view /*qrCode*/, std::string_view /*validTo*/) {
    return absl::OkStatus();
  }
  // The approval export: `record` is already filtered by the dataset; `config` is the
  // configuration the whole export runs under.
  virtual absl::Status approved(const tConfig& /*config*/, const tCZeDokladyResult& /*record*/) {
    return absl::OkStatus();
  }
  // The closing export of the emptied record.
  virtual absl::Status closing(const tConfig& /*config*/, const tCZeDokladyResult& /*record*/) {
    return absl::OkStatus();
  }
};

// Which export an output belongs to. The approval tells the receiver route, then the file
// route; the closing export tells the file route, then the receiver route; device outputs
// come last in both. Within a route the outputs hear in the order they were added, and a
// failure ends the route (in the approval: the whole export).
enum class Route { kReceiver, kFiles, kDevice };

// The site's outputs, owned, in the order of their registration.
//
// Thread safety: add() only while the list is being built, before it is shared; every other
// member may then be called from any thread, several at once.
class Outputs {
 public:
  Outputs() = default;
  Outputs(Outputs&&) = default;
  Outputs& operator=(Outputs&&) = default;

  void add(Route route, std::unique_ptr<Output> output);

  // load() of every output in order; the first error ends it and is returned.
  absl::Status load();
  // idle() / started() of every output; each hears it whatever the others answered, and the
  // first error is returned.
  absl::Status idle();
  absl::Status started(std::string_view qrCode, std::string_view validTo);
  // The approval: every output in route order until the first failure, which is returned.
  absl::Status approved(const tConfig& config, const tCZeDokladyResult& record);
  // The closing export: every output in route order; a failure is logged ("NAME: error")
  // and ends its route.
  void closing(const tConfig& config, const tCZeDokladyResult& record);

  // The verification flow's display hook (Flow::DisplayControl): "setQR" with the QR text
  // and validity is started(), "setImage" is idle(); other actions: "invalid action".
  absl::Status display(std::string_view action, std::string_view text, std::string_view validTo);

 private:
  std::vector<std::pair<Route, std::unique_ptr<Output>>> outputs_;
};

}  // namespace mirvex
