// Mirvex: start-up of the desktop core, then the desktop shell until "Zavřít aplikaci".
#include <QApplication>

#include "core/app.h"
#include "core/export/export.h"
#include "core/flow/flow.h"
#include "core/log.h"
#include "core/printqr/printqr.h"
#include "core/trigger/trigger.h"
#include "desktop_shell.h"
#include "scheme.h"
#include "services.h"
#include "velmor/crash.h"

int main(int argc, char** argv) {
  (void)velmor::StartCrashHandler("Mirvex-crash.log");
  mirvex::shell::registerPagesScheme();
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("Velmor - Mirvex");

  // Start-up starts the trigger API once the server below exists.
  mirvex::TriggerServer* triggerServer = nullptr;
  mirvex::App::Hooks hooks;
  hooks.serverGIN = [&triggerServer](const std::string& listen) { triggerServer->start(listen); };
  mirvex::App app(mirvex::App::Options{}, hooks);
  mirvex::PrintQR printQR(&app);
  mirvex::Flow flow(&app, &printQR, mirvex::Flow::Options{});
  mirvex::ResultExport exporter(
      &app, {[&flow] {
               return std::make_pair(flow.transactionState().Results,
                                     flow.currentDataset().value_or(mirvex::tCZDataset{}));
             },
             [&flow](const mirvex::tCZeDokladyResult& results) {
               flow.setTransactionState(mirvex::tEdokladyState{"", "", results});
             },
             [&flow] { return flow.triggerID(); }});
  mirvex::TriggerServer trigger(&app, [&flow](std::string triggerID, std::string startRequest) {
    flow.setTriggerID(std::move(triggerID));
    flow.setStartRequest(std::move(startRequest));
  });
  triggerServer = &trigger;

  mirvex::shell::DesktopShell shell(
      &app, mirvex::shell::ShellHooks{[&flow] { flow.stopTransaction(); },
                                      [&exporter] { exporter.exportEmpty(); }});
  mirvex::shell::bindServices(&shell.services(), &app, &shell);
  mirvex::shell::bindExportAndPassword(&shell.services(), &app, &exporter);
  app.setShell(&shell);
  app.setEventSink(&shell);
  if (absl::Status status = app.start(); !status.ok()) mirvex::fatal(status);

  const int code = shell.run();
  app.shutdown();
  if (code != 0) {
    mirvex::LogError("----Error running app: %s", "event loop ended with an error");
    return 1;
  }
  return 0;
}
