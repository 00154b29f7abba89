// The desktop shell: the notification-area icon with its menu (on a desktop without a
// notification area, a small main window with the menu's actions instead), the four windows
// with the embedded pages, and the bridge over which the pages call the bound methods.
//
// Thread safety: every mirvex::Shell and mirvex::EventSink member may be called from any
// thread. Window work is carried out on the UI thread (callers on other threads wait for
// it, except for the message box of an unusable configuration, which is only queued), so
// the window references are only ever touched there. Bound methods run on the shell's
// worker pool, each on its own thread, never on the UI thread.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/app.h"
#include "core/shell.h"
#include "shell/bridge.h"
#include "shell/main_window.h"
#include "shell/web_window.h"

class QMenu;
class QSystemTrayIcon;
class QWebEngineProfile;

namespace mirvex::shell {

// Window names, titles and routes.
inline constexpr char kWindowTransaction[] = "mirvexMain";
inline constexpr char kWindowConfig[] = "mirvexConfig";
inline constexpr char kWindowPrint[] = "mirvexPrint";
inline constexpr char kWindowCache[] = "mirvexCache";

// Work of the verification flow that the shell triggers. Empty members are skipped.
struct ShellHooks {
  // Stops a running verification's polling (transactionRunning cleared).
  std::function<void()> transactionStop;
  // The closing export of the transaction window; runs on a worker thread.
  std::function<void()> transactionClosing;
};

class DesktopShell : public QObject, public mirvex::Shell, public mirvex::EventSink {
  Q_OBJECT
 public:
  // Needs the QApplication. `app` is not owned and outlives the shell; the shell is its
  // shell and event sink from here until it is destroyed.
  DesktopShell(mirvex::App* app, ShellHooks hooks);
  ~DesktopShell() override;

  // The table of bound methods; bind before the first window opens.
  BoundServices& services() { return services_; }

  // appInit up to the event loop: first the windows named in `windows` ("transaction",
  // "config", "print") and in preload mode 2 the hidden transaction window, so that their
  // pages load while the icon and its menu (and the main window when there is no
  // notification area) and the cache window are made. With unusable settings the
  // transaction window's message box comes once the event loop runs, after the icon.
  void start(const QStringList& windows = {});
  // appInit: start(windows), then the event loop until "Zavřít aplikaci". Returns the
  // loop's code.
  int run(const QStringList& windows = {});

  // The end of the program, on the UI thread once the event loop has returned. First
  // beginShutdown(): from then on window work asked for by other threads is skipped (a
  // caller waiting for it returns at once) and events are dropped, so that the trigger
  // API and the polling task can be stopped without waiting for this thread. Then, after
  // they have stopped, shutdown(): waits for the running bound calls and closes every
  // window without its closing hook. Both idempotent; the destructor runs them.
  void beginShutdown();
  void shutdown();

  // Print requests of every window go to this PDF file instead of a printer (empty: the
  // system print dialog). Set before the first window opens.
  void setPrintToPdf(const QString& path) { printToPdf_ = path; }

  QMenu* trayMenu() const { return menu_.get(); }
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  // The main window, shown when the desktop has no notification area; else null.
  MainWindow* mainWindow() const { return mainWindow_.get(); }
  // True when the transaction window exists (visible or hidden).
  bool windowTransactionExists();

  // mirvex::Shell
  void windowTransactionShow(bool show) override;
  void windowTransactionClose() override;
  bool windowTransactionVisible() override;
  void windowConfigShow() override;
  void windowConfigClose() override;
  void windowPrintShow() override;
  void windowCacheCreate() override;
  void messageBox(std::string_view caption, std::string_view message, int kind) override;

  // mirvex::EventSink: queued to the UI thread, sent to the pages of every window.
  void emit(std::string_view name, const std::string& payloadJson) override;

 private:
  void onUiThread(const std::function<void()>& work);
  QString titleWithTerminalSuffix(const char* title) const;
  WebWindow* createWindow(const char* name, const QString& title, const QString& route);
  void showDialogWindow(QPointer<WebWindow>* slot, const char* name, const char* title,
                        const char* route, bool resizable);
  bool transactionClosing();
  void finishTransactionClose();
  void buildTray();
  // "Zavřít aplikaci": asks Qt to quit, as QCoreApplication::quit() does.
  void quitApplication();

  mirvex::App* app_;
  ShellHooks hooks_;
  BoundServices services_;
  // Bound calls: a thread for each call that runs (gateway deadlines, a 300 s export and
  // the closing export wait side by side without holding up the others).
  QThreadPool pool_;
  QIcon appIcon_;
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<MainWindow> mainWindow_;
  // UI thread only.
  QPointer<WebWindow> transaction_, config_, print_, cache_;
  bool transactionClosing_ = false;
  QString printToPdf_;
  std::atomic<bool> quitting_{false};
};

}  // namespace mirvex::shell
