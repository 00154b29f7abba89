// Selvig: makes the self-signed certificate and key with which the gateway serves TLS.
#include <iostream>
#include <string>

#include "certgen.h"
#include "console_options.h"
#include "velmor/datadir.h"

namespace {

constexpr char kUsage[] =
    "Usage: Selvig [--help] [--version]\n"
    "Writes the self-signed certificate and key with which the gateway Corvane-eDoklady-CZ\n"
    "serves gRPC over TLS: server.crt and server.key in $ProgramData/Velmor/certs\n"
    "(/var/lib/Velmor/certs when ProgramData is not set). Asks which action to run.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> done = velmor::AnswerConsoleOptions(argc, argv, "Selvig", kUsage)) {
    return *done;
  }
  std::cout << "Talvane Selvig" << std::endl;
  for (;;) {
    std::cout << "\n\t [1] Generate self-signed certificate\n\t [0] Exit\nSelect action: "
              << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) {
      // Input has ended: nobody is left to choose.
      std::cout << std::endl;
      return 0;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << std::endl;
    if (line == "1") {
      std::cout << "Generate self-signed certificate" << std::endl;
      const std::string error = selvig::GenerateSelfSigned(velmor::GetDataDir({"certs"}));
      if (!error.empty()) std::cout << error << std::endl;
      return 0;
    }
    if (line == "0") {
      std::cout << "Exit" << std::endl;
      return 0;
    }
    std::cout << "Invalid choice" << std::endl;
  }
}
