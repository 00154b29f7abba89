// The client registry: one record per desktop application, in system.db in the gateway's
// data folder (LMDB, one file, named database "clients", key = client identifier).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/logger.h"
#include "registry/client_locks.h"
#include "velmor/rfc3339.h"

namespace corvane {

struct tDatabaseClient {
  std::string ClientID;
  velmor::Time Timestamp;
  std::string Hostname;
  std::string AppName;
  std::string AppVersion;
  std::string VirtualServiceID;
  std::string QRCode;
  velmor::Time QRCodeValidTo;
  std::string CurrentTransaction;
  // CurrentTransaction was named by the desktop application's heartbeat, not started at
  // this gateway (a verification that began at another one before a failover): polls read
  // it only within its validity. Stored as "transactionAdopted", only when set.
  bool TransactionAdopted = false;
};

// The stored form: JSON with every key, times as RFC 3339 with their fraction.
std::string EncodeClient(const tDatabaseClient& client);
absl::StatusOr<tDatabaseClient> DecodeClient(std::string_view json);

// A counter's current QR code, as the maintenance pass fetches it from eDoklady.
struct CounterQR {
  std::string qr_code;
  velmor::Time valid_to;
};
using CounterFetcher = std::function<absl::StatusOr<CounterQR>(const std::string& counter_id)>;
using Clock = std::function<velmor::Time()>;

// What a desktop application's heartbeat reports about itself.
struct HeartbeatFields {
  std::string ClientID;
  std::string Hostname;
  std::string AppName;
  std::string AppVersion;
  // The verification the application says it is waiting for; empty when none.
  std::string CurrentTransaction = {};
};

// What a heartbeat did with the transaction it named.
enum class Adoption {
  kNone,         // it named none, or the one stored
  kAdopted,      // the named one became the record's CurrentTransaction
  kHeldByOther,  // another client's record holds it: not taken
};

// Thread-safe. Reads are LMDB read transactions and see consistent snapshots. Writes are
// group-committed: they wait in one queue, the registry's writer thread applies every write
// queued at that moment in one durable write transaction, and each write is answered only
// once the transaction holding it is on disk (or has failed, and then nothing of it is).
// An asynchronous write (one that takes a completion) returns at once; its completion runs
// on the registry's answering thread, must not block and must not make a synchronous write.
// The writer hands each committed group to that thread and starts the next group at once;
// completions run one at a time, in commit order (a group's in queue order).
// Writers change only their own fields, each reading and writing in one transaction:
// RecordHeartbeat the heartbeat's, StoreCounter the counter's and its transaction's. Calls
// that read a record, talk to eDoklady and store the counter back hold the client's own
// lock (HoldClient) from the read to the store; StoreCounter asks for that lock.
//
// Identifiers are keys: an empty one is refused with "key required", one longer than
// the store's key limit (MaxIdBytes) with an error that names the limit.
class tDatabase {
 public:
  // `logger` must outlive the registry. `fetch_counter` serves the maintenance pass;
  // `now` is the clock (the wall clock in the gateway).
  tDatabase(std::string path, Logger& logger, CounterFetcher fetch_counter, Clock now);
  ~tDatabase();
  tDatabase(const tDatabase&) = delete;
  tDatabase& operator=(const tDatabase&) = delete;

  // Opens or creates the file (one process at a time: a second one gives up after a
  // bounded wait with a clear error), logs "Database loaded" and runs Maintenance.
  absl::Status Open();
  void Close();

  // The record of `id`; the all-empty record when there is none.
  absl::StatusOr<tDatabaseClient> GetClient(const std::string& id);
  // In one write transaction: reads the record of `id` (all-empty when missing), lets
  // `change` modify it, stamps Timestamp and stores it. `change` sees whether the record
  // existed (ClientID not empty) and must not call the registry.
  absl::StatusOr<tDatabaseClient> UpdateClient(const std::string& id,
                                               std::function<void(tDatabaseClient&)> change);
  // The stored record, or the error; given to the completion of an asynchronous write.
  using ClientDone = absl::AnyInvocable<void(absl::StatusOr<tDatabaseClient>) &&>;
  // UpdateClient without waiting: `done` gets the outcome once it is durable.
  void UpdateClient(const std::string& id, std::function<void(tDatabaseClient&)> change,
                    ClientDone done);
  // Merges the heartbeat's fields (identifier, host name, application name and version)
  // into the stored record in one write transaction and stamps Timestamp; the counter
  // fields stay as stored. The transaction stays as stored too, unless the heartbeat names
  // another one: then the record adopts the named transaction (a gateway that never saw the
  // verification, as after a failover, or one whose record still holds the verification
  // before, as after a fail-back), unless another client's record holds that identifier.
  // The application names only what it polls, so a heartbeat that overtook a start and
  // named the verification before is put right by the next one. Takes no client lock: a heartbeat
  // neither waits for nor undoes a call that is busy with the client's counter. Logs "Heartbeat
  // from unregistered client" when the record did not exist.
  absl::StatusOr<tDatabaseClient> RecordHeartbeat(const HeartbeatFields& heartbeat);
  // The stored record, or the error, and what became of the named transaction.
  using HeartbeatDone = absl::AnyInvocable<void(absl::StatusOr<tDatabaseClient>, Adoption) &&>;
  // RecordHeartbeat without waiting: `done` gets the outcome once it is durable.
  void RecordHeartbeat(const HeartbeatFields& heartbeat, HeartbeatDone done);

  // Hands the lock of client `id` to `granted`, held until the lock given is destroyed:
  // calls of one client that read its record, talk to eDoklady and store the counter run
  // one after the other; calls of different clients never wait for each other. No thread
  // waits meanwhile: `granted` runs at once on the calling thread when the lock is free,
  // else on the thread that lets it go. A wait longer than `deadline` allows (and
  // ClientLocks::kLongestWait) ends with the "client busy" error (ClientLocks::Lock).
  void HoldClient(const std::string& id, std::chrono::steady_clock::time_point deadline,
                  ClientLocks::Granted granted);
  // HoldClient, waiting on the calling thread for the lock (for tools and tests).
  [[nodiscard]] absl::StatusOr<ClientLocks::Held> HoldClient(
      const std::string& id, std::chrono::steady_clock::time_point deadline =
                                 std::chrono::steady_clock::time_point::max());
  // Receives the outcome of a write once it is durable (or has failed).
  using WrittenDone = absl::AnyInvocable<void(absl::Status) &&>;
  // Stores the counter of `record` (its identifier, QR code and validity) and the
  // transaction started at it (CurrentTransaction) under record.ClientID in one write
  // transaction and stamps Timestamp; the heartbeat's fields stay as stored. `held` is
  // that client's lock, taken with HoldClient before the record was read, and held until
  // `done` has run. Returns at once; `done` gets the outcome once it is durable.
  void StoreCounter(const ClientLocks::Held& held, const tDatabaseClient& record, WrittenDone done);
  // StoreCounter, waiting for the outcome (for tools and tests).
  absl::Status StoreCounter(const ClientLocks::Held& held, const tDatabaseClient& record);

  // Every record in ascending byte order of the identifier.
  absl::StatusOr<std::vector<tDatabaseClient>> ListClients();
  // Removes the record of `id` (none is no error) in one write transaction: logs "Client ID
  // deleted" in it, then "Client ID deleted successfully" once it is durable, or "Delete
  // client error: ..." when it failed. Returns at once; `done` gets the outcome once it is
  // durable.
  void DeleteClient(const std::string& id, WrittenDone done);
  // DeleteClient, waiting for the outcome (for tests).
  absl::Status DeleteClient(const std::string& id);
  // Removes records silent for more than 30 days or not decodable, and refreshes the
  // stored QR code of records whose code has expired, all in one write transaction.
  absl::Status Maintenance();

  // The number of records.
  absl::StatusOr<size_t> CountClients();
  // Called after every group commit with the number of writes it held (for the metrics).
  // Set before the registry is used.
  void set_commit_observer(std::function<void(size_t writes)> observer) {
    commit_observer_ = std::move(observer);
  }

  const std::string& path() const { return path_; }
  // The longest identifier the registry stores, in bytes (LMDB's key limit; valid once
  // open).
  size_t MaxIdBytes() const { return max_key_; }

 private:
  struct Store;  // the open LMDB environment
  class Txn;     // one LMDB transaction
  using Apply = absl::AnyInvocable<absl::Status(Txn&)>;
  // One write waiting in the queue.
  struct Write {
    Apply apply;
    WrittenDone done;
    absl::Status status;
  };

  absl::Status CheckKey(const std::string& id) const;
  // UpdateClient whose `change` also reads the transaction it runs in and may fail it.
  using TxnChange = std::function<absl::Status(Txn&, tDatabaseClient&)>;
  void UpdateClientIn(const std::string& id, TxnChange change, ClientDone done);
  // Whether a record other than `client_id`'s holds `transaction` as its CurrentTransaction.
  absl::StatusOr<bool> HeldByOther(Txn& txn, const std::string& transaction,
                                   const std::string& client_id);
  absl::Status Put(Txn& txn, const tDatabaseClient& client);
  // Queues `apply` for the next write transaction; once that transaction is durable (or
  // failed), `done` gets `apply`'s own error, else the transaction's, else OK. `apply` runs
  // on the writer thread, `done` on the answering thread.
  void Commit(Apply apply, WrittenDone done);
  // The writer thread: commits whatever is queued, one group at a time, until Close, and
  // hands each committed group to the answering thread.
  void WriteGroups();
  // The answering thread: runs the completions of the committed groups in commit order
  // until the writer has stopped and every group is answered.
  void AnswerGroups();
  // Applies the writes of `group` in one write transaction and commits it; sets each
  // write's status.
  void CommitGroup(std::vector<Write>& group);
  // Stops the writer once every queued write is committed, then the answering thread once
  // every completion has run.
  void StopWriter();

  const std::string path_;
  Logger& logger_;
  CounterFetcher fetch_counter_;
  Clock now_;
  std::function<void(size_t)> commit_observer_;
  const std::unique_ptr<Store> store_;
  int owner_fd_ = -1;
  size_t max_key_ = 0;
  std::mutex queue_mu_;
  std::condition_variable queued_;
  std::vector<Write> queue_;  // guarded by queue_mu_
  bool stop_writer_ = true;   // no writer runs; guarded by queue_mu_
  std::thread writer_;
  std::mutex answer_mu_;
  std::condition_variable committed_;
  std::vector<std::vector<Write>> committed_groups_;  // guarded by answer_mu_
  bool writer_stopped_ = false;                       // guarded by answer_mu_
  std::thread answerer_;
  ClientLocks client_locks_;
};

// Writes a consistent, compacted copy of the registry file `path` to `target` while the
// gateway that owns it goes on serving: LMDB's environment copy, in one read transaction of
// a read-only handle, so the copy holds exactly the writes committed when it began.
// `target` is created new with mode 0600 (an existing file or symbolic link there is
// refused); a copy that fails is removed. A registry without its lock file (`path`-lock) is
// not open in any gateway and is refused, so that the copy never creates that file as its
// own user. Restoring is putting the copy in place of system.db while the gateway is
// stopped.
absl::Status BackupRegistry(const std::string& path, const std::string& target);

}  // namespace corvane
