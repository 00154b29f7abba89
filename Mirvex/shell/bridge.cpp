/*
 * Turns a page's call into a lookup in a table of handlers and sends the outcome back as JSON
 * text. Bridge::call() checks on the UI thread that the page may call, then hands the work to the
 * pool. There BoundServices::answer() parses the arguments, runs the handler and encodes its
 * result or error, and the text returns to the UI thread to be emitted as reply() with the
 * caller's id.
 */
#include "shell/bridge.h"

#include <QCoreApplication>
#include <QPointer>

#include "absl/strings/str_cat.h"
#include "core/errors.h"
#include "core/log.h"

namespace mirvex::shell {

void BoundServices::bind(const std::string& service, const std::string& method, Handler handler) {
  // Binding the same pair again replaces the earlier handler.
  handlers_[{service, method}] = std::move(handler);
}

std::string BoundServices::answer(const std::string& service, const std::string& method,
                                  const std::string& argsJson) const {
  auto error = [](const std::string& text) {
    return velmor::JsonCompact(velmor::OrderedJson{{"error", text}});
  };
  auto it = handlers_.find({service, method});
  if (it == handlers_.end()) {
    return error(absl::StrCat("unknown method ", service, ".", method));
  }
  absl::StatusOr<velmor::OrderedJson> args = velmor::JsonReadAll(argsJson);
  if (!args.ok()) return error(std::string(args.status().message()));
  // Checked before the handler runs, so handlers can rely on getting an array.
  if (!args->is_array()) return error("arguments must be a list");
  absl::StatusOr<velmor::OrderedJson> result = it->second(*args);
  if (!result.ok()) {
    // The text for the log and the details, and what the clerk is told about its kind.
    return velmor::JsonCompact(
        velmor::OrderedJson{{"error", std::string(result.status().message())},
                            {"advice", ErrorAdviceJson(result.status())}});
  }
  return velmor::JsonCompact(velmor::OrderedJson{{"result", std::move(*result)}});
}

Bridge::Bridge(const BoundServices* services, QThreadPool* pool, std::function<bool()> fromOwnPages,
               QObject* parent)
    : QObject(parent), services_(services), pool_(pool), fromOwnPages_(std::move(fromOwnPages)) {}

void Bridge::call(int id, const QString& service, const QString& method, const QString& argsJson) {
  if (!fromOwnPages_()) {
    LogWarn("bridge: %s.%s refused: the page is not one of the program's own",
            service.toStdString(), method.toStdString());
    Q_EMIT reply(id, QString::fromStdString(velmor::JsonCompact(velmor::OrderedJson{
                         {"error", "refused: not one of the program's own pages"}})));
    return;
  }
  QPointer<Bridge> self(this);
  // The task carries its own copies of the strings and the table's pointer, so it never touches
  // the bridge from the worker.
  pool_->start([self, services = services_, id, service = service.toStdString(),
                method = method.toStdString(), args = argsJson.toStdString()] {
    QString answer = QString::fromStdString(services->answer(service, method, args));
    // The page may be gone by the time the method returns; the check runs on the UI
    // thread, where bridges are destroyed.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, id, answer] {
          if (self) Q_EMIT self->reply(id, answer);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace mirvex::shell
