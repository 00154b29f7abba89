// Mirvex: start-up of the desktop core, then the desktop shell until "Zavřít aplikaci".
#include <QApplication>
#include <QCommandLineParser>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "core/app.h"
#include "core/epd/epd.h"
#include "core/export/export.h"
#include "core/flow/flow.h"
#include "core/gateway/calls.h"
#include "core/log.h"
#include "core/outputs/site.h"
#include "core/printqr/printqr.h"
#include "core/requests/requests.h"
#include "core/trigger/trigger.h"
#include "shell/activation.h"
#include "shell/desktop_shell.h"
#include "shell/scheme.h"
#include "shell/services.h"
#include "velmor/crash.h"
#include "version/console_options.h"
#include "version/velmor_version.h"

namespace {

constexpr char kUsage[] =
    "Usage: Mirvex [--help] [--version] [--show NAME]... [--print-pdf FILE]\n"
    "The clerk's desktop application for verifying a citizen's identity with eDoklady. It\n"
    "lives in the notification area, or in a small window with the same actions where the\n"
    "desktop has none, and ends only through \"Zavřít aplikaci\". One instance runs per\n"
    "logon: starting it again opens the verification window of the running one.\n"
    "\n"
    "  --show NAME       open the window NAME (transaction, config or print) once the\n"
    "                    application runs\n"
    "  --print-pdf FILE  print the pages to the PDF file FILE (A4) instead of a printer\n"
    "  --help            show this help and end\n"
    "  --version         show the version and end\n"
    "\n"
    "Qt's own options (-platform and others) are taken as well.\n";

// A second start gives the running instance this long to answer (it may be starting).
constexpr std::chrono::seconds kActivationTimeout(5);

// The options of the windows to open at start and of printing to a file.
struct StartOptions {
  QStringList show;
  QString printPdf;
};

// Refuses a command line it does not understand on standard error: nothing returned.
std::optional<StartOptions> parseStartOptions(const QStringList& arguments) {
  QCommandLineParser options;
  const QCommandLineOption showOption("show", "", "NAME");
  const QCommandLineOption pdfOption("print-pdf", "", "FILE");
  options.addOption(showOption);
  options.addOption(pdfOption);
  QString error;
  if (!options.parse(arguments)) {
    error = options.errorText();
  } else if (!options.positionalArguments().isEmpty()) {
    error = "unrecognized argument '" + options.positionalArguments().first() + "'";
  }
  StartOptions start{options.values(showOption), options.value(pdfOption)};
  for (const QString& name : start.show) {
    if (error.isEmpty() && name != "transaction" && name != "config" && name != "print") {
      error = "--show: unknown window " + name;
    }
  }
  if (!error.isEmpty()) {
    std::cerr << "Mirvex: " << error.toStdString() << "\n"
              << "Try 'Mirvex --help' for more information.\n";
    return std::nullopt;
  }
  return start;
}

// Qt's own dialogs (the print dialog, the message boxes' buttons) speak the pages' language
// whatever the machine's locale: Czech from Qt's installed translations. Without them those
// dialogs stay in English, which is logged.
void installCzechQtTranslations(QTranslator* translator) {
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!translator->load(QLocale(QLocale::Czech, QLocale::CzechRepublic), "qtbase", "_", dir)) {
    mirvex::LogWarn("Qt's Czech translations (qtbase_cs.qm) are missing in %s", dir.toStdString());
    return;
  }
  QCoreApplication::installTranslator(translator);
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything else: no display, data folder or crash log is needed.
  if (argc >= 2 &&
      (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    return *velmor::AnswerConsoleOptions(argc, argv, "Mirvex", kUsage);
  }
  (void)velmor::StartCrashHandler("Mirvex-crash.log");
  mirvex::shell::registerPagesScheme();
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("Velmor - Mirvex");
  QApplication::setApplicationVersion(velmor::kVersion);
  // The menu entry's name: the desktop shows the windows under the application's icon.
  QGuiApplication::setDesktopFileName("mirvex");
  const std::optional<StartOptions> startOptions = parseStartOptions(QApplication::arguments());
  if (!startOptions) return 2;
  // After the command line: its errors are console messages, in the console tools' English.
  QTranslator qtTranslations;
  installCzechQtTranslations(&qtTranslations);

  // Every object is made after the ones it builds on and gets them when it is made; the
  // shell attaches itself to the App as its shell and event sink. Start-up runs once all of
  // them exist.
  mirvex::App app(mirvex::App::Options{});
  mirvex::Epd epd(app.dataDir(), [&app] { return app.config()->CZQrOutput; });
  mirvex::ConnectionGatewayCalls gateway(&app.gateway());
  mirvex::PrintQR printQR(&app, &gateway);
  mirvex::Outputs outputs = mirvex::siteOutputs({&app, &epd});
  mirvex::Flow::Options flowOptions;
  flowOptions.display = [&outputs](std::string_view action, std::string_view text,
                                   std::string_view validTo) {
    return outputs.display(action, text, validTo);
  };
  mirvex::Flow flow(&app, &printQR, &gateway, flowOptions);
  mirvex::ResultExport exporter(
      &app,
      {[&flow] {
         return std::make_pair(flow.transactionState().Results,
                               flow.currentDataset().value_or(mirvex::tCZDataset{}));
       },
       [&flow](const mirvex::tCZeDokladyResult& results) {
         flow.setTransactionState(mirvex::tEdokladyState{"", "", results});
       },
       [&flow] { return flow.triggerID(); }},
      &outputs);
  mirvex::shell::DesktopShell shell(
      &app, mirvex::shell::ShellHooks{[&flow] { flow.stopTransaction(); },
                                      [&exporter] { exporter.exportEmpty(); }});
  shell.setPrintToPdf(startOptions->printPdf);
  mirvex::CoreRequests requests({&app, &flow, &printQR, &epd, &exporter});
  mirvex::shell::bindServices(&shell.services(), &requests, &shell);
  mirvex::TriggerServer trigger(&shell, [&flow](std::string triggerID, std::string startRequest) {
    flow.setTriggerID(std::move(triggerID));
    flow.setStartRequest(std::move(startRequest));
  });

  mirvex::App::StartSteps steps;
  steps.epdConfigGet = [&outputs] { return outputs.load(); };
  steps.printQRGet = [&printQR] { return printQR.Get(); };
  steps.serverGIN = [&trigger](const std::string& listen) { trigger.start(listen); };
  steps.epdShowDefault = [&outputs] { return outputs.idle(); };
  if (absl::Status status = app.start(steps); !status.ok()) {
    // Another instance of this logon holds the lock: it opens its verification window, and
    // this start has done its work. When it cannot be reached, the lock's refusal stands.
    if (absl::IsAlreadyExists(status)) {
      absl::StatusOr<QString> socket = mirvex::shell::activationSocketPath();
      const absl::Status activated =
          socket.ok() ? mirvex::shell::activateRunningInstance(*socket, kActivationTimeout)
                      : socket.status();
      if (activated.ok()) return 0;
      std::cerr << "Mirvex: activation: " << activated.message() << "\n";
    }
    mirvex::fatal(status);
  }
  // From here on this instance is the one of the logon: a second start reaches it here.
  mirvex::shell::ActivationServer activation([&shell] { shell.windowTransactionShow(true); });
  absl::StatusOr<QString> socket = mirvex::shell::activationSocketPath();
  if (absl::Status s = socket.ok() ? activation.listen(*socket) : socket.status(); !s.ok()) {
    mirvex::LogWarn("activation: %s", s.message());
  }

  const int code = shell.run(startOptions->show);
  // The end, in reverse order of the start: nothing may reach the shell once it is gone.
  // The trigger API and the polling task are stopped without waiting for the UI thread,
  // then the running page calls are waited for; the shell detaches itself when it goes.
  activation.close();
  shell.beginShutdown();
  trigger.stop();
  shell.shutdown();
  flow.shutdown();
  app.shutdown();
  if (code != 0) {
    mirvex::LogError("----Error running app: %s", "event loop ended with an error");
    return 1;
  }
  return 0;
}
