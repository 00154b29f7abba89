// The result export: after a verification the citizen's data go to the counter's own
// systems as an HTTP POST of a body rendered from templateAPI.tmpl and as files (a
// document rendered from templateFile.tmpl, the portrait, the signature image), optionally
// followed by an external program. The closing export tells the receiving systems of
// verifications that were rejected or abandoned (action "cancel").
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "core/app.h"
#include "core/config.h"
#include "core/outputs/output.h"
#include "core/records/records.h"
#include "template/template.h"

namespace mirvex {

inline constexpr char kTemplateAPI[] = "templateAPI.tmpl";
inline constexpr char kTemplateFile[] = "templateFile.tmpl";

// What rendering one export template may make and take: far above any record (a portrait
// and a signature are a few hundred kilobytes), far below what hurts the workstation.
inline constexpr tmpl::Limits kExportTemplateLimits{16 << 20, std::chrono::seconds(5)};

// A copy of `record` in which each attribute (velmor::kAttributes) is emptied unless the
// dataset's mode for it is 2 or more. IssuingStateCode,
// DocumentClassCode, Timestamp, TriggerID and Action are kept.
tCZeDokladyResult filteredData(const tCZeDokladyResult& record, const tCZDataset& dataset);

// api_client_url; in terminal-server mode with a client variable every "{VTI}" and then
// every "{ClientIdentification}" becomes that variable's value, percent-encoded.
std::string exportURL(const tConfig& config);

// The HTTP export of `filtered` (already filtered): renders templateAPI.tmpl from
// `dataDir` and posts it; nothing is posted when the template fails. Errors: the
// template's read, parse or execution error (kind kExportTemplate; a template that another
// local user could have written is refused, an output beyond kExportTemplateLimits stops
// the rendering), the
// request's failure ("Post \"URL\": reason"), "QV service error: %d" for a status other
// than 200.
absl::Status eDokladyExportAPI(const tConfig& config, const std::string& dataDir,
                               const tCZeDokladyResult& filtered);

// The file export of `filtered` (already filtered): writeExportFiles, then
// startExternalApp; writeExportFiles' errors.
absl::Status eDokladyExportFile(const tConfig& config, const std::string& dataDir,
                                const tCZeDokladyResult& filtered);

// The files of the file export: the document, the portrait and the signature
// (file_export_mode). The template is read and rendered as for eDokladyExportAPI, and
// nothing is written when it fails. Errors: "missingFileExportPath",
// "fileExportPathNotExists", "templateFileRead: ...", "templateFileNew: ...",
// "templateFileExecute: ...", "fileExportWrite: ...",
// "photoExportPathNotExists: ...", "portraitDecode: ...", "photoExportWrite: ...",
// "signatureExportPathNotExists: ...", "signatureDecode: ...", "signatureExportWrite: ...".
// What earlier steps wrote stays when a later one fails.
absl::Status writeExportFiles(const tConfig& config, const std::string& dataDir,
                              const tCZeDokladyResult& filtered);

// Starts runExternalApp with file_external_app and file_external_app_args in a task of its
// own, without waiting for it; nothing when file_external_app is empty.
void startExternalApp(const tConfig& config);

// The external program task: starts `program` (looked up in PATH when it has no '/') with
// the arguments of `argsLine` (velmor::SplitQuoted), in the program's folder, without
// standard input, collects its output, waits for it and logs the outcome
// ("externalAppStart: ...", "externalAppWait: STDERR, out: STDOUT",
// "externalAppOutput: STDOUT", "externalApp: STDERR, out: STDOUT"). Blocks until the
// program ends.
void runExternalApp(const std::string& program, const std::string& argsLine);

// Standard base64 (RFC 4648 alphabet, padding required). Errors read
// "illegal base64 data at input byte N".
absl::StatusOr<std::string> decodeBase64Strict(std::string_view text);

// The export's outputs (core/outputs/output.h), each reading the App's data folder; `app`
// is not owned and outlives them. Their errors are the operations' above, unchanged.
// The HTTP export on the receiver route: the approval when api_client is set, the closing
// export when api_client_export_empty is set as well.
class HttpExport : public Output {
 public:
  explicit HttpExport(App* app) : app_(app) {}
  std::string_view name() const override { return "eDokladyExportAPI"; }
  absl::Status approved(const tConfig& config, const tCZeDokladyResult& record) override;
  absl::Status closing(const tConfig& config, const tCZeDokladyResult& record) override;

 private:
  App* app_;
};

// The export files on the file route (writeExportFiles), when file_export is set.
class FileExport : public Output {
 public:
  explicit FileExport(App* app) : app_(app) {}
  std::string_view name() const override { return "eDokladyExportFile"; }
  absl::Status approved(const tConfig& config, const tCZeDokladyResult& record) override;
  absl::Status closing(const tConfig& config, const tCZeDokladyResult& record) override;

 private:
  App* app_;
};

// The external program on the file route after the files (startExternalApp), when
// file_export is set; it never fails, its task logs.
class ExternalProgram : public Output {
 public:
  std::string_view name() const override { return "externalApp"; }
  absl::Status approved(const tConfig& config, const tCZeDokladyResult& record) override;
  absl::Status closing(const tConfig& config, const tCZeDokladyResult& record) override;
};

// The approval and the closing export over the verification flow's state, told to the
// site's outputs (Outputs::approved and Outputs::closing).
// Thread safety: every member may be called from any thread; `dataExported` is atomic.
// `app` and a given `outputs` are not owned and outlive this object.
class ResultExport {
 public:
  struct Source {
    // A consistent copy of the current result record and dataset (the flow's guard).
    std::function<std::pair<tCZeDokladyResult, tCZDataset>()> current;
    // Empties the transaction state completely and stores `results` as its results.
    std::function<void(const tCZeDokladyResult&)> reset;
    // The trigger identifier of the last trigger request.
    std::function<std::string()> triggerID;
  };

  // The outputs of siteOutputs without a display device, owned.
  ResultExport(App* app, Source source);
  // `outputs`: the site's outputs, shared with the flow and the start-up.
  ResultExport(App* app, Source source, Outputs* outputs);

  // ExportData of EdokladyService: the outputs' approval, the HTTP route when api_client is
  // set (its error is returned at once), then the file route when file_export is set; both
  // done, it sets dataExported.
  absl::Status ExportData();

  // The closing export, run whenever the transaction window closes: the emptied record
  // with action "cancel" through the file route (file_export) and the HTTP route
  // (api_client and api_client_export_empty), both skipped after a successful approval;
  // failures are logged. Clears dataExported.
  void exportEmpty();

  bool dataExported() const { return dataExported_; }

 private:
  App* app_;
  Source source_;
  std::unique_ptr<Outputs> own_;  // when no outputs were given
  Outputs* outputs_;
  std::atomic<bool> dataExported_{false};
};

}  // namespace mirvex
