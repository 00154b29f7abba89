/*
 * Sends one result record to the receiving systems, as an HTTP POST and as files, both rendered
 * from templates in the data folder, with an external program after the files. ResultExport sits
 * on top: ExportData takes record and dataset from the flow, filters the record and hands it to
 * the outputs, while exportEmpty resets the flow and offers them a "cancel" record. The outputs
 * check the configuration switches and call the free functions. The flag dataExported_ links both
 * calls: a successful ExportData makes the next exportEmpty skip the outputs, and exportEmpty
 * clears it.
 */
#include "core/export/export.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/outputs/site.h"
#include "core/trusted_file.h"
#include "http/exchange.h"
#include "platform/process.h"
#include "template/template.h"
#include "velmor/datadir.h"
#include "velmor/files.h"
#include "velmor/percent.h"
#include "velmor/split_quoted.h"

namespace mirvex {
namespace {

// Renders the template file `name` of `dataDir` with `record`; the errors are the read,
// parse and execution errors unchanged (of kind kExportTemplate), and `*failedStep` tells
// which step failed. A template that another local user could have written is refused as
// its read error: it decides what the receiving systems are told of the citizen. Nothing of
// an output beyond kExportTemplateLimits is kept.
enum class RenderStep { kRead, kParse, kExecute };

// `*failedStep` is written on failure only, so a caller may read it only after a status that is
// not ok. The output is returned only after a complete execution, which keeps a half-rendered body
// from being posted or written.
absl::StatusOr<std::string> render(const std::string& dataDir, const char* name,
                                   const tCZeDokladyResult& record, RenderStep* failedStep) {
  absl::StatusOr<std::string> text = ReadTrustedFile(velmor::JoinPath({dataDir, name}));
  if (!text.ok()) {
    *failedStep = RenderStep::kRead;
    return WithErrorKind(text.status(), ErrorKind::kExportTemplate);
  }
  absl::StatusOr<tmpl::Template> parsed = tmpl::Template::Parse(*text);
  if (!parsed.ok()) {
    *failedStep = RenderStep::kParse;
    return WithErrorKind(parsed.status(), ErrorKind::kExportTemplate);
  }
  std::string out;
  if (absl::Status s = parsed->Execute(ToTemplateValue(record), &out, kExportTemplateLimits);
      !s.ok()) {
    *failedStep = RenderStep::kExecute;
    return WithErrorKind(s, ErrorKind::kExportTemplate);
  }
  return out;
}

// Works on the text alone, without looking at the disk: "result.txt" gives ".", "/x" gives "/" and
// "/a/b" gives "/a". The result is never empty.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates the folder of `path` (mode 0755) when it is missing.
absl::Status ensureFolder(const std::string& path) {
  const std::string dir = folderOf(path);
  if (velmor::DirExists(dir)) return absl::OkStatus();
  if (absl::Status s = velmor::MakeDirs(dir, 0755); !s.ok()) return s;
  if (!velmor::DirExists(dir)) return velmor::ErrnoError("mkdir", dir, ENOTDIR);
  return absl::OkStatus();
}

struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error;
};

// One POST attempt with the given address family and time limit. A `caFile` replaces the
// system's roots as the only trust anchors for the receiver's certificate. The receiver's
// answer is read and dropped.
CurlResult postOnce(const std::string& url, const std::string& body, const std::string& caFile,
                    long ipResolve, std::chrono::milliseconds limit) {
  velmor::http::Request request;
  request.url = url;
  request.method = "POST";
  request.headers = {"Content-Type: application/json; charset=utf-8"};
  request.body = body;
  request.time_limit = limit;
  if (!caFile.empty()) request.ca_file = caFile;
  velmor::http::Exchange exchange;
  CurlResult result;
  // A failed set-up is turned into a curl code so that post() has one kind of result to handle.
  // CURLE_FAILED_INIT does not lead to a second attempt, and postFailureKind maps it to
  // kExportUnreachable.
  if (absl::Status s = exchange.SetUp(request); !s.ok()) {
    result.code = CURLE_FAILED_INIT;
    result.error = std::string(s.message());
    return result;
  }
  CURL* curl = exchange.handle();
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // The empty string makes libcurl ignore proxy variables of the environment such as http_proxy,
  // and "*" exempts every host, so the request goes straight to the host of the URL.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, ipResolve);
  result.code = curl_easy_perform(curl);
  if (result.code == CURLE_OK) {
    result.status = exchange.TakeResponse().status;
  } else {
    result.error = exchange.ErrorText(result.code);
  }
  return result;
}

// What the administrator can do when the receiver's certificate was not accepted.
std::string trustHint(CURLcode code, const std::string& caFile) {
  if (code != CURLE_PEER_FAILED_VERIFICATION && code != CURLE_SSL_CACERT_BADFILE) return "";
  if (caFile.empty()) {
    return " (the receiver's certificate is not trusted: set api_client_ca_file to the CA or "
           "certificate file of the receiver)";
  }
  return absl::StrFormat(
      " (the receiver's certificate was checked against api_client_ca_file \"%s\")", caFile);
}

// The kind of failure of a POST that got no answer.
ErrorKind postFailureKind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kExportTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return ErrorKind::kExportUntrusted;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kExportBadURL;
    default:
      return ErrorKind::kExportUnreachable;
  }
}

// Posts `body` under one time limit for the whole exchange: first over IPv4 only, and when
// no IPv4 connection could be made, again with any address family.
absl::Status post(const std::string& url, const std::string& body, const std::string& caFile,
                  int timeoutSeconds) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once and each attempt gets what is left of it: with a limit of 5 seconds
  // and an IPv4 attempt that fails after 1, the second has about 4. The steady clock keeps a
  // change of the system time out of this.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  const auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  CurlResult result = postOnce(url, body, caFile, CURL_IPRESOLVE_V4, remaining());
  // Only failures from before a connection existed allow the second attempt, as the receiver
  // cannot have seen the body then. After a timeout or a broken transfer it might have, and a
  // repeat could deliver the record twice.
  const bool noConnection =
      result.code == CURLE_COULDNT_RESOLVE_HOST || result.code == CURLE_COULDNT_CONNECT;
  if (noConnection && remaining().count() > 0) {
    result = postOnce(url, body, caFile, CURL_IPRESOLVE_WHATEVER, remaining());
  }
  if (result.code != CURLE_OK) {
    return WithErrorKind(
        absl::UnavailableError(absl::StrFormat("Post \"%s\": %s%s", url, result.error,
                                               trustHint(result.code, caFile))),
        postFailureKind(result.code));
  }
  if (result.status != 200) {
    return WithErrorKind(absl::UnknownError(absl::StrFormat("QV service error: %d", result.status)),
                         ErrorKind::kExportStatus);
  }
  return absl::OkStatus();
}

// Writes the decoded base64 `data` to `path`; the three errors carry the given prefixes.
absl::Status writePicture(const std::string& path, const std::string& data, mode_t mode,
                          std::string_view folderError, std::string_view decodeError,
                          std::string_view writeError) {
  // The folder comes first, then the decoding, then the write, so data that do not decode leave an
  // existing picture at `path` untouched.
  if (absl::Status s = ensureFolder(path); !s.ok()) return PrefixError(folderError, s);
  absl::StatusOr<std::string> bytes = decodeBase64Strict(data);
  if (!bytes.ok()) return PrefixError(decodeError, bytes.status());
  if (absl::Status s = velmor::WriteFileAtomic(path, *bytes, mode); !s.ok()) {
    return PrefixError(writeError, s);
  }
  return absl::OkStatus();
}

}  // namespace

tCZeDokladyResult filteredData(const tCZeDokladyResult& record, const tCZDataset& dataset) {
  tCZeDokladyResult out = record;
  // Both tables of member pointers are walked with one index, so entry i of each must stand for
  // the same attribute; otherwise a mode would decide over the wrong field. A mode of 3 keeps the
  // value, -2 empties it.
  for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
    if (dataset.*kDatasetModes[i] < kModeProcess) (out.*kResultAttributes[i]).clear();
  }
  return out;
}

std::string exportURL(const tConfig& config) {
  if (config.tsClientIdentification.empty()) return config.APIClientURL;
  const char* value = std::getenv(config.tsClientIdentification.c_str());
  const std::string client = velmor::PercentEncode(value != nullptr ? value : "", "-._~");
  std::string url = absl::StrReplaceAll(config.APIClientURL, {{"{VTI}", client}});
  return absl::StrReplaceAll(url, {{"{ClientIdentification}", client}});
}

absl::Status eDokladyExportAPI(const tConfig& config, const std::string& dataDir,
                               const tCZeDokladyResult& filtered) {
  RenderStep step;
  absl::StatusOr<std::string> body = render(dataDir, kTemplateAPI, filtered, &step);
  if (!body.ok()) return body.status();
  return post(exportURL(config), *body, config.APIClientCAFile, config.APIClientTimeout);
}

absl::Status eDokladyExportFile(const tConfig& config, const std::string& dataDir,
                                const tCZeDokladyResult& filtered) {
  if (absl::Status s = writeExportFiles(config, dataDir, filtered); !s.ok()) return s;
  startExternalApp(config);
  return absl::OkStatus();
}

absl::Status writeExportFiles(const tConfig& config, const std::string& dataDir,
                              const tCZeDokladyResult& filtered) {
  if (config.FileExportPath.empty()) return absl::InvalidArgumentError("missingFileExportPath");
  // The reason given by ensureFolder is dropped here, while writePicture appends it to its prefix.
  // The folder is made before the template is read, so it can exist even when rendering fails.
  if (!ensureFolder(config.FileExportPath).ok()) {
    return absl::NotFoundError("fileExportPathNotExists");
  }
  RenderStep step;
  absl::StatusOr<std::string> document = render(dataDir, kTemplateFile, filtered, &step);
  if (!document.ok()) {
    const char* prefix = step == RenderStep::kRead    ? "templateFileRead"
                         : step == RenderStep::kParse ? "templateFileNew"
                                                      : "templateFileExecute";
    return PrefixError(prefix, document.status());
  }
  // Citizen data: readable by the clerk only unless the configuration opens it.
  const mode_t mode = configExportFileMode(config);
  if (absl::Status s = velmor::WriteFileAtomic(config.FileExportPath, *document, mode); !s.ok()) {
    return PrefixError("fileExportWrite", s);
  }
  // An empty portrait, as in the closing record or after filtering, skips this step and leaves an
  // older picture at that path in place. The signature below is treated the same way.
  if (!config.FileExportPathPhoto.empty() && !filtered.Portrait.empty()) {
    if (absl::Status s =
            writePicture(config.FileExportPathPhoto, filtered.Portrait, mode,
                         "photoExportPathNotExists", "portraitDecode", "photoExportWrite");
        !s.ok()) {
      return s;
    }
  }
  if (!config.FileExportPathSignature.empty() && !filtered.SignatureUsualMark.empty()) {
    if (absl::Status s =
            writePicture(config.FileExportPathSignature, filtered.SignatureUsualMark, mode,
                         "signatureExportPathNotExists", "signatureDecode", "signatureExportWrite");
        !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

void startExternalApp(const tConfig& config) {
  if (config.FileExternalApp.empty()) return;
  // std::thread copies both strings, so the task does not depend on `config` living on. Once
  // detached it cannot be joined, and its outcome reaches the log only.
  std::thread(runExternalApp, config.FileExternalApp, config.FileExternalAppArgs).detach();
}

void runExternalApp(const std::string& program, const std::string& argsLine) {
  std::vector<std::string> args = velmor::SplitQuoted(argsLine);
  // The program runs in its own folder; a relative path is taken from the current one.
  velmor::platform::ProcessOptions options;
  options.capture = true;
  // A name without '/' is left to the PATH search and sets no working folder. For "tools/run" with
  // "/srv" as the current folder, the file becomes "/srv/tools/run" and the working folder
  // "/srv/tools"; left relative, the path would be looked up from the new folder.
  options.searchPath = program.find('/') == std::string::npos;
  std::string file = program;
  if (!options.searchPath) {
    if (program.front() != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) != nullptr) file = absl::StrCat(cwd, "/", program);
    }
    options.workDir = folderOf(file);
  }
  args.insert(args.begin(), file);

  const absl::StatusOr<velmor::platform::ProcessResult> run =
      velmor::platform::RunProcess(args, options);
  if (!run.ok()) {
    LogError("externalAppStart: %s",
             absl::StrFormat("start %s: %s", program, run.status().message()));
    return;
  }
  if (!run->Succeeded()) {
    LogError("externalAppWait: %s, out: %s", run->err, run->out);
  } else if (run->err.empty()) {
    LogInfo("externalAppOutput: %s", run->out);
  } else {
    LogError("externalApp: %s, out: %s", run->err, run->out);
  }
}

absl::StatusOr<std::string> decodeBase64Strict(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const auto illegal = [](size_t at) {
    return absl::InvalidArgumentError(absl::StrFormat("illegal base64 data at input byte %d", at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Each round packs four characters into 24 bits, and padding shifts in zero bits so that the
  // bytes keep their places. In "Tg==" T is 19 and g is 32: 19 * 64 + 32 = 1248, shifted by 12
  // more bits gives 5111808, whose top byte is 78, "N".
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      // A length that is no multiple of four ends here: "U0lHTg" has 6 characters, its second
      // group runs out at j = 2, and the error names byte 6, one past the end.
      if (i + j >= text.size()) return illegal(text.size());
      const char c = text[i + j];
      // Padding only in the last two places of the last group.
      if (c == '=' && j >= 2 && i + 4 == text.size() && (j == 3 || text[i + 3] == '=')) {
        ++pad;
        group <<= 6;
        continue;
      }
      const int v = value(c);
      if (v < 0 || pad > 0) return illegal(i + j);
      group = group << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

absl::Status HttpExport::approved(const tConfig& config, const tCZeDokladyResult& record) {
  if (!config.APIClient) return absl::OkStatus();
  return eDokladyExportAPI(config, app_->dataDir(), record);
}

absl::Status HttpExport::closing(const tConfig& config, const tCZeDokladyResult& record) {
  if (!config.APIClientExportEmpty) return absl::OkStatus();
  return approved(config, record);
}

absl::Status FileExport::approved(const tConfig& config, const tCZeDokladyResult& record) {
  if (!config.FileExport) return absl::OkStatus();
  // Calls writeExportFiles and not eDokladyExportFile, which would also start the program; that is
  // the task of ExternalProgram, and the program would run twice.
  return writeExportFiles(config, app_->dataDir(), record);
}

absl::Status FileExport::closing(const tConfig& config, const tCZeDokladyResult& record) {
  return approved(config, record);
}

absl::Status ExternalProgram::approved(const tConfig& config, const tCZeDokladyResult&) {
  if (config.FileExport) startExternalApp(config);
  return absl::OkStatus();
}

absl::Status ExternalProgram::closing(const tConfig& config, const tCZeDokladyResult& record) {
  return approved(config, record);
}

ResultExport::ResultExport(App* app, Source source)
    : ResultExport(app, std::move(source), nullptr) {}

ResultExport::ResultExport(App* app, Source source, Outputs* outputs)
    : app_(app), source_(std::move(source)), outputs_(outputs) {
  if (outputs_ == nullptr) {
    own_ = std::make_unique<Outputs>(siteOutputs({app, nullptr}));
    outputs_ = own_.get();
  }
}

absl::Status ResultExport::ExportData() {
  const std::shared_ptr<const tConfig> config = app_->config();
  auto [record, dataset] = source_.current();
  if (absl::Status s = outputs_->approved(*config, filteredData(record, dataset)); !s.ok()) {
    return s;
  }
  dataExported_ = true;
  return absl::OkStatus();
}

void ResultExport::exportEmpty() {
  tCZeDokladyResult closing;
  // The trigger identifier is fetched before the reset, which empties the flow's state. The reset
  // runs whether or not anything is sent below, so the record leaves the flow in either case.
  closing.TriggerID = source_.triggerID();
  closing.Timestamp = static_cast<int64_t>(std::time(nullptr));
  closing.Action = "cancel";
  source_.reset(closing);

  // After a successful approval the receivers already have the outcome, and a "cancel" would
  // contradict it. The flag is cleared last; if it stayed set, the next rejected verification
  // would not be reported.
  if (!dataExported_) outputs_->closing(*app_->config(), closing);
  dataExported_ = false;
}

}  // namespace mirvex
