// The desktop configuration record, its datasets and its file `config.json`.
//
// The record is a plain value: the functions here neither lock nor log, and they are safe
// to call from any thread on records that the caller owns. The process-wide record, its
// guard and the load/save steps that touch the gateway connection and the shell belong to
// mirvex::App (app.h).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "velmor/gojson.h"
#include "verification/attributes.h"

namespace mirvex {

// Attribute request modes of a dataset.
enum AttributeMode : int { kModeNone = 0, kModeCheck = 1, kModeProcess = 2 };

// A named choice of document attributes to request. Fields in file order.
struct tCZDataset {
  std::string UUID;          // "uuid", canonical lower-case UUID text
  std::string DatasetName;   // "dataset_name"
  std::string DocumentName;  // "document_name", passed unchanged to the gateway
  // The modes of the attributes, in the order of velmor::kAttributes (kDatasetModes).
  int Portrait = 0;
  int FamilyName = 0;
  int GivenName = 0;
  int ResidentAddress = 0;
  int PersonalNumber = 0;
  int BirthDate = 0;
  int BirthPlace = 0;
  int Nationality = 0;
  int Sex = 0;
  int SignatureUsualMark = 0;
  int DocumentNumber = 0;
  int IssueDate = 0;
  int ExpiryDate = 0;
  int IssuingAuthority = 0;
  int ChangeOfData = 0;
  int OfficialRecords = 0;
  int MaritalStatus = 0;
  int Title = 0;
  int AgeOver15 = 0;
  int AgeOver18 = 0;
  int AgeOver21 = 0;
  int AgeOver60 = 0;
  int AgeOver65 = 0;
  // Stored and shown only.
  int IssuingStateCode = 0;
  int DocumentClassCode = 0;

  bool operator==(const tCZDataset&) const = default;
};

// The member of tCZDataset that holds the mode of each attribute of velmor::kAttributes, in
// the table's order.
inline constexpr auto kDatasetModes = std::to_array<int tCZDataset::*>({
    &tCZDataset::Portrait,           &tCZDataset::FamilyName,       &tCZDataset::GivenName,
    &tCZDataset::ResidentAddress,    &tCZDataset::PersonalNumber,   &tCZDataset::BirthDate,
    &tCZDataset::BirthPlace,         &tCZDataset::Nationality,      &tCZDataset::Sex,
    &tCZDataset::SignatureUsualMark, &tCZDataset::DocumentNumber,   &tCZDataset::IssueDate,
    &tCZDataset::ExpiryDate,         &tCZDataset::IssuingAuthority, &tCZDataset::ChangeOfData,
    &tCZDataset::OfficialRecords,    &tCZDataset::MaritalStatus,    &tCZDataset::Title,
    &tCZDataset::AgeOver15,          &tCZDataset::AgeOver18,        &tCZDataset::AgeOver21,
    &tCZDataset::AgeOver60,          &tCZDataset::AgeOver65,
});
static_assert(kDatasetModes.size() == velmor::kAttributeCount);

// The configuration record. A default-constructed record holds zero values (the state a
// decoder starts from); configDefaults() gives the record of a first start.
struct tConfig {
  bool APIServer = false;             // "api_server"
  std::string APIServerListen;        // "api_server_listen"
  bool APIClient = false;             // "api_client"
  std::string APIClientURL;           // "api_client_url"
  int APIClientTimeout = 0;           // "api_client_timeout", seconds
  bool APIClientExportEmpty = false;  // "api_client_export_empty"
  // The CA or certificate file the HTTP export trusts for its receiver instead of the
  // system's roots; omitted when empty (then the system's roots).
  std::string APIClientCAFile;          // "api_client_ca_file"
  bool FileExport = false;              // "file_export"
  std::string FileExportPath;           // "file_export_path"
  std::string FileExportPathPhoto;      // "file_export_path_photo"
  std::string FileExportPathSignature;  // "file_export_path_signature"
  // Permission bits of the export files as octal text ("0640"): for a receiving program
  // that reads them as another user. Omitted when empty, which means 0600 (the clerk only).
  std::string FileExportMode;       // "file_export_mode"
  std::string FileExternalApp;      // "file_external_app"
  std::string FileExternalAppArgs;  // "file_external_app_args"
  std::string Logger;               // "logger"
  int WV2Preload = 0;               // "wv2_preload"
  std::string CZQrOutput;           // "cz_qr_output", omitted when empty
  std::string CZServerURL;          // "cz_server_url"
  std::string CZServerTLS;          // "cz_server_tls"
  int CZServerTimeout = 0;          // "cz_server_timeout", seconds
  // The CA certificate (PEM) that the TLS mode "strict" trusts for the gateway instead of
  // the system's store; omitted when empty.
  std::string CZServerCAFile;  // "cz_server_ca_file"
  // The workstation's certificate (PEM, chain allowed) and its private key (PEM, mode 0600)
  // that the gateway connection presents in the TLS modes; both omitted when empty.
  std::string CZClientCertFile;  // "cz_client_cert_file"
  std::string CZClientKeyFile;   // "cz_client_key_file"
  // Instead of the two files: the name (subject common name) under which the user's
  // certificate store lists the workstation's certificate; omitted when empty.
  std::string CZClientCertName;        // "cz_client_cert_name"
  std::string CZVirtualService;        // "cz_virtual_service", computed, never stored
  std::string CZDefaultDataSet;        // "cz_default_dataset", omitted when empty
  std::vector<tCZDataset> CZDatasets;  // "cz_datasets", omitted when empty

  // Terminal-server state: set only by configLoad, never in the file nor the web form.
  bool ts = false;
  std::string tsClientIdentification;
  bool tsExtraConfigMode = false;

  bool operator==(const tConfig&) const = default;
};

// The record of a first start; the export paths lie below `dataDir`.
tConfig configDefaults(const std::string& dataDir);

// Trims the text fields named trimmed (space, tab, CR, LF at both ends) and puts values
// outside their range back to the default: api_client_timeout 1..300 else 10,
// cz_server_timeout 1..60 else 5, wv2_preload 0..2 else 0, file_export_mode as
// configExportFileMode says else empty. Dataset uuid, dataset_name and document_name are
// trimmed.
void configSanitize(tConfig* config);

// The permission bits of the export files: `file_export_mode`, or 0600 when it is empty.
// configSanitize has cleared a value that is not 3 or 4 octal digits, grants more than read
// and write, or leaves the clerk without both.
unsigned configExportFileMode(const tConfig& config);

// Usable for a verification: a server address, a non-zero time-out and a dataset.
bool configValid(const tConfig& config);

// Exactly 36 bytes in canonical lower-case UUID form.
bool isValidUUID(std::string_view text);

// The JSON object of the file and of the web interface: keys in record order, omitted keys
// left out when empty or 0, terminal-server state never present. `cz_virtual_service` is
// present when not empty (the web interface shows it); configFileText leaves it out.
velmor::OrderedJson configToJson(const tConfig& config);
velmor::OrderedJson datasetToJson(const tCZDataset& dataset);

// Applies the members of `json` to `*config`: keys match without regard to case, unknown
// keys are ignored, absent keys keep what `*config` holds. A value of the wrong type leaves
// its field unchanged while every other key is taken; the first such error is returned
// ("json: cannot unmarshal string into field tConfig.cz_server_timeout of type int").
// A `json` that is not an object changes nothing and returns an error. Terminal-server
// state is never read from JSON.
absl::Status configFromJson(const velmor::OrderedJson& json, tConfig* config);

// The exact bytes of the configuration file: two-space indentation, < > & escaped,
// `cz_virtual_service` left out, no final line break.
std::string configFileText(const tConfig& config);

// The configuration file's path: `dataDir`/config.json, or `dataDir`/config-<client>.json
// when `ts` and `tsExtraConfigMode` are set, <client> being the value of the environment
// variable named by `tsClientIdentification`.
std::string configFilePath(const std::string& dataDir, const tConfig& config);

// Terminal-server state read from `dataDir`/terminal-server.ini into `*config` (ts,
// tsClientIdentification, tsExtraConfigMode). A missing file leaves terminal-server mode
// off, and so does a file that another local user could have written: then its refusal is
// returned (kind ErrorKind::kFileUntrusted, ReadTrustedFile). A file that cannot be read or
// parsed is an error naming the file.
absl::Status configReadTerminalServer(const std::string& dataDir, tConfig* config);

// The virtual service name: the host name up to its first '.', in terminal-server mode
// followed by "-" and the value of the client variable.
std::string configVirtualServiceName(std::string_view hostname, const tConfig& config);

}  // namespace mirvex
