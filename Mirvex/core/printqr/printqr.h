// The printed QR code: the counter's code fetched for printing and kept in printQR.json,
// the print page rendered from templateQR.tmpl, the counter's current code written as
// qr.yaml and qr.png for other programs, and the free template text of template.tmpl.
//
// Thread safety: every member may be called from any thread. The record is read and
// replaced under a guard; renewals and page renders are serialised among themselves so
// that two print pages never renew the counter's code twice.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/app.h"
#include "core/gateway/calls.h"
#include "velmor/rfc3339.h"

namespace mirvex {

// The code last fetched for printing, as printQR.json holds it.
struct tPrintQR {
  std::string QRCode;   // "qrcode"
  std::string ValidTo;  // "valid_to", RFC 3339 as the gateway sent it
};

// The eDoklady mark as inline SVG, for the print template's {{.Edokladylogo}}.
extern const char kEdokladyLogoSVG[];

class PrintQR {
 public:
  // `app` and `gateway` must outlive this object; the app's data folder and client
  // identifier are used. `hostname` gives the computer name for the print page.
  PrintQR(App* app, const GatewayCalls* gateway,
          std::function<absl::StatusOr<std::string>()> hostname = platform::hostName);

  // Loads printQR.json (the user's own copy when she has one, App::settingsFile) into the
  // record, writing the record first when the file is missing. A file that another local
  // user could have written is refused (App::setRefusal) and the record left as it is.
  // Errors: the data folder's stat error, the write, read or JSON decode error.
  absl::Status Get();
  // Writes the record to printQR.json (mode 0644, two-space indent): the shared file when it
  // is the user's own, else her own copy, which ends a refusal.
  absl::Status Set();

  tPrintQR record() const;

  // eDokladyCZ.GetQRCode for this application; the call's error unchanged.
  absl::StatusOr<velmor::QRCode> eDokladyGetQRcode();

  // The counter's code checked before a verification starts, as `config` asks: the
  // current code is fetched (and written as qr.yaml and qr.png when qr.yaml is missing);
  // for the output "printer" it must be the printed one and still valid at `now`,
  // otherwise it is renewed (and written) when it expires within 48 hours. Errors:
  // "could not get virtual service: ...", an RFC 3339 parse error,
  // "could not save QR to file: ...", "QRmismatch", "QRexpired",
  // "could not get new QR code: ...".
  absl::Status checkBeforeStart(const tConfig& config, velmor::Time now);

  // Writes qr.yaml, then qr.png; the first error is returned, files already written stay.
  absl::Status eDokladySaveQRtoFile(const std::string& code, const std::string& validTo);

  // Renews the counter's code for printing (eDokladyCZ.GetNewQRCode), keeps it and writes
  // printQR.json. The gateway's error unchanged, or the write's error (the record in
  // memory already holds the new code).
  absl::Status eDokladyGetNewQRcodePrinter();

  // The print page: templateQR.tmpl executed with the printed code's picture, its
  // validity date, the eDoklady mark and the computer name. Fetches a code first when none
  // has been printed yet. A template that another local user could have written is
  // refused with the reason as the error (kind kTemplate); so is a page beyond the
  // output or time limit.
  absl::StatusOr<std::string> eDokladyProcessTemplate();

 private:
  absl::Status renewLocked();
  std::string path(const char* name) const;

  App* app_;
  const GatewayCalls* gateway_;
  std::function<absl::StatusOr<std::string>()> hostname_;
  std::mutex opMu_;        // serialises renewals and page renders
  mutable std::mutex mu_;  // guards record_
  tPrintQR record_;
};

// template.tmpl in the working folder: SaveTemplate replaces it (mode 0644), LoadTemplate
// reads it. Errors are the file errors.
absl::Status SaveTemplate(const std::string& text);
absl::StatusOr<std::string> LoadTemplate();

}  // namespace mirvex
