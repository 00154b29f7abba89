// The bridge between the pages and the program: a table of bound methods by service and
// method name, and the object that the pages reach over the web channel.
#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "velmor/gojson.h"

namespace mirvex::shell {

// The bound methods. Each handler gets the call's list of arguments and returns its
// result or an error whose text the page's call rejects with. Handlers run on worker
// threads, several at once: they must be thread-safe. Bind everything before the first
// call; afterwards the table is only read.
class BoundServices {
 public:
  using Handler =
      std::function<absl::StatusOr<velmor::OrderedJson>(const velmor::OrderedJson& args)>;

  void bind(const std::string& service, const std::string& method, Handler handler);

  // Runs one call and returns the answer's text: {"result": ...} (null for a method
  // without result) or {"error": "text", "advice": {"kind", "summary", "action"}} for a
  // failed method (ErrorAdviceJson); unknown methods and arguments that are not a JSON list
  // are {"error": "text"}.
  std::string answer(const std::string& service, const std::string& method,
                     const std::string& argsJson) const;

 private:
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
};

// The object a page sees as "bridge". One per page; lives on the UI thread.
class Bridge : public QObject {
  Q_OBJECT
 public:
  // Neither is owned; both outlive the bridge. `fromOwnPages` tells, on the UI thread,
  // whether the page that calls now is one of the program's own pages.
  Bridge(const BoundServices* services, QThreadPool* pool, std::function<bool()> fromOwnPages,
         QObject* parent = nullptr);

  // Starts `method` of `service` on a worker thread; its answer arrives as reply(id, ...).
  // A call while the page shows anything but the program's own pages is answered with an
  // error and runs nothing.
  Q_INVOKABLE void call(int id, const QString& service, const QString& method,
                        const QString& argsJson);

 signals:
  void reply(int id, const QString& answerJson);
  void event(const QString& name, const QString& payloadJson);

 private:
  const BoundServices* services_;
  QThreadPool* pool_;
  std::function<bool()> fromOwnPages_;
};

}  // namespace mirvex::shell
