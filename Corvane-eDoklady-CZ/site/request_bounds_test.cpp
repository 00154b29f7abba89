// The bounds of a request's texts, as every call meets them in the access check.
#include "site/request_bounds.h"

#include <functional>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "proto/health.pb.h"
#include "site/access.h"

namespace corvane {
namespace {

// A request with one text of `bytes` bytes, set by `fill`.
template <typename Request>
std::function<std::unique_ptr<google::protobuf::Message>(size_t)> With(
    std::function<void(Request&, const std::string&)> fill) {
  // The function is copied into the closure, because the parameter is gone by the time a case
  // calls the result.
  return [fill](size_t bytes) {
    auto request = std::make_unique<Request>();
    // The character takes one byte, so `bytes` is exactly the size that the check measures.
    fill(*request, std::string(bytes, '\x01'));
    return request;
  };
}

// Each case builds its request anew for every size, once through CheckRequestBounds directly and
// then through AccessControl::Check, which shows that the access check applies the bounds itself.
TEST(RequestBoundsTest, EveryTextOfEveryRequestIsBoundedBeforeTheCallGoesOn) {
  const struct {
    std::string field;  // as the refusal names it
    size_t bound;
    std::function<std::unique_ptr<google::protobuf::Message>(size_t)> request;
  } cases[] = {
      {"Hostname", kMaxTextBytes, With<Client>([](Client& c, auto& t) { c.set_hostname(t); })},
      {"AppName", kMaxTextBytes, With<Client>([](Client& c, auto& t) { c.set_appname(t); })},
      {"AppVersion", kMaxTextBytes, With<Client>([](Client& c, auto& t) { c.set_appversion(t); })},
      {"CurrentTransaction", kMaxTextBytes,
       With<Client>([](Client& c, auto& t) { c.set_currenttransaction(t); })},
      {"ClientID", kMaxClientIdBytes, With<Client>([](Client& c, auto& t) { c.set_clientid(t); })},
      {"ClientID", kMaxClientIdBytes,
       With<ClientID>([](ClientID& c, auto& t) { c.set_clientid(t); })},
      {"CommonName", kMaxTextBytes,
       With<Certificate>([](Certificate& c, auto& t) { c.set_commonname(t); })},
      {"QRCode", kMaxTextBytes,
       With<VirtualService>([](VirtualService& v, auto& t) { v.set_qrcode(t); })},
      // A text inside the second of two documents.
      {"Documents.DocumentName", kMaxTextBytes, With<TransactionRequest>([](auto& r, auto& t) {
         // The first document is within the bound, so a refusal can come only from the second one.
         // This fails if the walk stops after the first element of a repeated field.
         r.add_documents()->set_documentname("ID");
         r.add_documents()->set_documentname(t);
       })},
      {"service", kMaxTextBytes,
       With<grpc::health::v1::HealthCheckRequest>([](auto& r, auto& t) { r.set_service(t); })},
  };
  const AccessControl open_gateway;  // no site CA: the bounds hold all the same
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // A text of exactly the bound has to pass, which catches an off-by-one comparison.
    EXPECT_TRUE(CheckRequestBounds(*c.request(c.bound)).ok());
    // Context and method name are the same for every case, so the outcome depends on the message
    // alone.
    EXPECT_TRUE(open_gateway.Check(nullptr, "/Info/Heartbeat", *c.request(c.bound)).ok());
    // One byte over the bound, then far over it: 15 << 10 is 15360 bytes.
    for (const size_t over : {c.bound + 1, size_t{15} << 10}) {
      const grpc::Status s = open_gateway.Check(nullptr, "/Info/Heartbeat", *c.request(over));
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      // The whole text is compared, for example "Hostname is too long: 256 bytes, at most 255 are
      // taken".
      EXPECT_EQ(s.error_message(), c.field + " is too long: " + std::to_string(over) +
                                       " bytes, at most " + std::to_string(c.bound) + " are taken");
    }
  }
}

}  // namespace
}  // namespace corvane
