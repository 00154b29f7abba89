/*
 * Walks a line once from the left and cuts it into quoted or plain arguments.
 */
#include "velmor/split_quoted.h"

namespace velmor {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::vector<std::string> SplitQuoted(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    if (IsSpace(line[i])) {
      ++i;
      continue;
    }
    if (line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      // Without a closing quote the text is read as a plain argument and keeps its quote.
      if (close != std::string_view::npos) {
        args.emplace_back(line.substr(i + 1, close - i - 1));
        // No blank is needed after the quote: "a"b gives a and b.
        i = close + 1;
        continue;
      }
    }
    size_t end = i;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    args.emplace_back(line.substr(i, end - i));
    i = end;
  }
  return args;
}

}  // namespace velmor
