// Writes the pages' module of the attributes (src/pages/attributes.js) from the attribute
// table, so that the pages list, label and store the attributes as both programs carry them:
//   make_attributes <output file>
#include <cstdio>
#include <fstream>
#include <string>

#include "nlohmann/json.hpp"
#include "verification/attributes.h"

namespace {

// Builds the module text from one table in two orders: ATTRIBUTES follows kShownOrder,
// STORED_ORDER follows the table itself.
std::string attributesModule() {
  // ordered_json keeps the fields as inserted, "key" first; plain json would sort them by name.
  nlohmann::ordered_json shown = nlohmann::ordered_json::array();
  // Each entry is an index into kAttributes: a leading 2 would list the table's third attribute
  // first.
  for (size_t i : velmor::kShownOrder) {
    const velmor::Attribute& a = velmor::kAttributes[i];
    shown.push_back({{"key", a.key},
                     {"label", a.label},
                     {"marked", a.marked},
                     {"requestedByDefault", a.requestedByDefault}});
  }
  nlohmann::ordered_json stored = nlohmann::ordered_json::array();
  for (const velmor::Attribute& a : velmor::kAttributes) stored.push_back(a.key);
  return "// Made when the program is built, from the attribute table of "
         "lib/verification/attributes.h.\n"
         "\n"
         "// The attributes in the order the pages list them: {key, label, marked (the settings\n"
         "// mark the label with \" *\"), requestedByDefault (a new dataset requests it)}.\n"
         "export const ATTRIBUTES = " +
         shown.dump(2) +
         ";\n"
         "\n"
         "// Their keys in the order in which a dataset stores their modes.\n"
         "export const STORED_ORDER = " +
         stored.dump(2) + ";\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_attributes <output file>\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << attributesModule();
  // Closing flushes the buffered text, so the check has to come after it. A failed open also
  // leaves the stream in a failed state, so this one check covers opening, writing and closing.
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_attributes: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
