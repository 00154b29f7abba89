// Writes the systemd unit of the gateway's package: the very unit that
// `Corvane-eDoklady-CZ -service install` writes, for the packaged executable.
#include <fstream>
#include <iostream>

#include "host/service_control.h"
#include "site/instance.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: write_unit EXECUTABLE UNIT_FILE\n";
    return 2;
  }
  const corvane::ServiceControl control(corvane::DefinitionFor(corvane::Instance(0), argv[1]));
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << control.UnitText();
  out.close();
  if (!out) {
    std::cerr << "write_unit: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
