/*
 * Keeps one JSON record per client in an LMDB file and lets many threads change these records
 * without each paying for its own disk commit. Asynchronous changes become a pair of closures:
 * Commit queues them, the writer thread runs the first of each pair inside a shared write
 * transaction, and the answering thread runs the second with the outcome. Reads skip the queue and
 * open their own read transaction, so they see what is committed, not what is still queued. Open
 * has to succeed before reads or writes, and shutdown joins the writer before the answering thread
 * and closes the environment after both.
 */
#include "registry/registry.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "velmor/files.h"
#include "velmor/gojson.h"
#include "velmor/wait.h"

namespace corvane {
namespace {

constexpr char kBucket[] = "clients";
// 30 * 86400 is 2,592,000 seconds; Maintenance compares it with the age of a record's Timestamp.
constexpr int64_t kStaleSeconds = 30 * 86400;
// This is also the ceiling for the file: 2^30 bytes is 1 GiB, and a write that needs more fails
// with MDB_MAP_FULL.
constexpr size_t kMapSize = size_t{1} << 30;  // room for far more clients than a site has
constexpr auto kOwnerWait = std::chrono::seconds(5);
// LMDB's lock file beside a registry opened with MDB_NOSUBDIR.
constexpr char kLockSuffix[] = "-lock";

// mdb_strerror covers both LMDB's own negative codes and plain errno values, so one helper serves
// every LMDB call here.
absl::Status MdbError(std::string_view op, int rc) {
  return absl::InternalError(absl::StrFormat("%s: %s", op, mdb_strerror(rc)));
}

// Borrows the bytes instead of copying them, so the string must outlive the LMDB call. The cast is
// needed because MDB_val has no const form; LMDB does not write through keys or values passed in.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// The view points into LMDB's memory map and is good only while its transaction is open and has
// not written since. Decode or copy before that.
std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

absl::Status TimeField(const velmor::OrderedJson& j, const char* name, velmor::Time* out) {
  std::string text;
  if (absl::Status s = velmor::JsonGetString(j, "tDatabaseClient", name, &text); !s.ok()) return s;
  // A missing or null time leaves the output as it was rather than parsing an empty text; a time
  // that is present but malformed is an error.
  if (velmor::JsonMember(j, name) == nullptr || velmor::JsonMember(j, name)->is_null()) {
    return absl::OkStatus();
  }
  absl::StatusOr<velmor::Time> t = velmor::Time::Parse(text);
  if (!t.ok()) return t.status();
  *out = *t;
  return absl::OkStatus();
}

}  // namespace

// Declared in the header and defined here, which keeps the LMDB types out of it. A null env means
// that the registry is not open.
struct tDatabase::Store {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

// Aborts the transaction unless it was committed.
class tDatabase::Txn {
 public:
  // When the transaction cannot begin, txn_ stays null and rc() holds the reason, so callers check
  // rc() before they use get().
  Txn(MDB_env* env, bool write) {
    rc_ = mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_);
  }
  ~Txn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  int rc() const { return rc_; }
  MDB_txn* get() const { return txn_; }
  int Commit() {
    const int rc = mdb_txn_commit(txn_);
    // LMDB frees the transaction even when the commit fails. Clearing the pointer keeps the
    // destructor from aborting a freed one.
    txn_ = nullptr;
    return rc;
  }

 private:
  MDB_txn* txn_ = nullptr;
  int rc_;
};

std::string EncodeClient(const tDatabaseClient& c) {
  velmor::OrderedJson j;
  j["clientID"] = c.ClientID;
  j["timestamp"] = c.Timestamp.FormatNano();
  j["hostname"] = c.Hostname;
  j["appName"] = c.AppName;
  j["appVersion"] = c.AppVersion;
  j["virtualServiceID"] = c.VirtualServiceID;
  j["qrCode"] = c.QRCode;
  j["qrCodeValidTo"] = c.QRCodeValidTo.FormatNano();
  j["currentTransaction"] = c.CurrentTransaction;
  // DecodeClient starts from false, so leaving the key out when it is not set reads back the same.
  if (c.TransactionAdopted) j["transactionAdopted"] = true;
  return velmor::JsonCompact(j);
}

absl::StatusOr<tDatabaseClient> DecodeClient(std::string_view json) {
  absl::StatusOr<velmor::OrderedJson> j = velmor::JsonReadAll(json);
  if (!j.ok()) return j.status();
  tDatabaseClient c;
  // A stored JSON null reads as the all-empty record, which callers treat like a missing client.
  if (j->is_null()) return c;
  if (!j->is_object()) return velmor::JsonTypeError(*j, "tDatabaseClient", "", "object");
  constexpr char kRecord[] = "tDatabaseClient";
  // Each step runs only while the ones before it succeeded, so the error returned is that of the
  // first bad field.
  absl::Status s = velmor::JsonGetString(*j, kRecord, "clientID", &c.ClientID);
  if (s.ok()) s = TimeField(*j, "timestamp", &c.Timestamp);
  if (s.ok()) s = velmor::JsonGetString(*j, kRecord, "hostname", &c.Hostname);
  if (s.ok()) s = velmor::JsonGetString(*j, kRecord, "appName", &c.AppName);
  if (s.ok()) s = velmor::JsonGetString(*j, kRecord, "appVersion", &c.AppVersion);
  if (s.ok()) s = velmor::JsonGetString(*j, kRecord, "virtualServiceID", &c.VirtualServiceID);
  if (s.ok()) s = velmor::JsonGetString(*j, kRecord, "qrCode", &c.QRCode);
  if (s.ok()) s = TimeField(*j, "qrCodeValidTo", &c.QRCodeValidTo);
  if (s.ok()) {
    s = velmor::JsonGetString(*j, kRecord, "currentTransaction", &c.CurrentTransaction);
  }
  if (s.ok()) s = velmor::JsonGetBool(*j, kRecord, "transactionAdopted", &c.TransactionAdopted);
  if (!s.ok()) return s;
  return c;
}

tDatabase::tDatabase(std::string path, Logger& logger, CounterFetcher fetch_counter, Clock now)
    : path_(std::move(path)),
      logger_(logger),
      fetch_counter_(std::move(fetch_counter)),
      now_(std::move(now)),
      store_(std::make_unique<Store>()) {}

// Writes still queued are committed and their completions run before the environment is closed
// under them. After Close, each of these steps finds nothing left to do.
tDatabase::~tDatabase() {
  StopWriter();
  if (store_->env != nullptr) mdb_env_close(store_->env);
  if (owner_fd_ >= 0) close(owner_fd_);
}

absl::Status tDatabase::Open() {
  // LMDB itself lets several processes share a file; the registry admits one, so that
  // two gateways with the same data folder cannot overwrite each other's clients.
  const std::string owner_path = path_ + ".lock";
  // The lock belongs to the open file description. Without O_CLOEXEC, a program started by this
  // process would inherit it and could keep the registry locked after the gateway has gone.
  owner_fd_ = open(owner_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (owner_fd_ < 0) return velmor::ErrnoError("open", owner_path, errno);
  // The lock is tried without blocking about every 100 ms for 5 seconds, so roughly 50 times. The
  // steady clock keeps the wait right when the wall clock is set.
  const auto deadline = std::chrono::steady_clock::now() + kOwnerWait;
  while (flock(owner_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      close(owner_fd_);
      owner_fd_ = -1;
      return absl::UnavailableError(
          absl::StrFormat("open %s: the database is in use by another process (waited %ds)", path_,
                          static_cast<int>(kOwnerWait.count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // LMDB opens its lock file beside the registry itself and, when it cannot, names only the
  // registry; opened here first, the error names the file at fault (after a restore, one
  // left behind by another user).
  const std::string lock_path = path_ + kLockSuffix;
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    close(owner_fd_);
    owner_fd_ = -1;
    return velmor::ErrnoError("open", lock_path, err);
  }
  // Closed before LMDB opens the same file: closing any descriptor of a file drops the process's
  // fcntl locks on it, and LMDB holds such locks on its lock file.
  close(lock_fd);

  int rc = mdb_env_create(&store_->env);
  // A named database such as "clients" can be opened only if this limit was set before
  // mdb_env_open.
  if (rc == 0) rc = mdb_env_set_maxdbs(store_->env, 2);
  if (rc == 0) rc = mdb_env_set_mapsize(store_->env, kMapSize);
  // NOTLS: read transactions are not tied to the gRPC thread that began them.
  if (rc == 0) rc = mdb_env_open(store_->env, path_.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644);
  if (rc != 0) {
    // LMDB requires the handle to be closed even when mdb_env_open failed on it.
    if (store_->env != nullptr) mdb_env_close(store_->env);
    store_->env = nullptr;
    return MdbError(absl::StrCat("open ", path_), rc);
  }
  // The bucket's handle is opened once: LMDB does not allow opening it from concurrent
  // transactions.
  Txn txn(store_->env, true);
  rc = txn.rc();
  if (rc == 0) rc = mdb_dbi_open(txn.get(), kBucket, MDB_CREATE, &store_->dbi);
  // The handle is private to this transaction until the commit; after it, every later transaction
  // can use store_->dbi.
  if (rc == 0) rc = txn.Commit();
  if (rc != 0) {
    mdb_env_close(store_->env);
    store_->env = nullptr;
    return MdbError(absl::StrCat("open ", path_), rc);
  }
  max_key_ = static_cast<size_t>(mdb_env_get_maxkeysize(store_->env));
  logger_.Info("Database loaded");
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    // Cleared before the writer starts, which would otherwise find a stop request and an empty
    // queue and leave at once. From here on Commit accepts writes.
    stop_writer_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(answer_mu_);
    // Still true from StopWriter when the registry is opened again after Close.
    writer_stopped_ = false;
  }
  answerer_ = std::thread([this] { AnswerGroups(); });
  writer_ = std::thread([this] { WriteGroups(); });
  // An error from Maintenance becomes the result of Open, but the environment stays open and both
  // threads keep running until Close or the destructor.
  return Maintenance();
}

void tDatabase::StopWriter() {
  // No writer thread means not opened or already stopped, which lets the destructor follow Close.
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    // Set under the mutex so that the writer cannot check its condition, miss the change and then
    // sleep through the notification.
    stop_writer_ = true;
  }
  queued_.notify_one();
  writer_.join();
  {
    std::lock_guard<std::mutex> lock(answer_mu_);
    // Set only after the writer has been joined, because its last groups are handed over just
    // before it ends. Set earlier, the answering thread could leave while completions were still
    // to come.
    writer_stopped_ = true;
  }
  committed_.notify_one();
  answerer_.join();
}

// LMDB wants all transactions finished before the environment is closed, hence the threads stop
// first. The owner lock goes last, so another process gets in only once this one has let go of the
// file. Not to be called from a completion: that runs on the answering thread, which StopWriter
// joins.
void tDatabase::Close() {
  StopWriter();
  if (store_->env != nullptr) mdb_env_close(store_->env);
  store_->env = nullptr;
  if (owner_fd_ >= 0) close(owner_fd_);
  owner_fd_ = -1;
  logger_.Info("Database closed");
}

absl::StatusOr<tDatabaseClient> tDatabase::GetClient(const std::string& id) {
  Txn txn(store_->env, false);
  if (txn.rc() != 0) return MdbError("begin", txn.rc());
  // LMDB refuses a zero-length key, so the empty identifier is answered here as having no record.
  if (id.empty()) return tDatabaseClient{};
  MDB_val key = Val(id), value;
  const int rc = mdb_get(txn.get(), store_->dbi, &key, &value);
  if (rc == MDB_NOTFOUND) return tDatabaseClient{};
  if (rc == MDB_BAD_VALSIZE) return tDatabaseClient{};  // a key too long was never stored
  if (rc != 0) return MdbError("get", rc);
  // Decoding copies the fields out while txn is still open; the value's bytes belong to its
  // snapshot.
  return DecodeClient(View(value));
}

absl::Status tDatabase::CheckKey(const std::string& id) const {
  if (id.empty()) return absl::InvalidArgumentError("key required");
  // The limit itself is allowed: with LMDB's default of 511 bytes, an identifier of 511 passes and
  // one of 512 is refused.
  if (id.size() > max_key_) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "client ID too long: %d bytes, the registry stores at most %d bytes", id.size(), max_key_));
  }
  return absl::OkStatus();
}

// The key is the record's own ClientID, not the identifier it was looked up by. A change to a
// missing record must therefore fill in ClientID, or LMDB refuses the empty key. An existing
// record is overwritten.
absl::Status tDatabase::Put(Txn& txn, const tDatabaseClient& client) {
  const std::string data = EncodeClient(client);
  MDB_val key = Val(client.ClientID), value = Val(data);
  const int rc = mdb_put(txn.get(), store_->dbi, &key, &value, 0);
  if (rc != 0) return MdbError("put", rc);
  return absl::OkStatus();
}

void tDatabase::Commit(Apply apply, WrittenDone done) {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    // Checked under the same lock as the push. The writer leaves only when it sees an empty queue
    // under this lock, so a write accepted here is sure to be taken up.
    if (!stop_writer_) {
      queue_.push_back(Write{std::move(apply), std::move(done), absl::OkStatus()});
      queued_.notify_one();
      return;
    }
  }
  // Runs on the calling thread and after the mutex is released, since a completion may queue
  // another write and would otherwise block on queue_mu_.
  std::move(done)(absl::FailedPreconditionError("database not open"));
}

void tDatabase::WriteGroups() {
  std::unique_lock<std::mutex> lock(queue_mu_);
  for (;;) {
    // A stop request wakes the writer but does not end it while writes are queued: it commits
    // those first and leaves on a later round.
    queued_.wait(lock, [this] { return stop_writer_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and every write is answered
    // Every write queued now goes into one transaction; writes that arrive meanwhile form
    // the next group.
    std::vector<Write> group;
    group.swap(queue_);
    // The commit waits for the disk, so the lock is released for it and callers can go on
    // queueing.
    lock.unlock();
    CommitGroup(group);
    {
      std::lock_guard<std::mutex> answer_lock(answer_mu_);
      committed_groups_.push_back(std::move(group));
    }
    committed_.notify_one();
    lock.lock();
  }
}

void tDatabase::AnswerGroups() {
  std::vector<std::vector<Write>> groups;
  std::unique_lock<std::mutex> lock(answer_mu_);
  for (;;) {
    committed_.wait(lock, [this] { return writer_stopped_ || !committed_groups_.empty(); });
    if (committed_groups_.empty()) return;  // the writer has stopped, every write is answered
    groups.swap(committed_groups_);
    // Completions run without the lock, so the writer can hand over further groups meanwhile and a
    // slow completion delays other completions, not commits.
    lock.unlock();
    for (std::vector<Write>& group : groups) {
      for (Write& w : group) std::move(w.done)(std::move(w.status));
    }
    // The next swap hands this vector to the writer. Were it not emptied, the groups already
    // answered would come back and their used-up completions would be called again. Clearing
    // before the lock is retaken also keeps the destruction of captured state outside it.
    groups.clear();
    lock.lock();
  }
}

void tDatabase::CommitGroup(std::vector<Write>& group) {
  Txn txn(store_->env, true);
  if (txn.rc() != 0) {
    // Nothing was applied, so every write of the group gets the same error.
    for (Write& w : group) w.status = MdbError("begin", txn.rc());
    return;
  }
  // A write that fails changes nothing before it fails (keys are checked before they are
  // queued), so the others' writes still go in. A failure that breaks the transaction
  // makes the commit fail, and then every write of the group reports it.
  for (Write& w : group) w.status = w.apply(txn);
  const int rc = txn.Commit();
  // Called on the writer thread, also when the commit failed; the count includes writes that
  // returned an error of their own.
  if (commit_observer_) commit_observer_(group.size());
  if (rc == 0) return;
  // A write's own error is kept. If the second of three writes failed by itself and then the
  // commit fails, the first and third report the commit error and the second still reports its
  // own.
  for (Write& w : group) {
    if (w.status.ok()) w.status = MdbError("commit", rc);
  }
}

void tDatabase::UpdateClient(const std::string& id, std::function<void(tDatabaseClient&)> change,
                             ClientDone done) {
  UpdateClientIn(
      id,
      [change = std::move(change)](Txn&, tDatabaseClient& c) {
        change(c);
        return absl::OkStatus();
      },
      std::move(done));
}

// The read, the change and the store share one transaction on the writer thread, so no other write
// can slip in between. A bad key is refused before anything is queued, with done running on the
// calling thread.
void tDatabase::UpdateClientIn(const std::string& id, TxnChange change, ClientDone done) {
  if (absl::Status s = CheckKey(id); !s.ok()) {
    std::move(done)(s);
    return;
  }
  // Carries the record from the writer thread to the completion on the answering thread. It needs
  // no lock of its own, because the group passes between them under answer_mu_.
  auto client = std::make_shared<tDatabaseClient>();
  Commit(
      [this, id, change = std::move(change), client](Txn& txn) {
        *client = tDatabaseClient();
        MDB_val key = Val(id), value;
        const int rc = mdb_get(txn.get(), store_->dbi, &key, &value);
        if (rc == 0) {
          absl::StatusOr<tDatabaseClient> stored = DecodeClient(View(value));
          // A stored record that cannot be decoded makes the update fail and stays as it is,
          // rather than being replaced by a fresh one.
          if (!stored.ok()) return stored.status();
          *client = *std::move(stored);
        } else if (rc != MDB_NOTFOUND) {
          return MdbError("get", rc);
        }
        // Put comes after this, so a change that returns an error leaves the stored record
        // untouched.
        if (absl::Status s = change(txn, *client); !s.ok()) return s;
        // Stamped after the change, so whatever the change put there is replaced. Maintenance
        // measures a client's silence from this time.
        client->Timestamp = now_();
        return Put(txn, *client);
      },
      [client, done = std::move(done)](absl::Status s) mutable {
        if (!s.ok()) {
          std::move(done)(std::move(s));
        } else {
          std::move(done)(std::move(*client));
        }
      });
}

absl::StatusOr<tDatabaseClient> tDatabase::UpdateClient(
    const std::string& id, std::function<void(tDatabaseClient&)> change) {
  // Capturing by reference works because Wait keeps this frame alive until the outcome is there.
  return velmor::Wait<absl::StatusOr<tDatabaseClient>>(
      [&](ClientDone done) { UpdateClient(id, std::move(change), std::move(done)); });
}

// Walks the records until one matches, inside the caller's write transaction, so the answer still
// holds when the caller stores its record. It also sees earlier writes of the same group: if
// clients A and B both name T1 in one group, with A first, B's walk finds A's record, not yet
// committed, and B does not get T1.
absl::StatusOr<bool> tDatabase::HeldByOther(Txn& txn, const std::string& transaction,
                                            const std::string& client_id) {
  MDB_cursor* cursor;
  int rc = mdb_cursor_open(txn.get(), store_->dbi, &cursor);
  if (rc != 0) return MdbError("cursor", rc);
  MDB_val key, value;
  bool held = false;
  for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0 && !held;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    // A record that cannot be decoded holds nothing that could be read through it.
    absl::StatusOr<tDatabaseClient> other = DecodeClient(View(value));
    held = other.ok() && other->ClientID != client_id && other->CurrentTransaction == transaction;
  }
  mdb_cursor_close(cursor);
  // After a match the loop steps the cursor once more before it stops, so rc says nothing then.
  // Without a match, MDB_NOTFOUND is the normal end of the walk and any other code is a failure.
  if (!held && rc != MDB_NOTFOUND) return MdbError("cursor", rc);
  return held;
}

void tDatabase::RecordHeartbeat(const HeartbeatFields& heartbeat, HeartbeatDone done) {
  // Set on the writer thread and read by the completion, hence shared between the two closures.
  auto adoption = std::make_shared<Adoption>(Adoption::kNone);
  UpdateClientIn(
      heartbeat.ClientID,
      [this, heartbeat, adoption](Txn& txn, tDatabaseClient& c) {
        // UpdateClientIn hands over an all-empty record when none is stored, so an empty ClientID
        // marks a new client.
        if (c.ClientID.empty()) logger_.Info("Heartbeat from unregistered client");
        c.ClientID = heartbeat.ClientID;
        c.Hostname = heartbeat.Hostname;
        c.AppName = heartbeat.AppName;
        c.AppVersion = heartbeat.AppVersion;
        // Naming nothing, or what is already stored, leaves the transaction and its adopted flag
        // alone and saves the walk over all records.
        if (heartbeat.CurrentTransaction.empty() ||
            heartbeat.CurrentTransaction == c.CurrentTransaction) {
          return absl::OkStatus();
        }
        absl::StatusOr<bool> held = HeldByOther(txn, heartbeat.CurrentTransaction, c.ClientID);
        if (!held.ok()) return held.status();
        // The refusal concerns the transaction only: returning OK lets the host name, application
        // fields and Timestamp still be stored.
        if (*held) {
          *adoption = Adoption::kHeldByOther;
          return absl::OkStatus();
        }
        c.CurrentTransaction = heartbeat.CurrentTransaction;
        c.TransactionAdopted = true;
        *adoption = Adoption::kAdopted;
        return absl::OkStatus();
      },
      [adoption, done = std::move(done)](absl::StatusOr<tDatabaseClient> stored) mutable {
        // The change may have noted an adoption before the store or commit failed. Nothing was
        // kept then, so the outcome is reported as kNone.
        const Adoption outcome = stored.ok() ? *adoption : Adoption::kNone;
        std::move(done)(std::move(stored), outcome);
      });
}

absl::StatusOr<tDatabaseClient> tDatabase::RecordHeartbeat(const HeartbeatFields& heartbeat) {
  return velmor::Wait<absl::StatusOr<tDatabaseClient>>([&](ClientDone done) {
    RecordHeartbeat(heartbeat, [done = std::move(done)](absl::StatusOr<tDatabaseClient> stored,
                                                        Adoption) mutable {
      std::move(done)(std::move(stored));
    });
  });
}

// The write path does not take this lock, so it orders only those callers that ask for it. Other
// updates, heartbeats included, can change the record while it is held.
void tDatabase::HoldClient(const std::string& id, std::chrono::steady_clock::time_point deadline,
                           ClientLocks::Granted granted) {
  client_locks_.Lock(id, deadline, std::move(granted));
}

absl::StatusOr<ClientLocks::Held> tDatabase::HoldClient(
    const std::string& id, std::chrono::steady_clock::time_point deadline) {
  return client_locks_.Lock(id, deadline);
}

// The lock argument is not read; requiring it makes the caller show that it holds one. That it
// belongs to record.ClientID is up to the caller.
void tDatabase::StoreCounter(const ClientLocks::Held& /*held*/, const tDatabaseClient& record,
                             WrittenDone done) {
  UpdateClient(
      record.ClientID,
      [record](tDatabaseClient& stored) {
        stored.ClientID = record.ClientID;
        stored.VirtualServiceID = record.VirtualServiceID;
        stored.QRCode = record.QRCode;
        stored.QRCodeValidTo = record.QRCodeValidTo;
        // Compared before the field is overwritten below. With "A" stored as adopted, a record
        // still carrying "A" keeps the flag, while one carrying "B" clears it.
        if (stored.CurrentTransaction != record.CurrentTransaction) {
          stored.TransactionAdopted = false;  // started here
        }
        stored.CurrentTransaction = record.CurrentTransaction;
      },
      [done = std::move(done)](absl::StatusOr<tDatabaseClient> stored) mutable {
        std::move(done)(stored.status());
      });
}

absl::Status tDatabase::StoreCounter(const ClientLocks::Held& held, const tDatabaseClient& record) {
  return velmor::Wait<absl::Status>(
      [&](WrittenDone done) { StoreCounter(held, record, std::move(done)); });
}

absl::StatusOr<size_t> tDatabase::CountClients() {
  Txn txn(store_->env, false);
  if (txn.rc() != 0) return MdbError("begin", txn.rc());
  MDB_stat stat;
  const int rc = mdb_stat(txn.get(), store_->dbi, &stat);
  if (rc != 0) return MdbError("stat", rc);
  // LMDB keeps this count with the database, so no walk is needed; records that cannot be decoded
  // are counted too.
  return static_cast<size_t>(stat.ms_entries);
}

// The whole list comes from one read snapshot. A single record that cannot be decoded fails the
// call, and no partial list is returned.
absl::StatusOr<std::vector<tDatabaseClient>> tDatabase::ListClients() {
  Txn txn(store_->env, false);
  if (txn.rc() != 0) return MdbError("begin", txn.rc());
  std::vector<tDatabaseClient> clients;
  MDB_cursor* cursor;
  int rc = mdb_cursor_open(txn.get(), store_->dbi, &cursor);
  if (rc != 0) return MdbError("cursor", rc);
  MDB_val key, value;
  absl::Status status;
  // LMDB's default key order is byte order.
  for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    absl::StatusOr<tDatabaseClient> c = DecodeClient(View(value));
    if (!c.ok()) {
      status = c.status();
      break;
    }
    clients.push_back(*std::move(c));
  }
  // Ending a read transaction does not free its cursors, so the cursor is closed on both ways out
  // of the loop.
  mdb_cursor_close(cursor);
  // Looked at before rc, which is still 0 after the break and would otherwise be reported as a
  // cursor error.
  if (!status.ok()) return status;
  if (rc != MDB_NOTFOUND) return MdbError("cursor", rc);
  return clients;
}

// Uses Commit directly, without CheckKey, so deleting an empty or overlong identifier succeeds
// like deleting any other that has no record.
void tDatabase::DeleteClient(const std::string& id, WrittenDone done) {
  Commit(
      [this, id](Txn& txn) {
        logger_.Info(absl::StrCat("Client ", id, " deleted"));
        // A key that is empty or too long was never stored.
        if (id.empty() || id.size() > max_key_) return absl::OkStatus();
        MDB_val key = Val(id);
        const int rc = mdb_del(txn.get(), store_->dbi, &key, nullptr);
        if (rc != 0 && rc != MDB_NOTFOUND) return MdbError("delete", rc);
        return absl::OkStatus();
      },
      [this, id, done = std::move(done)](absl::Status s) mutable {
        if (s.ok()) {
          logger_.Info(absl::StrCat("Client ", id, " deleted successfully"));
        } else {
          logger_.Error(absl::StrCat("Delete client error: ", s.message()));
        }
        std::move(done)(std::move(s));
      });
}

absl::Status tDatabase::DeleteClient(const std::string& id) {
  return velmor::Wait<absl::Status>([&](WrittenDone done) { DeleteClient(id, std::move(done)); });
}

// Runs on the calling thread with its own write transaction instead of going through the queue.
// LMDB admits one write transaction at a time, so the writer's next group waits until this one
// ends, and no record can change between the walk and the rewrites.
absl::Status tDatabase::Maintenance() {
  logger_.Info("Database maintenance started");
  // Returning through this helper also leaves txn uncommitted, so its destructor aborts it and a
  // failed pass changes nothing.
  const auto failed = [&](const absl::Status& s) {
    logger_.Error(absl::StrCat("Database maintenance error: ", s.message()));
    return s;
  };
  Txn txn(store_->env, true);
  if (txn.rc() != 0) return failed(MdbError("begin", txn.rc()));
  // One walk over the records as they are at the start decides what happens to each;
  // the deletes and rewrites follow the walk, so every record is examined exactly once
  // and none is copied out of the file to be examined.
  std::vector<std::string> removed;
  // Identifiers are copied because the keys seen in the walk point into the map, which the later
  // deletes and writes may change.
  std::vector<std::pair<std::string, std::string>> rewritten;
  MDB_cursor* cursor;
  int rc = mdb_cursor_open(txn.get(), store_->dbi, &cursor);
  if (rc != 0) return failed(MdbError("cursor", rc));
  const velmor::Time now = now_();
  MDB_val key, value;
  for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    const std::string_view id = View(key);
    logger_.Info(absl::StrCat("Database maintenance: checking client ",
                              absl::string_view(id.data(), id.size())));
    absl::StatusOr<tDatabaseClient> client = DecodeClient(View(value));
    if (!client.ok()) {
      removed.emplace_back(id);
      continue;
    }
    // Strictly more: a record 2,592,000 seconds old stays and one of 2,592,001 goes.
    if (now.Unix() - client->Timestamp.Unix() > kStaleSeconds) {
      logger_.Info(absl::StrCat("Database maintenance: deleting client ", client->ClientID));
      removed.emplace_back(id);
      continue;
    }
    if (client->VirtualServiceID.empty()) {
      logger_.Info(absl::StrCat("Database maintenance: updating client ", client->ClientID));
    }
    if (client->QRCodeValidTo < now) {
      logger_.Info(absl::StrCat("Database maintenance: updating client ", client->ClientID));
      // Without this identifier there is no counter to ask for, so the record stays as it is.
      if (client->VirtualServiceID.empty()) continue;
      absl::StatusOr<CounterQR> counter = fetch_counter_(client->VirtualServiceID);
      if (!counter.ok()) continue;  // the record stays as it is
      client->QRCode = counter->qr_code;
      client->QRCodeValidTo = counter->valid_to;
      // Timestamp is not renewed, so a refresh does not count as a sign of life: a client silent
      // for 29 days still reaches the 30-day limit on time.
      rewritten.emplace_back(id, EncodeClient(*client));
    }
  }
  mdb_cursor_close(cursor);
  if (rc != MDB_NOTFOUND) return failed(MdbError("cursor", rc));
  for (const std::string& id : removed) {
    MDB_val k = Val(id);
    // The key was seen in this same transaction, so unlike in DeleteClient even MDB_NOTFOUND is an
    // error here.
    rc = mdb_del(txn.get(), store_->dbi, &k, nullptr);
    if (rc != 0) return failed(MdbError("delete", rc));
  }
  // Written under the key found in the walk rather than through Put, which would take the key from
  // the decoded ClientID.
  for (const auto& [id, encoded] : rewritten) {
    MDB_val k = Val(id), v = Val(encoded);
    rc = mdb_put(txn.get(), store_->dbi, &k, &v, 0);
    if (rc != 0) return failed(MdbError("put", rc));
  }
  rc = txn.Commit();
  if (rc != 0) return failed(MdbError("commit", rc));
  logger_.Info("Database maintenance finished");
  return absl::OkStatus();
}

absl::Status BackupRegistry(const std::string& path, const std::string& target) {
  // LMDB would create a missing lock file as whoever runs the copy (root, with the mode
  // given here), and the gateway could then no longer open it. No lock file means that no
  // gateway has the registry open: the file itself is then the copy to take.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return velmor::ErrnoError("open", path, errno);
  const std::string lock_path = path + kLockSuffix;
  if (lstat(lock_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return velmor::ErrnoError("open", lock_path, errno);
    return absl::FailedPreconditionError(
        absl::StrCat("open ", lock_path,
                     ": the registry has no lock file, so no gateway has it open; "
                     "copy ",
                     path, " itself while the gateway is stopped, or run -backup while it serves"));
  }
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, 2);
  // The handle registers as a reader in the lock file, which keeps the gateway from reusing pages
  // of the snapshot while it is copied. With no map size set, LMDB takes the one recorded in the
  // file.
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0644);
  if (rc != 0) {
    if (env != nullptr) mdb_env_close(env);
    return MdbError(absl::StrCat("open ", path), rc);
  }
  // Created only once the registry is open, so a failure before this point leaves no target
  // behind.
  const int fd =
      open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    const int err = errno;
    mdb_env_close(env);
    return velmor::ErrnoError("create", target, err);
  }
  absl::Status status;
  // Compacting leaves out free pages, so the copy can be smaller than the registry file.
  rc = mdb_env_copyfd2(env, fd, MDB_CP_COMPACT);
  if (rc != 0) {
    status = MdbError(absl::StrCat("copy ", path), rc);
  } else if (fsync(fd) != 0) {
    status = velmor::ErrnoError("sync", target, errno);
  }
  mdb_env_close(env);
  // Closing can report a write error that had not shown before; an earlier error takes precedence
  // over it.
  if (close(fd) != 0 && status.ok()) status = velmor::ErrnoError("close", target, errno);
  // O_EXCL guarantees that this call created the file, so nothing that existed before is removed.
  if (!status.ok()) unlink(target.c_str());
  return status;
}

}  // namespace corvane
