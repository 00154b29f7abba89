/*
 * Keeps one code for printing in memory and on disk, compares it with the gateway's current code
 * before a verification, and renders it into a page. Get fills the record from the file; until
 * then it is empty, and a check for the output "printer" finds no match. Renewals replace the
 * record first and then save it through Set. Where both locks are needed, opMu_ is taken before
 * mu_, and mu_ is not held during a gateway call.
 */
#include "core/printqr/printqr.h"

#include <sys/stat.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "core/errors.h"
#include "core/qr/qr.h"
#include "core/records/records.h"
#include "template/template.h"
#include "velmor/datadir.h"
#include "velmor/files.h"
#include "velmor/gojson.h"
#include "velmor/rfc3339.h"
#include "yaml-cpp/yaml.h"

namespace mirvex {
namespace {

constexpr mode_t kFileMode = 0644;
// A counter's code that expires within this time is renewed before a verification starts
// (unless the printed code is in use).
constexpr int64_t kRenewBeforeSeconds = 48 * 3600;
constexpr char kTemplateFile[] = "template.tmpl";
constexpr char kRecordFile[] = "printQR.json";
// What rendering the print page may make and take: the page holds one small picture.
constexpr tmpl::Limits kPrintTemplateLimits{16 << 20, std::chrono::seconds(5)};

std::string printQRText(const tPrintQR& r) {
  velmor::OrderedJson j = velmor::OrderedJson::object();
  j["qrcode"] = r.QRCode;
  j["valid_to"] = r.ValidTo;
  return velmor::JsonIndent(j);
}

// Both values double-quoted, so that a reader never takes the validity for a timestamp.
std::string qrYamlText(const std::string& code, const std::string& validTo) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "qr_code" << YAML::Value << YAML::DoubleQuoted << code
      << YAML::Key << "valid_to" << YAML::Value << YAML::DoubleQuoted << validTo << YAML::EndMap;
  // The emitter ends without a line break, so one is added.
  return std::string(out.c_str()) + "\n";
}

// Names the kind for Get's error text. Get has already dealt with null and objects, so what is
// left after the three tests is a number.
const char* jsonKind(const velmor::OrderedJson& j) {
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  return "number";
}

}  // namespace

PrintQR::PrintQR(App* app, const GatewayCalls* gateway,
                 std::function<absl::StatusOr<std::string>()> hostname)
    : app_(app), gateway_(gateway), hostname_(std::move(hostname)) {}

std::string PrintQR::path(const char* name) const {
  return velmor::JoinPath({app_->dataDir(), name});
}

tPrintQR PrintQR::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

absl::Status PrintQR::Get() {
  struct stat st;
  if (stat(app_->dataDir().c_str(), &st) != 0) {
    return velmor::ErrnoError("stat", app_->dataDir(), errno);
  }
  // Held until the record is replaced, so a Set from another thread cannot write between the read
  // and the replacement.
  std::lock_guard lock(mu_);
  const SettingsFile file = app_->settingsFile(kRecordFile);
  if (!velmor::FileExists(file.readPath())) {
    // A first start writes the empty record, which is then read back by the same path as any other
    // file.
    if (absl::Status s = WriteSettingsFile(file, printQRText(record_), kFileMode, nullptr);
        !s.ok()) {
      return s;
    }
  }
  std::string from;
  absl::StatusOr<std::string> text = ReadSettingsFile(file, &from);
  // A planted code would be printed for the citizens to scan: the record stays as it is
  // until the clerk prints a code of her own.
  if (ErrorKindOf(text.status()) == ErrorKind::kFileUntrusted) {
    // A refusal is reported through the app and not as an error, so the caller carries on with the
    // record in memory. A later successful Set clears it under the same file name.
    app_->setRefusal(kRecordFile, from, text.status());
    return absl::OkStatus();
  }
  if (!text.ok()) return text.status();
  absl::StatusOr<velmor::OrderedJson> json = velmor::JsonReadAll(*text);
  if (!json.ok()) return json.status();
  if (json->is_null()) return absl::OkStatus();  // JSON null leaves the record as it is
  if (!json->is_object()) {
    return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", jsonKind(*json),
                                                   " into Go value of type main.tPrintQR"));
  }
  // Decoded into a copy: if "valid_to" fails after "qrcode" was read, the record does not end up
  // with a new code beside an old validity.
  tPrintQR next = record_;
  if (absl::Status s = velmor::JsonGetString(*json, "tPrintQR", "qrcode", &next.QRCode); !s.ok()) {
    return s;
  }
  if (absl::Status s = velmor::JsonGetString(*json, "tPrintQR", "valid_to", &next.ValidTo);
      !s.ok()) {
    return s;
  }
  record_ = std::move(next);
  return absl::OkStatus();
}

absl::Status PrintQR::Set() {
  std::lock_guard lock(mu_);
  std::string to;
  // The lock is held during the write, so two calls cannot save their texts in the wrong order.
  // Callers must not hold mu_ themselves.
  absl::Status s =
      WriteSettingsFile(app_->settingsFile(kRecordFile), printQRText(record_), kFileMode, &to);
  if (s.ok()) app_->setRefusal(kRecordFile, to, absl::OkStatus());
  return s;
}

absl::StatusOr<velmor::QRCode> PrintQR::eDokladyGetQRcode() {
  return gateway_->getQRCode(app_->clientID());
}

absl::Status PrintQR::checkBeforeStart(const tConfig& config, velmor::Time now) {
  absl::StatusOr<velmor::QRCode> current = eDokladyGetQRcode();
  if (!current.ok()) return PrefixError("could not get virtual service", current.status());
  absl::StatusOr<velmor::Time> currentValidTo = velmor::Time::Parse(current->validTo);
  if (!currentValidTo.ok()) return currentValidTo.status();
  if (!velmor::FileExists(path("qr.yaml"))) {
    if (absl::Status s = eDokladySaveQRtoFile(current->code, current->validTo); !s.ok()) {
      return PrefixError("could not save QR to file", s);
    }
  }

  // A printed code is only checked, not renewed, since a renewal would make the paper at the
  // counter out of date. The mismatch is tested first, so an old print of another code gives
  // "QRmismatch" even when the current one has expired. A validity equal to now still passes.
  if (config.CZQrOutput == "printer") {
    if (record().QRCode != current->code) return absl::FailedPreconditionError("QRmismatch");
    // Covers codes already expired as well as those about to expire. With now at noon on 1 March
    // the limit is noon on 3 March: a code valid until 11:59 that day is renewed, one valid until
    // noon exactly is kept. The renewed code goes to the qr files and not into the printing
    // record.
    if (*currentValidTo < now) return absl::FailedPreconditionError("QRexpired");
  } else if (*currentValidTo < now.AddSeconds(kRenewBeforeSeconds)) {
    absl::StatusOr<velmor::QRCode> renewed = gateway_->getNewQRCode(app_->clientID());
    if (!renewed.ok()) return PrefixError("could not get new QR code", renewed.status());
    if (absl::Status s = eDokladySaveQRtoFile(renewed->code, renewed->validTo); !s.ok()) {
      return PrefixError("could not save QR to file", s);
    }
  }
  return absl::OkStatus();
}

absl::Status PrintQR::eDokladySaveQRtoFile(const std::string& code, const std::string& validTo) {
  if (absl::Status s =
          velmor::WriteFileAtomic(path("qr.yaml"), qrYamlText(code, validTo), kFileMode);
      !s.ok()) {
    return s;
  }
  absl::StatusOr<std::string> png = qrTextToPNG(code);
  if (!png.ok()) return png.status();
  return velmor::WriteFileAtomic(path("qr.png"), *png, kFileMode);
}

// The caller holds opMu_ but not mu_. The gateway is called before mu_ is taken, so readers of the
// record do not wait for the network. If that call fails, the record is unchanged.
absl::Status PrintQR::renewLocked() {
  absl::StatusOr<velmor::QRCode> fresh = gateway_->getNewQRCode(app_->clientID());
  if (!fresh.ok()) return fresh.status();
  {
    // The inner block releases mu_ before Set, which locks it again; a std::mutex cannot be locked
    // twice by one thread.
    std::lock_guard lock(mu_);
    record_.QRCode = fresh->code;
    record_.ValidTo = fresh->validTo;
  }
  return Set();
}

absl::Status PrintQR::eDokladyGetNewQRcodePrinter() {
  std::lock_guard op(opMu_);
  return renewLocked();
}

absl::StatusOr<std::string> PrintQR::eDokladyProcessTemplate() {
  std::lock_guard op(opMu_);
  // If the renewal gets a code but cannot save it, this call fails, while the next one finds the
  // code in memory and goes on to the page.
  if (record().QRCode.empty()) {
    if (absl::Status s = renewLocked(); !s.ok()) return s;
  }
  // Its markup goes into a page that holds the program bridge: only from a file that no
  // other local user could have written.
  const std::string file = path("templateQR.tmpl");
  absl::StatusOr<std::string> text = ReadTrustedFile(file);
  if (!text.ok()) return WithErrorKind(text.status(), ErrorKind::kTemplate);
  // One copy, taken after any renewal, so the picture and the date belong to the same code even if
  // Get replaces the record meanwhile.
  const tPrintQR printed = record();
  absl::StatusOr<std::string> picture = qrTextToDataURL(printed.QRCode);
  if (!picture.ok()) return picture.status();
  absl::StatusOr<velmor::Time> validTo = velmor::Time::Parse(printed.ValidTo);
  if (!validTo.ok()) return validTo.status();
  absl::StatusOr<std::string> host = hostname_();
  if (!host.ok()) return host.status();

  tPrintTemplateData data;
  // The picture is embedded as a data URL, so the page needs no image file beside it.
  data.QRCode = std::move(*picture);
  data.ValidTo = validTo->FormatDate();
  data.Edokladylogo = kEdokladyLogoSVG;
  data.HostName = std::move(*host);
  absl::StatusOr<tmpl::Template> page = tmpl::Template::Parse(*text);
  if (!page.ok()) return WithErrorKind(page.status(), ErrorKind::kTemplate);
  std::string out;
  // Output rendered before a failure or a limit is dropped; the caller gets a whole page or an
  // error.
  if (absl::Status s = page->Execute(ToTemplateValue(data), &out, kPrintTemplateLimits); !s.ok()) {
    return WithErrorKind(s, ErrorKind::kTemplate);
  }
  return out;
}

absl::Status SaveTemplate(const std::string& text) {
  return velmor::WriteFileAtomic(kTemplateFile, text, kFileMode);
}

// The name is relative, so it is resolved against the working folder at each call and does not
// depend on the app's data folder.
absl::StatusOr<std::string> LoadTemplate() { return velmor::ReadFile(kTemplateFile); }

}  // namespace mirvex
