#include "shell/web_window.h"

#include <QCloseEvent>
#include <QColor>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QShowEvent>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <memory>

#include "core/log.h"
#include "shell/scheme.h"
#include "shell/window_state.h"

namespace mirvex::shell {
namespace {

// A4 portrait without printer margins: the page's print styles set its own.
QPageLayout a4Layout() {
  return QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0));
}

}  // namespace

WebWindow::WebWindow(QWebEngineProfile* profile, const BoundServices* services, QThreadPool* pool,
                     const QString& name)
    : QWebEngineView(static_cast<QWidget*>(nullptr)) {
  setObjectName(name);
  setContextMenuPolicy(Qt::NoContextMenu);
  auto* page = new QWebEnginePage(profile, this);
  page->setBackgroundColor(QColor(240, 240, 240));
  auto* channel = new QWebChannel(page);
  // The channel's transport reaches the main frame only; what it shows must be the
  // program's pages, not a place that a link or a redirect led to.
  bridge_ = new Bridge(
      services, pool,
      [page] {
        const QUrl own(kPagesRoot);
        return page->url().scheme() == own.scheme() && page->url().host() == own.host();
      },
      channel);
  channel->registerObject(QStringLiteral("bridge"), bridge_);
  page->setWebChannel(channel);
  setPage(page);
  connect(this, &QWebEngineView::printRequested, this, &WebWindow::printPage);
}

void WebWindow::printPage() {
  // One print job at a time per window: the engine refuses a second one meanwhile.
  if (printing_) return;
  if (!printToPdf_.isEmpty()) {
    printing_ = true;
    connect(
        page(), &QWebEnginePage::pdfPrintingFinished, this,
        [this](const QString& path, bool ok) {
          printing_ = false;
          if (ok) {
            LogInfo("print: PDF written to %s", path.toStdString());
          } else {
            LogError("print: could not write the PDF %s", path.toStdString());
          }
        },
        Qt::SingleShotConnection);
    page()->printToPdf(printToPdf_, a4Layout());
    return;
  }
  // The printer lives as long as the connection: until the job ends or the window goes.
  auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
  printer->setPageLayout(a4Layout());
  printer->setFullPage(true);
  QPrintDialog dialog(printer.get(), this);
  if (dialog.exec() != QDialog::Accepted) return;
  printing_ = true;
  connect(
      this, &QWebEngineView::printFinished, this,
      [this, printer](bool ok) {
        printing_ = false;
        if (!ok) LogError("print: printing failed");
      },
      Qt::SingleShotConnection);
  print(printer.get());
}

void WebWindow::showEvent(QShowEvent* event) {
  // Qt sends the event before it maps the window; a spontaneous one (the window manager
  // showing it again) comes when it is mapped already.
  if (skipTaskbar_ && !event->spontaneous()) addSkipTaskbarState(winId());
  QWebEngineView::showEvent(event);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  if (closingHook_ && !closingHook_()) {
    event->ignore();
    return;
  }
  QWebEngineView::closeEvent(event);
}

}  // namespace mirvex::shell
