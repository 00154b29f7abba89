// The local trigger API: another program on the workstation opens the transaction window
// (optionally starting a verification with a dataset) and closes it again with two plain
// HTTP GET requests, and can pass an identifier of its own that every result and export
// then carries.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/shell.h"
#include "core/trigger/listener.h"

namespace mirvex {

// The HTTP server: GET /triggernewdocument and GET /cancelnewdocument, 404 for everything
// else, one request line on standard output per request, a fault inside a handler
// answered with 500. It calls the window operations of `shell` (skipped when it is null). The
// trigger identifier and the start request of each trigger request go to `store` (the verification
// flow keeps them; an absent parameter is an empty text).
//
// Only a program that names this server reaches the routes: a request whose Host names
// another server, or which a browser sent for a web page (an "Origin", a "Sec-Fetch-Site"
// of another site), is refused with 400 or 403 before anything is stored; so is a request
// with a body over 1 KB or of unknown length, whose body stays unread. Every connection
// serves one request and is closed after the answer; `limits` bound the time and size of
// requests and the connections waiting for theirs.
//
// Thread safety: start/stop from one thread; handlers run on the server's own threads.
// `shell` is not owned and outlives the server; `store` may be called from any thread.
class TriggerServer {
 public:
  using Store = std::function<void(std::string triggerID, std::string startRequest)>;

  TriggerServer(Shell* shell, Store store, BoundedListener::Limits limits = {});
  ~TriggerServer();  // stop()
  TriggerServer(const TriggerServer&) = delete;
  TriggerServer& operator=(const TriggerServer&) = delete;

  // serverGIN in a background thread: returns at once. Once only.
  void start(const std::string& listen);
  // Listens on `listen` ("host:port", IPv6 hosts in brackets) and serves until stop().
  // A failure to listen or serve is logged ("geinErr: ...\n") and ends the call.
  void serverGIN(const std::string& listen);
  // Ends serving and joins the background thread. Idempotent.
  void stop();
  // Blocks until the server listens (true) or serverGIN has given up (false).
  bool waitListening();

 private:
  class Router;

  void finished(bool listening);

  Shell* shell_;
  Store store_;
  std::unique_ptr<Router> router_;
  // Set by serverGIN before serving: what a request's Host must name.
  std::string listenHost_;
  int listenPort_ = 0;
  BoundedListener listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  enum class Phase { kIdle, kListening, kEnded } phase_ = Phase::kIdle;
};

}  // namespace mirvex
