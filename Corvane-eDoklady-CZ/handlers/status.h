// Handler failures as the desktop application receives them: status code Unknown with
// the error's text.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

#include "absl/status/status.h"

namespace corvane {

inline grpc::Status Failed(const absl::Status& s) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(s.message()));
}

inline grpc::Status Failed(const std::string& text) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, text);
}

}  // namespace corvane
