// The floor of the desktop's own cost: a minimal Qt WebEngine program, one window of the
// transaction window's size showing one static page built into the program. Started and
// measured beside Mirvex by desktop_bench.mjs (see bench/README.md); it ends with SIGTERM.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWebEngineView view;
  view.setWindowTitle(QStringLiteral("Minimal"));
  view.resize(680, 400);
  view.load(QUrl(QStringLiteral("qrc:/minimal/index.html")));
  view.show();
  return app.exec();
}
