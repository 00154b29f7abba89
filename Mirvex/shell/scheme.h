// Serves the pages built into the program to the web views under "mirvex://app/".
#pragma once

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace mirvex::shell {

inline constexpr char kSchemeName[] = "mirvex";
// The address of the embedded pages' root; routes follow after "#".
inline constexpr char kPagesRoot[] = "mirvex://app/index.html";

// Declares the scheme to the web engine; call before the QApplication is created.
void registerPagesScheme();

// The MIME type by the file name's extension ("application/octet-stream" for others).
QByteArray mimeTypeFor(const QString& path);

// Answers requests from the resources below ":/frontend/"; "/" is index.html.
class PagesSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace mirvex::shell
