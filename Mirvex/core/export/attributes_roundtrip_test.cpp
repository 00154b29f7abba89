// Every attribute of velmor::kAttributes on its whole road, both programs in one process: a
// value that eDoklady shares goes through the eDoklady client's decoder, the gateway's
// conversion into DocumentResponse, the protocol's bytes, the verification model's
// document (verification/wire.h), the desktop's result record, the result page's JSON,
// the dataset filter and an export template; the dataset's mode goes from the desktop's
// settings file through the model's request and the protocol to the eDoklady request. A
// conversion that drops or misplaces an attribute fails here.
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/transaction_values.h"
#include "core/config.h"
#include "core/export/export.h"
#include "core/flow/flow.h"
#include "edoklady/edoklady.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "support/temp_root.h"
#include "template/template.h"
#include "velmor/gojson.h"
#include "verification/attributes.h"
#include "verification/wire.h"

namespace mirvex {
namespace {

using velmor::AttributeKind;
using velmor::kAttributes;
using velmor::OrderedJson;

constexpr char kUUID[] = "0d7c9f52-3a5e-4f4e-9b7a-1f2e3d4c5b6a";

class ErrorLog : public corvane::Logger {
 public:
  void Info(std::string_view) override {}
  void Warning(std::string_view m) override { lines.emplace_back(m); }
  void Error(std::string_view m) override { lines.emplace_back(m); }
  std::vector<std::string> lines;
};

// What eDoklady sends for attribute `i` and what the desktop then holds, per kind: texts
// get their line breaks escaped, pictures stay as they are, codes are translated by the
// gateway's tables (written by the fixture) and age flags become "1" and "0".
std::vector<std::pair<std::string, std::string>> ValuesOf(size_t i) {
  const std::string n = std::to_string(i);
  switch (kAttributes[i].kind) {
    case AttributeKind::kPicture:
      return {{"UElD\n" + n, "UElD\n" + n}};
    case AttributeKind::kText:
      return {{"Hodnota " + n + "\nřádek", "Hodnota " + n + "\\nřádek"},
              {"a " + n + ", b, c, d", "a " + n + ", b, c, d"}};
    case AttributeKind::kTranslated:
      return {{"K" + n, "Přeloženo " + n + "\\n"}, {"jiný " + n, "jiný " + n}};
    case AttributeKind::kAgeFlag:
      return {{"true", "1"}, {"false", "0"}, {"yes", "0"}};
  }
  return {};
}

class AttributeRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gatewayDir_ = root_.MakeDir("gateway");
    for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
      if (kAttributes[i].kind != AttributeKind::kTranslated) continue;
      OrderedJson table = OrderedJson::array(
          {{{"From", "K" + std::to_string(i)}, {"To", "Přeloženo " + std::to_string(i) + "\n"}}});
      root_.WriteFile(std::string("gateway/") + kAttributes[i].translation, table.dump());
    }
  }

  // The eDoklady result with the one credential `name` = `value`, through the gateway and
  // the protocol's bytes into the desktop's record.
  tCZeDokladyResult shared(const std::string& name, const std::string& value) {
    OrderedJson credential = {{"name", name}, {"value", value}, {"attributeDataType", "string"}};
    OrderedJson body = {
        {"presentationResult", "SUCCESS"},
        {"obtainedDocuments", {{{"documentName", "ID"}, {"obtainedCredentials", {credential}}}}}};
    edoklady::TServerTransaction tx;
    EXPECT_TRUE(edoklady::DecodeResult(body.dump(), &tx).ok());
    if (tx.Results.size() != 1) {
      ADD_FAILURE() << "one document expected";
      return {};
    }
    Transaction sent;
    *sent.add_documents() = corvane::ToDocumentResponse(tx.Results[0], gatewayDir_, log_);
    Transaction received;
    EXPECT_TRUE(received.ParseFromString(sent.SerializeAsString()));
    const velmor::Transaction model = velmor::wire::FromProto(received);
    if (model.result.documents.size() != 1) {
      ADD_FAILURE() << "one document expected in the model";
      return {};
    }
    EXPECT_EQ(velmor::wire::ToProto(model.result.documents[0]).SerializeAsString(),
              received.documents(0).SerializeAsString())
        << "the model holds all that the gateway sends, the address lines too";
    return resultFromDocument(model.result.documents[0]);
  }

  // The dataset of the settings file with the one attribute key `key` at `mode`.
  tCZDataset dataset(const std::string& key, int mode) {
    OrderedJson settings = {{"cz_datasets", {{{"uuid", kUUID}, {key, mode}}}}};
    tConfig config;
    EXPECT_TRUE(configFromJson(settings, &config).ok());
    if (config.CZDatasets.size() != 1) {
      ADD_FAILURE() << "one dataset expected";
      return {};
    }
    EXPECT_EQ(
        datasetToJson(config.CZDatasets[0]).dump(),
        OrderedJson({{"uuid", kUUID}, {"dataset_name", ""}, {"document_name", ""}, {key, mode}})
            .dump())
        << "the settings file keeps the key";
    return config.CZDatasets[0];
  }

  velmor::testing::TempRoot root_;
  std::string gatewayDir_;
  ErrorLog log_;
};

// Every attribute's record field, in table order, between bars.
std::string AllFieldsTemplate() {
  std::string text;
  for (const velmor::Attribute& a : kAttributes) text += std::string("|{{.") + a.record + "}}";
  return text + "|{{.IssuingStateCode}}";
}

std::string Render(const std::string& text, const tCZeDokladyResult& record) {
  absl::StatusOr<tmpl::Template> parsed = tmpl::Template::Parse(text);
  if (!parsed.ok()) return "parse: " + std::string(parsed.status().message());
  std::string out;
  if (absl::Status s = parsed->Execute(ToTemplateValue(record), &out); !s.ok()) {
    return "execute: " + std::string(s.message());
  }
  return out;
}

TEST_F(AttributeRoadTest, SharedValueReachesPageAndExportUnderItsOwnNames) {
  for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
    const velmor::Attribute& a = kAttributes[i];
    for (const auto& [sent, shown] : ValuesOf(i)) {
      SCOPED_TRACE(std::string(a.attribute) + " = " + sent);
      const tCZeDokladyResult record = shared(a.attribute, sent);

      OrderedJson page = {
          {a.key, shown}, {"issuing_state_code", "CZE"}, {"document_class_code", "ID"}};
      EXPECT_EQ(resultToJson(record).dump(), page.dump());

      std::string all;
      for (size_t j = 0; j < velmor::kAttributeCount; ++j) all += "|" + (j == i ? shown : "");
      all += "|CZE";
      EXPECT_EQ(Render(AllFieldsTemplate(), filteredData(record, dataset(a.key, kModeProcess))),
                all);
      EXPECT_EQ(Render(std::string("{{.") + a.record + "}}",
                       filteredData(record, dataset(a.key, kModeCheck))),
                "")
          << "mode 1 is shown, not exported";
    }
  }
  EXPECT_THAT(log_.lines, ::testing::IsEmpty());
}

TEST_F(AttributeRoadTest, DatasetModeReachesTheEDokladyRequest) {
  for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
    const velmor::Attribute& a = kAttributes[i];
    for (const int mode : {kModeCheck, kModeProcess}) {
      SCOPED_TRACE(std::string(a.key) + " = " + std::to_string(mode));
      const TransactionRequest request =
          velmor::wire::ToProto(requestFor("desk-0001", dataset(a.key, mode)));
      const TransactionRequest received = [&] {
        TransactionRequest r;
        EXPECT_TRUE(r.ParseFromString(request.SerializeAsString()));
        return r;
      }();
      EXPECT_EQ(velmor::wire::ToProto(velmor::wire::FromProto(received)).SerializeAsString(),
                received.SerializeAsString())
          << "the model holds all that the desktop sends";
      const std::vector<edoklady::ServerFlowDocumentRequest> asked =
          corvane::BuildDocumentRequests(received);
      ASSERT_EQ(asked.size(), 1u);
      std::vector<std::string> want, got;
      for (size_t j = 0; j < velmor::kAttributeCount; ++j) {
        if (j == i) {
          want.push_back(std::string(a.attribute) + (mode == kModeProcess ? " retained" : ""));
        } else if (kAttributes[j].requestedByDefault) {
          want.push_back(kAttributes[j].attribute);
        }
      }
      for (const auto& attr : asked[0].Attributes) {
        got.push_back(attr.Name + (attr.IntentToRetain ? " retained" : ""));
      }
      EXPECT_EQ(got, want);
    }
  }
}

const void* AddressIn(const auto& record, auto member) { return &(record.*member); }
template <typename... Members>
const void* AddressIn(const auto& record, const std::variant<Members...>& member) {
  return std::visit([&record](auto m) { return AddressIn(record, m); }, member);
}

// The records keep a named member per attribute and list them in table order; the lists
// must follow the records' own declaration order, or two attributes would trade members
// (unseen on the road above, which goes through the lists only, but not by the code that
// uses a member by its name, such as the portrait file of the export).
TEST(AttributeMembersTest, ListedInDeclarationOrder) {
  const auto strictlyAscending = [](const auto& record, const auto& members) {
    for (size_t i = 1; i < members.size(); ++i) {
      if (!std::less<const void*>()(AddressIn(record, members[i - 1]),
                                    AddressIn(record, members[i]))) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(strictlyAscending(edoklady::TServerTransactionResult(), edoklady::kResultMembers));
  EXPECT_TRUE(strictlyAscending(tCZDataset(), kDatasetModes));
  EXPECT_TRUE(strictlyAscending(tCZeDokladyResult(), kResultAttributes));
}

}  // namespace
}  // namespace mirvex
