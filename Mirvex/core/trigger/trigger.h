// The local trigger API: another program on the workstation opens the transaction window
// (optionally starting a verification with a dataset) and closes it again with two plain
// HTTP GET requests, and can pass an identifier of its own that every result and export
// then carries.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/app.h"
#include "core/config.h"

namespace httplib {
class Server;
}

namespace mirvex {

// The values a trigger request leaves behind: the caller's identifier (read by the
// verification flow and the closing export) and the pending start request (taken once by
// the transaction view). Thread-safe; one instance per process, owned by the program.
class TriggerState {
 public:
  // Stores both values of one trigger request (an absent parameter is an empty text).
  void store(std::string triggerID, std::string startRequest);
  // The identifier of the last trigger request; empty until one arrives.
  std::string triggerID() const;
  // Returns the pending start request and empties it.
  std::string takeStartRequest();

 private:
  mutable std::mutex mu_;
  std::string triggerID_;
  std::string startRequest_;
};

// StartTransactionRequested of EdokladyService: takes the pending start request and turns
// it into the dataset to start with: "default" gives cz_default_dataset (maybe empty), the
// canonical lower-case uuid of a configured dataset gives that uuid, anything else "".
std::string StartTransactionRequested(TriggerState* state, const tConfig& config);

// The HTTP server: GET /triggernewdocument and GET /cancelnewdocument, 404 for everything
// else, one request line on standard output per request, a fault inside a handler
// answered with 500. It calls the window operations of app->shell() (skipped when there is
// no shell).
// Thread safety: start/stop from one thread; handlers run on the server's own threads.
// `app` and `state` are not owned and outlive the server.
class TriggerServer {
 public:
  TriggerServer(App* app, TriggerState* state);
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
  void finished(bool listening);

  App* app_;
  TriggerState* state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  enum class Phase { kIdle, kListening, kEnded } phase_ = Phase::kIdle;
};

}  // namespace mirvex
