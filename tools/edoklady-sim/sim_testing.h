// Starts the eDoklady stand-in (edoklady-sim) for a test and talks to its control API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"

namespace velmor::testing {
class Process;
}

namespace edoklady::testing {

class EdokladySim {
 public:
  // Starts the program from the build tree with `args` (see edoklady-sim --help) and waits
  // until it is ready. Throws std::runtime_error when it does not start.
  explicit EdokladySim(std::vector<std::string> args = {});
  ~EdokladySim();  // stops the program
  EdokladySim(const EdokladySim&) = delete;
  EdokladySim& operator=(const EdokladySim&) = delete;

  // "https://127.0.0.1:PORT": the base URL for the client (CORVANE_EDOKLADY_URL).
  const std::string& BaseURL() const { return base_url_; }
  // The test CA that issued the server's certificate (CORVANE_EDOKLADY_CA).
  const std::string& CAFile() const { return ca_file_; }

  // Control calls; each throws std::runtime_error when the stand-in answers an error.
  void Reset();
  // array of {op, method, path, query, headers, body, clientCommonName, resumed}
  nlohmann::json Requests();
  void ClearRequests();
  // {"op": "get", "status": 500, "delayMs": 0, "body": "...", "drop": false, "times": 1}
  void AddFault(const nlohmann::json& fault);
  void ClearFaults();
  // {"open", "handshakes", "pskOffered", "held", "closedWhileHeld"}: see edoklady-sim --help.
  nlohmann::json Connections();
  nlohmann::json Counters();
  std::vector<std::string> AddCounters(int count, const std::string& prefix = "counter");
  nlohmann::json Transaction(const std::string& id);
  void Scan(const std::string& id);
  // Empty `answer`: the test citizen shares every requested attribute it has, "SUCCESS".
  void Answer(const std::string& id, const nlohmann::json& answer = nlohmann::json::object());
  void SetState(const std::string& id, const std::string& state);

 private:
  nlohmann::json Call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr);

  std::unique_ptr<velmor::testing::Process> process_;
  std::string base_url_, ca_file_;
  int control_port_ = 0;
};

}  // namespace edoklady::testing
