/*
 * Converts a tConfig to and from JSON, supplies and repairs its values, and derives the file path
 * and service name that depend on terminal-server state. Two tables of keys and member pointers
 * drive both the reader and the writer, so the two directions agree on names. Reading is tolerant:
 * decoding carries on past a bad value and reports the first error, while configSanitize
 * separately trims text and resets out-of-range numbers. configFilePath and
 * configVirtualServiceName use the terminal-server fields, so configReadTerminalServer has to fill
 * those beforehand. The functions share no mutable state; they work on the record passed in.
 */
#include "core/config.h"

#include <INIReader.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <variant>

#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "core/trusted_file.h"
#include "velmor/datadir.h"
#include "velmor/files.h"

namespace mirvex {
namespace {

using velmor::OrderedJson;

using ConfigMember = std::variant<bool tConfig::*, int tConfig::*, std::string tConfig::*>;

// Ties a JSON key to the member it fills. With omitEmpty set, configToJson drops the key while the
// member equals its type's zero value; reading ignores the flag.
struct ConfigField {
  const char* key;
  ConfigMember member;
  bool omitEmpty;
};

// Every field but cz_datasets, which follows them, in file order.
const ConfigField kConfigFields[] = {
    {"api_server", &tConfig::APIServer, false},
    {"api_server_listen", &tConfig::APIServerListen, false},
    {"api_client", &tConfig::APIClient, false},
    {"api_client_url", &tConfig::APIClientURL, false},
    {"api_client_timeout", &tConfig::APIClientTimeout, false},
    {"api_client_export_empty", &tConfig::APIClientExportEmpty, false},
    {"api_client_ca_file", &tConfig::APIClientCAFile, true},
    {"file_export", &tConfig::FileExport, false},
    {"file_export_path", &tConfig::FileExportPath, false},
    {"file_export_path_photo", &tConfig::FileExportPathPhoto, false},
    {"file_export_path_signature", &tConfig::FileExportPathSignature, false},
    {"file_export_mode", &tConfig::FileExportMode, true},
    {"file_external_app", &tConfig::FileExternalApp, false},
    {"file_external_app_args", &tConfig::FileExternalAppArgs, false},
    {"logger", &tConfig::Logger, false},
    {"wv2_preload", &tConfig::WV2Preload, false},
    {"cz_qr_output", &tConfig::CZQrOutput, true},
    {"cz_server_url", &tConfig::CZServerURL, false},
    {"cz_server_tls", &tConfig::CZServerTLS, false},
    {"cz_server_timeout", &tConfig::CZServerTimeout, false},
    {"cz_server_ca_file", &tConfig::CZServerCAFile, true},
    {"cz_client_cert_file", &tConfig::CZClientCertFile, true},
    {"cz_client_key_file", &tConfig::CZClientKeyFile, true},
    {"cz_client_cert_name", &tConfig::CZClientCertName, true},
    {"cz_virtual_service", &tConfig::CZVirtualService, true},
    {"cz_default_dataset", &tConfig::CZDefaultDataSet, true},
};
constexpr char kDatasetsKey[] = "cz_datasets";

using DatasetIntField = std::pair<const char*, int tCZDataset::*>;

// The attribute modes and then the two codes, all left out of the file when 0, in file order.
const std::vector<DatasetIntField>& datasetIntFields() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. datasetFromJson and datasetToJson both walk this list, so an entry added here is read
  // as well as written.
  static const std::vector<DatasetIntField> fields =
      velmor::NamedMembers(&velmor::Attribute::key, kDatasetModes,
                           {{"issuing_state_code", &tCZDataset::IssuingStateCode},
                            {"document_class_code", &tCZDataset::DocumentClassCode}});
  return fields;
}

// Strips both ends and keeps inner blanks: for " a b \r\n" begin is 1 and the last kept index is
// 3, so 3 characters, "a b", remain.
std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = s.find_first_not_of(kSpace);
  // Blank or empty text has no first kept character; without this return, substr would throw on
  // npos.
  if (begin == std::string_view::npos) return "";
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

void trim(std::string* s) { *s = trimmed(*s); }

// Both bounds are inclusive, and a value outside them is replaced rather than clamped: with 1, 300
// and fallback 10, a value of 301 becomes 10, not 300.
int inRange(int value, int lo, int hi, int fallback) {
  return value >= lo && value <= hi ? value : fallback;
}

// Remembers the first error while decoding goes on.
void keepFirst(absl::Status* first, absl::Status status) {
  if (first->ok() && !status.ok()) *first = std::move(status);
}

// Reads through a 64-bit value so that a number too large for int, such as 3000000000, is reported
// as a type error instead of being cut down. On error *out is untouched.
absl::Status getInt(const OrderedJson& object, std::string_view record, std::string_view key,
                    int* out) {
  // Starting from the current value means an absent key writes the same number back. It also means
  // that only a key present in the object can fail the range test, so the JsonMember result below
  // can be dereferenced.
  int64_t value = *out;
  if (absl::Status s = velmor::JsonGetInt(object, record, key, &value); !s.ok()) return s;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return velmor::JsonTypeError(*velmor::JsonMember(object, key), record, key, "int");
  }
  *out = static_cast<int>(value);
  return absl::OkStatus();
}

// Fills *d as far as the values allow; a bad member keeps what *d held and does not stop the ones
// after it.
absl::Status datasetFromJson(const OrderedJson& json, tCZDataset* d) {
  constexpr std::string_view kRecord = "tConfig.cz_datasets";
  if (!json.is_object()) return velmor::JsonTypeError(json, "tConfig", kDatasetsKey, "tCZDataset");
  absl::Status first;
  keepFirst(&first, velmor::JsonGetString(json, kRecord, "uuid", &d->UUID));
  keepFirst(&first, velmor::JsonGetString(json, kRecord, "dataset_name", &d->DatasetName));
  keepFirst(&first, velmor::JsonGetString(json, kRecord, "document_name", &d->DocumentName));
  for (const auto& [key, member] : datasetIntFields()) {
    keepFirst(&first, getInt(json, kRecord, key, &(d->*member)));
  }
  return first;
}

// The value of one of the terminal-server file's boolean keys.
bool iniBool(const std::string& value) {
  static const char* const kTrue[] = {"1",   "t",   "T",   "y",  "true", "TRUE", "True",
                                      "yes", "YES", "Yes", "on", "ON",   "On"};
  // The comparison is exact, so any spelling not listed, and an empty value, counts as false.
  for (const char* t : kTrue) {
    if (value == t) return true;
  }
  return false;
}

std::string envOrEmpty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  // Callers cannot tell unset from set but empty.
  return v ? v : "";
}

constexpr unsigned kExportFileMode = 0600;

// The mode of octal `text`, or nothing when it is not one that export files may have.
std::optional<unsigned> exportModeOf(std::string_view text) {
  // Empty text ends here too, which is how an unset mode reaches the default in
  // configExportFileMode.
  if (text.size() < 3 || text.size() > 4) return std::nullopt;
  unsigned mode = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '7') return std::nullopt;
    // Each digit shifts the earlier ones by three bits: "0640" runs 0, 6, 52, 416, and 416 is
    // octal 0640.
    mode = mode * 8 + static_cast<unsigned>(ch - '0');
  }
  // The first test rejects bits beyond read and write, so 0700 and 1600 fail; the second demands
  // owner read and write, so 0440 fails.
  if ((mode & ~0666u) != 0 || (mode & kExportFileMode) != kExportFileMode) return std::nullopt;
  return mode;
}

}  // namespace

// Members not assigned here keep the initial values from the struct, so the exports start switched
// off and the dataset list starts empty.
tConfig configDefaults(const std::string& dataDir) {
  tConfig c;
  c.APIServer = false;
  c.APIServerListen = "127.0.0.1:8085";
  c.APIClientURL = "https://127.0.0.1:9290/api/v1/scannerdata";
  c.APIClientTimeout = 10;
  c.FileExportPath = velmor::JoinPath({dataDir, "Export", "Mirvex.json"});
  c.FileExportPathPhoto = velmor::JoinPath({dataDir, "Export", "Mirvex_photo.jpg"});
  c.FileExportPathSignature = velmor::JoinPath({dataDir, "Export", "Mirvex_signature.png"});
  c.FileExternalApp = "xdg-open";
  // Copies the path set above, so it has to come after that assignment; later changes to the
  // export path do not carry over.
  c.FileExternalAppArgs = c.FileExportPath;
  c.CZQrOutput = "printer";
  c.CZServerURL = "127.0.0.1:50201";
  c.CZServerTLS = "no";
  c.CZServerTimeout = 5;
  return c;
}

void configSanitize(tConfig* c) {
  trim(&c->APIServerListen);
  trim(&c->APIClientURL);
  c->APIClientTimeout = inRange(c->APIClientTimeout, 1, 300, 10);
  trim(&c->APIClientCAFile);
  trim(&c->FileExportPath);
  trim(&c->FileExportPathPhoto);
  trim(&c->FileExportPathSignature);
  trim(&c->FileExportMode);
  // Runs after the trim because surrounding blanks would fail the length and digit tests: " 0640"
  // has five characters.
  if (!exportModeOf(c->FileExportMode)) c->FileExportMode.clear();
  trim(&c->FileExternalApp);
  trim(&c->FileExternalAppArgs);
  trim(&c->Logger);
  c->WV2Preload = inRange(c->WV2Preload, 0, 2, 0);
  trim(&c->CZQrOutput);
  trim(&c->CZServerURL);
  trim(&c->CZServerTLS);
  c->CZServerTimeout = inRange(c->CZServerTimeout, 1, 60, 5);
  trim(&c->CZServerCAFile);
  trim(&c->CZClientCertFile);
  trim(&c->CZClientKeyFile);
  trim(&c->CZClientCertName);
  trim(&c->CZVirtualService);
  trim(&c->CZDefaultDataSet);
  for (tCZDataset& d : c->CZDatasets) {
    trim(&d.UUID);
    trim(&d.DatasetName);
    trim(&d.DocumentName);
  }
}

unsigned configExportFileMode(const tConfig& c) {
  // Parses the text again instead of relying on configSanitize, so a record that was not sanitized
  // also falls back to 0600 when its mode is unacceptable.
  return exportModeOf(c.FileExportMode).value_or(kExportFileMode);
}

bool configValid(const tConfig& c) {
  // Tests presence only: the address is not parsed and the datasets' contents are not examined.
  return !c.CZServerURL.empty() && c.CZServerTimeout != 0 && !c.CZDatasets.empty();
}

bool isValidUUID(std::string_view text) {
  static const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  // The pattern has no anchors, but it matches exactly 36 characters, so together with the length
  // test a search can succeed only on the whole text.
  return text.size() == 36 && std::regex_search(text.begin(), text.end(), kUUID);
}

OrderedJson datasetToJson(const tCZDataset& d) {
  OrderedJson j = OrderedJson::object();
  j["uuid"] = d.UUID;
  j["dataset_name"] = d.DatasetName;
  j["document_name"] = d.DocumentName;
  for (const auto& [key, member] : datasetIntFields()) {
    // A left-out key reads back as 0, because configFromJson decodes into freshly constructed
    // datasets.
    if (d.*member != 0) j[key] = d.*member;
  }
  return j;
}

OrderedJson configToJson(const tConfig& c) {
  OrderedJson j = OrderedJson::object();
  for (const ConfigField& f : kConfigFields) {
    std::visit(
        [&](auto member) {
          const auto& value = c.*member;
          // Compares with a value-initialized object of the member's own type: false, 0 or an
          // empty string.
          if (f.omitEmpty && value == std::remove_cvref_t<decltype(value)>{}) return;
          j[f.key] = value;
        },
        f.member);
  }
  if (!c.CZDatasets.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const tCZDataset& d : c.CZDatasets) list.push_back(datasetToJson(d));
    j[kDatasetsKey] = std::move(list);
  }
  return j;
}

// An error does not mean that *c is unchanged: fields with usable values have already been taken.
// With several bad values, the error returned follows the order of kConfigFields, not the order in
// the JSON text.
absl::Status configFromJson(const OrderedJson& json, tConfig* c) {
  if (!json.is_object()) return velmor::JsonTypeError(json, "", "tConfig", "tConfig");
  constexpr std::string_view kRecord = "tConfig";
  absl::Status first;
  for (const ConfigField& f : kConfigFields) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(c->*member)>;
          // The choice must be made at compile time, since each getter takes a pointer to its own
          // type and the other branches would not compile for this member.
          if constexpr (std::is_same_v<T, bool>) {
            keepFirst(&first, velmor::JsonGetBool(json, kRecord, f.key, &(c->*member)));
          } else if constexpr (std::is_same_v<T, int>) {
            keepFirst(&first, getInt(json, kRecord, f.key, &(c->*member)));
          } else {
            keepFirst(&first, velmor::JsonGetString(json, kRecord, f.key, &(c->*member)));
          }
        },
        f.member);
  }
  if (const OrderedJson* list = velmor::JsonMember(json, kDatasetsKey); list != nullptr) {
    // An explicit null empties the list, whereas an absent key skips this block and keeps the
    // datasets already held.
    if (list->is_null()) {
      c->CZDatasets.clear();
    } else if (!list->is_array()) {
      keepFirst(&first, velmor::JsonTypeError(*list, kRecord, kDatasetsKey, "[]tCZDataset"));
    } else {
      // The new list replaces the old one as a whole, without merging. An element that is not an
      // object still takes its place as a default dataset, so positions match the JSON array.
      std::vector<tCZDataset> datasets(list->size());
      for (size_t i = 0; i < list->size(); ++i) {
        keepFirst(&first, datasetFromJson((*list)[i], &datasets[i]));
      }
      c->CZDatasets = std::move(datasets);
    }
  }
  return first;
}

std::string configFileText(const tConfig& c) {
  tConfig stored = c;
  // Cleared on a copy, so the caller's record keeps the name; being empty, the field is then
  // dropped by its omitEmpty flag.
  stored.CZVirtualService.clear();
  return velmor::JsonIndent(configToJson(stored));
}

std::string configFilePath(const std::string& dataDir, const tConfig& c) {
  if (c.ts && c.tsExtraConfigMode) {
    // The client name comes from the remote machine: keep it inside one file name.
    const std::string client =
        absl::StrReplaceAll(envOrEmpty(c.tsClientIdentification), {{"/", "_"}});
    // A client value of "a/b" gives config-a_b.json; an unset variable gives config-.json.
    return velmor::JoinPath({dataDir, absl::StrFormat("config-%s.json", client)});
  }
  return velmor::JoinPath({dataDir, "config.json"});
}

absl::Status configReadTerminalServer(const std::string& dataDir, tConfig* c) {
  const std::string path = velmor::JoinPath({dataDir, "terminal-server.ini"});
  // Reset first, so that a missing or refused file cannot leave state from an earlier read in the
  // record.
  c->ts = false;
  c->tsClientIdentification.clear();
  c->tsExtraConfigMode = false;
  if (!velmor::FileExists(path)) return absl::OkStatus();
  absl::StatusOr<std::string> text = ReadTrustedFile(path);
  if (!text.ok()) return text.status();
  // Set once the file has been read but before it is parsed, so a parse error returns with ts on,
  // no client variable name and the extra mode off.
  c->ts = true;
  INIReader ini(text->data(), text->size());
  if (ini.ParseError() != 0) {
    return absl::InvalidArgumentError(
        absl::StrFormat("%s: parse error on line %d", path, ini.ParseError()));
  }
  c->tsClientIdentification = ini.Get("global", "ClientIdentification", "");
  // The default passed to Get covers an absent key; this line also covers one that is present with
  // an empty value.
  if (c->tsClientIdentification.empty()) c->tsClientIdentification = "CLIENTNAME";
  c->tsExtraConfigMode = iniBool(ini.Get("global", "ExtraConfig", ""));
  return absl::OkStatus();
}

std::string configVirtualServiceName(std::string_view hostname, const tConfig& c) {
  // A name without a dot is taken whole, because find then returns npos. For "ws1.example.org" the
  // result is "ws1", and in terminal-server mode with a client value of "PC7" it is "ws1-PC7".
  std::string name(hostname.substr(0, hostname.find('.')));
  if (c.ts) name = absl::StrFormat("%s-%s", name, envOrEmpty(c.tsClientIdentification));
  return name;
}

}  // namespace mirvex
