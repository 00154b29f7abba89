// Rendering a realistic export template (export.tmpl) over a full export record
// (record.json): the parsed template executed again and again, and parse plus execute.
#include <fstream>
#include <sstream>
#include <string>

#include "benchmark/benchmark.h"
#include "core/records/records.h"
#include "template/template.h"

namespace {

// A file that cannot be opened gives an empty string here, so a missing record.json shows up at
// the JSON parse and not at the read.
std::string Slurp(const std::string& name) {
  std::ifstream in(std::string(BENCH_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

tmpl::Value Record() {
  auto r = mirvex::ExportRecordFromJson(nlohmann::ordered_json::parse(Slurp("record.json")));
  if (!r.ok()) std::abort();
  return mirvex::ToTemplateValue(*r);
}

void BM_Execute(benchmark::State& state) {
  auto t = tmpl::Template::Parse(Slurp("export.tmpl"));
  tmpl::Value data = Record();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity in practice, so later rounds mostly measure rendering
    // and not buffer growth; BM_ParseAndExecute starts from a fresh string each round and pays for
    // that growth too.
    out.clear();
    if (!t->Execute(data, &out).ok()) std::abort();
    // Makes the output count as used, so the optimizer cannot drop the rendering.
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Execute);

void BM_ParseAndExecute(benchmark::State& state) {
  std::string text = Slurp("export.tmpl");
  tmpl::Value data = Record();
  for (auto _ : state) {
    std::string out;
    auto t = tmpl::Template::Parse(text);
    if (!t.ok() || !t->Execute(data, &out).ok()) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ParseAndExecute);

}  // namespace

BENCHMARK_MAIN();
