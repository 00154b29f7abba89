// The process-wide values of the site: the host makes them and hands them to the handlers
// and the service layer.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "absl/status/status.h"
#include "common/logger.h"
#include "edoklady/edoklady.h"
#include "site/access.h"
#include "site/config.h"
#include "site/instance.h"
#include "velmor/rfc3339.h"

namespace corvane {

class tDatabase;

// Thread-safe. Values that handlers replace while others read them (the configuration,
// the specimen QR validity) are swapped whole under one lock; readers get a snapshot.
class Context {
 public:
  // `logger` must outlive the context.
  Context(Instance instance, Logger& logger, std::string data_dir,
          velmor::Time specimen_qr_valid_to);

  const Instance& instance() const { return instance_; }
  Logger& logger() const { return logger_; }
  // The client registry, open for the whole run (set by the host before it serves).
  tDatabase& registry() const { return *registry_; }
  void set_registry(tDatabase* registry) { registry_ = registry; }
  const std::string& data_dir() const { return data_dir_; }
  // Who may call what; open (every call allowed) until the host sets the site's before it
  // serves.
  const AccessControl& access() const { return *access_; }
  void set_access(std::unique_ptr<AccessControl> access) { access_ = std::move(access); }

  std::shared_ptr<const tConfig> config() const;
  void set_config(tConfig config);

  // The eDoklady API client. Its settings (base URL, client-certificate provider for the
  // configured common name) are replaced whole by every successful configLoad and
  // configSave.
  const edoklady::API& edoklady() const { return edoklady_; }

  velmor::Time specimen_qr_valid_to() const;
  void set_specimen_qr_valid_to(velmor::Time t);

  // Resets the configuration to the defaults and reads config.json over it; a file that
  // cannot be opened is replaced by the defaults (configSave). Logs as the host does.
  absl::Status configLoad();
  // Writes the current configuration to config.json, whole.
  absl::Status configSave();

  std::string ConfigPath() const { return data_dir_ + "/config.json"; }

 private:
  // Points the eDoklady client at the API with a new provider for `config`'s common name.
  void ResetEDoklady(const tConfig& config);

  const Instance instance_;
  Logger& logger_;
  const std::string data_dir_;
  tDatabase* registry_ = nullptr;
  std::unique_ptr<AccessControl> access_ = std::make_unique<AccessControl>();
  mutable std::mutex mu_;
  std::shared_ptr<const tConfig> config_;
  velmor::Time specimen_qr_valid_to_;
  edoklady::API edoklady_;
};

}  // namespace corvane
