// The desktop application's process-wide context: data folder, client identifier,
// configuration, gateway connection and heartbeat, and the start-up that runs before the
// desktop shell takes over.
//
// Use (the program's entry): the App first, then the objects built on it, each given what
// it needs when it is made; start-up runs once all of them exist.
//   mirvex::App app(options);
//   mirvex::Epd epd(...); ... DesktopShell shell(&app, ...);      // the shell attaches itself
//   if (absl::Status s = app.start(steps); !s.ok()) mirvex::fatal(s);  // steps up to the shell
//   shell.run();                                                      // appInit
//   app.shutdown();                                                   // closes the gateway
//
// Thread safety: start() and shutdown() run on the main thread. Afterwards every other
// member may be called from any thread: dataDir() and clientID() never change once
// start() has set them; the configuration is an immutable record swapped whole under a
// guard (readers keep the shared_ptr they got); configLoad/configSave/setConfig are
// serialised among themselves.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/config.h"
#include "core/gateway/connection.h"
#include "core/platform.h"
#include "core/shell.h"
#include "core/trusted_file.h"

namespace mirvex {

class App {
 public:
  struct Options {
    // Name of the per-logon lock.
    std::string lockName = "mirvexAppLock";
    Heartbeat::Periods heartbeat;
    // Host name source (configLoad, configSave, heartbeat).
    std::function<absl::StatusOr<std::string>()> hostname = platform::hostName;
    // Machine identity, the client identifier when there is no id.txt.
    std::function<std::string()> machineGUID;  // empty: velmor::GetMachineGUID
  };

  // Start-up steps served by the objects built on the App, given to start() once they
  // exist. An empty step means that part is not built in and its step is skipped. Each
  // returns the error text of its step.
  struct StartSteps {
    std::function<absl::Status()> epdConfigGet;  // display settings; fatal "EpdConfigError:"
    std::function<absl::Status()> printQRGet;    // printed QR record; fatal "printQRError:"
    // Starts the local trigger API on `listen` (api_server true); runs in the background.
    std::function<void(const std::string& listen)> serverGIN;
    // Shows the display's default picture (cz_qr_output "display"); logged "epdControl: ".
    std::function<absl::Status()> epdShowDefault;
  };

  explicit App(Options options);
  ~App();  // shutdown()
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Where the App tells the layer above it: the shell learns of every saved configuration
  // and presents velmor::ShowMessageBox; the sink gets the pages' events. Both not owned;
  // the shell attaches itself when it is made and detaches when it goes. nullptr: none
  // (events dropped, window calls skipped). Each must stay alive until every call that
  // may still reach it has returned.
  void setShell(Shell* shell);
  void setEventSink(EventSink* sink);

  // Sends an event to the pages when a sink is set.
  void emit(std::string_view name, const std::string& payloadJson) const;

  // The file `file` (a path) is not honoured because another local user could have
  // written it (`refusal`, of kind ErrorKind::kFileUntrusted); an OK `refusal` means it is
  // honoured again. A new refusal is logged once as a warning ("FILE not used: REASON"), and
  // every refusal in force is shown to the clerk as a "backendError" toast each time the
  // settings are loaded (every page loads them when it opens). `key` names what the file
  // holds ("config", "terminal-server.ini", "id.txt", "printQR.json"): a later refusal of
  // the same key replaces the earlier one.
  void setRefusal(std::string_view key, const std::string& file, const absl::Status& refusal);
  // The toasts of the refusals in force.
  void showRefusals() const;

  // The settings file `name` of the data folder with the user's own copy in personalDir().
  SettingsFile settingsFile(std::string_view name) const;

  // Start-up up to the shell: lock, data folder, client identifier, configuration, the
  // display and printed-QR settings, logger, gateway connection, heartbeat, trigger API,
  // display picture. Returns the first fatal error, its text complete ("lock: ...",
  // "createDataDir: ...", "read id.txt:...", "id.txt is too short (min 4 chars):abc",
  // "configError:...", "EpdConfigError:...", "printQRError:...", "loggerError:...");
  // a gateway connection that cannot be set up is only logged ("startCZGRPC: ...").
  absl::Status start(const StartSteps& steps = {});
  // After the shell has returned: stops the heartbeat and closes the gateway connection.
  // Idempotent.
  void shutdown();

  // The steps of start(), callable alone (tests, tools). Each returns its fatal error.
  absl::Status lockInstance();  // "lock: ..."
  absl::Status initDataDir();   // sets dataDir(); "createDataDir: ..."
  // Sets clientID(); "read id.txt:..." / "id.txt is too short...". An id.txt that another
  // local user could have written is refused (setRefusal) and the machine identity used.
  absl::Status initClientID();

  const std::string& dataDir() const { return dataDir_; }
  const std::string& clientID() const { return clientID_; }

  // The current configuration (never null after construction; defaults until loaded).
  std::shared_ptr<const tConfig> config() const;

  // Rebuilds the configuration from the defaults, terminal-server.ini and the
  // configuration file (the user's own copy when she has one, SettingsFile), sanitises it
  // and computes the virtual service name. A missing or unopenable file is logged and the
  // defaults are saved (configSave); a link or anything but a regular file in its place is
  // not read. Bad JSON or wrong types are logged and loading goes on. A terminal-server or
  // configuration file that another local user could have written is refused
  // (setRefusal): the defaults stand in for it and nothing is saved. Ends by showing the
  // refusals in force. Errors: the terminal-server file's error,
  // "error getting hostname: ...", or configSave's error.
  absl::Status configLoad();

  // Sanitises the current configuration, writes it (SettingsFile: the shared file when it
  // is the user's own, else her own copy; a new file 0644, a replaced shared one keeps its
  // owner and mode), recomputes the virtual service name, renews the gateway connection and
  // recreates the shell's cache window. Errors: the write error,
  // "error getting hostname: ...", "error starting CZ GRPC: ...".
  absl::Status configSave();

  // Replaces the configuration with `edited` (from the settings view), keeping the
  // terminal-server state of the current one, then configSave().
  absl::Status setConfig(tConfig edited);

  bool configValid() const;

  GatewayConnection& gateway() { return gateway_; }
  // The heartbeat task from start() on, nullptr before: the verification flow names the
  // transaction it polls in it and sends one at once when the gateway was out of reach.
  Heartbeat* heartbeat() const { return heartbeat_.get(); }

 private:
  void replaceConfig(tConfig config);
  absl::Status saveLocked(tConfig config);

  Options options_;
  // Read by the threads that save or send events while the shell attaches or detaches.
  std::atomic<Shell*> shell_{nullptr};
  std::atomic<EventSink*> sink_{nullptr};
  std::optional<platform::InstanceLock> lock_;
  std::string dataDir_;
  std::string personalDir_;
  std::string clientID_;

  mutable std::mutex refusalsMu_;
  std::map<std::string, std::pair<std::string, absl::Status>, std::less<>> refusals_;

  std::mutex saveMu_;      // serialises configLoad/configSave/setConfig
  mutable std::mutex mu_;  // guards config_
  std::shared_ptr<const tConfig> config_;

  GatewayConnection gateway_;
  std::unique_ptr<Heartbeat> heartbeat_;
};

// Writes "YYYY/MM/DD hh:mm:ss <message>" to standard error and ends the process with
// exit status 1.
[[noreturn]] void fatal(const absl::Status& status);

}  // namespace mirvex
