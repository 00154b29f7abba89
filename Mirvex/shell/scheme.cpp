/*
 * Declares the pages' URL scheme to the web engine and answers its requests from files compiled
 * into the program. The scheme is registered once at start-up; afterwards each request goes
 * through requestStarted(), which checks the method and path, reads the whole file and labels it
 * by mimeTypeFor().
 */
#include "shell/scheme.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace mirvex::shell {

void registerPagesScheme() {
  QWebEngineUrlScheme scheme(kSchemeName);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure and CORS-enabled: module scripts and fonts load only from such origins.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QByteArray mimeTypeFor(const QString& path) {
  static const struct {
    const char* extension;
    const char* type;
  } kTypes[] = {
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"eot", "application/vnd.ms-fontobject"},
  };
  // Just the part after the last dot counts, in lower case: "index.min.CSS" gives "css".
  const QString extension = QFileInfo(path).suffix().toLower();
  for (const auto& t : kTypes) {
    if (extension == QLatin1String(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

void PagesSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = job->requestUrl().path();
  if (path.isEmpty() || path == "/") path = "/index.html";
  // Resource paths cannot leave ":/frontend": QUrl has already resolved "..".
  QFile file(":/frontend" + path);
  if (path.contains("..") || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The engine reads the buffer after this method has returned; as a child of the job it lives
  // exactly as long as the job.
  auto* buffer = new QBuffer(job);
  buffer->setData(file.readAll());
  buffer->open(QIODevice::ReadOnly);
  job->reply(mimeTypeFor(path), buffer);
}

}  // namespace mirvex::shell
