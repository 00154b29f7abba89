// The desktop shell in the real web engine, headless: windows, routes, the bridge to the
// bound methods, events, preload mode 2, the tray menu and the main window that stands in
// for it (offscreen has no notification area), the program's single instance with its
// activation, and its command line.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFrame>
#include <QImage>
#include <QLayout>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWebEnginePage>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "core/app.h"
#include "core/config.h"
#include "core/trigger/trigger.h"
#include "shell/activation.h"
#include "shell/desktop_shell.h"
#include "shell/scheme.h"
#include "shell/services.h"
#include "support/loopback_gateway.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "velmor/message_box.h"
#include "version/velmor_version.h"

using mirvex::shell::DesktopShell;
using mirvex::shell::WebWindow;
using velmor::testing::TempRoot;

namespace {

constexpr char kDataset[] = "0b5f0b6e-2a52-4d0c-9f55-3c1d2a9e7f10";

// A usable configuration with a gateway address where nothing listens.
std::string configText(int preload, bool withDataset) {
  std::string datasets =
      withDataset ? std::string(R"(, "cz_datasets": [{"uuid": ")") + kDataset +
                        R"(", "dataset_name": "Občanský průkaz", "document_name": "idcard",
                           "portrait": 2, "given_name": 1}])"
                  : "";
  return "{\"cz_server_url\": \"127.0.0.1:" + std::to_string(velmor::testing::FreePort()) +
         "\", \"cz_server_timeout\": 2, \"wv2_preload\": " + std::to_string(preload) + datasets +
         "}";
}

}  // namespace

class ShellTest : public QObject {
  Q_OBJECT
 public:
  explicit ShellTest(TempRoot* root) : root_(root) {}

 private slots:
  void initTestCase();
  void startsWithTheMenuAndTheMainWindow();
  void mainWindowOpensTheWindowsAndOnlyMinimises();
  void windowsOpenOnTheirRoutes_data();
  void windowsOpenOnTheirRoutes();
  void pagesLoadTheSettingsThroughTheBridge();
  void bridgeAnswersOnlyTheProgramsOwnPages();
  void failingMethodsRejectWithTheErrorText_data();
  void failingMethodsRejectWithTheErrorText();
  void eventsReachThePages();
  void preloadModeTwoHidesTheTransactionWindow();
  void preloadModeOneKeepsTheCacheWindowWithoutItsRenderer();
  void incompleteSettingsShowTheMessageBox();
  void triggerAnswersWhileTheMessageBoxShows();
  void boundCallsRunSideBySide();
  void pagesAreServedWithTheirTypes();
  void verificationStartsFromThePage();
  void activationAnswersOnlyTheRequest_data();
  void activationAnswersOnlyTheRequest();
  void activationRefusesAnotherUser();
  void activationSocketNeedsAPrivateFolder_data();
  void activationSocketNeedsAPrivateFolder();
  void secondInstanceActivatesTheFirst();
  void secondInstanceEndsWithTheLockErrorWhenNobodyAnswers();
  void commandLine_data();
  void commandLine();
  void quitFromTheMainWindowEndsTheEventLoop();    // the program's end from here on
  void quittingNeedsNoUiThreadForTheTriggerApi();  // last: the shell is ending afterwards
  void cleanupTestCase();

 private:
  void useConfig(const std::string& text);
  QVariant js(WebWindow* window, const QString& code);
  // Runs `expression` (a promise) in the page; returns "ok:<JSON>" or "error:<text>".
  QString await(WebWindow* window, const QString& expression);
  WebWindow* window(const char* name);
  void waitForFrame(WebWindow* window);
  // Runs `show` (which opens or reloads the window `name`) and waits for the fresh page.
  WebWindow* showAndLoad(const char* name, const std::function<void()>& show);
  // The main window's button of the menu item `text`.
  QToolButton* mainButton(const QString& text);

  TempRoot* root_;
  std::unique_ptr<mirvex::App> app_;
  std::unique_ptr<DesktopShell> shell_;
  // The gateway that verificationStartsFromThePage starts for the rest of the run.
  std::unique_ptr<velmor::testing::Process> gateway_;
  // The core's objects behind the pages' methods.
  std::unique_ptr<mirvex::ConnectionGatewayCalls> calls_;
  std::unique_ptr<mirvex::PrintQR> printQR_;
  std::unique_ptr<mirvex::Epd> epd_;
  std::unique_ptr<mirvex::Flow> flow_;
  std::unique_ptr<mirvex::ResultExport> exporter_;
  std::unique_ptr<mirvex::CoreRequests> requests_;
};

void ShellTest::initTestCase() {
  root_->MakeDir("ProgramData/Velmor/Mirvex");
  root_->WriteFile("ProgramData/Velmor/Mirvex/config.json", configText(0, true));
  mirvex::App::Options options;
  app_ = std::make_unique<mirvex::App>(options);
  shell_ = std::make_unique<DesktopShell>(app_.get(), mirvex::shell::ShellHooks{});
  calls_ = std::make_unique<mirvex::ConnectionGatewayCalls>(&app_->gateway());
  printQR_ = std::make_unique<mirvex::PrintQR>(app_.get(), calls_.get());
  epd_ =
      std::make_unique<mirvex::Epd>(app_->dataDir(), [this] { return app_->config()->CZQrOutput; });
  flow_ = std::make_unique<mirvex::Flow>(app_.get(), printQR_.get(), calls_.get(),
                                         mirvex::Flow::Options{});
  mirvex::Flow* flow = flow_.get();
  exporter_ = std::make_unique<mirvex::ResultExport>(
      app_.get(),
      mirvex::ResultExport::Source{[flow] {
                                     return std::make_pair(
                                         flow->transactionState().Results,
                                         flow->currentDataset().value_or(mirvex::tCZDataset{}));
                                   },
                                   [flow](const mirvex::tCZeDokladyResult& results) {
                                     flow->setTransactionState({"", "", results});
                                   },
                                   [flow] { return flow->triggerID(); }});
  requests_ = std::make_unique<mirvex::CoreRequests>(mirvex::CoreRequests::Parts{
      app_.get(), flow_.get(), printQR_.get(), epd_.get(), exporter_.get()});
  mirvex::shell::bindServices(&shell_->services(), requests_.get(), shell_.get());
  absl::Status status = app_->start();
  QVERIFY2(status.ok(), std::string(status.message()).c_str());
  QVERIFY(app_->configValid());
  shell_->start();
}

void ShellTest::cleanupTestCase() {
  if (flow_) flow_->stopTransaction();
  shell_.reset();
  requests_.reset();
  exporter_.reset();
  flow_.reset();
  epd_.reset();
  printQR_.reset();
  app_.reset();
}

void ShellTest::useConfig(const std::string& text) {
  root_->WriteFile("ProgramData/Velmor/Mirvex/config.json", text);
  QVERIFY(app_->configLoad().ok());
}

WebWindow* ShellTest::window(const char* name) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == name) return qobject_cast<WebWindow*>(widget);
  }
  return nullptr;
}

QVariant ShellTest::js(WebWindow* window, const QString& code) {
  // Shared with the callback, which may still arrive after a time-out.
  struct Answer {
    QVariant value;
    bool done = false;
  };
  auto answer = std::make_shared<Answer>();
  window->page()->runJavaScript(code, [answer](const QVariant& value) {
    answer->value = value;
    answer->done = true;
  });
  if (!QTest::qWaitFor([&] { return answer->done; }, 10000))
    qWarning("script timed out: %s", qPrintable(code));
  return answer->value;
}

QString ShellTest::await(WebWindow* window, const QString& expression) {
  js(window, "window.__answer = undefined; Promise.resolve().then(() => " + expression +
                 ").then(v => window.__answer = 'ok:' + JSON.stringify(v),"
                 " e => window.__answer = 'error:' + e);");
  QString answer;
  const bool answered = QTest::qWaitFor(
      [&] {
        QVariant v = js(window, "window.__answer");
        answer = v.isValid() ? v.toString() : QString();
        return !answer.isEmpty();
      },
      15000);
  return answered ? answer : QString("no answer");
}

// The frame is up once Vue has mounted and the route's view is shown.
void ShellTest::waitForFrame(WebWindow* window) {
  QVERIFY(QTest::qWaitFor(
      [&] {
        return js(window,
                  "!!document.querySelector('#app[data-v-app]') && "
                  "document.readyState === 'complete'")
            .toBool();
      },
      20000));
}

WebWindow* ShellTest::showAndLoad(const char* name, const std::function<void()>& show) {
  std::unique_ptr<QSignalSpy> reloaded;
  if (WebWindow* existing = window(name)) {
    reloaded = std::make_unique<QSignalSpy>(existing, &QWebEngineView::loadFinished);
  }
  show();
  if (reloaded && reloaded->isEmpty() && !reloaded->wait(20000)) return nullptr;
  WebWindow* w = window(name);
  if (w) waitForFrame(w);
  return w;
}

QToolButton* ShellTest::mainButton(const QString& text) {
  for (QToolButton* button : shell_->mainWindow()->findChildren<QToolButton*>()) {
    if (button->defaultAction() && button->defaultAction()->text() == text) return button;
  }
  return nullptr;
}

void ShellTest::startsWithTheMenuAndTheMainWindow() {
  // Offscreen Qt has no notification area, as a stock GNOME desktop: the main window is
  // the one window shown.
  QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
  mirvex::shell::MainWindow* main = shell_->mainWindow();
  QVERIFY(main);
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    QVERIFY2(widget->isVisible() == (widget == main), qPrintable(widget->objectName()));
  }
  QStringList items;
  for (QAction* action : shell_->trayMenu()->actions()) {
    items << (action->isSeparator() ? "-" : action->text());
    if (!action->isSeparator()) QVERIFY(!action->icon().isNull());
  }
  // No velmor-support in the working folder.
  QCOMPARE(items, (QStringList{QString::fromUtf8("Zahájit ověření"), "-",
                               QString::fromUtf8("Nastavení"), QString::fromUtf8("Tisknout QR kód"),
                               "-", QString::fromUtf8("Zavřít aplikaci")}));
  QCOMPARE(shell_->trayIcon()->toolTip(), QString("Velmor - Mirvex"));
  QCOMPARE(QImage(":/shell/icons/tray.png").size(), QSize(32, 32));
  QCOMPARE(QImage(":/shell/icons/mirvex.png").size(), QSize(256, 256));
  QCOMPARE(QImage(":/shell/icons/start.png").size(), QSize(24, 24));

  // The main window holds the menu, top to bottom: its very actions, separators as lines.
  QStringList shown;
  QList<QAction*> buttons;
  for (int i = 0; i < main->layout()->count(); ++i) {
    QWidget* widget = main->layout()->itemAt(i)->widget();
    if (auto* button = qobject_cast<QToolButton*>(widget)) {
      shown << button->text();
      buttons << button->defaultAction();
      QVERIFY(!button->icon().isNull());
    } else if (auto* line = qobject_cast<QFrame*>(widget);
               line && line->frameShape() == QFrame::HLine) {
      shown << "-";
    }
  }
  QCOMPARE(shown, items);
  QList<QAction*> menuActions;
  for (QAction* action : shell_->trayMenu()->actions()) {
    if (!action->isSeparator()) menuActions << action;
  }
  QCOMPARE(buttons, menuActions);
  QCOMPARE(main->windowTitle(), QString("Velmor - Mirvex"));
  QVERIFY(main->windowFlags() & Qt::WindowCloseButtonHint);
  QVERIFY(!(main->windowFlags() & Qt::WindowMaximizeButtonHint));
  // Kept beside the test for a look.
  QVERIFY(main->grab().toImage().save(
      QString::fromStdString(velmor::testing::BuildPath("mirvex-main-window.png"))));
}

// Each button opens its window with the page of its route; closing the main window only
// minimises it, and the application runs on.
void ShellTest::mainWindowOpensTheWindowsAndOnlyMinimises() {
  mirvex::shell::MainWindow* main = shell_->mainWindow();
  QVERIFY(main);
  // The transaction window last: while it is open the other pages do not load in this
  // process (see windowsOpenOnTheirRoutes).
  const struct {
    const char* item;
    const char* window;
    const char* route;
  } rows[] = {
      {"Nastavení", "mirvexConfig", "#/config"},
      {"Tisknout QR kód", "mirvexPrint", "#/print"},
      {"Zahájit ověření", "mirvexMain", "#/transaction"},
  };
  for (const auto& row : rows) {
    QToolButton* button = mainButton(QString::fromUtf8(row.item));
    QVERIFY2(button, row.item);
    QVERIFY(!window(row.window));
    QTest::mouseClick(button, Qt::LeftButton);
    WebWindow* w = nullptr;
    QVERIFY2(QTest::qWaitFor([&] { return (w = window(row.window)) && w->isVisible(); }, 10000),
             row.window);
    waitForFrame(w);
    QCOMPARE(js(w, "location.hash").toString(), QString(row.route));
    QPointer<WebWindow> closing(w);
    w->close();
    QVERIFY2(QTest::qWaitFor([&] { return closing.isNull(); }, 20000), row.window);
  }

  QVERIFY(!main->close());  // refused: minimised instead
  QVERIFY(main->isMinimized());
  QVERIFY(main->isVisible());
  QCOMPARE(shell_->mainWindow(), main);
  main->showNormal();
  QVERIFY(!main->isMinimized());
}

void ShellTest::windowsOpenOnTheirRoutes_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QSize>("size");
  QTest::addColumn<QString>("route");
  QTest::addColumn<bool>("resizable");
  // A script that is true once the route's own page has rendered.
  QTest::addColumn<QString>("rendered");
  QTest::newRow("transaction")
      << "mirvexMain" << QString::fromUtf8("Velmor Mirvex - Ověření dokladu") << QSize(680, 400)
      << "/transaction" << false
      << QString::fromUtf8(
             "[...document.querySelectorAll('.transaction-page button')].some(b => "
             "b.innerText.includes('Spustit'))");
  QTest::newRow("settings") << "mirvexConfig" << QString::fromUtf8("Velmor Mirvex - Nastavení")
                            << QSize(930, 650) << "/config" << false
                            << QString::fromUtf8(
                                   // The page, or its password gate where the password
                                   // methods are not bound.
                                   "!!document.querySelector('.config-page') || "
                                   "document.body.innerText.includes('Heslo')");
  QTest::newRow("print") << "mirvexPrint" << QString::fromUtf8("Velmor Mirvex - Tisk QR kódu")
                         << QSize(930, 950) << "/print" << true
                         << QString::fromUtf8(
                                "!!document.querySelector('.print-page .print-bar') && "
                                "document.querySelector('.print-bar').innerText.includes("
                                "'Vytisknout QR kód')");
}

void ShellTest::windowsOpenOnTheirRoutes() {
  QFETCH(QString, name);
  QFETCH(QString, title);
  QFETCH(QSize, size);
  QFETCH(QString, route);
  QFETCH(bool, resizable);
  QFETCH(QString, rendered);
  if (name == "mirvexMain") shell_->windowTransactionShow(true);
  if (name == "mirvexConfig") shell_->windowConfigShow();
  if (name == "mirvexPrint") shell_->windowPrintShow();
  WebWindow* w = window(name.toUtf8().constData());
  QVERIFY(w);
  QVERIFY(w->isVisible());
  QCOMPARE(w->windowTitle(), title);
  QCOMPARE(w->size(), size);
  QCOMPARE(w->minimumSize() == w->maximumSize(), !resizable);
  QVERIFY(!(w->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
  QVERIFY(w->windowFlags() & Qt::WindowCloseButtonHint);
  QCOMPARE(w->contextMenuPolicy(), Qt::NoContextMenu);
  QCOMPARE(w->page()->backgroundColor(), QColor(240, 240, 240));
  waitForFrame(w);
  QCOMPARE(js(w, "location.hash").toString(), "#" + route);
  QVERIFY(QTest::qWaitFor([&] { return js(w, rendered).toBool(); }, 10000));
  if (name == "mirvexMain") {
    QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
  }
  if (name == "mirvexConfig") {
    // Proof that the page really renders: kept beside the test for a look.
    QImage picture = w->grab().toImage();
    QVERIFY(picture.save(QString::fromStdString(velmor::testing::BuildPath("mirvex-config.png"))));
  }
  // Opening an existing window again reloads it and keeps one window. A minimised
  // transaction window, which has no taskbar button to bring it back, comes back so.
  if (name == "mirvexMain") w->showMinimized();
  QSignalSpy reloaded(w, &QWebEngineView::loadFinished);
  if (name == "mirvexMain") shell_->windowTransactionShow(true);
  if (name == "mirvexConfig") shell_->windowConfigShow();
  if (name == "mirvexPrint") shell_->windowPrintShow();
  QVERIFY(reloaded.wait(20000));
  QCOMPARE(window(name.toUtf8().constData()), w);
  QVERIFY(w->isVisible());
  QVERIFY(!w->isMinimized());
  if (name == "mirvexMain") {
    // The next rows' pages do not load in this process while the transaction window stays
    // open (the real program opens all three side by side); it goes before them.
    QSignalSpy destroyed(w, &QObject::destroyed);
    w->close();
    QVERIFY(destroyed.wait(20000));
  }
}

void ShellTest::pagesLoadTheSettingsThroughTheBridge() {
  WebWindow* w = showAndLoad("mirvexConfig", [this] { shell_->windowConfigShow(); });
  QVERIFY(w);
  const std::string expected = velmor::JsonCompact(mirvex::configToJson(*app_->config()));
  QString answer = await(
      w, "import('mirvex://app/assets/bridge.js').then(b => b.call('MainService', 'GetConfig'))");
  QCOMPARE(answer, "ok:" + QString::fromStdString(expected));
  // The frame's own store holds the same settings.
  QVERIFY(QTest::qWaitFor(
      [&] {
        return js(w,
                  "JSON.stringify(document.querySelector('#app').__vue_app__.config"
                  ".globalProperties.$pinia.state.value.main.settings)")
                   .toString()
                   .toStdString() == expected;
      },
      10000));
  // A save through the bridge reaches the file and the in-memory settings.
  answer =
      await(w,
            "import('mirvex://app/assets/bridge.js').then(b => b.call('MainService', 'GetConfig')"
            ".then(c => b.call('MainService', 'SetConfig', [{...c, logger: 'warn'}])))");
  QCOMPARE(answer, QString("ok:null"));
  QCOMPARE(app_->config()->Logger, "warn");
  QVERIFY(root_->ReadFile("ProgramData/Velmor/Mirvex/config.json").find("\"logger\": \"warn\"") !=
          std::string::npos);
}

// A window led away from the program's pages (by a link or a redirect in some markup) keeps
// its web channel: calls from there are answered with a refusal and run nothing.
void ShellTest::bridgeAnswersOnlyTheProgramsOwnPages() {
  WebWindow* w = showAndLoad("mirvexConfig", [this] { shell_->windowConfigShow(); });
  QVERIFY(w);
  QSignalSpy replies(w->bridge(), &mirvex::shell::Bridge::reply);
  w->bridge()->call(1, "MainService", "GetConfig", "[]");
  QVERIFY(replies.wait(10000));
  QVERIFY2(replies.last().at(1).toString().startsWith("{\"result\":"),
           qPrintable(replies.last().at(1).toString()));
  for (const char* elsewhere : {"data:text/html,<p>elsewhere</p>", "mirvex://other/index.html"}) {
    QSignalSpy loaded(w, &QWebEngineView::loadFinished);
    w->load(QUrl(elsewhere));
    QVERIFY(loaded.wait(10000));
    w->bridge()->call(2, "MainService", "SetConfig", "[{\"logger\": \"debug\"}]");
    QCOMPARE(replies.last().at(1).toString(),
             QString("{\"error\":\"refused: not one of the program's own pages\"}"));
    QVERIFY(app_->config()->Logger != "debug");
  }
  QSignalSpy loaded(w, &QWebEngineView::loadFinished);
  w->load(QUrl(QString(mirvex::shell::kPagesRoot) + "#/config"));
  QVERIFY(loaded.wait(10000));
  waitForFrame(w);
}

void ShellTest::failingMethodsRejectWithTheErrorText_data() {
  QTest::addColumn<QString>("call");
  QTest::addColumn<QString>("prefix");
  QTest::newRow("gateway unreachable") << "b.call('EdokladyService', 'DeleteClient', ['abcd'])"
                                       << "error:could not delete client: rpc error: code = ";
  QTest::newRow("unknown method") << "b.call('MainService', 'Nope')"
                                  << "error:unknown method MainService.Nope";
  QTest::newRow("argument of the wrong type")
      << "b.call('EdokladyService', 'DeleteVirtualService', [7])"
      << "error:argument 1 must be a string";
  QTest::newRow("settings of the wrong type")
      << "b.call('MainService', 'SetConfig', [{cz_server_timeout: 'x'}])"
      << "error:json: cannot unmarshal string into field tConfig.cz_server_timeout";
}

void ShellTest::failingMethodsRejectWithTheErrorText() {
  QFETCH(QString, call);
  QFETCH(QString, prefix);
  WebWindow* w = showAndLoad("mirvexConfig", [this] { shell_->windowConfigShow(); });
  QVERIFY(w);
  QString answer = await(w, "import('mirvex://app/assets/bridge.js').then(b => " + call + ")");
  QVERIFY2(answer.startsWith(prefix), qPrintable(answer));
}

// "tranState" carries the citizen's data: it reaches the transaction window's page alone,
// while every other event reaches every page.
void ShellTest::eventsReachThePages() {
  const auto listen = [this](WebWindow* w) {
    js(w,
       "import('mirvex://app/assets/bridge.js').then(b => { window.__events = [];"
       " for (const name of ['tranState', 'backendError'])"
       "   b.on(name, (v) => window.__events.push([name, v])); })");
    return QTest::qWaitFor([&] { return js(w, "Array.isArray(window.__events)").toBool(); });
  };
  const std::string state =
      R"({"tranState":"RESPONSE_RECEIVED","resultState":"SUCCESS",)"
      R"("results":{"family_name":"Vzorný","personal_number":"871204/3318"}})";
  // From a thread that is not the UI thread, as the polling task sends them; in this order
  // on one queue, so that a page holding the later event would hold the earlier one too,
  // had it been sent to it.
  const auto send = [&] {
    std::thread([&] {
      shell_->emit("tranState", "[" + state + "]");
      shell_->emit("backendError", R"(["EPD device not found"])");
    }).join();
  };
  const auto received = [this](WebWindow* w, const std::string& want) {
    return QTest::qWaitFor(
        [&] {
          return js(w, "JSON.stringify(window.__events)").toString() ==
                 QString::fromStdString(want);
        },
        10000);
  };
  const std::string errorOnly = R"([["backendError","EPD device not found"]])";

  WebWindow* config = showAndLoad("mirvexConfig", [this] { shell_->windowConfigShow(); });
  QVERIFY(config);
  QVERIFY(listen(config));
  send();
  QVERIFY2(received(config, errorOnly),
           qPrintable(js(config, "JSON.stringify(window.__events)").toString()));
  // The frame turns "backendError" into a toast.
  QVERIFY(QTest::qWaitFor(
      [&] {
        return js(config, "document.querySelector('.p-toast')?.innerText || ''")
            .toString()
            .contains(QString::fromUtf8("Chyba Aplikace\nEPD device not found"));
      },
      10000));
  QVERIFY(!js(config, "document.body.innerText").toString().contains(QString::fromUtf8("Vzorný")));

  WebWindow* print = showAndLoad("mirvexPrint", [this] { shell_->windowPrintShow(); });
  WebWindow* main = showAndLoad("mirvexMain", [this] { shell_->windowTransactionShow(true); });
  QVERIFY(print && main);
  QVERIFY(listen(print));
  QVERIFY(listen(main));
  send();
  QVERIFY(received(main, R"([["tranState",)" + state + "]," + errorOnly.substr(1)));
  QVERIFY2(received(print, errorOnly),
           qPrintable(js(print, "JSON.stringify(window.__events)").toString()));
}

void ShellTest::preloadModeTwoHidesTheTransactionWindow() {
  useConfig(configText(0, true));
  shell_->windowTransactionClose();
  QVERIFY(QTest::qWaitFor([&] { return !shell_->windowTransactionExists(); }, 10000));

  // Saving mode 2 prepares the hidden transaction window.
  WebWindow* config = showAndLoad("mirvexConfig", [this] { shell_->windowConfigShow(); });
  QVERIFY(config);
  QCOMPARE(
      await(config,
            "import('mirvex://app/assets/bridge.js').then(b => b.call('MainService', 'GetConfig')"
            ".then(c => b.call('MainService', 'SetConfig', [{...c, wv2_preload: 2}])))"),
      QString("ok:null"));
  QVERIFY(shell_->windowTransactionExists());
  QVERIFY(!shell_->windowTransactionVisible());

  WebWindow* w = showAndLoad("mirvexMain", [this] { shell_->windowTransactionShow(true); });
  QVERIFY(w);
  QVERIFY(QTest::qWaitFor([&] { return w->isVisible(); }, 20000));
  js(w,
     "window.__closed = 0; import('mirvex://app/assets/bridge.js').then(b => "
     "b.on('transactionClose',"
     " (v) => { if (v === null) window.__closed += 1; }))");
  QVERIFY(QTest::qWaitFor([&] { return js(w, "typeof window.__closed").toString() == "number"; }));

  // A page asks for the close, as "Zrušit" does.
  QCOMPARE(await(w,
                 "import('mirvex://app/assets/bridge.js').then(b => b.call('MainService', "
                 "'CloseWindowTransaction'))"),
           QString("ok:null"));
  QVERIFY(QTest::qWaitFor([&] { return !w->isVisible(); }, 10000));
  QVERIFY(QTest::qWaitFor([&] { return js(w, "window.__closed").toInt() == 1; }, 10000));
  QCOMPARE(window("mirvexMain"), w);

  // Back in mode 0 the window closes for good.
  useConfig(configText(0, true));
  shell_->windowTransactionShow(true);
  QVERIFY(QTest::qWaitFor([&] { return w->isVisible(); }, 20000));
  QPointer<WebWindow> gone(w);
  w->close();
  QVERIFY(QTest::qWaitFor([&] { return gone.isNull(); }, 10000));
  QVERIFY(!shell_->windowTransactionExists());
}

void ShellTest::preloadModeOneKeepsTheCacheWindowWithoutItsRenderer() {
  useConfig(configText(1, true));
  shell_->windowCacheCreate();
  WebWindow* cache = window(mirvex::shell::kWindowCache);
  QVERIFY(cache);
  // The page is discarded once about:blank has loaded, and its renderer goes with it; the
  // hidden window and its page stay.
  QVERIFY(QTest::qWaitFor(
      [&] {
        return cache->page()->lifecycleState() == QWebEnginePage::LifecycleState::Discarded &&
               cache->page()->renderProcessPid() == 0;
      },
      20000));
  // Nor does it get one later on.
  QElapsedTimer watched;
  watched.start();
  while (watched.elapsed() < 1000) {
    QCOMPARE(cache->page()->renderProcessPid(), qint64(0));
    QTest::qWait(50);
  }
  QCOMPARE(cache->page()->url(), QUrl("about:blank"));
  QVERIFY(!cache->isVisible());
  QCOMPARE(window(mirvex::shell::kWindowCache), cache);

  // The windows open as ever beside it.
  WebWindow* w = showAndLoad("mirvexMain", [this] { shell_->windowTransactionShow(true); });
  QVERIFY(w);
  QVERIFY(w->page()->renderProcessPid() > 0);
  QPointer<WebWindow> transaction(w);
  w->close();
  QVERIFY(QTest::qWaitFor([&] { return transaction.isNull(); }, 10000));

  // Other modes have none.
  QPointer<WebWindow> gone(cache);
  useConfig(configText(0, true));
  shell_->windowCacheCreate();
  QVERIFY(gone.isNull());
  QVERIFY(!window(mirvex::shell::kWindowCache));
}

void ShellTest::incompleteSettingsShowTheMessageBox() {
  useConfig(configText(0, false));
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QTimer::singleShot(200, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    box->accept();
  });
  shell_->windowTransactionShow(true);
  QCOMPARE(title, QString("Chyba"));
  QCOMPARE(text, QString::fromUtf8("Aplikace není nastavena."));
  QCOMPARE(icon, QMessageBox::Critical);
  QVERIFY(!shell_->windowTransactionExists());
  useConfig(configText(0, true));
}

// The trigger API answers at once while the workstation shows "Aplikace není nastavena.":
// the caller does not wait for the clerk to close the box.
void ShellTest::triggerAnswersWhileTheMessageBoxShows() {
  useConfig(configText(0, false));
  mirvex::TriggerServer trigger(shell_.get(), [](std::string, std::string) {});
  const int port = velmor::testing::FreePort();
  trigger.start("127.0.0.1:" + std::to_string(port));
  QVERIFY(trigger.waitListening());
  std::atomic<int> status{0};
  std::thread client([&] {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(std::chrono::seconds(30));
    httplib::Result answer = http.Get("/triggernewdocument");
    status = answer ? answer->status : -1;
  });
  // Runs inside the box's own event loop: waits there (at most 10 s) for the answer.
  int statusWhileShown = -2;
  QString text;
  QTimer poll;
  QElapsedTimer shownFor;
  connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    if (!shownFor.isValid()) shownFor.start();
    if (status == 0 && shownFor.elapsed() < 10000) return;
    statusWhileShown = status;
    text = box->text();
    box->accept();
  });
  poll.start(20);
  QVERIFY(QTest::qWaitFor([&] { return statusWhileShown != -2; }, 20000));
  client.join();
  trigger.stop();
  QCOMPARE(statusWhileShown, 200);
  QCOMPARE(text, QString::fromUtf8("Aplikace není nastavena."));
  QVERIFY(!shell_->windowTransactionExists());
  useConfig(configText(0, true));
}

// Every bound call runs on its own thread: calls that wait (a gateway deadline, a long
// export) never hold up the others.
void ShellTest::boundCallsRunSideBySide() {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int waiting = 0;
    bool open = false;
    void release() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  shell_->services().bind("Test", "Wait", [gate](const velmor::OrderedJson&) {
    std::unique_lock lock(gate->mu);
    ++gate->waiting;
    gate->cv.wait(lock, [&] { return gate->open; });
    return absl::StatusOr<velmor::OrderedJson>(velmor::OrderedJson(nullptr));
  });
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() { gate->release(); }
  } release{gate};
  WebWindow* w = showAndLoad("mirvexConfig", [this] { shell_->windowConfigShow(); });
  QVERIFY(w);
  constexpr int kWaiting = 8;  // four times the cores of the machines this runs on
  js(w, QString("window.__waits = import('mirvex://app/assets/bridge.js').then(b => "
                "Promise.all(Array.from({length: %1}, () => b.call('Test', 'Wait'))))")
            .arg(kWaiting));
  QVERIFY(QTest::qWaitFor(
      [&] {
        std::lock_guard lock(gate->mu);
        return gate->waiting == kWaiting;
      },
      10000));
  QVERIFY(await(w,
                "import('mirvex://app/assets/bridge.js').then(b => b.call('MainService', "
                "'GetConfig')).then(c => c.cz_server_url)")
              .startsWith("ok:\"127.0.0.1:"));
  gate->release();
  QCOMPARE(await(w, "window.__waits.then(a => a.length)"), QString("ok:%1").arg(kWaiting));
}

void ShellTest::pagesAreServedWithTheirTypes() {
  using mirvex::shell::mimeTypeFor;
  QCOMPARE(mimeTypeFor("/index.html"), QByteArray("text/html"));
  QCOMPARE(mimeTypeFor("/assets/index.js"), QByteArray("text/javascript"));
  QCOMPARE(mimeTypeFor("/assets/index.CSS"), QByteArray("text/css"));
  QCOMPARE(mimeTypeFor("/assets/primeicons.woff2"), QByteArray("font/woff2"));
  QCOMPARE(mimeTypeFor("/assets/x.bin"), QByteArray("application/octet-stream"));
  WebWindow* w = showAndLoad("mirvexPrint", [this] { shell_->windowPrintShow(); });
  QVERIFY(w);
  // The icon font is loaded (it needs the right type and the secure scheme) and a missing
  // file is refused.
  QVERIFY(QTest::qWaitFor(
      [&] {
        js(w, "document.fonts.load('1em primeicons').then(f => window.__fonts = f.length)");
        return js(w, "window.__fonts").toInt() > 0;
      },
      10000));
  QCOMPARE(await(w, "fetch('./assets/missing.js').then(r => r.status)").left(6), QString("error:"));
}

// A page starts a verification against a gateway in specimen mode: the answer is the QR
// picture, and the polling task's events bring the specimen person to the page.
void ShellTest::verificationStartsFromThePage() {
  velmor::testing::GatewayOptions options;
  options.common_name = velmor::testing::kGatewaySpecimen;
  options.specimen_data = true;
  const velmor::testing::LoopbackGateway gateway(*root_, options);
  gateway_ = gateway.Start();
  QVERIFY(gateway_->WaitForStderr("Server listening at"));

  useConfig("{\"cz_server_url\": \"" + gateway.target() +
            "\", \"cz_qr_output\": \"screen\", \"cz_datasets\": [{\"uuid\": \"" + kDataset +
            "\", \"dataset_name\": \"Občanský průkaz\", \"document_name\": \"ID\","
            " \"family_name\": 2, \"given_name\": 1}]}");
  QVERIFY(app_->configSave().ok());  // connects to the gateway

  // The transaction window's page: the one that receives a verification's states.
  WebWindow* w = showAndLoad("mirvexMain", [this] { shell_->windowTransactionShow(true); });
  QVERIFY(w);
  js(w,
     "window.__states = []; import('mirvex://app/assets/bridge.js').then(b => b.on('tranState',"
     " (s) => window.__states.push(s)))");
  QVERIFY(QTest::qWaitFor([&] { return js(w, "Array.isArray(window.__states)").toBool(); }));
  const QString answer =
      await(w, QString("import('mirvex://app/assets/bridge.js').then(b => b.call('EdokladyService',"
                       " 'StartTransaction', ['%1']))")
                   .arg(kDataset));
  QVERIFY2(answer.startsWith("ok:{\"code\":\"data:image/png;base64,"), qPrintable(answer));
  QVERIFY2(QTest::qWaitFor(
               [&] {
                 return js(w, "JSON.stringify(window.__states)")
                     .toString()
                     .contains(QString::fromUtf8("\"family_name\":\"Vzorný\""));
               },
               20000),
           qPrintable(js(w, "JSON.stringify(window.__states)").toString()));
  flow_->stopTransaction();
  shell_->windowTransactionClose();
  QVERIFY(QTest::qWaitFor([&] { return !shell_->windowTransactionExists(); }, 10000));
}

// The running instance's side of the activation socket: the fixed request is answered
// and carried out; anything else is dropped unanswered.
void ShellTest::activationAnswersOnlyTheRequest_data() {
  QTest::addColumn<QList<QByteArray>>("pieces");
  QTest::addColumn<bool>("activated");
  const QByteArray request(mirvex::shell::kActivationRequest);
  QTest::newRow("the request") << QList<QByteArray>{request} << true;
  QTest::newRow("the request in two pieces")
      << QList<QByteArray>{request.left(5), request.mid(5)} << true;
  QTest::newRow("something else") << QList<QByteArray>{"GET / HTTP/1.0\r\n\r\n"} << false;
  QTest::newRow("the request and more") << QList<QByteArray>{request + "x"} << false;
  QTest::newRow("half of it, then silence") << QList<QByteArray>{request.left(10)} << false;
}

void ShellTest::activationAnswersOnlyTheRequest() {
  QFETCH(QList<QByteArray>, pieces);
  QFETCH(bool, activated);
  int activations = 0;
  mirvex::shell::ActivationServer server([&activations] { ++activations; });
  const QString path = QString::fromStdString(root_->MakeDir("activation") + "/socket");
  const absl::Status listening = server.listen(path);
  QVERIFY2(listening.ok(), std::string(listening.message()).c_str());
  QLocalSocket client;
  QByteArray reply;
  connect(&client, &QLocalSocket::readyRead, [&] { reply += client.readAll(); });
  client.connectToServer(path);
  QVERIFY(QTest::qWaitFor([&] { return client.state() == QLocalSocket::ConnectedState; }));
  for (const QByteArray& piece : pieces) {
    client.write(piece);
    client.flush();
    QTest::qWait(100);
  }
  // Answered or dropped: either way the running instance ends the connection.
  QVERIFY(QTest::qWaitFor([&] { return client.state() == QLocalSocket::UnconnectedState; }, 5000));
  QTest::qWait(50);
  QCOMPARE(reply, activated ? QByteArray(mirvex::shell::kActivationReply) : QByteArray());
  QCOMPARE(activations, activated ? 1 : 0);
}

// A process of another user that reaches the socket (here it is left open to everybody)
// is refused by its credentials, whatever it sends.
void ShellTest::activationRefusesAnotherUser() {
  if (geteuid() != 0) QSKIP("acting as another user needs root");
  int activations = 0;
  mirvex::shell::ActivationServer server([&activations] { ++activations; });
  QTemporaryDir open("/tmp/mirvex-activation-XXXXXX");
  QVERIFY(open.isValid());
  std::filesystem::permissions(open.path().toStdString(), std::filesystem::perms::all);
  const QString path = open.path() + "/socket";
  QVERIFY(server.listen(path).ok());
  std::filesystem::permissions(path.toStdString(), std::filesystem::perms::all);
  std::atomic<bool> done{false};
  velmor::testing::RunResult result{};
  std::thread other([&] {
    result = velmor::testing::Run(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/socat",
         "-t", "3", "-", "UNIX-CONNECT:" + path.toStdString()},
        mirvex::shell::kActivationRequest);
    done = true;
  });
  const bool ended = QTest::qWaitFor([&] { return done.load(); }, 20000);
  other.join();
  QVERIFY(ended);
  // It did connect; its write may still meet the closed connection ("Broken pipe") when the
  // refusal comes first.
  QVERIFY2(result.err.find("connect(") == std::string::npos, result.err.c_str());
  QCOMPARE(result.out, std::string());
  QTest::qWait(100);
  QCOMPARE(activations, 0);
}

// The runtime folder must be the user's own, closed to everybody else.
void ShellTest::activationSocketNeedsAPrivateFolder_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("error");
  QTest::newRow("private folder") << "0700"
                                  << "";
  QTest::newRow("open to the group and others") << "0755"
                                                << "is open to other users";
  QTest::newRow("writable by others") << "0703"
                                      << "is open to other users";
  QTest::newRow("a link to a private folder") << "link"
                                              << "is not a folder";
  QTest::newRow("a file") << "file"
                          << "is not a folder";
  QTest::newRow("missing") << "missing"
                           << "lstat";
  if (geteuid() == 0)
    QTest::newRow("another user's") << "other"
                                    << "belongs to another user";
}

void ShellTest::activationSocketNeedsAPrivateFolder() {
  QFETCH(QString, kind);
  QFETCH(QString, error);
  namespace fs = std::filesystem;
  const std::string dir = root_->Path("runtime-" + std::string(QTest::currentDataTag()));
  const std::string privateDir = root_->MakeDir("runtime-private");
  fs::permissions(privateDir, fs::perms::owner_all, fs::perm_options::replace);
  if (kind == "0700" || kind == "0755" || kind == "0703" || kind == "other") {
    root_->MakeDir("runtime-" + std::string(QTest::currentDataTag()));
    const fs::perms mode =
        kind == "0755" ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec
        : kind == "0703" ? fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec
                         : fs::perms::owner_all;
    fs::permissions(dir, mode, fs::perm_options::replace);
    if (kind == "other") QCOMPARE(chown(dir.c_str(), 65534, 65534), 0);
  } else if (kind == "link") {
    fs::create_directory_symlink(privateDir, dir);
  } else if (kind == "file") {
    root_->WriteFile("runtime-" + std::string(QTest::currentDataTag()), "x");
  }
  const absl::Status status = mirvex::shell::checkPrivateDir(QString::fromStdString(dir));
  if (error.isEmpty()) {
    QVERIFY2(status.ok(), std::string(status.message()).c_str());
  } else {
    QVERIFY2(QString::fromStdString(std::string(status.message())).contains(error),
             std::string(status.message()).c_str());
    QVERIFY(QString::fromStdString(std::string(status.message()))
                .contains(QString::fromStdString(dir)));
  }
}

// The real program started again in this logon (whose instance is this test process,
// serving activation as the program does): it asks for the verification window, which
// opens here, and ends with 0.
void ShellTest::secondInstanceActivatesTheFirst() {
  std::filesystem::permissions(root_->Path("run"), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const absl::StatusOr<QString> path = mirvex::shell::activationSocketPath();
  QVERIFY2(path.ok(), std::string(path.status().message()).c_str());
  QCOMPARE(*path, QString::fromStdString(root_->Path("run")) + "/mirvexActivate");
  mirvex::shell::ActivationServer server([this] { shell_->windowTransactionShow(true); });
  QVERIFY(server.listen(*path).ok());
  QVERIFY(!shell_->windowTransactionExists());

  std::atomic<bool> done{false};
  velmor::testing::RunResult second{};
  std::thread run([&] {
    second = velmor::testing::Run({velmor::testing::BuildPath("Mirvex/shell/Mirvex")});
    done = true;
  });
  const bool ended = QTest::qWaitFor([&] { return done.load(); }, 60000);
  run.join();
  QVERIFY(ended);
  QCOMPARE(second.exit_code, 0);
  QVERIFY2(second.err.find(" lock: ") == std::string::npos, second.err.c_str());
  WebWindow* w = nullptr;
  QVERIFY(QTest::qWaitFor([&] { return (w = window("mirvexMain")) && w->isVisible(); }, 20000));
  waitForFrame(w);
  QCOMPARE(js(w, "location.hash").toString(), QString("#/transaction"));
  QSignalSpy destroyed(w, &QObject::destroyed);
  w->close();
  QVERIFY(destroyed.wait(20000));
  server.close();
}

// The lock stays as it is: when the instance that holds it does not answer (here this
// test process, not listening), a second start ends with the lock's refusal.
void ShellTest::secondInstanceEndsWithTheLockErrorWhenNobodyAnswers() {
  velmor::testing::RunResult second =
      velmor::testing::Run({velmor::testing::BuildPath("Mirvex/shell/Mirvex")});
  QCOMPARE(second.exit_code, 1);
  QVERIFY2(second.err.find(" lock: ") != std::string::npos, second.err.c_str());
  QVERIFY2(second.err.find("held by another instance") != std::string::npos, second.err.c_str());
}

// --help and --version as the console tools answer them, without a display; a command
// line the program does not understand is refused with exit code 2.
void ShellTest::commandLine_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<bool>("display");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("out");
  QTest::addColumn<QString>("err");
  const QString usage = "Usage: Mirvex [--help] [--version] [--show NAME]... [--print-pdf FILE]\n";
  QTest::newRow("version") << QStringList{"--version"} << false << 0
                           << QString("Mirvex %1\n").arg(velmor::kVersion) << "";
  QTest::newRow("help") << QStringList{"--help"} << false << 0 << usage << "";
  QTest::newRow("version and more") << QStringList{"--version", "x"} << false << 2 << ""
                                    << "Mirvex: unrecognized argument 'x'\n"
                                       "Try 'Mirvex --help' for more information.\n";
  QTest::newRow("unknown option") << QStringList{"--bogus"} << true << 2 << ""
                                  << "Mirvex: Unknown option 'bogus'.\n"
                                     "Try 'Mirvex --help' for more information.\n";
  QTest::newRow("unknown window") << QStringList{"--show", "nope"} << true << 2 << ""
                                  << "Mirvex: --show: unknown window nope\n";
  QTest::newRow("an argument") << QStringList{"config.json"} << true << 2 << ""
                               << "Mirvex: unrecognized argument 'config.json'\n";
}

void ShellTest::commandLine() {
  QFETCH(QStringList, args);
  QFETCH(bool, display);
  QFETCH(int, exitCode);
  QFETCH(QString, out);
  QFETCH(QString, err);
  std::vector<std::string> argv{velmor::testing::BuildPath("Mirvex/shell/Mirvex")};
  for (const QString& arg : args) argv.push_back(arg.toStdString());
  std::map<std::string, std::optional<std::string>> env;
  if (!display) {
    // A terminal without any display: the X11 platform would end the program at once.
    env = {
        {"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  }
  const velmor::testing::RunResult r = velmor::testing::Run(argv, "", env);
  QCOMPARE(r.exit_code, exitCode);
  QVERIFY2(QString::fromStdString(r.out).startsWith(out), r.out.c_str());
  if (out.isEmpty()) QCOMPARE(r.out, std::string());
  // Qt's own warnings may come first.
  QVERIFY2(QString::fromStdString(r.err).contains(err), r.err.c_str());
  if (err.isEmpty()) QCOMPARE(r.err, std::string());
}

// "Zavřít aplikaci" from the main window ends the event loop: the main window does not
// hold the quit up, although it refuses a plain close.
void ShellTest::quitFromTheMainWindowEndsTheEventLoop() {
  QToolButton* quit = mainButton(QString::fromUtf8("Zavřít aplikaci"));
  QVERIFY(quit);
  // The program's event loop, as shell.run() runs it; ended by the click, else by a guard.
  QTimer::singleShot(0, [quit] { QTest::mouseClick(quit, Qt::LeftButton); });
  QTimer guard;
  guard.setSingleShot(true);
  connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  guard.start(10000);
  QCOMPARE(QApplication::exec(), 0);
}

// The program's end: the UI thread has left its event loop and stops the trigger API while
// a request waits for window work on that thread. Stopping must not wait for it, the
// caller still gets its answer, and afterwards nothing reaches the windows.
void ShellTest::quittingNeedsNoUiThreadForTheTriggerApi() {
  useConfig(configText(0, true));
  mirvex::TriggerServer trigger(shell_.get(), [](std::string, std::string) {});
  const int port = velmor::testing::FreePort();
  trigger.start("127.0.0.1:" + std::to_string(port));
  QVERIFY(trigger.waitListening());
  std::atomic<int> status{0};
  std::thread client([&] {
    httplib::Client http("127.0.0.1", port);
    httplib::Result answer = http.Get("/triggernewdocument");
    status = answer ? answer->status : -1;
  });
  // No events are processed from here on, as after the event loop has returned: the
  // request's window work stays queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shell_->beginShutdown();
  trigger.stop();
  client.join();
  QCOMPARE(status.load(), 200);
  shell_->emit("tranState", R"([{"tranState":"OPEN"}])");
  shell_->shutdown();
  QVERIFY(!shell_->windowTransactionExists());
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    QVERIFY2(!qobject_cast<WebWindow*>(widget), qPrintable(widget->objectName()));
  }
}

int main(int argc, char** argv) {
  TempRoot root;  // before the engine starts: its profile lives below HOME
  mirvex::shell::registerPagesScheme();
  QApplication app(argc, argv);
  ShellTest test(&root);
  return QTest::qExec(&test, argc, argv);
}

#include "shell_test.moc"
