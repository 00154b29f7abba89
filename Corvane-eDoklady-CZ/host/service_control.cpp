#include "host/service_control.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "host/listener.h"
#include "platform/process.h"
#include "site/config.h"
#include "velmor/files.h"

namespace corvane {
namespace {

constexpr int kWatchdogSeconds = 30;
constexpr int kOpenFileLimit = 8192;
static_assert(kOpenFileLimit >= kDefaultMaxConnections + kDescriptorsBesideConnections,
              "the unit's open-file limit leaves room for the default connection bound");

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// One word of a systemd command line: quoted, with the characters that systemd would
// otherwise expand (specifiers, variables) or unescape written literally.
std::string UnitWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A description goes on one line; line breaks would start new settings.
std::string UnitValue(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

ServiceDefinition DefinitionFor(const Instance& instance, std::string executable) {
  std::string state_directory = "Velmor";
  for (const std::string& part : instance.DataDirParts())
    absl::StrAppend(&state_directory, "/", part);
  return ServiceDefinition{instance.ServiceName(),         instance.DisplayName(),
                           "API klient pro eDoklady [CZ]", std::move(executable),
                           instance.ServiceArguments(),    std::move(state_directory)};
}

absl::StatusOr<ServiceDefinition> DefinitionFor(const Instance& instance) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return velmor::ErrnoError("readlink", "/proc/self/exe", errno);
  return DefinitionFor(instance, std::string(buf, static_cast<size_t>(n)));
}

ServiceControl::ServiceControl(ServiceDefinition definition)
    : ServiceControl(std::move(definition),
                     EnvOr("CORVANE_SYSTEMD_UNIT_DIR", "/etc/systemd/system"),
                     EnvOr("CORVANE_SYSTEMCTL", "systemctl")) {}

ServiceControl::ServiceControl(ServiceDefinition definition, std::string unit_dir,
                               std::string systemctl)
    : definition_(std::move(definition)),
      unit_dir_(std::move(unit_dir)),
      systemctl_(std::move(systemctl)) {}

std::string ServiceControl::UnitPath() const {
  return absl::StrCat(unit_dir_, "/", definition_.name, ".service");
}

std::string ServiceControl::UnitText() const {
  std::string exec = UnitWord(definition_.executable);
  for (const std::string& arg : definition_.arguments) absl::StrAppend(&exec, " ", UnitWord(arg));
  return absl::StrCat(
      "[Unit]\n",                                                //
      "Description=", UnitValue(definition_.description), "\n",  //
      "Documentation=man:Corvane-eDoklady-CZ(8)\n",              //
      "After=network-online.target\n",                           //
      "Wants=network-online.target\n",                           //
      "\n[Service]\n",                                           //
      // The gateway tells systemd when it listens (`systemctl start` returns then) and
      // that it still answers: a health check through its own server every 10 s. A
      // gateway that stops answering for 30 s is ended and, as a failure, restarted.
      "Type=notify\n",                         //
      "ExecStart=", exec, "\n",                //
      "WatchdogSec=", kWatchdogSeconds, "\n",  //
      // Every failure restarts it after 5 s: an exit code other than 0, a crash by a
      // signal, a failed start. `systemctl stop` is not a failure and stays a stop.
      "Restart=on-failure\n",  //
      "RestartSec=5\n",        //
      // Room for the gRPC server's thread quota and the rest of the process, and a memory
      // ceiling well above what a full quota of waiting calls needs (bench/README.md,
      // "Bounds"): a fault that goes past them ends in a restart, not a starved machine.
      "TasksMax=512\n",    //
      "MemoryMax=512M\n",  //
      // One descriptor per connection: room for the default bounds of config.json
      // (maxConnections) and the rest of the process; the gateway lowers its bound to fit.
      "LimitNOFILE=", kOpenFileLimit, "\n",  //
      // Its own user, and the data folder, which systemd creates for that user, as the only
      // writable place.
      "User=", kServiceUser, "\n",                                      //
      "Group=", kServiceUser, "\n",                                     //
      "StateDirectory=", UnitValue(definition_.state_directory), "\n",  //
      "StateDirectoryMode=0750\n",                                      //
      "UMask=0027\n",                                                   //
      "NoNewPrivileges=yes\n",                                          //
      "CapabilityBoundingSet=\n",                                       //
      "ProtectSystem=strict\n",                                         //
      "ProtectHome=yes\n",                                              //
      "PrivateTmp=yes\n",                                               //
      "PrivateDevices=yes\n",                                           //
      "ProtectKernelTunables=yes\n",                                    //
      "ProtectKernelModules=yes\n",                                     //
      "ProtectKernelLogs=yes\n",                                        //
      "ProtectControlGroups=yes\n",                                     //
      "ProtectClock=yes\n",                                             //
      "ProtectHostname=yes\n",                                          //
      "ProtectProc=invisible\n",                                        //
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n",             //
      "RestrictNamespaces=yes\n",                                       //
      "RestrictRealtime=yes\n",                                         //
      "RestrictSUIDSGID=yes\n",                                         //
      "LockPersonality=yes\n",                                          //
      "MemoryDenyWriteExecute=yes\n",                                   //
      "RemoveIPC=yes\n",                                                //
      "SystemCallArchitectures=native\n",                               //
      "SystemCallFilter=@system-service\n",                             //
      "SystemCallFilter=~@privileged\n",                                //
      "SystemCallErrorNumber=EPERM\n",                                  //
      // journald's own limit (10,000 lines in 30 s by default) counts every line of the
      // unit, and past it drops AUDIT lines with the rest. The gateway writes one line per
      // call it serves and bounds what strangers can make it write (gRPC's own messages, the
      // refusals), so its own limit sits above what it can serve and stays only a stop for a
      // runaway loop.
      "LogRateLimitIntervalSec=30s\n",  //
      "LogRateLimitBurst=200000\n",     //
      "\n[Install]\n",                  //
      "WantedBy=multi-user.target\n");
}

absl::Status ServiceControl::Systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {systemctl_};
  argv.insert(argv.end(), args.begin(), args.end());
  const absl::StatusOr<velmor::platform::ProcessResult> run = velmor::platform::RunProcess(argv);
  if (!run.ok()) {
    return absl::UnknownError(absl::StrCat("exec ", systemctl_, ": ", run.status().message()));
  }
  if (run->Succeeded()) return absl::OkStatus();
  return absl::UnknownError(absl::StrCat(absl::StrJoin(argv, " "), ": ", run->Describe()));
}

absl::Status ServiceControl::Control(const std::string& verb) {
  const std::string unit = definition_.name + ".service";
  if (verb == "install") {
    if (velmor::FileExists(UnitPath())) {
      return absl::AlreadyExistsError(
          absl::StrFormat("service %s already exists", definition_.name));
    }
    absl::Status s = velmor::WriteFileAtomic(UnitPath(), UnitText(), 0644);
    if (s.ok()) s = Systemctl({"daemon-reload"});
    if (s.ok()) s = Systemctl({"enable", unit});
    return s;
  }
  if (verb == "uninstall") {
    if (!velmor::FileExists(UnitPath())) {
      return absl::NotFoundError(absl::StrFormat("service %s is not installed", definition_.name));
    }
    // A unit that is gone but still runs would go on serving: it stops with its removal.
    absl::Status s = Systemctl({"disable", "--now", unit});
    if (s.ok() && unlink(UnitPath().c_str()) != 0)
      s = velmor::ErrnoError("remove", UnitPath(), errno);
    if (s.ok()) s = Systemctl({"daemon-reload"});
    return s;
  }
  if (verb == "start" || verb == "stop" || verb == "restart") return Systemctl({verb, unit});
  return absl::InvalidArgumentError(absl::StrCat("Unknown action ", verb));
}

}  // namespace corvane
