#include "host/grpc_log.h"

#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <string>
#include <vector>

#include "common/recording_logger.h"
#include "gtest/gtest.h"

namespace corvane {
namespace {

// gRPC's errors (one for every refused connection, which strangers can cause at will) reach
// the gateway's log, a few a minute, and never standard error.
TEST(GrpcLogTest, ErrorsGoToTheLoggerAFewAMinute) {
  static RecordingLogger log;  // gRPC may log until the process ends
  grpc_init();                 // reads GRPC_VERBOSITY, as the server does when it starts
  RouteGrpcLog(log);
  std::vector<std::string> expected;
  for (int i = 0; i < kGrpcLinesPerMinute + 50; ++i) {
    const std::string message = "Handshake failed " + std::to_string(i);
    const int line = __LINE__ + 1;
    gpr_log(__FILE__, line, GPR_LOG_SEVERITY_ERROR, "%s", message.c_str());
    if (i < kGrpcLinesPerMinute) {
      expected.push_back("E gRPC: " + message + " (" + __FILE__ + ":" + std::to_string(line) + ")");
    }
  }
  EXPECT_EQ(log.lines(), expected);
  grpc_shutdown();
}

}  // namespace
}  // namespace corvane
