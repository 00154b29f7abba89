/*
 * Connects the method names the pages call to the core and the shell, translating arguments and
 * results between JSON and C++ types. A call arrives as an array of arguments; the bound lambda
 * checks what it needs, calls the core or shell and returns JSON or an error status, whose text
 * the page sees as a rejected promise. The small helpers at the top cover the recurring shapes:
 * one text argument, a list of records, a plain value, no result. The lambdas hold bare pointers
 * and may run side by side on threads other than the UI thread, so they keep no state of their
 * own.
 */
#include "shell/services.h"

#include "absl/strings/str_format.h"
#include "core/config.h"
#include "shell/desktop_shell.h"

namespace mirvex::shell {
namespace {

using velmor::OrderedJson;
using Result = absl::StatusOr<OrderedJson>;

// The gateway's records in their JSON form: field names as keys, zero values left out.
void putField(OrderedJson* j, const char* key, const std::string& value) {
  if (!value.empty()) (*j)[key] = value;
}

// A page must read a missing key as the zero value: a gateway that is not ready, with Status "x"
// and no application name, becomes {"Status":"x"}, without "Ready".
OrderedJson recordJson(const GatewayStatus& s) {
  OrderedJson j = OrderedJson::object();
  if (s.Ready) j["Ready"] = true;
  putField(&j, "Status", s.Status);
  putField(&j, "AppName", s.AppName);
  putField(&j, "AppVersion", s.AppVersion);
  return j;
}

OrderedJson recordJson(const GatewayClient& c) {
  OrderedJson j = OrderedJson::object();
  putField(&j, "ClientID", c.ClientID);
  putField(&j, "Hostname", c.Hostname);
  putField(&j, "Timestamp", c.Timestamp);
  putField(&j, "AppName", c.AppName);
  putField(&j, "AppVersion", c.AppVersion);
  putField(&j, "VirtualServiceID", c.VirtualServiceID);
  putField(&j, "QRCodeValidTo", c.QRCodeValidTo);
  putField(&j, "CurrentTransaction", c.CurrentTransaction);
  return j;
}

OrderedJson recordJson(const GatewayCertificate& c) {
  OrderedJson j = OrderedJson::object();
  // Unlike the other fields, the name is written even when empty, so each entry of a certificate
  // list has this key.
  j["Name"] = c.Name;
  if (c.NotAfter != 0) j["NotAfter"] = c.NotAfter;
  return j;
}

OrderedJson recordJson(const GatewayVirtualService& v) {
  OrderedJson j = OrderedJson::object();
  putField(&j, "VirtualServiceID", v.VirtualServiceID);
  putField(&j, "VirtualServiceName", v.VirtualServiceName);
  putField(&j, "QRCode", v.QRCode);
  putField(&j, "QRCodeValidTo", v.QRCodeValidTo);
  return j;
}

// The overload of recordJson is picked by the element type, so a new kind of record needs only its
// own overload above. An empty list answers [], not null, because the result starts as an array.
template <typename T>
Result recordListJson(absl::StatusOr<std::vector<T>> list) {
  if (!list.ok()) return list.status();
  OrderedJson out = OrderedJson::array();
  for (const T& item : *list) out.push_back(recordJson(item));
  return out;
}

// A value the JSON library takes as it is (text, list of texts, flag).
template <typename T>
Result plainJson(absl::StatusOr<T> value) {
  if (!value.ok()) return value.status();
  return OrderedJson(*value);
}

// A method without result answers null.
Result noResult(const absl::Status& status) {
  if (!status.ok()) return status;
  return OrderedJson(nullptr);
}

// The index counts from 0, the message from 1: a missing or non-text args[0] is reported as
// "argument 1 must be a string". Further arguments are ignored.
absl::StatusOr<std::string> stringArg(const OrderedJson& args, size_t index) {
  if (index >= args.size() || !args[index].is_string()) {
    return absl::InvalidArgumentError(absl::StrFormat("argument %d must be a string", index + 1));
  }
  return args[index].get<std::string>();
}

absl::StatusOr<OrderedJson> objectArg(const OrderedJson& args) {
  if (args.empty() || !args[0].is_object()) {
    return absl::InvalidArgumentError("argument 1 must be an object");
  }
  return args[0];
}

// Binds a method whose one argument is a text.
void bindWithText(BoundServices* s, const char* service, const char* method,
                  std::function<Result(const std::string&)> run) {
  // The closure takes over `run`, which therefore lives as long as the binding. A call with [7]
  // ends at the type check and `run` is not reached.
  s->bind(service, method, [run = std::move(run)](const OrderedJson& args) -> Result {
    absl::StatusOr<std::string> text = stringArg(args, 0);
    if (!text.ok()) return text.status();
    return run(*text);
  });
}

void bindSettings(BoundServices* s, PageRequests* core, DesktopShell* shell) {
  s->bind("MainService", "GetConfig",
          [core](const OrderedJson&) -> Result { return configToJson(*core->reloadConfig()); });
  s->bind("MainService", "SetConfig", [core, shell](const OrderedJson& args) -> Result {
    absl::StatusOr<OrderedJson> object = objectArg(args);
    if (!object.ok()) return object.status();
    // The settings are read into a separate object first, so JSON that cannot be converted is
    // refused before the core's settings are touched.
    tConfig edited;
    if (absl::Status status = configFromJson(*object, &edited); !status.ok()) return status;
    if (absl::Status status = core->setConfig(std::move(edited)); !status.ok()) return status;
    // Asks the core for the mode, since `edited` has been moved from. Mode 2 keeps a hidden
    // transaction window ready: it is created here if there is none, while an existing one is left
    // alone, because showing it again would reload its page.
    if (core->config()->WV2Preload == 2 && !shell->windowTransactionExists()) {
      shell->windowTransactionShow(false);
    }
    return OrderedJson(nullptr);
  });
  bindWithText(s, "MainService", "PasswordSet", [core](const std::string& password) {
    return noResult(core->setPassword(password));
  });
  s->bind("MainService", "PasswordIsSet",
          [core](const OrderedJson&) { return Result(core->passwordIsSet()); });
  bindWithText(s, "MainService", "PasswordCheck", [core](const std::string& password) {
    return Result(core->checkPassword(password));
  });
  s->bind("MainService", "PasswordDelete",
          [core](const OrderedJson&) { return noResult(core->deletePassword()); });
}

// These calls come from a bound call's thread, so the shell's close methods must cope with being
// called outside the UI thread. The page gets null whether or not a window was open.
void bindWindows(BoundServices* s, DesktopShell* shell) {
  s->bind("MainService", "CloseWindowTransaction", [shell](const OrderedJson&) {
    shell->windowTransactionClose();
    return noResult(absl::OkStatus());
  });
  s->bind("MainService", "CloseWindowConfig", [shell](const OrderedJson&) {
    shell->windowConfigClose();
    return noResult(absl::OkStatus());
  });
}

void bindGateway(BoundServices* s, PageRequests* core) {
  // The return type is spelled out because the two returns differ in type, a status and a JSON
  // object; without it the lambda would not compile. The same holds for the other lambdas marked
  // this way.
  s->bind("EdokladyService", "GetGRPCStatus", [core](const OrderedJson&) -> Result {
    absl::StatusOr<GatewayStatus> status = core->gatewayStatus();
    if (!status.ok()) return status.status();
    return recordJson(*status);
  });
  // Answers the plain value, whereas ListCertificates answers objects with "Name" and, when known,
  // "NotAfter".
  s->bind("EdokladyService", "GetCertificate",
          [core](const OrderedJson&) { return plainJson(core->certificate()); });
  s->bind("EdokladyService", "ListCertificates",
          [core](const OrderedJson&) { return recordListJson(core->certificates()); });
  bindWithText(s, "EdokladyService", "SetCertificate",
               [core](const std::string& name) { return noResult(core->setCertificate(name)); });
  s->bind("EdokladyService", "VirtualServices",
          [core](const OrderedJson&) { return recordListJson(core->virtualServices()); });
  bindWithText(s, "EdokladyService", "DeleteVirtualService",
               [core](const std::string& id) { return noResult(core->deleteVirtualService(id)); });
  s->bind("EdokladyService", "ListClients",
          [core](const OrderedJson&) { return recordListJson(core->clients()); });
  bindWithText(s, "EdokladyService", "DeleteClient",
               [core](const std::string& id) { return noResult(core->deleteClient(id)); });
}

void bindVerificationAndPrint(BoundServices* s, PageRequests* core) {
  bindWithText(s, "EdokladyService", "StartTransaction", [core](const std::string& uuid) -> Result {
    // The argument is only checked to be a text here; whether it names a usable dataset is for the
    // core to decide, and its error goes to the page unchanged.
    absl::StatusOr<tEdokladyQR> qr = core->startTransaction(uuid);
    if (!qr.ok()) return qr.status();
    return qrToJson(*qr);
  });
  s->bind("EdokladyService", "StartTransactionRequested",
          [core](const OrderedJson&) { return Result(core->takeStartRequest()); });
  s->bind("EdokladyService", "ExportData",
          [core](const OrderedJson&) { return noResult(core->exportData()); });
  s->bind("EdokladyService", "ProcessTemplate",
          [core](const OrderedJson&) { return plainJson(core->printPage()); });
  // The answer is only null: a page that wants to show the result has to fetch it with another
  // call.
  s->bind("EdokladyService", "GetNewQRCode",
          [core](const OrderedJson&) { return noResult(core->renewPrintedQR()); });
  bindWithText(s, "EdokladyService", "SaveTemplate",
               [core](const std::string& text) { return noResult(core->saveTemplate(text)); });
  s->bind("EdokladyService", "LoadTemplate",
          [core](const OrderedJson&) { return plainJson(core->loadTemplate()); });
}

void bindDisplay(BoundServices* s, PageRequests* core) {
  s->bind("MainService", "EpdGetConfig", [core](const OrderedJson&) -> Result {
    absl::StatusOr<tEpdConfig> config = core->displayConfig();
    if (!config.ok()) return config.status();
    return epdConfigToJson(*config);
  });
  s->bind("MainService", "EpdSetConfig", [core](const OrderedJson& args) -> Result {
    absl::StatusOr<OrderedJson> object = objectArg(args);
    if (!object.ok()) return object.status();
    // Second of two checks before the core is called: the argument must be an object, and its
    // fields must convert. If either fails, setDisplayConfig() is not called.
    absl::StatusOr<tEpdConfig> config = epdConfigFromJson(*object);
    if (!config.ok()) return config.status();
    return noResult(core->setDisplayConfig(*config));
  });
  s->bind("MainService", "EpdListDevices",
          [core](const OrderedJson&) { return plainJson(core->displayDevices()); });
}

}  // namespace

// The service and method names are plain strings that the pages repeat in their calls: a renamed
// one still compiles, but the page then gets "unknown method". Bind before the first page loads,
// as a page may call as soon as it runs.
void bindServices(BoundServices* services, PageRequests* core, DesktopShell* shell) {
  bindSettings(services, core, shell);
  bindWindows(services, shell);
  bindGateway(services, core);
  bindVerificationAndPrint(services, core);
  bindDisplay(services, core);
}

}  // namespace mirvex::shell
