/*
 * Gives a test a temporary folder and points the environment variables for data and home folders
 * into it, with helpers for files, ports and built programs. The environment belongs to the whole
 * process, so programs started with it while a TempRoot lives inherit these folders. Each TempRoot
 * saves the values it finds and puts them back, so nested ones must be destroyed in reverse order.
 */
#include "support/temp_root.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmor::testing {

struct TempRoot::Saved {
  std::map<std::string, std::optional<std::string>> env;
};

namespace {
// Must name each variable that the constructor sets; one missing here would not be restored.
const char* const kVars[] = {"ProgramData",     "HOME",          "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"};
}

TempRoot::TempRoot() : saved_(new Saved) {
  // mkdtemp replaces the XXXXXX in place, so templ then holds the real path.
  std::string templ = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  for (const char* var : kVars) {
    const char* old = std::getenv(var);
    // nullopt records that the variable was unset, so that the destructor removes it instead of
    // setting it to an empty value.
    saved_->env[var] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setenv("ProgramData", MakeDir("ProgramData").c_str(), 1);
  setenv("HOME", MakeDir("home").c_str(), 1);
  setenv("XDG_DATA_HOME", MakeDir("home/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", MakeDir("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", MakeDir("home/.cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", MakeDir("run").c_str(), 1);
}

TempRoot::~TempRoot() {
  for (const auto& [var, value] : saved_->env) {
    if (value) {
      setenv(var.c_str(), value->c_str(), 1);
    } else {
      unsetenv(var.c_str());
    }
  }
  delete saved_;
  // With an error code passed in, remove_all reports a failed removal there instead of throwing
  // out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempRoot::Path(const std::string& relative) const { return path_ + "/" + relative; }

std::string TempRoot::MakeDir(const std::string& relative) const {
  const std::string p = Path(relative);
  std::filesystem::create_directories(p);
  return p;
}

void TempRoot::WriteFile(const std::string& relative, const std::string& data) const {
  const std::filesystem::path p = Path(relative);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string TempRoot::ReadFile(const std::string& relative) const {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(Path(relative), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort() {
  // The gateway's own ports (50201 and up, one per instance) are left to the tests that
  // start it with its defaults.
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then tells which port it took.
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    const int port = ntohs(addr.sin_port);
    // 50250 is dropped and the loop asks again; 50300 is returned.
    if (port < kGatewayPortsFirst || port > kGatewayPortsLast) return port;
  }
}

bool CanListenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  // Lets bind succeed while old connections on the port linger in TIME_WAIT; a live listener still
  // makes it fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

std::string BuildPath(const std::string& relative) {
  const char* dir = std::getenv("VELMOR_BUILD_DIR");
  // Without the variable the path is taken from the current directory.
  return std::string(dir ? dir : ".") + "/" + relative;
}

}  // namespace velmor::testing
