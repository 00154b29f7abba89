#include "shell/desktop_shell.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/platform.h"
#include "platform/process.h"
#include "shell/scheme.h"
#include "velmor/message_box.h"

// The pages' resources sit in a static library; naming their registration keeps them in.
static void initPagesResources() { Q_INIT_RESOURCE(frontend); }

namespace mirvex::shell {
namespace {

constexpr char kSupportProgram[] = "velmor-support";

// Far more bound calls than pages make at once; beyond it further calls queue.
constexpr int kMaxBoundCalls = 256;

// The per-user web storage: ~/Velmor/webViewCache.
QString webViewCacheDir() {
  // Falls back to Qt's idea of the home folder when the platform lookup fails.
  absl::StatusOr<std::string> home = platform::userHomeDir();
  QString base = home.ok() ? QString::fromStdString(*home) : QDir::homePath();
  return base + "/Velmor/webViewCache";
}

// qwebchannel.js from the WebChannel module, run before the pages' own scripts.
QWebEngineScript webChannelScript() {
  QFile file(":/qtwebchannel/qwebchannel.js");
  file.open(QIODevice::ReadOnly);
  QWebEngineScript script;
  script.setName("qwebchannel");
  script.setSourceCode(QString::fromUtf8(file.readAll()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The main world is the one the page's own scripts run in; from an isolated world they would not
  // see the objects this script defines.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

void centre(QWidget* window) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    // For an available area of 1920 x 1040 at the origin and a 930 x 650 window, the centre (959,
    // 519) less (465, 325) puts the corner at (494, 194).
    window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
  }
}

}  // namespace

DesktopShell::DesktopShell(mirvex::App* app, ShellHooks hooks)
    : app_(app), hooks_(std::move(hooks)), appIcon_(":/shell/icons/mirvex.png") {
  initPagesResources();
  // The program lives on in the notification area, so closing the last window must not end the
  // event loop.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(appIcon_);
  profile_ = std::make_unique<QWebEngineProfile>(QStringLiteral("webViewCache"));
  const QString storage = webViewCacheDir();
  profile_->setPersistentStoragePath(storage);
  profile_->setCachePath(storage + "/cache");
  // The handler is a child of the profile and is deleted with it.
  profile_->installUrlSchemeHandler(kSchemeName, new PagesSchemeHandler(profile_.get()));
  profile_->scripts()->insert(webChannelScript());
  // The copy buttons write to the system clipboard.
  profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  pool_.setMaxThreadCount(kMaxBoundCalls);
  app_->setShell(this);
  app_->setEventSink(this);
}

DesktopShell::~DesktopShell() {
  beginShutdown();
  shutdown();
  app_->setEventSink(nullptr);
  app_->setShell(nullptr);
  // The main window and the tray icon both use the menu or its actions without owning them, so
  // they go before it. The profile goes last because web pages must not outlive their profile;
  // shutdown() has already deleted the windows.
  mainWindow_.reset();
  tray_.reset();
  menu_.reset();
  profile_.reset();
}

void DesktopShell::beginShutdown() { quitting_ = true; }

void DesktopShell::shutdown() {
  // Running calls may still queue window work; keep serving it until they are done.
  while (!pool_.waitForDone(20)) QCoreApplication::processEvents();
  // Picks up what the last calls queued just before they finished, such as
  // finishTransactionClose().
  QCoreApplication::processEvents();
  for (QPointer<WebWindow>* slot : {&transaction_, &config_, &print_, &cache_}) {
    // Deleting a window clears its QPointer, and deleting null does nothing, so a second pass is
    // harmless.
    delete slot->data();
  }
}

void DesktopShell::onUiThread(const std::function<void()>& work) {
  // Queuing to the own thread and then waiting would block forever, so the work runs directly,
  // even while quitting.
  if (QThread::currentThread() == thread()) {
    work();
    return;
  }
  if (quitting_) return;
  // Queued, and waited for until it has run. Work that has not started when the program
  // begins to end is abandoned: the UI thread may then be waiting for this very caller.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    bool abandoned = false;
  };
  // Shared, because the queued lambda may run after an abandoning caller has returned.
  auto pending = std::make_shared<Pending>();
  QMetaObject::invokeMethod(
      this,
      [pending, &work] {
        {
          std::lock_guard lock(pending->mu);
          if (pending->abandoned) return;
          pending->started = true;
        }
        work();
        {
          std::lock_guard lock(pending->mu);
          pending->done = true;
        }
        pending->cv.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(pending->mu);
  while (!pending->done) {
    // Work that has started is waited for even while quitting, since it still uses the caller's
    // variables.
    if (!pending->started && quitting_) {
      pending->abandoned = true;
      return;
    }
    // beginShutdown() does not signal this condition, so the wait wakes every 50 ms to look at
    // quitting_ again.
    pending->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

QString DesktopShell::titleWithTerminalSuffix(const char* title) const {
  QString text = QString::fromUtf8(title);
  std::shared_ptr<const tConfig> config = app_->config();
  if (config->ts) {
    // The configuration names the environment variable to read. If it holds PC7, "Velmor - Mirvex"
    // becomes "Velmor - Mirvex TS(PC7)"; if it is unset, the suffix is " TS()".
    const char* client = std::getenv(config->tsClientIdentification.c_str());
    text += QString(" TS(%1)").arg(QString::fromUtf8(client ? client : ""));
  }
  return text;
}

WebWindow* DesktopShell::createWindow(const char* name, const QString& title,
                                      const QString& route) {
  auto* window = new WebWindow(profile_.get(), &services_, &pool_, QString::fromUtf8(name));
  // Closing destroys the window, which sets the QPointer that refers to it back to null.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(title);
  window->setWindowIcon(appIcon_);
  window->setPrintToPdf(printToPdf_);
  // The route travels as the URL's fragment, so the windows load the same root and differ only in
  // what follows the "#".
  window->load(QUrl(QString(kPagesRoot) + "#" + route));
  return window;
}

void DesktopShell::start(const QStringList& windows) {
  LogInfo("appInit");
  // The windows come before the icon, its menu and the cache window: the web engine
  // starts each page's renderer and loads the page while those are made.
  const bool usable = app_->configValid();
  for (const QString& name : windows) {
    if (name == "transaction") {
      if (usable) windowTransactionShow(true);
    } else if (name == "config") {
      windowConfigShow();
    } else if (name == "print") {
      windowPrintShow();
    }
  }
  const bool preload = app_->config()->WV2Preload == 2;
  if (preload && usable && !transaction_) windowTransactionShow(false);
  buildTray();
  windowCacheCreate();
  // Unusable settings: the message box, which waits for the clerk, comes after the icon.
  if (!usable && (preload || windows.contains("transaction"))) {
    QTimer::singleShot(0, this, [this] { windowTransactionShow(false); });
  }
}

int DesktopShell::run(const QStringList& windows) {
  start(windows);
  return QApplication::exec();
}

void DesktopShell::buildTray() {
  menu_ = std::make_unique<QMenu>();
  menu_->addAction(QIcon(":/shell/icons/start.png"), QString::fromUtf8("Zahájit ověření"), this,
                   [this] { windowTransactionShow(true); });
  menu_->addSeparator();
  menu_->addAction(QIcon(":/shell/icons/settings.png"), QString::fromUtf8("Nastavení"), this,
                   [this] { windowConfigShow(); });
  menu_->addAction(QIcon(":/shell/icons/print.png"), QString::fromUtf8("Tisknout QR kód"), this,
                   [this] { windowPrintShow(); });
  // A relative name, looked up in the working directory once, when the menu is built. A program
  // put there later gets no entry until the next start.
  if (QFile::exists(kSupportProgram)) {
    menu_->addSeparator();
    menu_->addAction(QIcon(":/shell/icons/support.png"), QString::fromUtf8("Vzdálená podpora"),
                     this, [] {
                       // The support session runs beside the application; a thread waits for its
                       // end.
                       std::thread([] {
                         absl::StatusOr<velmor::platform::ProcessResult> run =
                             velmor::platform::RunProcess({std::string("./") + kSupportProgram});
                         if (!run.ok())
                           LogError("Error starting support app: %s", run.status().message());
                       }).detach();
                     });
  }
  menu_->addSeparator();
  menu_->addAction(QIcon(":/shell/icons/quit.png"), QString::fromUtf8("Zavřít aplikaci"), this,
                   [this] { quitApplication(); });

  tray_ = std::make_unique<QSystemTrayIcon>(QIcon(":/shell/icons/tray.png"));
  tray_->setToolTip(titleWithTerminalSuffix("Velmor - Mirvex"));
  tray_->setContextMenu(menu_.get());
  connect(tray_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) windowTransactionShow(true);
          });
  tray_->show();
  // Without a notification area (a stock GNOME desktop) the clerk would see nothing at all.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    mainWindow_ = std::make_unique<MainWindow>(
        menu_->actions(), titleWithTerminalSuffix("Velmor - Mirvex"), appIcon_);
    mainWindow_->show();
  }
}

void DesktopShell::quitApplication() {
  // Qt closes the windows before it quits, and the quit is off when one of them stays
  // open (an open transaction window runs its closing export first). The main window
  // closes along with the others, and comes back when the quit has been refused.
  if (mainWindow_) mainWindow_->setClosable(true);
  QEvent quit(QEvent::Quit);
  // Sent, not posted: the handlers have run when this returns, so isAccepted() below already tells
  // whether a window refused.
  QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
  if (mainWindow_ && !quit.isAccepted()) {
    mainWindow_->setClosable(false);
    mainWindow_->show();
  }
}

void DesktopShell::windowTransactionShow(bool show) {
  if (!app_->configValid()) {
    // A caller on another thread (the trigger API) does not wait for the clerk to close it.
    if (QThread::currentThread() == thread()) {
      messageBox("Chyba", "Aplikace není nastavena.", velmor::kMessageBoxError);
    } else if (!quitting_) {
      QMetaObject::invokeMethod(
          this,
          [this] { messageBox("Chyba", "Aplikace není nastavena.", velmor::kMessageBoxError); },
          Qt::QueuedConnection);
    }
    return;
  }
  // Runs on the caller's thread before any window work, so polling is told to stop before the page
  // is reloaded.
  if (hooks_.transactionStop) hooks_.transactionStop();
  onUiThread([this, show] {
    if (transaction_) {
      // An existing window is reused, hidden or not. Reloading starts its page afresh, and the
      // loadFinished handler below brings it into view if asked to.
      transaction_->reload();
    } else {
      transaction_ =
          createWindow(kWindowTransaction,
                       titleWithTerminalSuffix("Velmor Mirvex - Ověření dokladu"), "/transaction");
      transaction_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint | Qt::Tool);
      transaction_->setSkipTaskbar(true);
      transaction_->setFixedSize(680, 400);
      QPoint position(100, 100);
      if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // Lower right corner: on a 1920 x 1080 screen this gives (1240, 630). The 400 high
        // contents then end at 1030, 50 short of the bottom before the frame is counted.
        position = QPoint(screen->geometry().width() - 680, screen->geometry().height() - 450);
      }
      transaction_->move(position);
      transaction_->setClosingHook([this] { return transactionClosing(); });
      if (show) transaction_->show();
    }
    WebWindow* window = transaction_;
    // A minimised window is not in sight either, and it has no taskbar button to bring it
    // back: it comes back here.
    connect(window, &QWebEngineView::loadFinished, window, [window, show](bool) {
      // A hidden window appears only once its page has loaded, so the previous content is not
      // shown. With `show` false, as in the preload at start, it stays hidden.
      if (show && (!window->isVisible() || window->isMinimized())) window->showNormal();
    });
  });
}

// The closing hook: the closing export runs on a worker; the window closes (or hides in
// preload mode 2) once it is done. Further close requests meanwhile are ignored.
bool DesktopShell::transactionClosing() {
  // Set and cleared on the UI thread only, so it needs no lock. It stays set until
  // finishTransactionClose(), which keeps a second click from starting a second export.
  if (transactionClosing_) return false;
  transactionClosing_ = true;
  // The worker may use `this` because shutdown() waits for the pool before the shell's members go.
  pool_.start([this] {
    if (hooks_.transactionClosing) hooks_.transactionClosing();
    if (hooks_.transactionStop) hooks_.transactionStop();
    QMetaObject::invokeMethod(
        this, [this] { finishTransactionClose(); }, Qt::QueuedConnection);
  });
  return false;
}

void DesktopShell::finishTransactionClose() {
  transactionClosing_ = false;
  // The window may have been deleted while the export ran.
  if (!transaction_) return;
  if (app_->config()->WV2Preload == 2) {
    // In this mode the page stays loaded behind the hidden window, so it has to be told by an
    // event that its transaction is over.
    emit(kEventTransactionClose, "[null]");
    transaction_->hide();
    return;
  }
  WebWindow* window = transaction_;
  // Forgotten before it closes, so a following windowTransactionShow() builds a new window and
  // doesn't reuse the one going away.
  transaction_ = nullptr;
  // With the hook still in place, close() would be refused and would start the export again.
  window->setClosingHook(nullptr);
  window->close();
}

void DesktopShell::windowTransactionClose() {
  onUiThread([this] {
    if (transaction_) transaction_->close();
  });
}

bool DesktopShell::windowTransactionVisible() {
  // This value stands when the work is abandoned at shutdown: a window that can't be asked counts
  // as not visible.
  bool visible = false;
  onUiThread([this, &visible] { visible = transaction_ && transaction_->isVisible(); });
  return visible;
}

bool DesktopShell::windowTransactionExists() {
  bool exists = false;
  onUiThread([this, &exists] { exists = !transaction_.isNull(); });
  return exists;
}

void DesktopShell::showDialogWindow(QPointer<WebWindow>* slot, const char* name, const char* title,
                                    const char* route, bool resizable) {
  // The text pointers are copied, not the text. That is enough because onUiThread() returns only
  // once the work has run or can no longer start, so the caller's strings are still alive.
  onUiThread([=, this] {
    if (*slot) {
      (*slot)->reload();
    } else {
      WebWindow* window = createWindow(name, title, route);
      window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowCloseButtonHint);
      if (resizable) {
        window->resize(930, 950);
      } else {
        window->setFixedSize(930, 650);
      }
      centre(window);
      *slot = window;  // the QPointer forgets a closed (deleted) window by itself
    }
    (*slot)->show();
    (*slot)->raise();
    (*slot)->activateWindow();
  });
}

void DesktopShell::windowConfigShow() {
  std::string title = titleWithTerminalSuffix("Velmor Mirvex - Nastavení").toStdString();
  showDialogWindow(&config_, kWindowConfig, title.c_str(), "/config", false);
}

void DesktopShell::windowConfigClose() {
  onUiThread([this] {
    if (config_) config_->close();
  });
}

void DesktopShell::windowPrintShow() {
  showDialogWindow(&print_, kWindowPrint, "Velmor Mirvex - Tisk QR kódu", "/print", true);
}

void DesktopShell::windowCacheCreate() {
  onUiThread([this] {
    delete cache_.data();
    if (app_->config()->WV2Preload != 1) return;
    cache_ = new WebWindow(profile_.get(), &services_, &pool_, kWindowCache);
    // Its renderer has started the web engine's first page process once it has loaded;
    // then it is discarded: the page stays at its address, and no later window would use
    // that process (each page gets a renderer of its own), which held 70 MiB otherwise.
    QWebEnginePage* page = cache_->page();
    connect(
        page, &QWebEnginePage::loadFinished, page,
        [page](bool) { page->setLifecycleState(QWebEnginePage::LifecycleState::Discarded); },
        Qt::SingleShotConnection);
    cache_->load(QUrl("about:blank"));
    cache_->hide();
  });
}

void DesktopShell::messageBox(std::string_view caption, std::string_view message, int kind) {
  const QString title = QString::fromUtf8(caption.data(), static_cast<int>(caption.size()));
  const QString text = QString::fromUtf8(message.data(), static_cast<int>(message.size()));
  // exec() returns when the box is closed, so a caller on another thread is held until then. That
  // wait also keeps the captured references valid.
  onUiThread([&] {
    QMessageBox box(kind == velmor::kMessageBoxError         ? QMessageBox::Critical
                    : kind == velmor::kMessageBoxInformation ? QMessageBox::Information
                                                             : QMessageBox::NoIcon,
                    title, text, QMessageBox::Ok);
    box.exec();
  });
}

void DesktopShell::emit(std::string_view name, const std::string& payloadJson) {
  if (quitting_) return;
  const QString eventName = QString::fromUtf8(name.data(), static_cast<int>(name.size()));
  const QString payload = QString::fromStdString(payloadJson);
  QMetaObject::invokeMethod(
      this,
      [this, eventName, payload, citizen = name == kEventTranState] {
        for (WebWindow* window : {transaction_.data(), config_.data(), print_.data()}) {
          if (window == nullptr || (citizen && window != transaction_.data())) continue;
          Q_EMIT window->bridge()->event(eventName, payload);
        }
      },
      Qt::QueuedConnection);
}

}  // namespace mirvex::shell
