/*
 * Writes a gateway's config.json and, on request, its specimen pictures below a TempRoot, then
 * starts the gateway program. The constructor puts the JSON text together by hand and fixes the
 * port once, so each Start() and target() use the same one. Process hands the test's own
 * environment on, so the TempRoot must still be alive when Start() runs if the program is to
 * inherit its folders.
 */
#include "support/loopback_gateway.h"

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "tools/edoklady-sim/sim_testing.h"

namespace velmor::testing {

std::string GatewayDataFile(const std::string& name) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/Corvane-eDoklady-CZ/data/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// options_ is declared before port_ and so is filled first, which lets port_ read options_.port.
LoopbackGateway::LoopbackGateway(const TempRoot& root, GatewayOptions options)
    : options_(std::move(options)), port_(options_.port != 0 ? options_.port : FreePort()) {
  std::string edoklady;
  if (options_.common_name) {
    edoklady = "\"certificateCommonName\": \"" + *options_.common_name + "\"";
  }
  if (options_.prefix) {
    if (!edoklady.empty()) edoklady += ", ";
    edoklady += "\"virtualServicePrefix\": \"" + *options_.prefix + "\"";
  }
  // The object stays open until options_.more_config is appended, which is why that text brings
  // its own leading comma.
  std::string config = "{\"grpcServerAddress\": \"" + options_.address +
                       "\", \"grpcServerPort\": " + std::to_string(port_);
  if (!edoklady.empty()) config += ", \"eDoklady\": {" + edoklady + "}";
  root.WriteFile(std::string(kGatewayDataDir) + "/config.json",
                 config + options_.more_config + "}");
  if (options_.specimen_data) {
    for (const char* name :
         {"specimenPortrait-eDoklady-CZ.png", "specimenSignature-eDoklady-CZ.png"}) {
      root.WriteFile(std::string(kGatewayDataDir) + "/" + name, GatewayDataFile(name));
    }
  }
}

std::unique_ptr<Process> LoopbackGateway::Start() const {
  std::map<std::string, std::optional<std::string>> env = {{"INVOCATION_ID", std::nullopt}};
  if (options_.stand_in != nullptr) {
    env["CORVANE_EDOKLADY_URL"] = options_.stand_in->BaseURL();
    env["CORVANE_EDOKLADY_CA"] = options_.stand_in->CAFile();
  }
  // Assigned last, so an entry here replaces one set above.
  for (const auto& [name, value] : options_.env) env[name] = value;
  std::vector<std::string> argv = options_.command_prefix;
  argv.push_back(BuildPath("Corvane-eDoklady-CZ/Corvane-eDoklady-CZ"));
  return std::make_unique<Process>(argv, env);
}

std::string LoopbackGateway::target() const {
  // A colon marks an IPv6 address: "::1" with port 40000 gives "[::1]:40000".
  const std::string host = options_.address.find(':') != std::string::npos
                               ? "[" + options_.address + "]"
                               : options_.address;
  return host + ":" + std::to_string(port_);
}

}  // namespace velmor::testing
