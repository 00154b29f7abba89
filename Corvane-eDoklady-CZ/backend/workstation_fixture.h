// For the unit tests of the backends and the service layer: a registry in a temporary
// folder that knows workstation "c1" on host "PC1", and eDoklady as a fake road.
#pragma once

#include <future>
#include <string>

#include "common/recording_logger.h"
#include "edoklady/fake_transport.h"
#include "gtest/gtest.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "registry/registry.h"
#include "support/temp_root.h"

namespace corvane::testing {

// The outcome of an operation that answers later: runs `start(done)` and waits for `done`.
template <typename Start>
absl::Status WaitFor(Start start) {
  std::promise<absl::Status> outcome;
  std::future<absl::Status> got = outcome.get_future();
  start([&outcome](const absl::Status& s) { outcome.set_value(s); });
  return got.get();
}

class WorkstationFixture : public ::testing::Test {
 protected:
  WorkstationFixture()
      : registry_(
            root_.Path("system.db"), log_,
            [](const std::string&) -> absl::StatusOr<CounterQR> {
              return absl::UnavailableError("no maintenance in this test");
            },
            [] { return velmor::Time::Now(); }) {
    EXPECT_TRUE(registry_.Open().ok());
    EXPECT_TRUE(registry_.RecordHeartbeat({"c1", "PC1", "Mirvex", "1.0.0"}).ok());
  }

  static ClientID Id(const std::string& id) {
    ClientID request;
    request.set_clientid(id);
    return request;
  }

  velmor::testing::TempRoot root_;
  RecordingLogger log_;
  tDatabase registry_;
  edoklady::testing::FakeTransport transport_;
};

}  // namespace corvane::testing
