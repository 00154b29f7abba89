/*
 * Builds and reads the dynamic values. Numbers and booleans sit in the Value itself, while texts,
 * lists, maps and records sit in a const heap object behind the untyped ptr_, which copies share.
 * kind_ is the only record of what ptr_ points to, so each factory sets the two together. Apart
 * from AsString, the accessors that cast ptr_ do not check the kind; callers must do so first.
 */
#include "template/value.h"

namespace tmpl {

namespace {

struct RecordData {
  std::shared_ptr<const RecordType> type;
  ValueList values;
};

// AsString returns a reference, so its fallback for other kinds must outlive the call.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

}  // namespace

int RecordType::FieldIndex(std::string_view field) const {
  // With duplicate names the first one wins.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == field) return static_cast<int>(i);
  }
  return -1;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.int_ = b ? 1 : 0;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.int_ = i;
  return v;
}

Value Value::Int64(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt64;
  v.int_ = i;
  return v;
}

Value Value::Uint8(uint8_t u) {
  Value v;
  v.kind_ = Kind::kUint8;
  v.int_ = u;
  return v;
}

Value Value::Float64(double f) {
  Value v;
  v.kind_ = Kind::kFloat64;
  v.real_ = f;
  return v;
}

Value Value::Complex128(std::complex<double> c) {
  Value v;
  v.kind_ = Kind::kComplex128;
  v.real_ = c.real();
  v.imag_ = c.imag();
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  // The shared_ptr remembers how to destroy the string even though ptr_ is a pointer to void.
  v.ptr_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::List(ValueList items) {
  Value v;
  v.kind_ = Kind::kList;
  // The size must be taken before the next line moves the items away.
  v.len_ = v.cap_ = static_cast<uint32_t>(items.size());
  v.ptr_ = std::make_shared<const ValueList>(std::move(items));
  return v;
}

Value Value::Map(ValueMap entries) {
  Value v;
  v.kind_ = Kind::kMap;
  v.ptr_ = std::make_shared<const ValueMap>(std::move(entries));
  return v;
}

Value Value::Record(std::shared_ptr<const RecordType> type, ValueList values) {
  // Keeps values parallel to the type's fields, which RecordField relies on when it indexes: three
  // values for five fields gain two nils, and surplus values are dropped.
  values.resize(type->fields.size());
  Value v;
  v.kind_ = Kind::kRecord;
  v.ptr_ = std::make_shared<const RecordData>(RecordData{std::move(type), std::move(values)});
  return v;
}

const std::string& Value::AsString() const {
  if (kind_ != Kind::kString) return EmptyString();
  return *static_cast<const std::string*>(ptr_.get());
}

// `i` counts from the start of this view, not of the shared storage, and is not checked against
// len_.
const Value& Value::ListAt(size_t i) const {
  return (*static_cast<const ValueList*>(ptr_.get()))[off_ + i];
}

// Needs low <= high <= max, as the subtractions are unsigned. On a view with off_ 2, ListSlice(1,
// 3, 4) gives off_ 3, len_ 2 and cap_ 3; no element is copied.
Value Value::ListSlice(size_t low, size_t high, size_t max) const {
  Value v = *this;
  v.off_ = off_ + static_cast<uint32_t>(low);
  v.len_ = static_cast<uint32_t>(high - low);
  v.cap_ = static_cast<uint32_t>(max - low);
  return v;
}

const ValueMap& Value::AsMap() const { return *static_cast<const ValueMap*>(ptr_.get()); }

const RecordType& Value::RecordTypeOf() const {
  return *static_cast<const RecordData*>(ptr_.get())->type;
}

const ValueList& Value::RecordValues() const {
  return static_cast<const RecordData*>(ptr_.get())->values;
}

// The pointer leads into the shared record and is valid only while some Value still holds that
// record.
const Value* Value::RecordField(std::string_view name) const {
  const auto* data = static_cast<const RecordData*>(ptr_.get());
  int i = data->type->FieldIndex(name);
  return i < 0 ? nullptr : &data->values[i];
}

size_t Value::Len() const {
  switch (kind_) {
    case Kind::kString:
      return AsString().size();
    case Kind::kList:
      // The length of the view, which after slicing can be less than the stored vector's size.
      return len_;
    case Kind::kMap:
      return AsMap().size();
    default:
      return 0;
  }
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint8:
      return "uint8";
    case Kind::kFloat64:
      return "float64";
    case Kind::kComplex128:
      return "complex128";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kRecord:
      return RecordTypeOf().name;
  }
  // The switch names every kind and has no default, so a kind added without a case would end up
  // here.
  return "";
}

// Splits the pairs into two parallel lists, names for the type and values for the record, in the
// given order. Each call creates a RecordType of its own, even for a repeated name.
Value MakeRecord(std::string type_name, std::vector<std::pair<std::string, Value>> fields) {
  auto type = std::make_shared<RecordType>();
  type->name = std::move(type_name);
  ValueList values;
  for (auto& [name, value] : fields) {
    type->fields.push_back(std::move(name));
    values.push_back(std::move(value));
  }
  return Value::Record(std::move(type), std::move(values));
}

}  // namespace tmpl
