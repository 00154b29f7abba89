// Corvane-eDoklady-CZ: the gateway between the desktop applications and eDoklady.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "common/logger.h"
#include "host/gateway.h"
#include "host/grpc_log.h"
#include "host/health_probe.h"
#include "host/options.h"
#include "host/service_control.h"
#include "velmor/crash.h"
#include "velmor/datadir.h"
#include "velmor/files.h"
#include "version/velmor_version.h"

namespace {

// -backup and -health: console work on the data folder of a gateway that may be running.
int Console(const corvane::Options& options, const corvane::Instance& instance) {
  // The logger writes to stderr, which leaves stdout to the result lines, including the NOT
  // SERVING one.
  const std::unique_ptr<corvane::Logger> console = corvane::NewConsoleLogger(STDERR_FILENO);
  corvane::Gateway gateway(instance, *console);
  if (!gateway.initDatadir().ok()) return 1;
  // A run given both -backup and -health only copies the registry: this branch returns on success
  // and on failure, before the probe.
  if (!options.backup.empty()) {
    const absl::Status s =
        corvane::BackupRegistry(gateway.data_dir() + "/system.db", options.backup);
    if (!s.ok()) {
      std::cerr << "Backup failed: " << s.message() << std::endl;
      return 1;
    }
    std::cout << "Registry copied to " << options.backup << std::endl;
    return 0;
  }
  // Defaults come first and config.json is decoded into them, so a data folder without the file is
  // probed with the defaults. A file that cannot be read or decoded ends the run with 1, as a
  // probe with the wrong settings would say nothing about the gateway.
  corvane::tConfig config = corvane::DefaultConfig(instance);
  const std::string config_path = gateway.data_dir() + "/config.json";
  if (velmor::FileExists(config_path)) {
    absl::StatusOr<std::string> text = velmor::ReadFile(config_path);
    absl::Status s = text.ok() ? corvane::DecodeConfig(*text, &config) : text.status();
    if (!s.ok()) {
      std::cerr << config_path << ": " << s.message() << std::endl;
      return 1;
    }
  }
  const absl::Status s = corvane::ProbeHealth(config, {velmor::GetDataDir({"certs", "server.crt"}),
                                                       options.health_cert, options.health_key});
  if (!s.ok()) {
    std::cout << "NOT SERVING: " << s.message() << std::endl;
    return 1;
  }
  std::cout << "SERVING" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)velmor::StartCrashHandler(absl::StrCat(corvane::kAppName, "-crash.log"));

  const corvane::ParseResult parsed =
      corvane::ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  // No options means the run ends here with the parser's own text and exit code.
  if (!parsed.options) {
    std::cerr << parsed.output;
    return parsed.exit_code;
  }
  if (parsed.options->version) {
    std::cout << corvane::kAppName << " " << velmor::kVersion << std::endl;
    return 0;
  }
  const corvane::Instance instance(parsed.options->instance);

  absl::StatusOr<corvane::ServiceDefinition> definition = corvane::DefinitionFor(instance);
  if (!definition.ok()) {
    std::cerr << definition.status().message() << std::endl;
    return 1;
  }
  // A service verb returns before any logger or Gateway is made, so controlling the service does
  // not initialise the data folder.
  if (!parsed.options->service.empty()) {
    corvane::ServiceControl control(*definition);
    const absl::Status s = control.Control(parsed.options->service);
    if (!s.ok()) {
      std::cerr << "Failed to " << parsed.options->service << " " << definition->display_name
                << ": " << s.message() << std::endl;
      return 1;
    }
    return 0;
  }

  // Console work branches off before NewLogger and so never opens the logger that the serving run
  // uses.
  if (parsed.options->health || !parsed.options->backup.empty()) {
    return Console(*parsed.options, instance);
  }

  absl::StatusOr<std::unique_ptr<corvane::Logger>> logger =
      corvane::NewLogger(instance.ServiceName());
  if (!logger.ok()) {
    std::cerr << logger.status().message() << std::endl;
    return 1;
  }
  // gRPC's messages are routed before the Gateway exists, so those from its start reach the log
  // too. The logger is declared before the gateway and is therefore destroyed after it, which
  // keeps the gateway's reference to it valid.
  corvane::RouteGrpcLog(**logger);
  // Every connection takes a descriptor: the soft limit (often 1,024) would end a site's
  // worth of connections long before the bounds of config.json do.
  corvane::RaiseOpenFileLimit();
  corvane::Gateway gateway(instance, **logger);
  if (!gateway.initDatadir().ok()) return 1;
  return gateway.Serve();
}
