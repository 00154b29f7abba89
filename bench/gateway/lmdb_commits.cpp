/*
 * Measures how fast LMDB commits write transactions that hold a single put. The constructor opens
 * the environment and one named database, whose handle the later transactions share. PutAll seeds
 * the records in one transaction; Run then overwrites them in turn, one transaction each, and
 * times put and commit together. Error codes from LMDB become exceptions through Check, and a
 * transaction whose put failed is aborted before the throw.
 */
#include "bench/gateway/lmdb_commits.h"

#include <stdexcept>

namespace gateway_bench {
namespace {

constexpr size_t kMapSize = size_t{1} << 30;
constexpr uint64_t kMaxCommits = 10'000'000;

void Check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
}

// MDB_val has no const form, but a plain mdb_put only reads from it. The result points into `s`,
// which must outlive its use.
MDB_val Val(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

}  // namespace

CommitLoop::CommitLoop(const std::string& path) {
  Check(mdb_env_create(&env_), "mdb_env_create");
  Check(mdb_env_set_maxdbs(env_, 2), "mdb_env_set_maxdbs");
  Check(mdb_env_set_mapsize(env_, kMapSize), "mdb_env_set_mapsize");
  Check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644), "mdb_env_open");
  MDB_txn* txn;
  Check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
  Check(mdb_dbi_open(txn, "clients", MDB_CREATE, &dbi_), "mdb_dbi_open");
  // Other transactions may use the handle only once the transaction that opened it has committed.
  Check(mdb_txn_commit(txn), "mdb_txn_commit");
}

CommitLoop::~CommitLoop() { mdb_env_close(env_); }

void CommitLoop::PutAll(const std::vector<std::string>& keys, const std::string& value) {
  MDB_txn* txn;
  Check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
  MDB_val v = Val(value);
  for (const std::string& key : keys) {
    MDB_val k = Val(key);
    if (const int rc = mdb_put(txn, dbi_, &k, &v, 0); rc != 0) {
      mdb_txn_abort(txn);
      Check(rc, "mdb_put");
    }
  }
  Check(mdb_txn_commit(txn), "mdb_txn_commit");
}

CommitLoopResult CommitLoop::Run(const std::vector<std::string>& keys, const std::string& value,
                                 Clock::duration duration) {
  CommitLoopResult result;
  const Clock::time_point begin = Clock::now();
  const Clock::time_point end = begin + duration;
  MDB_val v = Val(value);
  Clock::time_point now = begin;
  for (uint64_t i = 0; i < kMaxCommits && now < end; ++i) {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    // Round robin: with 3 keys, i = 0 to 4 writes keys 0, 1, 2, 0, 1. `keys` must not be empty, as
    // its size is the divisor.
    MDB_val k = Val(keys[i % keys.size()]);
    if (const int rc = mdb_put(txn, dbi_, &k, &v, 0); rc != 0) {
      mdb_txn_abort(txn);
      Check(rc, "mdb_put");
    }
    Check(mdb_txn_commit(txn), "mdb_txn_commit");
    const Clock::time_point done = Clock::now();
    result.latencies.Add(std::chrono::duration<double, std::milli>(done - now).count());
    // One clock reading ends this iteration and starts the next, so the latencies add up to the
    // whole run without gaps.
    now = done;
  }
  result.commits_per_second = static_cast<double>(result.latencies.count()) /
                              std::chrono::duration<double>(now - begin).count();
  return result;
}

}  // namespace gateway_bench
