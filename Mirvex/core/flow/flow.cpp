/*
 * Runs a document verification from its QR code to its result. A start asks the gateway for a
 * transaction, returns the code as an image and hands the polling to a thread of its own, which
 * publishes each state as an event, names the transaction in the heartbeat and drives the display.
 * Each start raises a generation number; a task that finds a newer one no longer publishes, draws
 * or touches the heartbeat. mu_ guards the published state, tasksMu_ the thread list and shutdown
 * flag, displayMu_ the drawing.
 */
#include "core/flow/flow.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/qr/qr.h"

namespace mirvex {
namespace {

// Errors add up over the whole transaction, and a good poll does not reset them: five are
// tolerated, the sixth ends the polling.
constexpr int kMaxErrors = 5;

// A call that did not reach a gateway (down, too slow, or the connection rebuilt): the one
// that answers next may be another one, the standby after a failover, which knows the
// verification only once a heartbeat has named it. Any answer of a gateway, eDoklady's
// errors included, is not such a failure.
bool unreachable(const absl::Status& s) {
  switch (ErrorKindOf(s)) {
    case ErrorKind::kGatewayUnreachable:
    case ErrorKind::kGatewayTimeout:
    case ErrorKind::kGatewayInterrupted:
      return true;
    default:
      return false;
  }
}

// Whether a poll's answer is about the transaction `started`. Another gateway's registry
// (the host that served before a failover and back) may still hold an earlier verification
// of this workstation and answer for it: another citizen's data.
bool answersFor(const velmor::Transaction& reply, const std::string& started) {
  return reply.id.empty() || reply.id == started || reply.id == velmor::kSpecimenName;
}

// RESPONSE_RECEIVED ends the polling too but is left out here, because it carries data and has its
// own branch in the task.
bool isFinal(const std::string& state) {
  return state == "FINISHED" || state == "UNFINISHED" || state == "CANCELED" ||
         state == "TIMEOUT" || state == "FAILED";
}

}  // namespace

velmor::OrderedJson qrToJson(const tEdokladyQR& qr) {
  velmor::OrderedJson j = velmor::OrderedJson::object();
  j["code"] = qr.Code;
  j["validTo"] = qr.ValidTo.FormatNano();
  return j;
}

// Empty texts and a zero timestamp are left out, so a reader must treat a missing key as "not
// supplied". Action is not written at all.
velmor::OrderedJson resultToJson(const tCZeDokladyResult& r) {
  velmor::OrderedJson j = velmor::OrderedJson::object();
  auto put = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
    // The two tables run in parallel: index i must mean the same attribute in both, and in
    // kDatasetModes and the document's values as well.
    put(velmor::kAttributes[i].key, r.*kResultAttributes[i]);
  }
  put("issuing_state_code", r.IssuingStateCode);
  put("document_class_code", r.DocumentClassCode);
  if (r.Timestamp != 0) j["timestamp"] = r.Timestamp;
  put("trigger_id", r.TriggerID);
  return j;
}

velmor::OrderedJson stateToJson(const tEdokladyState& state) {
  velmor::OrderedJson j = velmor::OrderedJson::object();
  j["tranState"] = state.TranState;
  j["resultState"] = state.ResultState;
  j["results"] = resultToJson(state.Results);
  return j;
}

// The state and class codes are fixed here, not read from the gateway's answer.
tCZeDokladyResult resultFromDocument(const velmor::Document& document) {
  tCZeDokladyResult r;
  for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
    r.*kResultAttributes[i] = document.values[i];
  }
  r.IssuingStateCode = "CZE";
  r.DocumentClassCode = "ID";
  return r;
}

velmor::Request requestFor(const std::string& clientID, const tCZDataset& dataset) {
  velmor::RequestedDocument document{dataset.DocumentName, {}};
  for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
    document.modes[i] = int32_t(dataset.*kDatasetModes[i]);
  }
  return velmor::Request{clientID, {document}};
}

Flow::Flow(App* app, PrintQR* printQR, const GatewayCalls* gateway, Options options)
    : app_(app), printQR_(printQR), gateway_(gateway), options_(std::move(options)) {
  if (!options_.now) options_.now = velmor::Time::Now;
}

Flow::~Flow() { shutdown(); }

// The tasks are moved out and joined without tasksMu_, since a polling task needs that mutex to
// wake from its wait and would otherwise never finish. The destructor relies on this: the threads
// use this object, so they must end before its members go. A second call finds an empty list.
void Flow::shutdown() {
  running_ = false;
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    shutdown_ = true;
    tasks.swap(tasks_);
  }
  wake_.notify_all();
  for (Task& t : tasks) t.thread.join();
}

absl::StatusOr<tEdokladyQR> Flow::eDokladyGRPCstartServerTransaction(
    const std::string& datasetUUID) {
  const std::shared_ptr<const tConfig> cfg = app_->config();
  const tCZDataset* found = nullptr;
  for (const tCZDataset& ds : cfg->CZDatasets) {
    // The pointer leads into the configuration snapshot, which cfg keeps alive until the function
    // returns.
    if (ds.UUID == datasetUUID) {
      found = &ds;
      break;
    }
  }
  if (found == nullptr) return absl::NotFoundError("dataset not found");
  {
    std::lock_guard lock(mu_);
    // Stored before the checks below, so currentDataset() reports this dataset even if the start
    // then fails.
    dataset_ = *found;
  }

  if (absl::Status s = printQR_->checkBeforeStart(*cfg, options_.now()); !s.ok()) return s;

  absl::StatusOr<velmor::Transaction> reply =
      gateway_->startServerTransaction(requestFor(app_->clientID(), *found));
  if (!reply.ok()) return PrefixError("could not start server transaction", reply.status());

  // Encoding and parsing can fail, so they come before the generation changes: a failure here
  // leaves the task of an earlier transaction polling.
  absl::StatusOr<qrcodegen::QrCode> symbol = qrEncode(reply->qrCode.code);
  if (!symbol.ok()) return symbol.status();
  absl::StatusOr<velmor::Time> validTo = velmor::Time::Parse(reply->qrCode.validTo);
  if (!validTo.ok()) return validTo.status();
  absl::StatusOr<std::string> png = qrPNG(*symbol);
  if (!png.ok()) return png.status();

  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // From here on the earlier task is outdated: if it holds 3 and this makes 4, its next
    // publish() returns false and its loop ends.
    generation = ++generation_;
    running_ = true;  // set here, before the task runs, so that a stop right after counts
  }
  {
    std::lock_guard lock(tasksMu_);
    // The program is ending: a start that arrives now runs no task.
    if (shutdown_) {
      running_ = false;
      return absl::CancelledError("application is closing");
    }
    // Finished threads are collected at each start. A set done flag means the task has passed its
    // last use of tasksMu_, so joining under the lock cannot block on it.
    tasks_.remove_if([](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([this, generation, done, tx = *std::move(reply)]() mutable {
                            eDokladyGRPCProcessTransaction(generation, std::move(tx));
                            done->store(true);
                          }),
                          done});
  }
  return tEdokladyQR{pngDataURL(*png), *validTo};
}

// Read without mu_, so the answer may be outdated at once; publish() checks the generation again
// under the lock.
bool Flow::alive(uint64_t generation) const {
  return running_.load() && generation_.load() == generation;
}

// Returns false when a later start has taken over. Storing, stopping and emitting share one lock,
// so events leave in the order the states were stored.
bool Flow::publish(uint64_t generation, tEdokladyState state, bool stop) {
  std::lock_guard lock(mu_);
  if (generation_.load() != generation) return false;
  state_ = std::move(state);
  if (stop) running_ = false;
  app_->emit(kEventTranState,
             velmor::JsonCompact(velmor::OrderedJson::array({stateToJson(state_)})));
  return true;
}

// The lock spans both the check and the drawing. An old task's closing "setImage" therefore either
// finishes before the new task's "setQR" or is skipped, and cannot wipe the new code.
absl::Status Flow::displayFor(uint64_t generation, std::string_view action, std::string_view text,
                              std::string_view validTo) {
  if (!options_.display) return absl::OkStatus();
  std::lock_guard lock(displayMu_);
  if (generation_.load() != generation) return absl::OkStatus();  // a later start owns it
  return options_.display(action, text, validTo);
}

absl::StatusOr<velmor::Transaction> Flow::poll() {
  return gateway_->getServerTransaction(app_->clientID());
}

absl::Status Flow::beat() {
  Heartbeat* heartbeat = app_->heartbeat();
  if (heartbeat == nullptr) return absl::OkStatus();  // no task to send it: nothing to wait for
  return heartbeat->beatNow();
}

// Holding mu_ keeps a start from raising the generation between the check and the call; otherwise
// an ending task could clear the name its successor has just set.
void Flow::nameInHeartbeat(uint64_t generation, std::string id) {
  Heartbeat* heartbeat = app_->heartbeat();
  if (heartbeat == nullptr) return;
  std::lock_guard lock(mu_);
  if (generation_.load() == generation) heartbeat->setCurrentTransaction(std::move(id));
}

// Leaves tx untouched on failure, so the caller publishes its last known state again. beatFirst
// carries an owed heartbeat to the next turn: if a poll times out and the heartbeat after it is
// unreachable too, the next turn sends the heartbeat first and polls only if that succeeds.
absl::Status Flow::pollTurn(const std::string& started, bool* beatFirst, velmor::Transaction* tx) {
  if (*beatFirst) {
    const absl::Status beaten = beat();
    *beatFirst = unreachable(beaten);
    if (!beaten.ok()) return beaten;
  }
  absl::StatusOr<velmor::Transaction> reply = poll();
  if (reply.ok() && answersFor(*reply, started)) {
    *tx = std::move(*reply);
    return absl::OkStatus();
  }
  // A good reply that gets this far has failed answersFor().
  const bool other = reply.ok();
  // Such a gateway has not heard of the transaction: the heartbeat names it.
  if (other || unreachable(reply.status())) *beatFirst = unreachable(beat());
  if (other) return absl::FailedPreconditionError("the gateway answered for another transaction");
  return reply.status();
}

void Flow::print(const std::string& line) {
  if (options_.out) {
    options_.out(line);
    return;
  }
  LogError("%s", line);
}

void Flow::eDokladyGRPCProcessTransaction(uint64_t generation, velmor::Transaction tx) {
  if (absl::Status s = displayFor(generation, "setQR", tx.qrCode.code, tx.qrCode.validTo);
      !s.ok()) {
    const std::string text = absl::StrCat("epdControl: ", std::string(s.message()));
    {
      std::lock_guard lock(mu_);
      if (generation_.load() == generation) {
        app_->emit(kEventBackendError,
                   velmor::JsonCompact(velmor::OrderedJson::array({text, ErrorAdviceJson(s)})));
      }
    }
    LogError("eDokladyGRPCProcessTransaction-epdControl: %s", s.message());
  }

  // Copied because each accepted poll replaces tx, and the new id may be empty.
  const std::string started = tx.id;
  nameInHeartbeat(generation, started);
  int errors = 0;
  bool beatFirst = false;
  while (alive(generation)) {
    // No state is published on this exit; the last one stays in place.
    if (errors > kMaxErrors) {
      print("eDoklady response error: too many errors");
      std::lock_guard lock(mu_);
      if (generation_.load() == generation) running_ = false;
      break;
    }
    const std::string& state = tx.state;
    tEdokladyState next;
    bool ok;
    if (state == "OPEN" || state == "WAITING_FOR_RESPONSE") {
      next.TranState = state;
      ok = publish(generation, std::move(next), false);
    } else if (isFinal(state)) {
      next.TranState = state;
      // Publishing with stop set only clears running_: the loop still waits one interval and polls
      // once more before alive() ends it.
      ok = publish(generation, std::move(next), true);
    } else if (state == "RESPONSE_RECEIVED") {
      next.TranState = state;
      next.ResultState = tx.result.status;
      if (tx.result.status == "MISSING_DATA" || tx.result.documents.empty()) {
        publish(generation, std::move(next), true);
        break;  // at once, without another poll
      }
      // requestFor() asks for a single document, so the first is the one wanted.
      next.Results = resultFromDocument(tx.result.documents.front());
      next.Results.Timestamp = velmor::Time::Now().Unix();
      // Read when the response arrives, so an id set during the polling still counts.
      next.Results.TriggerID = triggerID();
      next.Results.Action = "confirm";
      ok = publish(generation, std::move(next), true);
    } else {
      next.TranState = "UNKNOWN_STATE";
      ok = publish(generation, std::move(next), false);
      // If the poll fails as well, tx keeps the unknown state and the turn counts twice: 2, 4, 6,
      // and the fourth pass gives up.
      ++errors;
    }
    if (!ok) break;

    {
      std::unique_lock lock(tasksMu_);
      // Returns true only on shutdown, which cuts the wait short; a plain timeout goes on to the
      // poll.
      if (wake_.wait_for(lock, options_.pollInterval, [this] { return shutdown_; })) break;
    }
    if (absl::Status s = pollTurn(started, &beatFirst, &tx); !s.ok()) {
      print(absl::StrCat("eDoklady response error: ", std::string(s.message())));
      ++errors;
    }
  }
  nameInHeartbeat(generation, "");

  if (absl::Status s = displayFor(generation, "setImage", "", ""); !s.ok()) {
    LogError("epdControl: %s", s.message());
  }
}

tEdokladyState Flow::transactionState() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Replaces the state without an event; a task still polling overwrites it with its next publish().
void Flow::setTransactionState(tEdokladyState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

std::optional<tCZDataset> Flow::currentDataset() const {
  std::lock_guard lock(mu_);
  return dataset_;
}

void Flow::setTriggerID(std::string id) {
  std::lock_guard lock(mu_);
  triggerID_ = std::move(id);
}

std::string Flow::triggerID() const {
  std::lock_guard lock(mu_);
  return triggerID_;
}

void Flow::setStartRequest(std::string request) {
  std::lock_guard lock(mu_);
  startRequest_ = std::move(request);
}

// Takes the request out, so it is served once. "default" gives the configured id without looking
// it up; one that matches no dataset is refused later, by the start itself. Any other request must
// be a valid UUID of a configured dataset, or the result is empty.
std::string Flow::StartTransactionRequested() {
  std::string request;
  {
    std::lock_guard lock(mu_);
    request.swap(startRequest_);
  }
  const std::shared_ptr<const tConfig> cfg = app_->config();
  if (request == "default") return cfg->CZDefaultDataSet;
  if (!isValidUUID(request)) return "";
  for (const tCZDataset& ds : cfg->CZDatasets) {
    if (ds.UUID == request) return request;
  }
  return "";
}

}  // namespace mirvex
