/*
 * Lays out a list of actions as a column of equal buttons in a window of fixed size, and turns an
 * ordinary close into minimising. The constructor walks the list once: later changes to an
 * action's text, icon or enabled state reach its button through Qt, but an action added to the
 * menu afterwards gets no button. closeEvent() then depends on closable_, which has to be set
 * before the close that is meant to go through.
 */
#include "shell/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QScreen>
#include <QSizePolicy>
#include <QToolButton>
#include <QVBoxLayout>

namespace mirvex::shell {
namespace {

constexpr int kButtonWidth = 260;
constexpr int kButtonHeight = 40;

}  // namespace

MainWindow::MainWindow(const QList<QAction*>& actions, const QString& title, const QIcon& icon)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
  setObjectName(kWindowMenu);
  setWindowTitle(title);
  setWindowIcon(icon);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(6);
  layout->setSizeConstraint(QLayout::SetFixedSize);  // neither resized nor maximised

  auto* header = new QLabel(this);
  header->setText(QString("<img src=\":/shell/icons/mirvex.png\" width=\"40\" height=\"40\" "
                          "style=\"vertical-align: middle\"> <b>%1</b>")
                      .arg(title.toHtmlEscaped()));
  header->setTextFormat(Qt::RichText);
  layout->addWidget(header);
  layout->addSpacing(6);

  QToolButton* first = nullptr;
  for (QAction* action : actions) {
    if (action->isSeparator()) {
      auto* line = new QFrame(this);
      line->setFrameShape(QFrame::HLine);
      line->setFrameShadow(QFrame::Sunken);
      layout->addWidget(line);
      continue;
    }
    auto* button = new QToolButton(this);
    button->setDefaultAction(action);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIconSize(QSize(24, 24));
    button->setFixedSize(kButtonWidth, kButtonHeight);
    button->setAutoRaise(false);
    button->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(button);
    if (first == nullptr) first = button;
  }
  if (first != nullptr) first->setFocus();

  // The size must be settled before centring, as width() and height() are read below. Buttons of
  // 260 and two margins of 16 make 292, unless the header is wider, so the window starts 146 left
  // of the centre.
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closable_) {
    QWidget::closeEvent(event);
    return;
  }
  // The application lives on; "Zavřít aplikaci" ends it.
  event->ignore();
  // The ignored event keeps the window alive and makes close() return false.
  showMinimized();
}

}  // namespace mirvex::shell
