// What the instance number changes: names, stored arguments, data folder, default port.
#pragma once

#include <string>
#include <vector>

namespace corvane {

inline constexpr char kAppName[] = "Corvane-eDoklady-CZ";
inline constexpr int kBasePort = 50201;

class Instance {
 public:
  // `raw` is the -instance value as given: 1 to 5 select a numbered instance, anything
  // else the unnumbered one, but the default port always adds the raw value.
  explicit Instance(int raw) : raw_(raw) {}

  int raw() const { return raw_; }
  bool numbered() const { return raw_ >= 1 && raw_ <= 5; }
  std::string ServiceName() const;
  std::string DisplayName() const;
  // The arguments stored with the installed service.
  std::vector<std::string> ServiceArguments() const;
  // The data folder below the data root, when not overridden.
  std::vector<std::string> DataDirParts() const;
  int DefaultPort() const { return kBasePort + raw_; }

 private:
  int raw_;
};

}  // namespace corvane
