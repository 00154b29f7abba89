// Mirvex: start-up of the desktop core, then the desktop shell until "Zavřít aplikaci".
#include <QApplication>

#include "core/app.h"
#include "core/log.h"
#include "desktop_shell.h"
#include "scheme.h"
#include "services.h"
#include "velmor/crash.h"

int main(int argc, char** argv) {
  (void)velmor::StartCrashHandler("Mirvex-crash.log");
  mirvex::shell::registerPagesScheme();
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("Velmor - Mirvex");

  mirvex::App app(mirvex::App::Options{}, mirvex::App::Hooks{});
  mirvex::shell::DesktopShell shell(&app, mirvex::shell::ShellHooks{});
  mirvex::shell::bindServices(&shell.services(), &app, &shell);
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
