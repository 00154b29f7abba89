// A throw-away machine for one test: a temporary folder that stands in for the data root,
// the home folder and the XDG folders, removed again at the end.
#pragma once

#include <string>

namespace velmor::testing {

class TempRoot {
 public:
  // Creates the folder and points ProgramData, HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
  // XDG_RUNTIME_DIR and XDG_CACHE_HOME into it (restored when destroyed).
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string Path(const std::string& relative) const;
  // Creates the folders of `relative` below path().
  std::string MakeDir(const std::string& relative) const;
  void WriteFile(const std::string& relative, const std::string& data) const;
  std::string ReadFile(const std::string& relative) const;

 private:
  std::string path_;
  struct Saved;
  Saved* saved_;
};

// The gateway's default ports: 50201 for instance 0, one more for each numbered instance.
inline constexpr int kGatewayPortsFirst = 50200;
inline constexpr int kGatewayPortsLast = 50299;

// A TCP port on 127.0.0.1 that was free a moment ago, never one of the gateway's defaults.
int FreePort();

// Whether a listener could bind `port` on every address now (another program's connection
// may hold any port as its local port, for as long as it lives).
bool CanListenOn(int port);

// The build tree's folder of the named program (VELMOR_BUILD_DIR + "/" + relative).
std::string BuildPath(const std::string& relative);

}  // namespace velmor::testing
