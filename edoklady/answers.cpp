// The API's answers decoded into the client's records.
#include <type_traits>

#include "absl/strings/str_format.h"
#include "edoklady/edoklady.h"
#include "velmor/gojson.h"

namespace edoklady {
namespace {

using velmor::OrderedJson;

// The body as a JSON object (null reads as an empty object, as a decoder into a record
// takes it).
absl::StatusOr<OrderedJson> DecodeObject(const std::string& body, std::string_view type) {
  auto value = velmor::JsonReadAll(body);
  if (!value.ok()) return value.status();
  if (value->is_null()) return OrderedJson::object();
  if (!value->is_object()) {
    // The kinds are tested in turn and "number" is what remains once null, object, array, string
    // and boolean are ruled out. A body of [1] decoded as "counter" gives "json: cannot unmarshal
    // array into value of type counter".
    return absl::InvalidArgumentError(
        absl::StrFormat("json: cannot unmarshal %s into value of type %s",
                        value->is_array()     ? "array"
                        : value->is_string()  ? "string"
                        : value->is_boolean() ? "bool"
                                              : "number",
                        type));
  }
  return *std::move(value);
}

// A time member: missing or null leaves `*out`; a text that is not RFC 3339 fails.
absl::Status GetTime(const OrderedJson& object, std::string_view record, std::string_view name,
                     velmor::Time* out) {
  std::string text;
  const OrderedJson* v = velmor::JsonMember(object, name);
  // Absence is settled before any parsing, so a missing time is a success that leaves `*out`
  // alone, while a present but empty string still goes on to the time parser.
  if (v == nullptr || v->is_null()) return absl::OkStatus();
  if (absl::Status s = velmor::JsonGetString(object, record, name, &text); !s.ok()) return s;
  auto t = velmor::Time::Parse(text);
  if (!t.ok()) return t.status();
  *out = *t;
  return absl::OkStatus();
}

// A nested object member; missing or null gives nullptr.
absl::StatusOr<const OrderedJson*> GetObject(const OrderedJson& object, std::string_view record,
                                             std::string_view name) {
  // There are three outcomes: an error for a wrong type, nullptr for absence, or a borrowed
  // pointer that is not the caller's to free. Callers check the status first and the pointer
  // second.
  const OrderedJson* v = velmor::JsonMember(object, name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return velmor::JsonTypeError(*v, record, name, "object");
  return v;
}

// Like GetObject, but for lists. An absent list comes back as nullptr and an empty one as a
// pointer to an empty array; the callers here treat both as having no elements.
absl::StatusOr<const OrderedJson*> GetArray(const OrderedJson& object, std::string_view record,
                                            std::string_view name) {
  const OrderedJson* v = velmor::JsonMember(object, name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) return velmor::JsonTypeError(*v, record, name, "array");
  return v;
}

// A counter object into a fresh record.
absl::StatusOr<TVirtualService> CounterFromJson(const OrderedJson& o) {
  // DecodeCounter passes in what DecodeObject has already made an object, so this check matters
  // for the elements of a list, which is why the error names counterList and items.
  if (!o.is_object() && !o.is_null()) {
    return velmor::JsonTypeError(o, "counterList", "items", "counter");
  }
  TVirtualService vs;
  if (o.is_null()) return vs;
  // Each read runs only if the one before succeeded, so the first failure is the one reported. The
  // fields go into a local record that is dropped on error, so no half-filled counter gets out.
  absl::Status s = velmor::JsonGetString(o, "counter", "id", &vs.ID);
  if (s.ok()) s = velmor::JsonGetString(o, "counter", "name", &vs.Name);
  if (!s.ok()) return s;
  auto qr = GetObject(o, "counter", "qrCode");
  if (!qr.ok()) return qr.status();
  // A counter without a QR code is valid: both QR fields then keep the values of a fresh record.
  if (*qr != nullptr) {
    s = velmor::JsonGetString(**qr, "qrCode", "data", &vs.QRCode);
    if (s.ok()) s = GetTime(**qr, "qrCode", "validTo", &vs.QRCodeValidTo);
    if (!s.ok()) return s;
  }
  return vs;
}

// Puts the value of the credential `name` into its field of `r`; a name that is not an
// attribute is skipped. An age flag is true exactly for the text "true".
void SetCredential(TServerTransactionResult& r, std::string_view name, std::string value) {
  // The index found for the name selects the entry of kResultMembers, so that table must stay in
  // the order AttributeIndex counts in. A shift by one would put values into the wrong fields
  // without any error.
  const std::optional<size_t> index = velmor::AttributeIndex(name);
  if (!index) return;
  std::visit(
      [&](auto member) {
        // The entries are pointers to members of different types. The choice has to be made at
        // compile time, because the string assignment would not compile for a bool member.
        if constexpr (std::is_same_v<decltype(member), std::string TServerTransactionResult::*>) {
          r.*member = std::move(value);
        } else {
          // The comparison is exact, so "True", "1" and an empty text all give false.
          r.*member = value == "true";
        }
      },
      kResultMembers[*index]);
}

absl::StatusOr<std::vector<TServerTransactionResult>> ResultsFromJson(const OrderedJson& body,
                                                                      std::string* status) {
  // The status is written before the documents are looked at, so it may be set even when this
  // function fails later. DecodeResult therefore passes a local string and not the transaction's
  // field.
  absl::Status s = velmor::JsonGetString(body, "presentationResult", "presentationResult", status);
  if (!s.ok()) return s;
  auto docs = GetArray(body, "presentationResult", "obtainedDocuments");
  if (!docs.ok()) return docs.status();
  std::vector<TServerTransactionResult> out;
  if (*docs == nullptr) return out;
  for (const OrderedJson& doc : **docs) {
    TServerTransactionResult r;
    // A null document still takes its place as an empty result, so the results match the documents
    // one to one: [null, {...}] gives two entries.
    if (doc.is_null()) {
      out.push_back(std::move(r));
      continue;
    }
    if (!doc.is_object()) {
      return velmor::JsonTypeError(doc, "presentationResult", "obtainedDocuments", "document");
    }
    s = velmor::JsonGetString(doc, "obtainedDocument", "documentName", &r.DocumentName);
    if (!s.ok()) return s;
    auto creds = GetArray(doc, "obtainedDocument", "obtainedCredentials");
    if (!creds.ok()) return creds.status();
    // The two arms have one common type, so the loop runs over a temporary array, a copy when
    // credentials are present. It lives until the loop ends, and no reference to `cred` may be
    // kept beyond that.
    for (const OrderedJson& cred : *creds ? **creds : OrderedJson::array()) {
      if (!cred.is_object() && !cred.is_null()) {
        return velmor::JsonTypeError(cred, "obtainedDocument", "obtainedCredentials", "credential");
      }
      // Declared inside the loop so that nothing carries over from the previous credential; a null
      // one goes on with both texts empty.
      std::string name, value;
      if (cred.is_object()) {
        s = velmor::JsonGetString(cred, "obtainedCredential", "name", &name);
        if (s.ok()) s = velmor::JsonGetString(cred, "obtainedCredential", "value", &value);
        if (!s.ok()) return s;
      }
      // When a document repeats a credential name, the later value overwrites the earlier one.
      SetCredential(r, name, std::move(value));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

absl::StatusOr<TVirtualService> DecodeCounter(const std::string& body) {
  auto o = DecodeObject(body, "counter");
  if (!o.ok()) return o.status();
  return CounterFromJson(*o);
}

absl::StatusOr<std::vector<TVirtualService>> DecodeCounterList(const std::string& body) {
  auto o = DecodeObject(body, "counterList");
  if (!o.ok()) return o.status();
  int64_t total = 0;  // read and not used
  // Although the number is dropped, a total that JsonGetInt refuses still fails the whole list.
  if (absl::Status s = velmor::JsonGetInt(*o, "counterList", "total", &total); !s.ok()) return s;
  auto items = GetArray(*o, "counterList", "items");
  if (!items.ok()) return items.status();
  std::vector<TVirtualService> out;
  if (*items == nullptr) return out;
  for (const OrderedJson& item : **items) {
    auto vs = CounterFromJson(item);
    // One bad element discards the counters decoded so far: the caller gets the full list or an
    // error.
    if (!vs.ok()) return vs.status();
    out.push_back(*std::move(vs));
  }
  return out;
}

absl::Status DecodeQRCode(const std::string& body, TVirtualService* counter) {
  auto o = DecodeObject(body, "qrCode");
  if (!o.ok()) return o.status();
  // Both values are collected in locals and stored only after both reads succeed, so a failed
  // renewal leaves the counter's old code and expiry together. On success the two are replaced as
  // a pair, and the counter's ID and name are not touched.
  std::string data;
  velmor::Time valid_to;
  absl::Status s = velmor::JsonGetString(*o, "qrCode", "data", &data);
  if (s.ok()) s = GetTime(*o, "qrCode", "validTo", &valid_to);
  if (!s.ok()) return s;
  counter->QRCode = std::move(data);
  counter->QRCodeValidTo = valid_to;
  return absl::OkStatus();
}

absl::StatusOr<std::string> DecodePresentation(const std::string& body) {
  auto o = DecodeObject(body, "presentationResponse");
  if (!o.ok()) return o.status();
  std::string id;
  if (absl::Status s = velmor::JsonGetString(*o, "presentationResponse", "transactionId", &id);
      !s.ok()) {
    return s;
  }
  return id;
}

absl::Status DecodeTransaction(const std::string& body, TServerTransaction* tx) {
  auto o = DecodeObject(body, "transaction");
  if (!o.ok()) return o.status();
  std::string id, state;
  // Starts out fresh, so an answer without validTo resets the transaction's expiry to a default
  // time and does not keep the one from an earlier poll. As in DecodeQRCode, `tx` changes only
  // once all members have been read.
  velmor::Time valid_to;
  absl::Status s = velmor::JsonGetString(*o, "transaction", "id", &id);
  if (s.ok()) s = velmor::JsonGetString(*o, "transaction", "state", &state);
  if (s.ok()) s = GetTime(*o, "transaction", "validTo", &valid_to);
  if (!s.ok()) return s;
  tx->ID = std::move(id);
  tx->State = std::move(state);
  tx->ValidTo = valid_to;
  return absl::OkStatus();
}

absl::Status DecodeResult(const std::string& body, TServerTransaction* tx) {
  auto o = DecodeObject(body, "presentationResult");
  if (!o.ok()) return o.status();
  std::string result_status;
  auto results = ResultsFromJson(*o, &result_status);
  if (!results.ok()) return results.status();
  tx->ResultStatus = std::move(result_status);
  // The list is replaced and not appended to, so fetching the same result twice does not double
  // the documents.
  tx->Results = *std::move(results);
  return absl::OkStatus();
}

}  // namespace edoklady
