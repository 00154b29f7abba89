// The waiting form of an operation that answers through a completion, for the callers that
// may block (start-up, tools, tests): the calling thread waits for the answer.
#pragma once

#include <future>
#include <utility>

namespace velmor {

// The outcome that `start(done)` hands to `done`, from any thread, waited for here.
template <typename Outcome, typename Start>
Outcome Wait(Start start) {
  std::promise<Outcome> outcome;
  std::future<Outcome> got = outcome.get_future();
  start([&outcome](Outcome r) { outcome.set_value(std::move(r)); });
  return got.get();
}

}  // namespace velmor
