/*
 * Holds the running gateway's configuration and keeps the file, the published record and the
 * eDoklady client's signer in step. Loading starts from the defaults, decodes into a local record,
 * checks it and only then publishes it; saving writes the published record and renews the signer.
 * Readers get a shared pointer to an immutable record, exchanged under `mu_`, which also guards
 * the specimen QR validity time. To change a setting, a caller publishes a new record with
 * set_config and then calls configSave.
 */
#include "site/context.h"

#include <optional>

#include "absl/strings/str_cat.h"
#include "velmor/datadir.h"
#include "velmor/files.h"

namespace corvane {
namespace {

// The refusal of `config` for `instance` beside this host's first instance, read afresh.
absl::Status CheckBesideFirstInstance(const Instance& instance, const tConfig& config) {
  const std::string first_path = velmor::GetDataDir(Instance(0).DataDirParts()) + "/config.json";
  const absl::StatusOr<std::string> first_text = velmor::ReadFile(first_path);
  // This helper hides the function of the same name in config.h from ordinary lookup; the call
  // still finds it through its corvane argument types. A failed read is passed on as nullopt.
  return CheckBesideFirstInstance(
      instance, config, first_text.ok() ? std::optional<std::string>(*first_text) : std::nullopt,
      first_path);
}

}  // namespace

// `config_` points to the defaults from the start, so config() never returns null, even before
// configLoad. The eDoklady client has no signer until a load or save sets one.
Context::Context(Instance instance, Logger& logger, std::string data_dir,
                 velmor::Time specimen_qr_valid_to)
    : instance_(instance),
      logger_(logger),
      data_dir_(std::move(data_dir)),
      config_(std::make_shared<const tConfig>(DefaultConfig(instance))),
      specimen_qr_valid_to_(specimen_qr_valid_to),
      edoklady_(edoklady::SettingsFromEnvironment(nullptr)) {}

void Context::ResetEDoklady(const tConfig& config) {
  edoklady_.SetSettings(edoklady::SettingsFromEnvironment(std::make_shared<mtls::SystemSigner>(
      "LOCAL_MACHINE", config.eDoklady.certificateCommonName)));
}

// The caller's pointer keeps its record alive and unchanged while others publish a new one; take
// it once where several settings must belong together.
std::shared_ptr<const tConfig> Context::config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

void Context::set_config(tConfig config) {
  auto next = std::make_shared<const tConfig>(std::move(config));
  std::lock_guard<std::mutex> lock(mu_);
  config_ = std::move(next);
}

velmor::Time Context::specimen_qr_valid_to() const {
  std::lock_guard<std::mutex> lock(mu_);
  return specimen_qr_valid_to_;
}

void Context::set_specimen_qr_valid_to(velmor::Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  specimen_qr_valid_to_ = t;
}

absl::Status Context::configLoad() {
  // Published first because configSave below writes whatever config() returns. It also means that
  // a load that fails leaves the defaults in force, not an earlier configuration.
  set_config(DefaultConfig(instance_));
  absl::StatusOr<std::string> text = velmor::ReadFile(ConfigPath());
  if (!text.ok()) {
    logger_.Warning(absl::StrCat("Could not open config file ", text.status().message(),
                                 " - starting with default."));
    // The defaults are written for the administrator to edit, but take no call beside a
    // hardened first instance either.
    if (absl::Status saved = configSave(); !saved.ok()) return saved;
    return CheckBesideFirstInstance(instance_, *config());
  }
  tConfig config = DefaultConfig(instance_);
  absl::Status decoded = DecodeConfig(*text, &config);
  if (!decoded.ok()) {
    logger_.Error(absl::StrCat("Could not decode config file: ", decoded.message()));
    return decoded;
  }
  if (!config.clientCRLFile.empty() && config.clientCAFile.empty()) {
    return absl::InvalidArgumentError(
        "clientCRLFile is set without clientCAFile: a revocation list is checked against the "
        "site CA that signed it");
  }
  if (absl::Status beside = CheckBesideFirstInstance(instance_, config); !beside.ok()) {
    return beside;
  }
  // Must come before the next line, which moves `config` away. Both follow the checks, so a
  // refused file reaches neither the signer nor the readers.
  ResetEDoklady(config);
  set_config(std::move(config));
  return absl::OkStatus();
}

absl::Status Context::configSave() {
  // One snapshot serves both the file and the signer, even if set_config runs in between.
  const std::shared_ptr<const tConfig> config = this->config();
  absl::Status written = velmor::WriteFileAtomic(ConfigPath(), EncodeConfig(*config), 0644);
  if (!written.ok()) {
    logger_.Error(absl::StrCat("Could not create config file: ", written.message()));
    return written;
  }
  // Reached only after a successful write, so a failed save leaves the signer as it was.
  ResetEDoklady(*config);
  return absl::OkStatus();
}

}  // namespace corvane
