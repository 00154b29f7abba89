// The gateway as a system service: a systemd unit and the control verbs through
// systemctl. The unit runs the gateway as its own system user in systemd's sandbox: its
// data folder is the only place it may write.
#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "site/instance.h"

namespace corvane {

// The system user and group the service runs as; the packages create them.
inline constexpr char kServiceUser[] = "corvane";

struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string description;
  std::string executable;
  std::vector<std::string> arguments;
  // The data folder relative to /var/lib, where systemd creates it for the service user.
  std::string state_directory;
};

// The definition for `instance`, run by `executable`.
ServiceDefinition DefinitionFor(const Instance& instance, std::string executable);
// The same, run by this very executable. Fails when its path cannot be read.
absl::StatusOr<ServiceDefinition> DefinitionFor(const Instance& instance);

class ServiceControl {
 public:
  // `unit_dir` holds the unit files (/etc/systemd/system); `systemctl` is the program that
  // the verbs run. Both default from the environment variables CORVANE_SYSTEMD_UNIT_DIR
  // and CORVANE_SYSTEMCTL, which exist for tests.
  explicit ServiceControl(ServiceDefinition definition);
  ServiceControl(ServiceDefinition definition, std::string unit_dir, std::string systemctl);

  // "install", "uninstall", "start", "stop" or "restart"; any other verb fails with
  // "Unknown action VERB".
  absl::Status Control(const std::string& verb);

  std::string UnitPath() const;
  std::string UnitText() const;

 private:
  absl::Status Systemctl(const std::vector<std::string>& args) const;

  ServiceDefinition definition_;
  std::string unit_dir_;
  std::string systemctl_;
};

}  // namespace corvane
