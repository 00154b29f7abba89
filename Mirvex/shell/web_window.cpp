#include "web_window.h"

#include <QCloseEvent>
#include <QColor>
#include <QWebChannel>
#include <QWebEnginePage>

namespace mirvex::shell {

WebWindow::WebWindow(QWebEngineProfile* profile, const BoundServices* services, QThreadPool* pool,
                     const QString& name)
    : QWebEngineView(static_cast<QWidget*>(nullptr)) {
  setObjectName(name);
  setContextMenuPolicy(Qt::NoContextMenu);
  auto* page = new QWebEnginePage(profile, this);
  page->setBackgroundColor(QColor(240, 240, 240));
  auto* channel = new QWebChannel(page);
  bridge_ = new Bridge(services, pool, channel);
  channel->registerObject(QStringLiteral("bridge"), bridge_);
  page->setWebChannel(channel);
  setPage(page);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  if (closingHook_ && !closingHook_()) {
    event->ignore();
    return;
  }
  QWebEngineView::closeEvent(event);
}

}  // namespace mirvex::shell
