// The floor for a heartbeat: a bare LMDB commit loop on an environment opened the way the
// client registry opens its file, one small put and one durable commit per iteration.
#pragma once

#include <lmdb.h>

#include <string>

#include "bench/gateway/load.h"

namespace gateway_bench {

struct CommitLoopResult {
  double commits_per_second = 0;
  Latencies latencies;  // per put + commit
};

class CommitLoop {
 public:
  // Opens (creating) the file at `path`; throws on failure.
  explicit CommitLoop(const std::string& path);
  ~CommitLoop();
  CommitLoop(const CommitLoop&) = delete;
  CommitLoop& operator=(const CommitLoop&) = delete;

  // Puts `value` under every key in one transaction: the records the loop then replaces.
  void PutAll(const std::vector<std::string>& keys, const std::string& value);
  // Puts `value` under keys[i % keys.size()], one transaction per put, for `duration`
  // (at most 10 million commits).
  CommitLoopResult Run(const std::vector<std::string>& keys, const std::string& value,
                       Clock::duration duration);

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace gateway_bench
