#include "verification/wire.h"

#include <string>

#include "gtest/gtest.h"

namespace velmor::wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The protocol's documents hold exactly the table's attributes besides their own fields,
// each of the type its direction needs, so no attribute can travel under a wrong name.
TEST(WireTest, ProtocolFieldsAreTheTablesAttributes) {
  const struct {
    const Descriptor* message;
    FieldDescriptor::CppType type;
    int ownFields;  // DocumentName (and the three address lines of the answer)
  } cases[] = {
      {::DocumentRequest::descriptor(), FieldDescriptor::CPPTYPE_INT32, 1},
      {::DocumentResponse::descriptor(), FieldDescriptor::CPPTYPE_STRING, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message->name());
    for (const Attribute& a : kAttributes) {
      const FieldDescriptor* field = c.message->FindFieldByName(a.field);
      ASSERT_NE(field, nullptr) << a.field;
      EXPECT_EQ(field->cpp_type(), c.type) << a.field;
      EXPECT_FALSE(field->is_repeated()) << a.field;
    }
    EXPECT_EQ(static_cast<size_t>(c.message->field_count()), kAttributeCount + c.ownFields);
  }
}

// A request whose every attribute has its own mode, including values that request nothing,
// arrives through the protocol's bytes as it was sent.
TEST(WireTest, RequestSurvivesTheBytes) {
  Request sent{"desk-0001", {{"ID", {}}, {"", {}}}};
  for (size_t i = 0; i < kAttributeCount; ++i) {
    sent.documents[0].modes[i] = static_cast<int32_t>(i % 3);
    sent.documents[1].modes[i] = i % 2 == 0 ? -1 : 3;
  }
  ::TransactionRequest received;
  ASSERT_TRUE(received.ParseFromString(ToProto(sent).SerializeAsString()));
  EXPECT_EQ(FromProto(received), sent);
  EXPECT_EQ(received.documents(0).familyname(), 1) << "the table's second row";
  EXPECT_EQ(received.documents(0).portait(), 0);
}

// A transaction with every attribute of two documents holding a value of its own.
TEST(WireTest, TransactionSurvivesTheBytes) {
  Transaction sent{"tx-1",
                   "RESPONSE_RECEIVED",
                   "2025-03-01T14:05:00+01:00",
                   {"https://qr.example/1", "2025-04-01T00:00:00Z"},
                   {"SUCCESS", {}}};
  for (const std::string name : {"ID", "P"}) {
    Document d{name, {}};
    for (size_t i = 0; i < kAttributeCount; ++i) {
      d.values[i] = name + " " + kAttributes[i].attribute + " \n\xC5\x99";
    }
    sent.result.documents.push_back(d);
  }
  ::Transaction received;
  ASSERT_TRUE(received.ParseFromString(ToProto(sent).SerializeAsString()));
  EXPECT_EQ(FromProto(received), sent);
  EXPECT_EQ(received.documents(1).signature(), "P signature_usual_mark \n\xC5\x99");

  const Transaction empty;
  EXPECT_EQ(ToProto(empty).ByteSizeLong(), 0u) << "an empty model sends nothing";
  EXPECT_EQ(FromProto(::Transaction()), empty);
}

TEST(WireTest, AddressLinesAreTheFirstThreePartsOfTheAddress) {
  const struct {
    std::string address, line1, line2, line3;
  } cases[] = {
      {"", "", "", ""},
      {"Lipová 512/27", "Lipová 512/27", "", ""},
      {"Lipová 512/27, Lhotka, Kladno 2", "Lipová 512/27", " Lhotka", " Kladno 2"},
      {"a,b,c,d", "a", "b", "c"},
      {",,", "", "", ""},
  };
  const size_t at = *AttributeIndex("resident_address");
  for (const auto& c : cases) {
    Document d;
    d.values[at] = c.address;
    const ::DocumentResponse out = ToProto(d);
    EXPECT_EQ(out.residentaddress(), c.address);
    EXPECT_EQ(out.residentaddressline1(), c.line1) << c.address;
    EXPECT_EQ(out.residentaddressline2(), c.line2) << c.address;
    EXPECT_EQ(out.residentaddressline3(), c.line3) << c.address;
    EXPECT_EQ(FromProto(out), d) << "the lines are the protocol's alone";
  }
}

TEST(WireTest, QRCodeBothWays) {
  const QRCode code{"https://qr.example/7", "2025-04-01T00:00:00+02:00"};
  const ::QRCode out = ToProto(code);
  EXPECT_EQ(out.qrcode(), code.code);
  EXPECT_EQ(out.qrcodevalidto(), code.validTo);
  EXPECT_EQ(FromProto(out), code);
}

}  // namespace
}  // namespace velmor::wire
