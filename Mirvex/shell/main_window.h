// The main window of a desktop without a notification area: the tray menu's actions as
// buttons, in the menu's order. Closing it only minimises it, so the application (trigger
// API, heartbeat) runs on; the application ends through the menu's "Zavřít aplikaci".
#pragma once

#include <QList>
#include <QWidget>

class QAction;
class QCloseEvent;
class QIcon;

namespace mirvex::shell {

inline constexpr char kWindowMenu[] = "mirvexMenu";

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  // `actions` are the tray menu's (separators included); they are not owned and outlive
  // the window. Each button is its action: same text, picture and effect.
  MainWindow(const QList<QAction*>& actions, const QString& title, const QIcon& icon);

  // While true, a close closes the window (the application is quitting); else it only
  // minimises it.
  void setClosable(bool closable) { closable_ = closable; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool closable_ = false;
};

}  // namespace mirvex::shell
