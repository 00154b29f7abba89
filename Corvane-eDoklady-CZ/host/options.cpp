/*
 * Turns the argument vector into either Options to go on with, or an exit code and a text to
 * print. ParseCommandLine walks the arguments from left to right, splits each into name and
 * optional value, and stores the value through ParseBool, ParseInt or a table of text fields. The
 * first error ends the walk through Fail, and the options read so far are discarded.
 */
#include "host/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "absl/strings/str_cat.h"

namespace corvane {
namespace {

std::string Usage(const std::string& program) {
  return absl::StrCat("Usage of ", program,
                      ":\n"
                      "  -backup string\n"
                      "    \tWrite a copy of the running gateway's registry to this new file.\n"
                      "  -health\n"
                      "    \tAsk the running gateway whether it serves (exit code 0) or not (1).\n"
                      "  -health-cert string\n"
                      "    \tThe site certificate (PEM) with which -health calls.\n"
                      "  -health-key string\n"
                      "    \tThe private key (PEM) of -health-cert.\n"
                      "  -instance int\n"
                      "    \tInstance ID for multi-instance mode. (1-5)\n"
                      "  -service string\n"
                      "    \tControl the system service. (install, uninstall, start, stop, "
                      "restart, pause, continue)\n"
                      "  -version\n"
                      "    \tPrint the version and exit.\n");
}

// Leaves options unset, which tells the caller to stop with code 2.
ParseResult Fail(const std::string& reason, const std::string& program) {
  return ParseResult{std::nullopt, 2, absl::StrCat(reason, "\n", Usage(program))};
}

// Integers as Go's flag package reads them: decimal, 0x hex, 0 octal, optional sign.
std::optional<int> ParseInt(const std::string& text, std::string* why) {
  if (text.empty()) {
    *why = "parse error";
    return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the base from the prefix: 0x2 gives 2, 010 gives 8, and 08 stops at the 8 and is
  // a parse error.
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (*end != '\0' || end == text.c_str()) {
    *why = "parse error";
    return std::nullopt;
  }
  // long long is wider than int: 99999999999 converts without ERANGE and is caught by the INT_MAX
  // comparison.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    *why = "value out of range";
    return std::nullopt;
  }
  return static_cast<int>(v);
}

// Booleans as Go's strconv.ParseBool reads them.
std::optional<bool> ParseBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? "Corvane-eDoklady-CZ" : args[0];
  Options options;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    // A lone "-" counts as an ordinary argument and ends the options as well.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    // Reached by "---x", whose name after two dashes is "-x", and by "-=3", which has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(absl::StrCat("bad flag syntax: ", arg), program);
    }
    std::optional<std::string> value;
    // Only the first '=' splits: -backup=a=b gives the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      return ParseResult{std::nullopt, 0, Usage(program)};
    }
    if (name == "version" || name == "health") {
      // A bare boolean does not take the next argument: in "-version false", false is the first
      // non-option and ends parsing with version set.
      const std::optional<bool> on = value ? ParseBool(*value) : true;
      if (!on) {
        return Fail(
            absl::StrCat("invalid boolean value \"", *value, "\" for -", name, ": parse error"),
            program);
      }
      (name == "version" ? options.version : options.health) = *on;
      continue;
    }
    // The pointers lead into options, so storing through the table fills the result directly.
    const std::map<std::string, std::string*> texts = {{"service", &options.service},
                                                       {"health-cert", &options.health_cert},
                                                       {"health-key", &options.health_key},
                                                       {"backup", &options.backup}};
    const auto text = texts.find(name);
    if (text == texts.end() && name != "instance") {
      return Fail(absl::StrCat("flag provided but not defined: -", name), program);
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return Fail(absl::StrCat("flag needs an argument: -", name), program);
      }
      // Taken as it stands, even with a leading dash, so "-instance -2" gives -2; the increment
      // keeps it from being read as an option.
      value = args[++i];
    }
    if (text != texts.end()) {
      *text->second = *value;
    } else {
      std::string why;
      const std::optional<int> n = ParseInt(*value, &why);
      if (!n) {
        return Fail(absl::StrCat("invalid value \"", *value, "\" for flag -instance: ", why),
                    program);
      }
      // The 1-5 range of the usage text is not checked here. A repeated option overwrites the
      // earlier value.
      options.instance = *n;
    }
  }
  return ParseResult{options, 0, ""};
}

}  // namespace corvane
