// libFuzzer target: parses the input as a template and executes it on fixed data that has
// every kind of value. Any outcome is fine except a crash, a sanitizer report or a hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "template/template.h"

namespace {

const tmpl::Value& Data() {
  using tmpl::Value;
  static const Value data = Value::Map({
      {"s", Value::String("hello")},
      {"n", Value::Int(7)},
      {"f", Value::Float64(2.5)},
      {"t", Value::Bool(true)},
      {"nil", Value()},
      {"list", Value::List({Value::Int(1), Value::String("x"), Value(), Value::Bool(false)})},
      {"m", Value::Map({{"a", Value::Int(1)}, {"b", Value::List({})}})},
      {"r", tmpl::MakeRecord(
                "main.tItem",
                {{"Name", Value::String("A")}, {"Count", Value::Int64(3)}, {"Extra", Value()}})},
  });
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto t = tmpl::Template::Parse(text);
  if (!t.ok()) return 0;
  std::string out;
  t->Execute(Data(), &out).IgnoreError();
  return 0;
}
