// What the core asks of the desktop shell: events to the pages and window operations.
// The Qt shell implements both; the core never includes Qt.
#pragma once

#include <string>
#include <string_view>

namespace mirvex {

// Event names the pages listen to.
inline constexpr char kEventTranState[] = "tranState";
inline constexpr char kEventBackendError[] = "backendError";
inline constexpr char kEventTransactionClose[] = "transactionClose";

// Delivers named events with a JSON payload to the pages: "tranState", which carries the
// citizen's data, to the transaction window's page alone, every other event to every page.
// Thread safety: emit may be called from any thread (polling, heartbeat, request tasks);
// the implementation queues to its UI thread and must not block on it for long.
// Ownership: the implementer outlives every core object it is given to.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payloadJson` is one JSON value as text (for "transactionClose": "[null]").
  virtual void emit(std::string_view name, const std::string& payloadJson) = 0;
};

// Window operations and the modal message box.
// Thread safety: every method may be called from any thread; the shell queues the work to
// its UI thread and returns when it is done. None may be called from inside another.
// Ownership: the implementer outlives the App it is given to.
class Shell {
 public:
  virtual ~Shell() = default;
  // Opens, reloads or prepares the transaction window; `show` false only prepares it.
  virtual void windowTransactionShow(bool show) = 0;
  // Closes the transaction window if it exists (runs its closing hook).
  virtual void windowTransactionClose() = 0;
  // True when the transaction window exists and is visible.
  virtual bool windowTransactionVisible() = 0;
  virtual void windowConfigShow() = 0;
  virtual void windowConfigClose() = 0;
  virtual void windowPrintShow() = 0;
  // Recreates the hidden cache window when preload mode 1 is set (closes it otherwise).
  virtual void windowCacheCreate() = 0;
  // Modal box without owner; kind 1 information, 2 error, else plain. Returns when closed.
  virtual void messageBox(std::string_view caption, std::string_view message, int kind) = 0;
};

}  // namespace mirvex
