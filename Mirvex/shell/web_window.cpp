#include "shell/web_window.h"

#include <xcb/xcb.h>
#include <QCloseEvent>
#include <QColor>
#include <QGuiApplication>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QShowEvent>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/log.h"
#include "shell/scheme.h"

namespace mirvex::shell {
namespace {

// A4 portrait without printer margins: the page's print styles set its own.
QPageLayout a4Layout() {
  return QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0));
}

// Adds _NET_WM_STATE_SKIP_TASKBAR to the _NET_WM_STATE of the X11 window `window` while it
// is not mapped: the window manager reads the property when it takes the window on, and Qt
// adds its own states to it when it maps the window. Nothing off the X11 platform (the
// offscreen one answers for X11 too, without a connection).
void addSkipTaskbarState(WId window) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return;
  auto intern = [connection](std::string_view name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.data()),
            nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  };
  const xcb_atom_t state = intern("_NET_WM_STATE");
  const xcb_atom_t skip = intern("_NET_WM_STATE_SKIP_TASKBAR");
  if (state == XCB_ATOM_NONE || skip == XCB_ATOM_NONE) return;
  const auto id = static_cast<xcb_window_t>(window);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> current(
      xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 1024), nullptr),
      &std::free);
  if (current && current->type == XCB_ATOM_ATOM && current->format == 32) {
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
    const int count = xcb_get_property_value_length(current.get()) / 4;
    if (std::find(atoms, atoms + count, skip) != atoms + count) return;
  }
  xcb_change_property(connection, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 1, &skip);
  xcb_flush(connection);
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
