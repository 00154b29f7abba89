// The data that templates render: a small dynamic value whose kinds mirror the types a
// template sees (text, integers, booleans, lists, maps with text keys, records with ordered
// named fields, nil). Values are immutable once built and cheap to copy: containers and
// texts are shared, never copied.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tmpl {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;  // ordered by key, as templates see maps

// The shape of a record: its type name (as error texts and %T show it) and its field names
// in order. Shared by every record of that type.
struct RecordType {
  std::string name;
  std::vector<std::string> fields;
  // Index of the field called `field`, or -1.
  int FieldIndex(std::string_view field) const;
};

class Value {
 public:
  // One kind per type a template can meet; kInt is the language's `int`, kInt64 a 64-bit
  // record field, kUint8 a byte taken out of a text by `index`.
  enum class Kind : uint8_t {
    kNil,
    kBool,
    kInt,
    kInt64,
    kUint8,
    kFloat64,
    kComplex128,
    kString,
    kList,
    kMap,
    kRecord
  };

  Value() = default;  // nil

  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Int64(int64_t i);
  static Value Uint8(uint8_t u);
  static Value Float64(double f);
  static Value Complex128(std::complex<double> c);
  static Value String(std::string s);
  static Value List(ValueList items);
  static Value Map(ValueMap entries);
  // `values` holds one value per field of `type`, in its order.
  static Value Record(std::shared_ptr<const RecordType> type, ValueList values);

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }
  bool IsInteger() const {
    return kind_ == Kind::kInt || kind_ == Kind::kInt64 || kind_ == Kind::kUint8;
  }

  bool AsBool() const { return int_ != 0; }
  int64_t AsInt() const { return int_; }  // kInt, kInt64, kUint8
  double AsFloat() const { return real_; }
  std::complex<double> AsComplex() const { return {real_, imag_}; }
  const std::string& AsString() const;

  // Lists are views into shared storage (slicing shares it, as the language does).
  size_t ListLen() const { return len_; }
  size_t ListCap() const { return cap_; }
  const Value& ListAt(size_t i) const;
  // Elements [low, high) with capacity up to `max` (all relative to this view).
  Value ListSlice(size_t low, size_t high, size_t max) const;

  const ValueMap& AsMap() const;

  const RecordType& RecordTypeOf() const;
  const ValueList& RecordValues() const;
  // The field called `name`, or nullptr.
  const Value* RecordField(std::string_view name) const;

  // Length of a text, list or map; 0 for the rest.
  size_t Len() const;

  // The type's name as the language writes it: "string", "int", "[]interface {}",
  // "map[string]interface {}", the record's type name; "<nil>" for nil.
  std::string TypeName() const;

 private:
  Kind kind_ = Kind::kNil;
  uint32_t off_ = 0, len_ = 0, cap_ = 0;
  int64_t int_ = 0;
  double real_ = 0, imag_ = 0;
  std::shared_ptr<const void> ptr_;
};

// Shorthands for building records and lists in code.
Value MakeRecord(std::string type_name, std::vector<std::pair<std::string, Value>> fields);

}  // namespace tmpl
