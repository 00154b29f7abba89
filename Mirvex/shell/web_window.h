// One window of the desktop application: a web view showing the embedded pages with the
// bridge published to them.
#pragma once

#include <QString>
#include <QWebEngineView>
#include <functional>

#include "shell/bridge.h"

class QThreadPool;
class QWebEngineProfile;

namespace mirvex::shell {

class WebWindow : public QWebEngineView {
  Q_OBJECT
 public:
  // `profile`, `services` and `pool` are not owned and outlive the window. The page shows a
  // solid (240, 240, 240) background while it loads and has no context menu.
  WebWindow(QWebEngineProfile* profile, const BoundServices* services, QThreadPool* pool,
            const QString& name);

  Bridge* bridge() const { return bridge_; }

  // Runs before every close, whoever asks for it; the window closes only when the hook
  // returns true. No hook: the window closes.
  void setClosingHook(std::function<bool()> hook) { closingHook_ = std::move(hook); }

  // Where the page's print requests (window.print()) go: empty (the default) opens the
  // system print dialog and prints on A4 to the chosen printer; a file path writes the page
  // as an A4 PDF to that file instead, replacing it.
  void setPrintToPdf(const QString& path) { printToPdf_ = path; }

  // True: the window has no taskbar button. On an X11 desktop the window manager is told so
  // each time the window is shown (it forgets the state of a hidden window); window flags
  // alone do not say it to every window manager. Elsewhere it changes nothing.
  void setSkipTaskbar(bool skip) { skipTaskbar_ = skip; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void printPage();

  Bridge* bridge_;
  std::function<bool()> closingHook_;
  QString printToPdf_;
  bool printing_ = false;
  bool skipTaskbar_ = false;
};

}  // namespace mirvex::shell
