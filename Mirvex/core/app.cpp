/*
 * Takes the desktop core through start-up as a chain of steps in which the first fatal error ends
 * the chain, then keeps the configuration as an immutable snapshot that is replaced whole. Loads
 * and saves hold saveMu_ throughout and take mu_ just to read or swap the pointer, so readers do
 * not wait for file or network work. A save writes the file, swaps the snapshot and then rebuilds
 * the gateway connection from values copied out before the swap. Files refused as untrusted are
 * recorded by key in refusals_ and sent again as events when a load has got past the
 * terminal-server file.
 */
#include "core/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/config_check.h"
#include "core/errors.h"
#include "core/log.h"
#include "velmor/datadir.h"
#include "velmor/files.h"
#include "velmor/gojson.h"
#include "velmor/machine.h"
#include "velmor/message_box.h"

namespace mirvex {
namespace {

// "prefix" directly followed by the inner text, the form of every fatal start-up error.
absl::Status fatalError(std::string_view prefix, const absl::Status& inner) {
  // No separator is added, so the prefix brings its own. Only code and message are carried over; a
  // payload attached to `inner` is lost here.
  return absl::Status(inner.code(),
                      absl::StrCat(std::string(prefix), std::string(inner.message())));
}

WorkstationCertificate workstationCertificate(const tConfig& c) {
  return {c.CZClientCertFile, c.CZClientKeyFile, c.CZClientCertName};
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // " abc \n" has its first kept byte at 1 and its last at 3, which gives the 3 bytes "abc"; a
  // text of blanks alone gives "".
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "";
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

// "FILE not used: REASON", the reason about the file itself put as "it ...".
std::string refusalText(const std::string& file, const absl::Status& refusal) {
  const std::string reason(refusal.message());
  if (absl::StartsWith(reason, file + " ")) {
    // The rest of the reason keeps its leading space: "/d/id.txt belongs to another user" becomes
    // "/d/id.txt not used: it belongs to another user".
    return absl::StrCat(file, " not used: it", reason.substr(file.size()));
  }
  return absl::StrCat(file, " not used: ", reason);
}

// Tells a file turned down for who could have written it from one that cannot be read: the callers
// replace the first with a fallback and treat the second as an error or a missing file.
bool refused(const absl::Status& s) { return ErrorKindOf(s) == ErrorKind::kFileUntrusted; }

// The name of the configuration file of `c` in the data folder.
std::string configFileName(const std::string& dataDir, const tConfig& c) {
  const std::string path = configFilePath(dataDir, c);
  // Without a slash, npos + 1 wraps to 0 and the whole string is returned.
  return path.substr(path.rfind('/') + 1);
}

absl::Status hostnameError(const absl::Status& inner) {
  return absl::UnknownError(absl::StrCat("error getting hostname: ", std::string(inner.message())));
}

}  // namespace

// Members are initialised in declaration order, so config_ already holds the defaults when
// gateway_ receives its callback. The callback reads the snapshot current at the time of the call,
// so a later save changes the timeout it returns.
App::App(Options options)
    : options_(std::move(options)),
      dataDir_(velmor::GetDataDir({"Mirvex"})),
      personalDir_(personalDir()),
      config_(std::make_shared<const tConfig>(configDefaults(dataDir_))),
      gateway_([this] { return config()->CZServerTimeout; }) {
  if (!options_.machineGUID) options_.machineGUID = velmor::GetMachineGUID;
}

App::~App() {
  shutdown();
  // The presenter holds the raw shell pointer. It is cleared only when a shell was attached here,
  // so an App without one leaves the presenter alone.
  if (shell_ != nullptr) velmor::SetMessageBoxPresenter(nullptr);
}

void App::setShell(Shell* shell) {
  shell_ = shell;
  if (shell == nullptr) {
    velmor::SetMessageBoxPresenter(nullptr);
    return;
  }
  velmor::SetMessageBoxPresenter([shell](std::string_view caption, std::string_view message,
                                         int kind) { shell->messageBox(caption, message, kind); });
}

void App::setEventSink(EventSink* sink) { sink_ = sink; }

void App::emit(std::string_view name, const std::string& payloadJson) const {
  // Loaded once, so the null test and the call use the same pointer even when another thread
  // changes the sink in between.
  if (EventSink* sink = sink_.load()) sink->emit(name, payloadJson);
}

void App::setRefusal(std::string_view key, const std::string& file, const absl::Status& refusal) {
  std::lock_guard lock(refusalsMu_);
  const auto it = refusals_.find(key);
  if (refusal.ok()) {
    if (it != refusals_.end()) refusals_.erase(it);
    return;
  }
  // Page loads repeat the same refusal; it is logged again only when the file or the reason
  // differs from the recorded one.
  const bool known = it != refusals_.end() && it->second.first == file &&
                     it->second.second.message() == refusal.message();
  if (!known) LogWarn("%s", refusalText(file, refusal));
  refusals_[std::string(key)] = {file, refusal};
}

void App::showRefusals() const {
  // The lock is held while the events go out, so a sink must not call setRefusal or showRefusals
  // from within emit: the mutex is not recursive.
  std::lock_guard lock(refusalsMu_);
  for (const auto& [key, refusal] : refusals_) {
    const std::string text = refusalText(refusal.first, refusal.second);
    emit(kEventBackendError,
         velmor::JsonCompact(velmor::OrderedJson::array({text, ErrorAdviceJson(refusal.second)})));
  }
}

SettingsFile App::settingsFile(std::string_view name) const {
  return {velmor::JoinPath({dataDir_, std::string(name)}),
          personalDir_.empty() ? "" : velmor::JoinPath({personalDir_, std::string(name)})};
}

absl::Status App::lockInstance() {
  absl::StatusOr<platform::InstanceLock> lock = platform::lockMutex(options_.lockName);
  if (!lock.ok()) return fatalError("lock: ", lock.status());
  // Kept in the member so that the lock lasts as long as the App and not just for this call.
  lock_ = std::move(*lock);
  return absl::OkStatus();
}

absl::Status App::initDataDir() {
  if (velmor::DirExists(dataDir_)) return absl::OkStatus();
  if (absl::Status s = platform::createDataDir(dataDir_); !s.ok()) {
    return fatalError("createDataDir: ", s);
  }
  return absl::OkStatus();
}

absl::Status App::initClientID() {
  const std::string path = velmor::JoinPath({dataDir_, "id.txt"});
  struct stat st;
  // This only asks whether something is there; a folder or a link that leads somewhere passes and
  // is turned down by the read below.
  if (stat(path.c_str(), &st) != 0) {
    clientID_ = options_.machineGUID();
    return absl::OkStatus();
  }
  absl::StatusOr<std::string> text = ReadTrustedFile(path);
  // Any outcome other than a refusal passes OK, which clears an earlier entry for id.txt.
  setRefusal("id.txt", path, refused(text.status()) ? text.status() : absl::OkStatus());
  if (refused(text.status())) {
    clientID_ = options_.machineGUID();
    return absl::OkStatus();
  }
  if (!text.ok()) return fatalError("read id.txt:", text.status());
  std::string id = trimSpace(*text);
  if (id.size() < 4) {
    return absl::FailedPreconditionError(absl::StrCat("id.txt is too short (min 4 chars):", id));
  }
  // Long identifiers are cut, not rejected: 40 characters become the first 36.
  if (id.size() > 36) id.resize(36);
  clientID_ = std::move(id);
  return absl::OkStatus();
}

// The lock comes first so that a second instance stops before it touches any file. The folder
// precedes the files read from it, and the logger has to wait for the configuration that names its
// level.
absl::Status App::start(const StartSteps& steps) {
  if (absl::Status s = lockInstance(); !s.ok()) return s;
  if (absl::Status s = initDataDir(); !s.ok()) return s;
  if (absl::Status s = initClientID(); !s.ok()) return s;
  if (absl::Status s = configLoad(); !s.ok()) return fatalError("configError:", s);
  if (steps.epdConfigGet) {
    if (absl::Status s = steps.epdConfigGet(); !s.ok()) return fatalError("EpdConfigError:", s);
  }
  if (steps.printQRGet) {
    if (absl::Status s = steps.printQRGet(); !s.ok()) return fatalError("printQRError:", s);
  }
  const std::shared_ptr<const tConfig> cfg = config();
  if (absl::Status s = setLogger(*cfg); !s.ok()) return fatalError("loggerError:", s);
  // A first start has already connected while saving the defaults.
  if (gateway_.current() == nullptr) {
    if (absl::Status s = gateway_.startCZGRPC(cfg->CZServerURL, cfg->CZServerTLS,
                                              workstationCertificate(*cfg), cfg->CZServerCAFile);
        !s.ok()) {
      LogError("startCZGRPC: %s", s.message());
    }
  }
  heartbeat_ =
      std::make_unique<Heartbeat>(&gateway_, clientID_, options_.hostname, options_.heartbeat);
  heartbeat_->start();
  if (cfg->APIServer && steps.serverGIN) steps.serverGIN(cfg->APIServerListen);
  if (cfg->CZQrOutput == "display" && steps.epdShowDefault) {
    if (absl::Status s = steps.epdShowDefault(); !s.ok()) LogError("epdControl: %s", s.message());
  }
  return absl::OkStatus();
}

void App::shutdown() {
  // The heartbeat holds a pointer to the gateway, so it is stopped before the connection closes.
  // It is still null when start() failed early.
  if (heartbeat_ != nullptr) heartbeat_->stop();
  gateway_.stopCZGRPC();
}

std::shared_ptr<const tConfig> App::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void App::replaceConfig(tConfig config) {
  auto next = std::make_shared<const tConfig>(std::move(config));
  std::lock_guard lock(mu_);
  config_ = std::move(next);
}

bool App::configValid() const { return mirvex::configValid(*config()); }

absl::Status App::configLoad() {
  std::lock_guard lock(saveMu_);
  tConfig c = configDefaults(dataDir_);
  // Read before the configuration file, because the terminal-server state in `c` decides which
  // file name configFileName returns.
  const absl::Status ts = configReadTerminalServer(dataDir_, &c);
  if (!ts.ok() && !refused(ts)) return ts;
  setRefusal("terminal-server.ini", velmor::JoinPath({dataDir_, "terminal-server.ini"}), ts);
  std::string path;
  absl::StatusOr<std::string> text =
      ReadSettingsFile(settingsFile(configFileName(dataDir_, c)), &path);
  setRefusal("config", path, refused(text.status()) ? text.status() : absl::OkStatus());
  if (!text.ok() && !refused(text.status())) {
    LogWarn("Could not open config file %s - starting with default.", text.status().message());
    // saveMu_ is already held, so calling configSave() here would deadlock. `c` holds the defaults
    // plus the terminal-server state just read.
    absl::Status saved = saveLocked(std::move(c));
    showRefusals();
    return saved;
  }
  // After a refusal this block is skipped and `c` keeps its defaults, without anything being
  // written.
  if (text.ok()) {
    absl::StatusOr<velmor::OrderedJson> json = velmor::JsonReadFirst(*text);
    absl::Status decoded = json.ok() ? configFromJson(*json, &c) : json.status();
    if (!decoded.ok()) LogError("Could not decode config file: %s", decoded.message());
  }
  configSanitize(&c);
  showRefusals();
  absl::StatusOr<std::string> host = options_.hostname();
  if (host.ok()) c.CZVirtualService = configVirtualServiceName(*host, c);
  // The snapshot is swapped even when the host name failed, so the settings read are in force
  // although an error is returned.
  replaceConfig(std::move(c));
  return host.ok() ? absl::OkStatus() : hostnameError(host.status());
}

absl::Status App::configSave() {
  std::lock_guard lock(saveMu_);
  return saveLocked(*config());
}

absl::Status App::setConfig(tConfig edited) {
  std::lock_guard lock(saveMu_);
  const std::shared_ptr<const tConfig> current = config();
  // These fields choose the file to write; taken from the edited copy, they could send the save to
  // a different file.
  edited.ts = current->ts;
  edited.tsClientIdentification = current->tsClientIdentification;
  edited.tsExtraConfigMode = current->tsExtraConfigMode;
  configSanitize(&edited);
  // Returns before anything changes: file, snapshot and connection stay as they were.
  if (absl::Status s = configCheck(edited); !s.ok()) return s;
  return saveLocked(std::move(edited));
}

// The caller holds saveMu_. A failed write leaves the old snapshot and connection in use; a failed
// host name comes after the swap, so the new settings are in force over the old connection.
absl::Status App::saveLocked(tConfig c) {
  configSanitize(&c);
  std::string path;
  if (absl::Status s = WriteSettingsFile(settingsFile(configFileName(dataDir_, c)),
                                         configFileText(c), 0644, &path);
      !s.ok()) {
    return s;
  }
  // The file just written is the one the next load reads.
  setRefusal("config", path, absl::OkStatus());
  absl::StatusOr<std::string> host = options_.hostname();
  c.CZVirtualService = host.ok() ? configVirtualServiceName(*host, c) : "";
  // Copied out because `c` is moved from before the connection is started.
  const std::string url = c.CZServerURL;
  const std::string tls = c.CZServerTLS;
  const WorkstationCertificate certificate = workstationCertificate(c);
  const std::string serverCAFile = c.CZServerCAFile;
  replaceConfig(std::move(c));
  if (!host.ok()) return hostnameError(host.status());
  gateway_.stopCZGRPC();
  // The connection cannot be set up only for settings it cannot use (address, security
  // mode, the workstation's certificate, the gateway's CA file).
  if (absl::Status s = gateway_.startCZGRPC(url, tls, certificate, serverCAFile); !s.ok()) {
    return WithErrorKind(PrefixError("error starting CZ GRPC", s), ErrorKind::kSettingInvalid);
  }
  if (Shell* shell = shell_.load()) shell->windowCacheCreate();
  return absl::OkStatus();
}

void fatal(const absl::Status& status) {
  std::fprintf(stderr, "%s %s\n", logPlainTime().c_str(), std::string(status.message()).c_str());
  std::fflush(stderr);
  // std::exit does not unwind the stack, so an App that lives in main is not destroyed and its
  // shutdown() does not run.
  std::exit(1);
}

}  // namespace mirvex
