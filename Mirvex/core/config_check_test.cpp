/*
 * Runs configCheck on records that start from configDefaults and differ in the edited fields, then
 * compares the status with the expected refusal. One test walks a table of edits, passing and
 * failing; the other breaks two settings and pins the complete message. Because the defaults
 * themselves must pass, which the first row checks, a refusal in a later row comes from the edit
 * of that row.
 */
#include "core/config_check.h"

#include "core/errors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace mirvex {
namespace {

using ::testing::HasSubstr;

// A captureless lambda converts to the plain function pointer `edit`, so the table needs no
// std::function. `what` is printed when the row fails.
struct Case {
  const char* what;
  void (*edit)(tConfig*);
  const char* refusal;  // "" when the record passes
};

// Several rows sit next to a limit or fix which check comes first. Ports 0 and 65536 are just
// outside the range. "htp:/bad url" has both a bad scheme and a space, and the space is reported
// since it is tested first. "::1:8085" splits at the last colon, leaving "::1", whose colons are
// refused outside brackets. In a path a tab (0x09) fails while a space (0x20) passes.
const Case kCases[] = {
    {"defaults", [](tConfig*) {}, ""},
    {"empty texts", [](tConfig* c) { c->APIServerListen = c->APIClientURL = c->CZServerURL = ""; },
     ""},
    // Trigger address
    {"listen on every interface", [](tConfig* c) { c->APIServerListen = ":8085"; }, ""},
    {"listen on IPv6", [](tConfig* c) { c->APIServerListen = "[::1]:8085"; }, ""},
    {"listen port too big", [](tConfig* c) { c->APIServerListen = "127.0.0.1:99999"; },
     "api_server_listen: port 99999 is not between 1 and 65535"},
    {"listen port 0", [](tConfig* c) { c->APIServerListen = "127.0.0.1:0"; },
     "api_server_listen: port 0 is not between 1 and 65535"},
    {"listen without port", [](tConfig* c) { c->APIServerListen = "127.0.0.1"; },
     "api_server_listen: has no port"},
    {"listen port not a number", [](tConfig* c) { c->APIServerListen = "127.0.0.1:80a"; },
     "api_server_listen: port 80a is not"},
    {"listen IPv6 unbracketed", [](tConfig* c) { c->APIServerListen = "::1:8085"; },
     "api_server_listen: is not a host name"},
    // Export receiver
    {"https receiver", [](tConfig* c) { c->APIClientURL = "https://recv.example:9290/api?a=1"; },
     ""},
    {"http receiver upper case", [](tConfig* c) { c->APIClientURL = "HTTP://10.0.0.1/x"; }, ""},
    {"receiver misspelt scheme", [](tConfig* c) { c->APIClientURL = "htp:/bad url"; },
     "api_client_url: contains spaces"},
    {"receiver other scheme", [](tConfig* c) { c->APIClientURL = "ftp://host/x"; },
     "api_client_url: is not an http:// or https:// address"},
    {"receiver without host", [](tConfig* c) { c->APIClientURL = "https:///x"; },
     "api_client_url: server is not a host name"},
    {"receiver with user", [](tConfig* c) { c->APIClientURL = "https://u:p@host/x"; },
     "api_client_url: must not hold a user name"},
    {"receiver bad port", [](tConfig* c) { c->APIClientURL = "https://host:70000/x"; },
     "api_client_url: server port 70000 is not between 1 and 65535"},
    {"receiver with line break", [](tConfig* c) { c->APIClientURL = "https://host/x\nHost: y"; },
     "api_client_url: contains spaces or control characters"},
    // Gateway address
    {"gateway host alone", [](tConfig* c) { c->CZServerURL = "edoklady.branch"; }, ""},
    {"gateway dns target", [](tConfig* c) { c->CZServerURL = "dns:///gw.example:50201"; }, ""},
    {"gateway as URL", [](tConfig* c) { c->CZServerURL = "https://edoklady bad::url"; },
     "cz_server_url: contains spaces"},
    {"gateway with scheme", [](tConfig* c) { c->CZServerURL = "https://gw:50201"; },
     "cz_server_url: is not host:port"},
    {"gateway port too big", [](tConfig* c) { c->CZServerURL = "gw:65536"; },
     "cz_server_url: port 65536 is not between 1 and 65535"},
    // Paths and choices
    {"relative export path", [](tConfig* c) { c->FileExportPath = "Export/out.json"; },
     "file_export_path: is not an absolute path"},
    {"photo path with control character",
     [](tConfig* c) { c->FileExportPathPhoto = "/tmp/a\tb.png"; },
     "file_export_path_photo: contains control characters"},
    {"signature path with spaces", [](tConfig* c) { c->FileExportPathSignature = "/tmp/a b.png"; },
     ""},
    {"unknown security mode", [](tConfig* c) { c->CZServerTLS = "Yes"; },
     "cz_server_tls: \"Yes\" is not one of no, yes, strict"},
    {"unknown QR output", [](tConfig* c) { c->CZQrOutput = "window"; },
     "cz_qr_output: \"window\" is not one of screen, printer, display"},
};

TEST(ConfigCheckTest, RefusesWhatCannotWorkByName) {
  for (const Case& c : kCases) {
    tConfig config = configDefaults("/var/lib/mirvex");
    c.edit(&config);
    const absl::Status s = configCheck(config);
    // HasSubstr would find an empty refusal in whatever message came back, so passing rows are
    // handled here and leave the loop body early.
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s;
      continue;
    }
    EXPECT_TRUE(absl::IsInvalidArgument(s)) << c.what << ": " << s;
    EXPECT_THAT(std::string(s.message()), HasSubstr(c.refusal)) << c.what;
    EXPECT_EQ(ErrorKindOf(s), ErrorKind::kSettingInvalid) << c.what;
  }
}

TEST(ConfigCheckTest, NamesEveryRefusedKeyAtOnce) {
  tConfig config = configDefaults("/var/lib/mirvex");
  // The host "x" is acceptable, so port 0 is the sole complaint about this key. The expected text
  // also fixes the separator "; " and the order in which configCheck looks at the keys:
  // api_server_listen before cz_qr_output.
  config.APIServerListen = "x:0";
  config.CZQrOutput = "?";
  EXPECT_EQ(configCheck(config).message(),
            "api_server_listen: port 0 is not between 1 and 65535; cz_qr_output: \"?\" is not one "
            "of screen, printer, display");
}

}  // namespace
}  // namespace mirvex
