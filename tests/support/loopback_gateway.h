// "A gateway on loopback" for any test that needs the real gateway program: its
// config.json in a TempRoot's data root on a free port, optionally the specimen pictures
// and the eDoklady stand-in, and the program started with them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_root.h"

namespace edoklady::testing {
class EdokladySim;
}

namespace velmor::testing {

// The gateway's data folder below the data root, and its reserved specimen certificate name.
inline constexpr char kGatewayDataDir[] = "ProgramData/Velmor/Corvane-eDoklady-CZ";
inline constexpr char kGatewaySpecimen[] = "Velmor - SPECIMEN";

struct GatewayOptions {
  // The eDoklady certificate's common name and the counter name prefix; each left out of
  // config.json when not given.
  std::optional<std::string> common_name;
  std::optional<std::string> prefix;
  std::string address = "127.0.0.1";  // an IPv6 address is written without brackets
  int port = 0;                       // 0: a free port
  // Further keys of config.json: ", \"key\": value" ...
  std::string more_config;
  // Copies the specimen pictures from the source tree into the data folder.
  bool specimen_data = false;
  // Stands in for eDoklady (CORVANE_EDOKLADY_URL and CORVANE_EDOKLADY_CA); null: none.
  const edoklady::testing::EdokladySim* stand_in = nullptr;
  // Added to (or, nullopt, removed from) the gateway's environment, after the above;
  // INVOCATION_ID is always removed.
  std::map<std::string, std::optional<std::string>> env;
  // Put before the program's path, e.g. {"ip", "netns", "exec", NAME} for another network
  // namespace.
  std::vector<std::string> command_prefix;
};

class LoopbackGateway {
 public:
  // Writes the data folder's files for `options` on a free port. `root` must outlive it.
  LoopbackGateway(const TempRoot& root, GatewayOptions options);

  // Starts the program (again, for a restart); the caller waits for "Server listening at".
  std::unique_ptr<Process> Start() const;

  int port() const { return port_; }
  // "address:port" as a gRPC channel names the gateway (an IPv6 address in brackets).
  std::string target() const;

 private:
  GatewayOptions options_;
  int port_;
};

// A file of the gateway's data folder as the source tree holds it (Corvane-eDoklady-CZ/data/).
std::string GatewayDataFile(const std::string& name);

}  // namespace velmor::testing
