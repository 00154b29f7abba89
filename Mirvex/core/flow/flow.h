// One verification from the desktop side: the QR checks, the start at the gateway, and the
// polling task that follows the transaction once a second and tells the pages every state
// ("tranState"). Also holds the values the other features share with it: the dataset of
// the last start, the last state sent (the source of every export), the trigger
// identifier and the pending start request.
//
// Stopping: `transactionRunning` keeps the current polling task alive. Every start also
// takes a new generation number, and a polling task acts only while its generation is
// the current one: it checks before every poll, and sends each event and changes the
// display under the same guard under which a start takes its generation. A task of an
// earlier verification therefore never sends an event, clears the flag or resets the
// display once a later start has begun, even when it has not yet seen the cleared flag.
//
// A gateway that takes over (the standby after a failover) knows the verification under way
// only from the workstation's heartbeat, which names the transaction being polled (empty once
// the polling task has ended). A poll that does not reach the gateway is followed at once by
// a heartbeat; until one gets through, each turn's call is the heartbeat instead of the poll,
// and the poll follows it in the same turn. So the gateway that answers first after a move
// has heard of the transaction before it is asked for it; the calls stay one a second, and a
// turn counts as one failure at most, as a failed poll always has. An answer for another
// transaction than the one started (a gateway whose registry still holds an earlier one) is
// never shown: it counts as a failed poll and brings a heartbeat like a missed gateway.
//
// Thread safety: every member may be called from any thread. Events go through
// App::emit from the polling task's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/app.h"
#include "core/gateway/calls.h"
#include "core/printqr/printqr.h"
#include "core/records/records.h"
#include "velmor/gojson.h"
#include "velmor/rfc3339.h"

namespace mirvex {

// The result of a start as the transaction page receives it.
struct tEdokladyQR {
  std::string Code;      // "code": "data:image/png;base64,..."
  velmor::Time ValidTo;  // "validTo"
};

// The payload of "tranState".
struct tEdokladyState {
  std::string TranState;      // "tranState"
  std::string ResultState;    // "resultState"
  tCZeDokladyResult Results;  // "results"
};

velmor::OrderedJson qrToJson(const tEdokladyQR& qr);
// Every key left out when its value is empty or 0; Action is never written.
velmor::OrderedJson resultToJson(const tCZeDokladyResult& result);
velmor::OrderedJson stateToJson(const tEdokladyState& state);

// The flattened result of the first document of a reply (IssuingStateCode "CZE",
// DocumentClassCode "ID"); Timestamp, TriggerID and Action are the caller's.
tCZeDokladyResult resultFromDocument(const velmor::Document& document);

// The start's request: the application `clientID` asks for one document, the dataset's
// document_name with its attribute modes.
velmor::Request requestFor(const std::string& clientID, const tCZDataset& dataset);

class Flow {
 public:
  // The display operation: action "setQR" (text, RFC 3339 validity) or "setImage" ("", "");
  // does nothing unless the QR output is "display".
  using DisplayControl = std::function<absl::Status(std::string_view action, std::string_view text,
                                                    std::string_view validTo)>;

  struct Options {
    // The wait between two polls.
    std::chrono::milliseconds pollInterval{std::chrono::seconds(1)};
    // Empty: no display.
    DisplayControl display;
    // Where the failed polls are written ("eDoklady response error: ..."); the logger (at
    // level error) when empty.
    std::function<void(const std::string& line)> out;
    // The wall clock of the QR validity checks; velmor::Time::Now when empty.
    std::function<velmor::Time()> now;
  };

  // `app`, `printQR` (the QR check before a start) and `gateway` (the start and the polls)
  // must outlive this object.
  Flow(App* app, PrintQR* printQR, const GatewayCalls* gateway, Options options);
  // shutdown().
  ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // Starts a verification with the dataset `datasetUUID` (StartTransaction). On success the
  // polling task runs. Errors, with nothing started: "dataset not found",
  // "could not get virtual service: ...", an RFC 3339 parse error,
  // "could not save QR to file: ...", "QRmismatch", "QRexpired",
  // "could not get new QR code: ...", "could not start server transaction: ...",
  // "text too long to encode as QR", "application is closing" (after shutdown()).
  absl::StatusOr<tEdokladyQR> eDokladyGRPCstartServerTransaction(const std::string& datasetUUID);

  // Stops every polling task and waits for it; later starts fail with "application is
  // closing" and run no task. For the program's end, before the event sink goes away.
  // Idempotent.
  void shutdown();

  // transactionRunning.
  bool transactionRunning() const { return running_.load(); }
  // Clears transactionRunning: the polling task ends at its next turn.
  void stopTransaction() { running_.store(false); }

  tEdokladyState transactionState() const;
  // Replaces the state (the closing export empties it).
  void setTransactionState(tEdokladyState state);
  // The dataset of the last successful lookup.
  std::optional<tCZDataset> currentDataset() const;

  // The trigger identifier copied into every result (set by the trigger API).
  void setTriggerID(std::string id);
  std::string triggerID() const;

  // The pending start request (set by the trigger API) and StartTransactionRequested: takes
  // it once; "default" gives cz_default_dataset, a configured dataset's UUID gives itself,
  // anything else the empty text.
  void setStartRequest(std::string request);
  std::string StartTransactionRequested();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void eDokladyGRPCProcessTransaction(uint64_t generation, velmor::Transaction tx);
  // True while `generation` is the current one and transactionRunning is set.
  bool alive(uint64_t generation) const;
  // Sets the state and sends it when `generation` is current; false when it is not.
  bool publish(uint64_t generation, tEdokladyState state, bool stop);
  absl::Status displayFor(uint64_t generation, std::string_view action, std::string_view text,
                          std::string_view validTo);
  absl::StatusOr<velmor::Transaction> poll();
  // One heartbeat now (the App's task; OK when there is none).
  absl::Status beat();
  // Names `id` in the heartbeat when `generation` is current.
  void nameInHeartbeat(uint64_t generation, std::string id);
  // The call of one turn: the poll, and a heartbeat after it when it did not reach the
  // gateway or the answer is for another transaction than `started` (never shown:
  // "the gateway answered for another transaction"). Until a heartbeat gets through again
  // (`beatFirst`), the heartbeat goes in the poll's place and the poll follows it only once
  // it has. Each turn gives one failure at most: its error, or OK with `tx` the new answer.
  absl::Status pollTurn(const std::string& started, bool* beatFirst, velmor::Transaction* tx);
  void print(const std::string& line);

  App* app_;
  PrintQR* printQR_;
  const GatewayCalls* gateway_;
  Options options_;

  std::atomic<bool> running_{false};
  std::atomic<uint64_t> generation_{0};

  mutable std::mutex mu_;  // guards the values below and orders events against starts
  tEdokladyState state_;
  std::optional<tCZDataset> dataset_;
  std::string triggerID_;
  std::string startRequest_;

  std::mutex displayMu_;  // orders display changes against starts

  std::mutex tasksMu_;
  std::condition_variable wake_;
  bool shutdown_ = false;
  std::list<Task> tasks_;
};

}  // namespace mirvex
