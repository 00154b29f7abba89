// Mirvex: start-up of the desktop core, then the desktop shell until "Zavřít aplikaci".
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include "core/app.h"
#include "core/epd/epd.h"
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
  // Without a notification area (headless, or a desktop without a tray) windows can be
  // opened at start instead of from the menu.
  QCommandLineParser options;
  options.addHelpOption();
  const QCommandLineOption showOption(
      "show", "Open the window NAME (transaction, config or print) once the application runs.",
      "NAME");
  options.addOption(showOption);
  const QCommandLineOption pdfOption(
      "print-pdf", "Print to the PDF file FILE (A4) instead of a printer.", "FILE");
  options.addOption(pdfOption);
  options.process(qapp);
  const QStringList show = options.values(showOption);
  for (const QString& name : show) {
    if (name != "transaction" && name != "config" && name != "print") {
      mirvex::fatal(absl::InvalidArgumentError("--show: unknown window " + name.toStdString()));
    }
  }

  // Start-up starts the trigger API once the server below exists.
  mirvex::TriggerServer* triggerServer = nullptr;
  mirvex::App::Hooks hooks;
  hooks.serverGIN = [&triggerServer](const std::string& listen) { triggerServer->start(listen); };
  // The display and the printed code are made before start-up fills them through the hooks.
  mirvex::Epd* display = nullptr;
  mirvex::PrintQR* printed = nullptr;
  hooks.epdConfigGet = [&display] { return display->Get(); };
  hooks.printQRGet = [&printed] { return printed->Get(); };
  hooks.epdShowDefault = [&display] { return display->epdControl("setImage", "", ""); };
  mirvex::App app(mirvex::App::Options{}, hooks);
  mirvex::Epd epd(app.dataDir(), [&app] { return app.config()->CZQrOutput; });
  display = &epd;
  mirvex::PrintQR printQR(&app);
  printed = &printQR;
  mirvex::Flow::Options flowOptions;
  flowOptions.display = [&epd](std::string_view action, std::string_view text,
                               std::string_view validTo) {
    return epd.epdControl(action, text, validTo);
  };
  mirvex::Flow flow(&app, &printQR, flowOptions);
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
  shell.setPrintToPdf(options.value(pdfOption));
  mirvex::shell::bindServices(&shell.services(), &app, &shell);
  mirvex::shell::bindExportAndPassword(&shell.services(), &app, &exporter);
  mirvex::shell::bindFlowPrintAndDisplay(&shell.services(), &flow, &printQR, &epd);
  app.setShell(&shell);
  app.setEventSink(&shell);
  if (absl::Status status = app.start(); !status.ok()) mirvex::fatal(status);

  QTimer::singleShot(0, &shell, [&shell, show] {
    for (const QString& name : show) {
      if (name == "transaction") shell.windowTransactionShow(true);
      if (name == "config") shell.windowConfigShow();
      if (name == "print") shell.windowPrintShow();
    }
  });
  const int code = shell.run();
  // The end, in reverse order of the start: nothing may reach the shell once it is gone.
  // The trigger API and the polling task are stopped without waiting for the UI thread,
  // then the running page calls are waited for, then the shell is detached.
  shell.beginShutdown();
  trigger.stop();
  shell.shutdown();
  flow.shutdown();
  app.setEventSink(nullptr);
  app.setShell(nullptr);
  app.shutdown();
  if (code != 0) {
    mirvex::LogError("----Error running app: %s", "event loop ended with an error");
    return 1;
  }
  return 0;
}
