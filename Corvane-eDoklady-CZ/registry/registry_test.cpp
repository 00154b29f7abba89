/*
 * Runs the client registry against a real LMDB file in a temporary directory, with the clock, the
 * logger and the counter lookup supplied by the fixture. The tests seed records through the
 * registry's own writers, or put raw bytes into the file, and then check what reads, listings and
 * log lines show. The concurrency tests steer the order of events with promises, mutexes and short
 * sleeps, and check which thread ran a callback and how many writes one commit held. The
 * maintenance tests depend on a close and a reopen, because the pass they examine runs inside
 * Open.
 */
#include "registry/registry.h"

#include <lmdb.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Info lines are kept bare while warnings and errors get a "W " or "E " prefix, so an exact match
// on a line also checks its level. The vector has no lock: read or clear it while no registry
// thread can be logging.
class RecordingLogger : public Logger {
 public:
  void Info(std::string_view m) override { lines.push_back(std::string(m)); }
  void Warning(std::string_view m) override { lines.push_back("W " + std::string(m)); }
  void Error(std::string_view m) override { lines.push_back("E " + std::string(m)); }
  std::vector<std::string> lines;
};

// The identifiers that ListClients answers, in its order.
std::vector<std::string> Ids(tDatabase& db) {
  // A failed listing is recorded as a test failure and gives an empty vector, so the caller's own
  // comparison still runs instead of dereferencing an error.
  absl::StatusOr<std::vector<tDatabaseClient>> all = db.ListClients();
  EXPECT_TRUE(all.ok()) << all.status();
  std::vector<std::string> ids;
  if (all.ok()) {
    for (const tDatabaseClient& c : *all) ids.push_back(c.ClientID);
  }
  return ids;
}

// The parse result is dereferenced without a check, so pass well-formed literals only.
velmor::Time At(const char* rfc3339) { return *velmor::Time::Parse(rfc3339); }

// Gives each test its own directory, clock and counter table. The callbacks handed to the registry
// capture this fixture, so a registry must not outlive it; the tests ensure that by holding
// registries as locals.
class RegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<tDatabase> Open() {
    auto db = std::make_unique<tDatabase>(
        path_, log_,
        [this](const std::string& id) -> absl::StatusOr<CounterQR> {
          // The id is noted before the lookup, so fetched_ also shows the fetches that failed. An
          // id missing from counters_ plays the counter that no longer exists.
          fetched_.push_back(id);
          auto it = counters_.find(id);
          if (it == counters_.end()) return absl::NotFoundError("unexpected response code: 404");
          return it->second;
        },
        [this] { return now_; });
    // A failed Open marks the test as failed but still returns the object, since ASSERT macros
    // cannot be used in a function that returns a value.
    const absl::Status s = db->Open();
    EXPECT_TRUE(s.ok()) << s;
    return db;
  }
  // Writes a raw value under `key`, as only a damaged file would hold it. Without LMDB's
  // lock file, so that it can also be done while the registry is open (and idle).
  void PutRaw(const std::string& key, const std::string& value) {
    MDB_env* env;
    ASSERT_EQ(mdb_env_create(&env), 0);
    // LMDB takes this setting only before the environment is opened, and without it no named
    // database such as "clients" can be opened.
    mdb_env_set_maxdbs(env, 2);
    // MDB_NOSUBDIR makes the path name the data file itself rather than a directory. With
    // MDB_NOLOCK, LMDB leaves it to the caller to keep other writers out, hence the demand that
    // the registry be idle.
    ASSERT_EQ(mdb_env_open(env, path_.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0644), 0);
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    MDB_dbi dbi;
    mdb_dbi_open(txn, "clients", MDB_CREATE, &dbi);
    // MDB_val has a non-const pointer, but mdb_put with no flags just copies the bytes into the
    // page, so casting away const does not change the strings.
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  tDatabaseClient Client(const std::string& id) {
    tDatabaseClient c;
    c.ClientID = id;
    c.Hostname = "host-" + id;
    return c;
  }
  // Stores `record` whole (stamped with now), as the registry's writers leave a record.
  static absl::Status Store(tDatabase& db, const tDatabaseClient& record) {
    // The callback overwrites everything it was given, yet the registry sets Timestamp afterwards
    // from now_. To store a record of a certain age, move now_ first; a Timestamp set in `record`
    // is lost.
    return db.UpdateClient(record.ClientID, [&](tDatabaseClient& c) { c = record; }).status();
  }

  // Must stay above path_: members are initialised in the order of declaration, and path_ is
  // computed from root_.
  velmor::testing::TempRoot root_;
  const std::string path_ = root_.Path("system.db");
  RecordingLogger log_;
  // The registry's clock callback reads this member at each call, so assigning it moves time for
  // registries that are already open. Change it only while no write is running.
  velmor::Time now_ = At("2025-03-31T12:00:00+02:00");
  std::map<std::string, CounterQR> counters_;
  std::vector<std::string> fetched_;
};

TEST_F(RegistryTest, EncodedRecordHasEveryKeyInOrder) {
  tDatabaseClient c;
  c.ClientID = "a<b";
  c.Timestamp = At("2025-03-01T14:05:00.250+01:00");
  c.QRCode = "https://x/?a=1&b=2";
  EXPECT_EQ(
      EncodeClient(c),
      R"({"clientID":"a\u003cb","timestamp":"2025-03-01T14:05:00.25+01:00","hostname":"",)"
      R"("appName":"","appVersion":"","virtualServiceID":"","qrCode":"https://x/?a=1\u0026b=2",)"
      R"("qrCodeValidTo":"0001-01-01T00:00:00Z","currentTransaction":""})");
  absl::StatusOr<tDatabaseClient> back = DecodeClient(EncodeClient(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ClientID, "a<b");
  EXPECT_TRUE(back->Timestamp.Identical(c.Timestamp));
  EXPECT_TRUE(back->QRCodeValidTo.IsZero());
  // One sample for each way to fail: text that is not JSON, a time that does not parse, a number
  // where a string belongs, and an array in place of the object.
  for (const char* bad :
       {"not json", R"({"timestamp": "yesterday"})", R"({"clientID": 5})", "[]"}) {
    EXPECT_FALSE(DecodeClient(bad).ok()) << bad;
  }
}

TEST_F(RegistryTest, NewDatabaseReadsEmpty) {
  auto db = Open();
  // The list is complete as soon as Open returns, which shows that the maintenance pass runs
  // within Open and not later in the background.
  EXPECT_THAT(log_.lines, ElementsAre("Database loaded", "Database maintenance started",
                                      "Database maintenance finished"));
  // An unknown client is not an error: the read succeeds with an empty record, and callers
  // recognise it by its empty ClientID.
  absl::StatusOr<tDatabaseClient> c = db->GetClient("nobody");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->ClientID.empty());
  EXPECT_TRUE(c->Timestamp.IsZero());
  absl::StatusOr<std::vector<tDatabaseClient>> all = db->ListClients();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  // Deleting is idempotent, so an absent client gives the same success and the same log line as
  // one that existed.
  EXPECT_TRUE(db->DeleteClient("nobody").ok());
  EXPECT_THAT(log_.lines, Contains("Client nobody deleted successfully"));
}

TEST_F(RegistryTest, IdentifiersUpToTheKeyLimit) {
  auto db = Open();
  // The limit is inclusive: an identifier of exactly this many bytes is stored, and one byte more
  // is refused.
  const size_t limit = db->MaxIdBytes();
  ASSERT_GT(limit, 0u);
  const std::string longest(limit, 'x'), too_long(limit + 1, 'x');
  const std::string error = absl::StrFormat(
      "client ID too long: %d bytes, the registry stores at most %d bytes", limit + 1, limit);

  tDatabaseClient fits = Client(longest);
  EXPECT_TRUE(Store(*db, fits).ok());
  EXPECT_EQ(db->GetClient(longest)->Hostname, "host-" + longest);
  EXPECT_TRUE(db->UpdateClient(longest, [](tDatabaseClient&) {}).ok());

  // Only the write reports the length error. The read and the delete below treat such an
  // identifier like any other absent client, because it can never have been stored.
  EXPECT_EQ(db->UpdateClient(too_long, [](tDatabaseClient&) {}).status().message(), error);
  EXPECT_TRUE(db->GetClient(too_long)->ClientID.empty()) << "never stored";
  EXPECT_TRUE(db->DeleteClient(too_long).ok()) << "nothing to delete";
}

TEST_F(RegistryTest, UpdateClientMergesInOneTransaction) {
  auto db = Open();
  tDatabaseClient c = Client("c1");
  c.VirtualServiceID = "vs";
  ASSERT_TRUE(Store(*db, c).ok());
  // Moving the clock between the two writes makes the Timestamp check below meaningful: it can
  // pass only if the update stamped the record again.
  now_ = now_.AddSeconds(60);
  absl::StatusOr<tDatabaseClient> updated =
      db->UpdateClient("c1", [](tDatabaseClient& r) { r.Hostname = "renamed"; });
  ASSERT_TRUE(updated.ok());
  // The callback set only Hostname, so finding "vs" here shows that it was handed the stored
  // record and not a blank one.
  EXPECT_EQ(updated->VirtualServiceID, "vs");
  EXPECT_EQ(db->GetClient("c1")->Hostname, "renamed");
  EXPECT_TRUE(db->GetClient("c1")->Timestamp.Identical(now_));
  EXPECT_EQ(db->UpdateClient("", [](tDatabaseClient&) {}).status().message(), "key required");
}

// The heartbeat and the counter calls each merge only their own fields, so neither undoes
// the other whatever their order.
TEST_F(RegistryTest, HeartbeatAndCounterMergeOnlyTheirOwnFields) {
  auto db = Open();
  // Drops the lines logged by Open, so that the exact match below covers the heartbeat alone.
  log_.lines.clear();
  ASSERT_TRUE(db->RecordHeartbeat({"c1", "pc-1", "Mirvex", "1.0"}).ok());
  EXPECT_THAT(log_.lines, ElementsAre("Heartbeat from unregistered client"));

  tDatabaseClient counter;  // as a counter call holds it: an older heartbeat's fields
  counter.ClientID = "c1";
  counter.Hostname = "stale";
  counter.VirtualServiceID = "vs-1";
  counter.QRCode = "qr-1";
  counter.QRCodeValidTo = At("2025-04-01T12:00:00Z");
  counter.CurrentTransaction = "tx-1";
  now_ = now_.AddSeconds(60);
  {
    // StoreCounter takes the hold as an argument, so the client has to be held before its counter
    // can be stored. The block ends the hold before the rest of the test goes on.
    const absl::StatusOr<ClientLocks::Held> held = db->HoldClient("c1");
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(db->StoreCounter(*held, counter).ok());
  }
  absl::StatusOr<tDatabaseClient> stored = db->GetClient("c1");
  ASSERT_TRUE(stored.ok());
  // The host name is still the heartbeat's "pc-1", not the "stale" value that the counter call
  // carried along; the counter's four fields below did go in.
  EXPECT_EQ(stored->Hostname, "pc-1");
  EXPECT_EQ(stored->AppName, "Mirvex");
  EXPECT_EQ(stored->AppVersion, "1.0");
  EXPECT_EQ(stored->VirtualServiceID, "vs-1");
  EXPECT_EQ(stored->QRCode, "qr-1");
  EXPECT_TRUE(stored->QRCodeValidTo.Identical(counter.QRCodeValidTo));
  EXPECT_EQ(stored->CurrentTransaction, "tx-1");
  // now_ moved by 60 seconds after the first heartbeat, so this stamp comes from StoreCounter.
  EXPECT_TRUE(stored->Timestamp.Identical(now_));

  log_.lines.clear();
  now_ = now_.AddSeconds(60);
  absl::StatusOr<tDatabaseClient> beat = db->RecordHeartbeat({"c1", "pc-2", "Mirvex", "1.1"});
  ASSERT_TRUE(beat.ok());
  EXPECT_THAT(log_.lines, ElementsAre()) << "a known client";
  EXPECT_EQ(beat->Hostname, "pc-2");
  EXPECT_EQ(beat->AppVersion, "1.1");
  EXPECT_EQ(beat->VirtualServiceID, "vs-1");
  EXPECT_EQ(beat->CurrentTransaction, "tx-1");
  // Comparing the encoded forms covers every field at once: what RecordHeartbeat returns is the
  // record as it was stored.
  EXPECT_EQ(EncodeClient(*db->GetClient("c1")), EncodeClient(*beat));
  EXPECT_EQ(db->RecordHeartbeat({"", "pc", "Mirvex", "1.0"}).status().message(), "key required");
}

// Writers that queue while a transaction runs are committed together, by the thread of one
// of them, in queue order; every writer learns its own result.
TEST_F(RegistryTest, ConcurrentWritersAreCommittedInGroups) {
  auto db = Open();
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> led_by_other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::thread::id caller = std::this_thread::get_id();
      for (int i = 0; i < kRounds; ++i) {
        const auto count = [&](tDatabaseClient& c) {
          // The callback may run on the thread of whichever writer leads the group, so it must not
          // rely on the caller's thread-local state.
          if (std::this_thread::get_id() != caller) ++led_by_other;
          // A new client starts with an empty AppVersion, which counts as zero, so the first
          // update writes "1" and the next "2".
          c.AppVersion = std::to_string(c.AppVersion.empty() ? 1 : std::stoi(c.AppVersion) + 1);
        };
        // A failed ASSERT leaves just this thread's lambda; the other threads go on, and the
        // totals below then come out too low.
        ASSERT_TRUE(db->UpdateClient("shared", [&](tDatabaseClient& c) {
                        c.ClientID = "shared";
                        count(c);
                      }).ok());
        const std::string own = "own-" + std::to_string(t);
        ASSERT_TRUE(db->UpdateClient(own, [&](tDatabaseClient& c) {
                        c.ClientID = own;
                        count(c);
                      }).ok());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 threads of 40 rounds must give 320. An increment made from an outdated read would leave the
  // number lower.
  EXPECT_EQ(db->GetClient("shared")->AppVersion, std::to_string(kThreads * kRounds))
      << "no update of the shared record was lost";
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(db->GetClient("own-" + std::to_string(t))->AppVersion, std::to_string(kRounds));
  }
  // Depends on threads really meeting: with 640 writes from 8 threads, at least one is expected to
  // queue behind a running transaction and be applied by its leader.
  EXPECT_GT(led_by_other.load(), 0) << "some writes were applied by another writer's thread";
}

// Writes that take a completion return at once; the writer thread answers each of them,
// once its group is durable, with the record as stored. A registry that is not open
// answers at once.
TEST_F(RegistryTest, AsynchronousWritesAreAnsweredByTheirGroupCommit) {
  auto db = Open();
  std::vector<size_t> groups;  // written by the writer thread only, read after the last answer
  // Set before the first write, so that the group sizes recorded add up to all the writes queued
  // below.
  db->set_commit_observer([&groups](size_t writes) { groups.push_back(writes); });
  constexpr int kWrites = 200;
  std::mutex mu;
  std::vector<std::string> answered(kWrites);  // guarded by mu
  int left = kWrites;                          // guarded by mu
  std::promise<void> all_answered;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller_thread{false};
  for (int i = 0; i < kWrites; ++i) {
    // Queues the write and goes on. The completion captures `i` by value, since the loop has moved
    // on by the time it runs, and the other locals by reference.
    db->RecordHeartbeat({"c" + std::to_string(i), "pc", "Mirvex", std::to_string(i)},
                        [&, i](absl::StatusOr<tDatabaseClient> stored, Adoption) {
                          if (std::this_thread::get_id() == caller) on_caller_thread = true;
                          std::lock_guard<std::mutex> lock(mu);
                          answered[i] = stored.ok() ? stored->AppVersion : "error";
                          // Counts down under the lock, so exactly one completion sees zero;
                          // setting the promise twice would throw.
                          if (--left == 0) all_answered.set_value();
                        });
  }
  // The time limit turns an answer that never comes into a failed test instead of a hang.
  ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  EXPECT_FALSE(on_caller_thread);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(answered[i], std::to_string(i));
    EXPECT_EQ(db->GetClient("c" + std::to_string(i))->AppVersion, std::to_string(i));
  }
  // The sizes must add up to 200, so no write is missed or counted twice. Fewer than 200 groups
  // means that at least one commit held two or more writes.
  size_t written = 0;
  for (size_t g : groups) written += g;
  EXPECT_EQ(written, static_cast<size_t>(kWrites));
  EXPECT_LT(groups.size(), static_cast<size_t>(kWrites))
      << "writes queued together commit together";

  // After Close there is no writer to hand the completion to, so it runs before RecordHeartbeat
  // returns, and `closed` can be read on the next line without waiting.
  db->Close();
  absl::Status closed;
  db->RecordHeartbeat(
      {"late", "pc", "Mirvex", "1"},
      [&closed](absl::StatusOr<tDatabaseClient> stored, Adoption) { closed = stored.status(); });
  EXPECT_EQ(closed.message(), "database not open");
}

// The completions of asynchronous writes run one at a time in the order the writes were
// queued, across groups too.
TEST_F(RegistryTest, CompletionsRunInQueueOrder) {
  auto db = Open();
  constexpr int kWrites = 300;
  // Needs no lock, because completions do not overlap. If that rule were given up, this push_back
  // would become a data race.
  std::vector<int> order;  // appended by the completions, read after the last one
  std::promise<void> all_answered;
  for (int i = 0; i < kWrites; ++i) {
    // Every third write is to one shared record, so that groups hold writes of one client.
    const std::string id = i % 3 == 0 ? "shared" : "c" + std::to_string(i);
    db->RecordHeartbeat({id, "pc", "Mirvex", std::to_string(i)},
                        [&, i](absl::StatusOr<tDatabaseClient> stored, Adoption) {
                          EXPECT_TRUE(stored.ok()) << stored.status();
                          order.push_back(i);
                          // Waiting for the last write alone is enough if the order holds. Should
                          // it run early, the size check below fails.
                          if (i == kWrites - 1) all_answered.set_value();
                        });
  }
  ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  ASSERT_EQ(order.size(), static_cast<size_t>(kWrites));
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(order[i], i);
  // The last heartbeat for "shared" is the largest multiple of 3 below 300: 299 - 299 % 3 = 297.
  EXPECT_EQ(db->GetClient("shared")->AppVersion, std::to_string(kWrites - 1 - (kWrites - 1) % 3));
}

// The writer does not wait for a group's completions: the next group commits while a
// completion of the previous one is still running.
TEST_F(RegistryTest, NextGroupCommitsWhileCompletionsRun) {
  auto db = Open();
  std::atomic<int> commits{0};
  db->set_commit_observer([&commits](size_t) { ++commits; });
  std::promise<bool> second_committed;
  std::promise<void> first_answered;
  db->RecordHeartbeat(
      {"first", "pc", "Mirvex", "1"}, [&](absl::StatusOr<tDatabaseClient>, Adoption) {
        // Queued only now, so it cannot be in the first group.
        db->RecordHeartbeat({"second", "pc", "Mirvex", "1"},
                            [](absl::StatusOr<tDatabaseClient>, Adoption) {});
        // If the writer waited for this completion, the second commit could not happen while the
        // loop runs. The deadline ends that standstill and reports false.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (commits.load() < 2 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        second_committed.set_value(commits.load() >= 2);
        first_answered.set_value();
      });
  EXPECT_TRUE(second_committed.get_future().get())
      << "the second write was committed while the first's completion ran";
  // The verdict is set before the completion has finished with the locals it captured. This second
  // promise keeps the test from going on until it is past them.
  first_answered.get_future().wait();
  EXPECT_EQ(db->GetClient("second")->ClientID, "second");
}

// A completion that queues another write while the registry closes gets that write
// answered before Close returns: committed, or refused as not open.
TEST_F(RegistryTest, WriteQueuedByACompletionDuringCloseIsAnswered) {
  auto db = Open();
  std::atomic<bool> chained_answered{false};
  absl::Status chained;  // written by the completion, read after Close
  db->RecordHeartbeat({"first", "pc", "Mirvex", "1"},
                      [&](absl::StatusOr<tDatabaseClient>, Adoption) {
                        // Long enough, as a rule, for Close to have stopped the writer.
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        db->RecordHeartbeat({"chained", "pc", "Mirvex", "1"},
                                            [&](absl::StatusOr<tDatabaseClient> stored, Adoption) {
                                              // The status is written before the flag, so whoever
                                              // sees the flag set also sees the finished status.
                                              chained = stored.status();
                                              chained_answered = true;
                                            });
                      });
  // Has to wait for the running completion and for the write it queues; otherwise the flag below
  // could still be false and the callbacks would outlive the locals.
  db->Close();
  ASSERT_TRUE(chained_answered);
  // Both outcomes are allowed, as it depends on timing whether the chained write reaches the
  // writer before it stops.
  EXPECT_TRUE(chained.ok() || chained.message() == "database not open") << chained;
}

TEST_F(RegistryTest, FailedWriteLeavesTheOthersOfItsGroup) {
  auto db = Open();
  for (const char* id : {"c1", "c2"}) {
    tDatabaseClient c = Client(id);
    ASSERT_TRUE(Store(*db, c).ok());
  }
  // Put in after Open, whose maintenance pass would have removed it, and before the threads start,
  // while the registry is idle.
  PutRaw("broken", "{not json");

  // The first writer holds its transaction until the others have queued behind it, so
  // that they form the next group together.
  std::mutex mu;
  // The first writer's callback blocks on this mutex inside its transaction, so the group stays
  // open until hold.unlock().
  std::unique_lock<std::mutex> hold(mu);
  std::thread first([&] {
    EXPECT_TRUE(db->UpdateClient("c1", [&](tDatabaseClient&) { std::lock_guard g(mu); }).ok());
  });
  // Gives the first thread time to enter its callback. The longer sleep further down does the same
  // for the two writers that have to queue behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  absl::StatusOr<tDatabaseClient> broken, c2;
  std::thread t_broken(
      [&] { broken = db->UpdateClient("broken", [](tDatabaseClient& c) { c.Hostname = "x"; }); });
  std::thread t_c2(
      [&] { c2 = db->UpdateClient("c2", [](tDatabaseClient& c) { c.Hostname = "renamed"; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  hold.unlock();
  for (std::thread* t : {&first, &t_broken, &t_c2}) t->join();

  // The record cannot be decoded, so its update fails, while the rename of c2 that was queued
  // along with it is still committed.
  EXPECT_FALSE(broken.ok());
  ASSERT_TRUE(c2.ok()) << c2.status();
  EXPECT_EQ(db->GetClient("c2")->Hostname, "renamed");
}

TEST_F(RegistryTest, ListInByteOrderAndDelete) {
  auto db = Open();
  for (const char* id : {"abc", "Zed", "ab", "\xC3\xA1"}) {
    tDatabaseClient c = Client(id);
    ASSERT_TRUE(Store(*db, c).ok());
  }
  const std::vector<std::string> ids = Ids(*db);
  // Order by unsigned bytes, not by alphabet: Z (0x5A) comes before a (0x61), "ab" before its
  // extension "abc", and 0xC3 after all ASCII.
  EXPECT_THAT(ids, ElementsAre("Zed", "ab", "abc", "\xC3\xA1"));
  ASSERT_TRUE(db->DeleteClient("ab").ok());
  EXPECT_THAT(log_.lines, Contains("Client ab deleted"));
  EXPECT_TRUE(db->GetClient("ab")->ClientID.empty());
  EXPECT_EQ(db->ListClients()->size(), 3u);
}

// A delete that takes a completion returns at once and is answered from the writer's side
// only once the transaction holding it is durable; one that fails reports and logs its error.
TEST_F(RegistryTest, AsynchronousDeleteIsAnsweredByItsGroupCommit) {
  auto db = Open();
  ASSERT_TRUE(Store(*db, Client("c1")).ok());
  log_.lines.clear();

  // A write ahead of the delete holds the writer inside its transaction meanwhile.
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  db->UpdateClient(
      "c2",
      [&](tDatabaseClient& c) {
        c.ClientID = "c2";
        holding.set_value();
        released.wait();
      },
      [](absl::StatusOr<tDatabaseClient>) {});
  // Waits until the writer is really inside the callback. Without this the delete could be
  // committed before the test gets to look at the state in between.
  holding.get_future().wait();

  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller_thread{false}, gone_when_answered{false};
  std::promise<absl::Status> deleted;
  db->DeleteClient("c1", [&](absl::Status s) {
    on_caller_thread = std::this_thread::get_id() == caller;
    // Read from within the completion, so it shows what a reader finds at the moment of the answer
    // and not some time later.
    gone_when_answered = db->GetClient("c1")->ClientID.empty();
    deleted.set_value(std::move(s));
  });
  std::future<absl::Status> answered = deleted.get_future();
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "answered before its transaction was committed";
  // The write transaction is still open, and LMDB readers see the last committed state, so the
  // client is still there.
  EXPECT_EQ(db->GetClient("c1")->ClientID, "c1");
  release.set_value();

  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(answered.get().ok());
  EXPECT_TRUE(gone_when_answered) << "durable before it was answered";
  EXPECT_FALSE(on_caller_thread);
  // Both lines have to be logged before the completion runs, because the list is read as soon as
  // the answer is in.
  EXPECT_THAT(log_.lines, ElementsAre("Client c1 deleted", "Client c1 deleted successfully"));

  db->Close();
  log_.lines.clear();
  absl::Status closed;
  // On a closed registry the completion runs inside the call, so the status can be checked at
  // once.
  db->DeleteClient("c2", [&closed](absl::Status s) { closed = std::move(s); });
  EXPECT_EQ(closed.message(), "database not open");
  EXPECT_THAT(log_.lines, ElementsAre("E Delete client error: database not open"));
}

TEST_F(RegistryTest, MaintenanceRemovesUndecodableRecords) {
  {
    auto db = Open();
    tDatabaseClient c = Client("good");
    ASSERT_TRUE(Store(*db, c).ok());
  }
  // The block above has closed the registry, so both records are waiting in the file when the next
  // Open runs its pass. The second is valid JSON with a number as clientID, which does not decode
  // either.
  PutRaw("bad", "{not json");
  PutRaw("wrong-type", R"({"clientID": 1})");
  auto db = Open();
  EXPECT_THAT(log_.lines, Contains("Database maintenance: checking client bad"));
  EXPECT_TRUE(db->GetClient("bad")->ClientID.empty());
  const std::vector<std::string> ids = Ids(*db);
  EXPECT_THAT(ids, ElementsAre("good"));
}

TEST_F(RegistryTest, MaintenanceRemovesStaleAndRefreshesExpiredCodes) {
  // Kept apart from now_, which the seeding loop moves back and forth, so that all ages and expiry
  // times count from one instant.
  const velmor::Time start = now_;
  const velmor::Time yesterday = start.AddSeconds(-86400);
  {
    auto db = Open();
    // The ages surround the limit of 30 days: 2592000 seconds is kept and 2592001 is deleted.
    // Below that, the seeds differ in whether the code has expired and whether there is a counter
    // to ask.
    struct Seed {
      std::string id;
      int64_t age_seconds;
      std::string counter;
      velmor::Time valid_to;
    } seeds[] = {
        {"stale", 31 * 86400, "vs-stale", yesterday},
        {"just-stale", 30 * 86400 + 1, "", yesterday},
        {"thirty-days", 30 * 86400, "vs-30", start.AddSeconds(86400)},
        {"expired", 29 * 86400, "vs-expired", yesterday},
        {"gone", 86400, "vs-gone", yesterday},
        {"valid", 3600, "vs-valid", start.AddSeconds(3600)},
        {"no-counter", 3600, "", velmor::Time()},
    };
    for (const Seed& s : seeds) {
      // Store stamps with now_, so the clock is set back by the age wanted before each write.
      now_ = start.AddSeconds(-s.age_seconds);
      tDatabaseClient c = Client(s.id);
      c.VirtualServiceID = s.counter;
      c.QRCodeValidTo = s.valid_to;
      c.QRCode = "old";
      ASSERT_TRUE(Store(*db, c).ok());
    }
  }
  // "vs-gone" is left out on purpose, so its fetch fails. "vs-stale" is present, so if it were
  // fetched nothing but fetched_ would tell.
  counters_["vs-expired"] = CounterQR{"fresh", start.AddSeconds(7 * 86400)};
  counters_["vs-stale"] = CounterQR{"fresh", start.AddSeconds(7 * 86400)};
  now_ = start;
  log_.lines.clear();
  auto db = Open();

  const std::vector<std::string> ids = Ids(*db);
  EXPECT_THAT(ids, ElementsAre("expired", "gone", "no-counter", "thirty-days", "valid"));
  EXPECT_THAT(fetched_, ElementsAre("vs-expired", "vs-gone"))
      << "only expired codes of live clients";

  const tDatabaseClient expired = *db->GetClient("expired");
  EXPECT_EQ(expired.QRCode, "fresh");
  EXPECT_TRUE(expired.QRCodeValidTo == start.AddSeconds(7 * 86400));
  // Were the refresh to stamp the record, a client that no longer reports would look alive again
  // and not reach the 30-day limit.
  EXPECT_TRUE(expired.Timestamp == start.AddSeconds(-29 * 86400)) << "the pass keeps Timestamp";
  EXPECT_EQ(db->GetClient("gone")->QRCode, "old") << "a failed fetch changes nothing";
  EXPECT_THAT(log_.lines, Contains("Database maintenance: deleting client stale"));
  // Its unset expiry counts as past, so it gets the updating line, but with no counter to ask it
  // causes no fetch.
  EXPECT_THAT(log_.lines, Contains("Database maintenance: updating client no-counter"));
  EXPECT_THAT(log_.lines, Not(Contains("Database maintenance: updating client valid")));
  EXPECT_EQ(log_.lines.back(), "Database maintenance finished");
}

TEST_F(RegistryTest, SecondOwnerGivesUpWithClearError) {
  auto first = Open();
  // Constructing a second registry on the same path takes nothing yet; the conflict arises in
  // Open. The null counter lookup is not reached, as the registry holds no clients.
  tDatabase second(path_, log_, nullptr, [this] { return now_; });
  const absl::Status s = second.Open();
  EXPECT_THAT(std::string(s.message()), HasSubstr("in use by another process"));
  first->Close();
  // Opens the same object that failed before, so a refused Open has to leave it fit for another
  // try.
  EXPECT_TRUE(second.Open().ok()) << "free again once the first one has closed";
}

}  // namespace
}  // namespace corvane
