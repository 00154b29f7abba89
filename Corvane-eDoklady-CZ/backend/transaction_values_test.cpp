/*
 * Checks the conversion of requests and results, the cleaning of text and the translation tables.
 * The first test ties the attribute table to the protobuf messages, which the reflection code in
 * the conversions relies on. The translation tests write their tables into a temporary directory,
 * and a recording logger shows which failures were reported.
 */
#include "backend/transaction_values.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps all messages in order; only errors get the "E " prefix, so a test can tell that a failure
// was logged as an error.
class RecordingLogger : public Logger {
 public:
  void Info(std::string_view m) override { lines.push_back(std::string(m)); }
  void Warning(std::string_view m) override { lines.push_back(std::string(m)); }
  void Error(std::string_view m) override { lines.push_back("E " + std::string(m)); }
  std::vector<std::string> lines;
};

// Flattens a request to attribute names in order, with "+" after those to be retained, so one
// matcher covers choice, order and retention.
std::vector<std::string> Requested(const edoklady::ServerFlowDocumentRequest& doc) {
  std::vector<std::string> out;
  for (const auto& a : doc.Attributes) out.push_back(a.Name + (a.IntentToRetain ? "+" : ""));
  return out;
}

// Each attribute row names a mode field of DocumentRequest and a text field of
// DocumentResponse with the same number, and together they are every field but the
// document's name (and the address lines of the answer).
TEST(AttributeFieldsTest, NameTheProtocolsFields) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* request = DocumentRequest::descriptor();
  const google::protobuf::Descriptor* response = DocumentResponse::descriptor();
  for (const velmor::Attribute& f : velmor::kAttributes) {
    const FieldDescriptor* mode = request->FindFieldByName(f.field);
    const FieldDescriptor* value = response->FindFieldByName(f.field);
    ASSERT_NE(mode, nullptr) << f.field;
    ASSERT_NE(value, nullptr) << f.field;
    EXPECT_EQ(mode->type(), FieldDescriptor::TYPE_INT32) << f.field;
    EXPECT_EQ(value->type(), FieldDescriptor::TYPE_STRING) << f.field;
    EXPECT_EQ(mode->number(), value->number()) << f.field;
  }
  // The counts catch a protocol field added without a table row: one extra field in the request,
  // the document's name, and four in the response, the name plus three address lines.
  EXPECT_EQ(static_cast<size_t>(request->field_count()), velmor::kAttributeCount + 1);
  EXPECT_EQ(static_cast<size_t>(response->field_count()), velmor::kAttributeCount + 4);
}

TEST(DocumentRequestsTest, FlagsAndPortrait) {
  TransactionRequest req;
  req.add_documents()->set_documentname("all zero");
  DocumentRequest* retain = req.add_documents();
  retain->set_portait(2);
  retain->set_familyname(1);
  retain->set_sex(2);
  retain->set_ageover65(1);
  // Values other than 1 and 2 request nothing, so title and birth date are missing from the
  // expected list.
  retain->set_title(3);
  retain->set_birthdate(-1);
  DocumentRequest* none = req.add_documents();
  // The default applies to flag 0 alone; 3 is not raised to 1, and this document ends up with no
  // attributes.
  none->set_portait(3);
  const auto docs = BuildDocumentRequests(req);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].DocumentName, "all zero");
  EXPECT_THAT(Requested(docs[0]), ElementsAre("portrait"));
  EXPECT_THAT(Requested(docs[1]), ElementsAre("portrait+", "family_name", "sex+", "age_over_65"));
  EXPECT_TRUE(docs[2].Attributes.empty());
  EXPECT_TRUE(BuildDocumentRequests(TransactionRequest()).empty());
}

// The last case shows that a backslash already in the text is not escaped, so it looks the same
// afterwards as a cleaned line feed.
TEST(SanitizeTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\\nb"}, {"a\r\nb", "a\\r\\nb"}, {"plain", "plain"}, {"", ""}, {"\\n", "\\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeString(in), want);
}

TEST(TranslateTest, FirstExactRowWinsAndFailuresKeepTheValue) {
  velmor::testing::TempRoot root;
  RecordingLogger log;
  const std::string dir = root.MakeDir("gw");
  // The table mixes what must be tolerated: a null row, lower-case keys, a second match for "CZE"
  // and text after the array. Were the lower-case keys not recognised, that row would have an
  // empty "From" and the lookup of "" below would not reach "neuvedeno".
  root.WriteFile("gw/t.json",
                 R"([{"From": "CZE", "To": "Česká republika"}, null, {"from": "CZE", "to": "x"},)"
                 R"( {"From": "", "To": "neuvedeno"}] trailing)");
  EXPECT_EQ(translateValue(dir, "t.json", "CZE", log), "Česká republika");
  EXPECT_EQ(translateValue(dir, "t.json", "cze", log), "cze") << "bytes, case included";
  EXPECT_EQ(translateValue(dir, "t.json", "", log), "neuvedeno");
  EXPECT_TRUE(log.lines.empty());

  EXPECT_EQ(translateValue(dir, "missing.json", "SVK", log), "SVK");
  EXPECT_THAT(log.lines.back(), HasSubstr("E Could not open config file: open "));
  // In turn: malformed JSON, an object instead of an array, a number as "From", and a bad row
  // after a matching one. The last shows that a match found earlier is dropped when a later row is
  // invalid.
  for (const char* broken : {"{not json", R"({"From": "SVK"})", R"([{"From": 1, "To": "x"}])",
                             R"([{"From": "SVK", "To": "x"}, 5])"}) {
    root.WriteFile("gw/t.json", broken);
    EXPECT_EQ(translateValue(dir, "t.json", "SVK", log), "SVK") << broken;
    EXPECT_THAT(log.lines.back(), HasSubstr("E Could not decode config file: ")) << broken;
  }
}

TEST(DocumentResponseTest, CleansTranslatesAndSplitsTheAddress) {
  velmor::testing::TempRoot root;
  RecordingLogger log;
  const std::string dir = root.MakeDir("gw");
  // Only the sex table exists, so the nationality lookup takes the path of a file that cannot be
  // opened.
  root.WriteFile("gw/translateSex.json", R"([{"From": "F", "To": "žena"}])");
  edoklady::TServerTransactionResult r;
  r.DocumentName = "ID\ncard";
  r.Portait = "AAA\n";
  r.Signature = "BBB\r";
  r.FamilyName = "Nováková\r\n";
  // Four parts with a line feed in the second: the lines keep their leading spaces, the line feed
  // is escaped, and "D" stays only in the full address.
  r.ResidentAddress = "A, B\n, C, D";
  r.Nationality = "CZE";
  r.Sex = "F";
  r.Age15 = true;
  r.Age65 = false;
  const DocumentResponse d = ToDocumentResponse(r, dir, log);
  EXPECT_EQ(d.documentname(), "ID\\ncard");
  EXPECT_EQ(d.portait(), "AAA\n") << "pictures are never changed";
  EXPECT_EQ(d.signature(), "BBB\r");
  EXPECT_EQ(d.familyname(), "Nováková\\r\\n");
  EXPECT_EQ(d.residentaddress(), "A, B\\n, C, D");
  EXPECT_EQ(d.residentaddressline1(), "A");
  EXPECT_EQ(d.residentaddressline2(), " B\\n");
  EXPECT_EQ(d.residentaddressline3(), " C");
  EXPECT_EQ(d.nationality(), "CZE") << "no nationality table: the value as given";
  EXPECT_EQ(d.sex(), "žena");
  EXPECT_EQ(d.ageover15(), "1");
  EXPECT_EQ(d.ageover65(), "0");
  EXPECT_EQ(d.ageover18(), "") << "not shared";

  // With no comma the whole address is line one; with no address at all, line one stays empty.
  edoklady::TServerTransactionResult one_part;
  one_part.ResidentAddress = "Jen obec";
  const DocumentResponse o = ToDocumentResponse(one_part, dir, log);
  EXPECT_EQ(o.residentaddressline1(), "Jen obec");
  EXPECT_EQ(o.residentaddressline2(), "");
  EXPECT_EQ(
      ToDocumentResponse(edoklady::TServerTransactionResult(), dir, log).residentaddressline1(),
      "");
}

}  // namespace
}  // namespace corvane
