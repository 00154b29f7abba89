// The answer to one HTTP request, as the family's HTTP clients hand it over.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmor::http {

struct Response {
  long status = 0;
  std::string body;
  // The final response's header fields, names and values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace velmor::http
