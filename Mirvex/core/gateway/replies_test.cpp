#include "core/gateway/replies.h"

#include <string>

#include "gtest/gtest.h"
#include "support/memory.h"

namespace mirvex {
namespace {

// A hostile gateway pads its answer with a mebibyte of empty documents, two bytes each: the
// desktop keeps the first one, and the conversion takes no memory beyond the parse.
TEST(TransactionFromReplyTest, KeepsTheFirstOfManyDocumentsWithoutGrowing) {
  ::Transaction first;
  first.set_state("RESPONSE_RECEIVED");
  first.add_documents()->set_familyname("Vzorný");
  std::string bytes = first.SerializeAsString();
  ::Transaction padding;
  padding.add_documents();
  const std::string oneEmpty = padding.SerializeAsString();
  ASSERT_EQ(oneEmpty.size(), 2u);
  while (bytes.size() < (1u << 20)) bytes += oneEmpty;

  ::Transaction reply;
  ASSERT_TRUE(reply.ParseFromString(bytes));
  ASSERT_GT(reply.documents_size(), 500000);
  const long before = velmor::testing::PeakRssKiB();
  const velmor::Transaction tx = transactionFromReply(&reply);
  const long grown = velmor::testing::PeakRssKiB() - before;

  // A record per empty document would take some 400 MiB.
  EXPECT_LT(grown, 16 * 1024) << "KiB";
  EXPECT_EQ(tx.state, "RESPONSE_RECEIVED");
  ASSERT_EQ(tx.result.documents.size(), 1u);
  EXPECT_EQ(tx.result.documents[0].values[1], "Vzorný");
}

}  // namespace
}  // namespace mirvex
