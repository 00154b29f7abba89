#include "services.h"

#include <google/protobuf/util/json_util.h>

#include "absl/strings/str_format.h"
#include "core/config.h"
#include "core/log.h"
#include "core/password/password.h"
#include "desktop_shell.h"

namespace mirvex::shell {
namespace {

using velmor::OrderedJson;

// A gateway record in its JSON form: field names as keys, zero values left out.
OrderedJson protoJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(message, &text, options);
  return OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
}

template <typename T>
absl::StatusOr<OrderedJson> protoListJson(absl::StatusOr<std::vector<T>> list) {
  if (!list.ok()) return list.status();
  OrderedJson out = OrderedJson::array();
  for (const T& item : *list) out.push_back(protoJson(item));
  return out;
}

absl::StatusOr<std::string> stringArg(const OrderedJson& args, size_t index) {
  if (index >= args.size() || !args[index].is_string()) {
    return absl::InvalidArgumentError(absl::StrFormat("argument %d must be a string", index + 1));
  }
  return args[index].get<std::string>();
}

// A method without result answers null.
absl::StatusOr<OrderedJson> noResult(const absl::Status& status) {
  if (!status.ok()) return status;
  return OrderedJson(nullptr);
}

void bindMainService(BoundServices* s, App* app, DesktopShell* shell) {
  s->bind("MainService", "GetConfig", [app](const OrderedJson&) -> absl::StatusOr<OrderedJson> {
    if (absl::Status status = app->configLoad(); !status.ok()) {
      LogError("getConfig: %s\n", std::string(status.message()));
    }
    return configToJson(*app->config());
  });
  s->bind("MainService", "SetConfig",
          [app, shell](const OrderedJson& args) -> absl::StatusOr<OrderedJson> {
            if (args.empty() || !args[0].is_object()) {
              return absl::InvalidArgumentError("argument 1 must be an object");
            }
            tConfig edited;
            if (absl::Status status = configFromJson(args[0], &edited); !status.ok()) {
              return status;
            }
            if (absl::Status status = app->setConfig(std::move(edited)); !status.ok()) {
              return status;
            }
            if (app->config()->WV2Preload == 2 && !shell->windowTransactionExists()) {
              shell->windowTransactionShow(false);
            }
            return OrderedJson(nullptr);
          });
  s->bind("MainService", "CloseWindowTransaction", [shell](const OrderedJson&) {
    shell->windowTransactionClose();
    return noResult(absl::OkStatus());
  });
  s->bind("MainService", "CloseWindowConfig", [shell](const OrderedJson&) {
    shell->windowConfigClose();
    return noResult(absl::OkStatus());
  });
}

void bindEdokladyService(BoundServices* s, App* app) {
  GatewayConnection* gateway = &app->gateway();
  s->bind("EdokladyService", "GetGRPCStatus",
          [gateway](const OrderedJson&) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<StatusResponse> status = gateway->eDokladyGRPCGetStatus();
            if (!status.ok()) return status.status();
            return protoJson(*status);
          });
  s->bind("EdokladyService", "GetCertificate",
          [gateway](const OrderedJson&) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<std::string> name = gateway->eDokladyGRPCgetCertificate();
            if (!name.ok()) return name.status();
            return OrderedJson(*name);
          });
  s->bind("EdokladyService", "ListCertificates",
          [gateway](const OrderedJson&) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<std::vector<std::string>> names =
                gateway->eDokladyGRPClistCertificates();
            if (!names.ok()) return names.status();
            return OrderedJson(*names);
          });
  s->bind("EdokladyService", "SetCertificate",
          [gateway](const OrderedJson& args) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<std::string> name = stringArg(args, 0);
            if (!name.ok()) return name.status();
            return noResult(gateway->eDokladyGRPCsetCertificate(*name));
          });
  s->bind("EdokladyService", "VirtualServices", [gateway](const OrderedJson&) {
    return protoListJson(gateway->eDokladyGRPClistVirtualServices());
  });
  s->bind("EdokladyService", "DeleteVirtualService",
          [gateway](const OrderedJson& args) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<std::string> id = stringArg(args, 0);
            if (!id.ok()) return id.status();
            return noResult(gateway->eDokladyGRPCVirtualService(*id));
          });
  s->bind("EdokladyService", "ListClients",
          [gateway](const OrderedJson&) { return protoListJson(gateway->eDokladyListClients()); });
  s->bind("EdokladyService", "DeleteClient",
          [gateway](const OrderedJson& args) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<std::string> id = stringArg(args, 0);
            if (!id.ok()) return id.status();
            return noResult(gateway->eDokladyDeleteClient(*id));
          });
}

}  // namespace

void bindExportAndPassword(BoundServices* s, App* app, ResultExport* exporter) {
  s->bind("EdokladyService", "ExportData",
          [exporter](const OrderedJson&) { return noResult(exporter->ExportData()); });
  s->bind("MainService", "PasswordSet",
          [app](const OrderedJson& args) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<std::string> password = stringArg(args, 0);
            if (!password.ok()) return password.status();
            return noResult(tPassword(app->dataDir()).Set(*password));
          });
  s->bind("MainService", "PasswordIsSet", [app](const OrderedJson&) {
    return absl::StatusOr<OrderedJson>(tPassword(app->dataDir()).IsSet());
  });
  s->bind("MainService", "PasswordCheck",
          [app](const OrderedJson& args) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<std::string> password = stringArg(args, 0);
            if (!password.ok()) return password.status();
            return OrderedJson(tPassword(app->dataDir()).Check(*password));
          });
  s->bind("MainService", "PasswordDelete",
          [app](const OrderedJson&) { return noResult(tPassword(app->dataDir()).Delete()); });
}

void bindFlowPrintAndDisplay(BoundServices* s, Flow* flow, PrintQR* printQR, Epd* epd) {
  s->bind("EdokladyService", "StartTransaction",
          [flow](const OrderedJson& args) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<std::string> uuid = stringArg(args, 0);
            if (!uuid.ok()) return uuid.status();
            absl::StatusOr<tEdokladyQR> qr = flow->eDokladyGRPCstartServerTransaction(*uuid);
            if (!qr.ok()) return qr.status();
            return qrToJson(*qr);
          });
  s->bind("EdokladyService", "StartTransactionRequested", [flow](const OrderedJson&) {
    return absl::StatusOr<OrderedJson>(flow->StartTransactionRequested());
  });
  s->bind("EdokladyService", "ProcessTemplate",
          [printQR](const OrderedJson&) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<std::string> page = printQR->eDokladyProcessTemplate();
            if (!page.ok()) return page.status();
            return OrderedJson(*page);
          });
  s->bind("EdokladyService", "GetNewQRCode", [printQR](const OrderedJson&) {
    return noResult(printQR->eDokladyGetNewQRcodePrinter());
  });
  s->bind("EdokladyService", "SaveTemplate",
          [](const OrderedJson& args) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<std::string> text = stringArg(args, 0);
            if (!text.ok()) return text.status();
            return noResult(SaveTemplate(*text));
          });
  s->bind("EdokladyService", "LoadTemplate", [](const OrderedJson&) -> absl::StatusOr<OrderedJson> {
    absl::StatusOr<std::string> text = LoadTemplate();
    if (!text.ok()) return text.status();
    return OrderedJson(*text);
  });
  s->bind("MainService", "EpdGetConfig", [epd](const OrderedJson&) -> absl::StatusOr<OrderedJson> {
    if (absl::Status st = epd->Get(); !st.ok()) return st;
    return epdConfigToJson(epd->config());
  });
  s->bind("MainService", "EpdSetConfig",
          [epd](const OrderedJson& args) -> absl::StatusOr<OrderedJson> {
            if (args.empty() || !args[0].is_object()) {
              return absl::InvalidArgumentError("argument 1 must be an object");
            }
            absl::StatusOr<tEpdConfig> c = epdConfigFromJson(args[0]);
            if (!c.ok()) return c.status();
            return noResult(epd->Set(*c));
          });
  s->bind("MainService", "EpdListDevices",
          [epd](const OrderedJson&) -> absl::StatusOr<OrderedJson> {
            absl::StatusOr<std::vector<std::string>> devices = epd->epdListDevices();
            if (!devices.ok()) return devices.status();
            return OrderedJson(*devices);
          });
}

void bindServices(BoundServices* services, App* app, DesktopShell* shell) {
  bindMainService(services, app, shell);
  bindEdokladyService(services, app);
}

}  // namespace mirvex::shell
