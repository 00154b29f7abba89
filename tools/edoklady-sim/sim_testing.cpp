/*
 * Launches the simulator as a child process and drives it over HTTP. The constructor blocks until
 * the child prints its start line, then takes the API base URL, control port and CA file from it.
 * Every control method goes through Call, which uses that port and turns a missing or non-200
 * answer into an exception.
 */
#include "tools/edoklady-sim/sim_testing.h"

#include <httplib.h>

#include <stdexcept>

#include "support/process.h"
#include "support/temp_root.h"

namespace edoklady::testing {

EdokladySim::EdokladySim(std::vector<std::string> args) {
  args.insert(args.begin(), velmor::testing::BuildPath("tools/edoklady-sim/edoklady-sim"));
  process_ = std::make_unique<velmor::testing::Process>(args);
  // The newline marks a complete start line, so the fields parsed below are not cut short.
  if (!process_->WaitForStdout("\n")) {
    throw std::runtime_error("edoklady-sim did not start: " + process_->Stderr());
  }
  const std::string line = process_->Stdout();
  // "edoklady-sim ready api=URL control=http://127.0.0.1:PORT ca=FILE"
  const auto field = [&](const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) throw std::runtime_error("unexpected start line: " + line);
    // The 2 covers the leading space and the "=": for "api", the value begins 5 characters after
    // `at`.
    const size_t begin = at + key.size() + 2;
    return line.substr(begin, line.find_first_of(" \n", begin) - begin);
  };
  base_url_ = field("api");
  const std::string control = field("control");
  // The last colon is the one before the port; the first belongs to "http:".
  control_port_ = std::stoi(control.substr(control.rfind(':') + 1));
  ca_file_ = field("ca");
}

// Defined here because the header only forward-declares Process, and unique_ptr needs the complete
// type to delete it.
EdokladySim::~EdokladySim() = default;

nlohmann::json EdokladySim::Call(const std::string& method, const std::string& path,
                                 const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", control_port_);
  client.set_read_timeout(60, 0);  // a loaded machine, a sanitizer build, a huge fault body
  // Null means no body; dump() would send the text "null" instead.
  const std::string text = body.is_null() ? "" : body.dump();
  httplib::Result r = method == "GET"      ? client.Get(path)
                      : method == "DELETE" ? client.Delete(path)
                                           : client.Post(path, text, "application/json");
  if (!r) throw std::runtime_error("edoklady-sim control " + path + ": no answer");
  if (r->status != 200) {
    throw std::runtime_error("edoklady-sim control " + path + ": " + std::to_string(r->status) +
                             " " + r->body);
  }
  // Even callers that drop the result need JSON in the answer, as parse throws on an empty body.
  return nlohmann::json::parse(r->body);
}

void EdokladySim::Reset() { Call("POST", "/control/reset"); }
nlohmann::json EdokladySim::Requests() { return Call("GET", "/control/requests"); }
void EdokladySim::ClearRequests() { Call("DELETE", "/control/requests"); }
void EdokladySim::AddFault(const nlohmann::json& fault) { Call("POST", "/control/faults", fault); }
void EdokladySim::ClearFaults() { Call("DELETE", "/control/faults"); }
nlohmann::json EdokladySim::Connections() { return Call("GET", "/control/connections"); }
nlohmann::json EdokladySim::Counters() { return Call("GET", "/control/counters"); }

std::vector<std::string> EdokladySim::AddCounters(int count, const std::string& prefix) {
  return Call("POST", "/control/counters", {{"count", count}, {"prefix", prefix}})
      .get<std::vector<std::string>>();
}

nlohmann::json EdokladySim::Transaction(const std::string& id) {
  return Call("GET", "/control/transactions/" + id);
}

void EdokladySim::Scan(const std::string& id) {
  // The explicit object sends "{}", where the default would send an empty body.
  Call("POST", "/control/transactions/" + id + "/scan", nlohmann::json::object());
}

void EdokladySim::Answer(const std::string& id, const nlohmann::json& answer) {
  Call("POST", "/control/transactions/" + id + "/answer", answer);
}

void EdokladySim::SetState(const std::string& id, const std::string& state) {
  Call("POST", "/control/transactions/" + id + "/state", {{"state", state}});
}

}  // namespace edoklady::testing
