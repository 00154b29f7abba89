// Corvane-eDoklady-CZ: the gateway between the desktop applications and eDoklady.
#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "common/logger.h"
#include "host/gateway.h"
#include "host/grpc_log.h"
#include "host/options.h"
#include "host/service_control.h"
#include "velmor/crash.h"
#include "velmor_version.h"

int main(int argc, char** argv) {
  (void)velmor::StartCrashHandler(absl::StrCat(corvane::kAppName, "-crash.log"));

  const corvane::ParseResult parsed =
      corvane::ParseCommandLine(std::vector<std::string>(argv, argv + argc));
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

  absl::StatusOr<std::unique_ptr<corvane::Logger>> logger =
      corvane::NewLogger(instance.ServiceName());
  if (!logger.ok()) {
    std::cerr << logger.status().message() << std::endl;
    return 1;
  }
  corvane::RouteGrpcLog(**logger);
  corvane::Gateway gateway(instance, **logger);
  if (!gateway.initDatadir().ok()) return 1;
  return gateway.Serve();
}
