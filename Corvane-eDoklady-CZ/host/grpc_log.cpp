#include "host/grpc_log.h"

#include <grpc/support/log.h>

#include <atomic>

#include "absl/strings/str_cat.h"

namespace corvane {
namespace {

// gRPC takes a plain function: the logger it writes to lives here, made once and never
// destroyed (gRPC's threads may log until the very end of the process).
std::atomic<Logger*> grpc_logger{nullptr};

void Forward(gpr_log_func_args* args) {
  Logger* logger = grpc_logger.load();
  if (logger == nullptr) return;
  const std::string line =
      absl::StrCat("gRPC: ", args->message, " (", args->file, ":", args->line, ")");
  if (args->severity == GPR_LOG_SEVERITY_ERROR) {
    logger->Error(line);
  } else {
    logger->Info(line);
  }
}

}  // namespace

void RouteGrpcLog(Logger& logger) {
  grpc_logger.store(
      new RateLimitedLogger(logger, "gRPC", kGrpcLinesPerMinute, std::chrono::seconds(60)));
  gpr_set_log_function(Forward);
}

}  // namespace corvane
