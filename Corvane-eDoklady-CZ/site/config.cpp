/*
 * Turns the gateway's configuration record into JSON text and back, and decides whether an extra
 * instance may run beside the host's first one. Decoding writes over a record the caller has
 * already filled, normally from DefaultConfig, and encoding leaves out optional settings that
 * still have their default; the two fit together only with that starting point. Decoding stops at
 * the first error and may by then have changed some fields, so a caller should decode into a
 * record it can throw away. The check beside the first instance uses the same decoder on that
 * instance's text.
 */
#include "site/config.h"

#include "absl/strings/str_cat.h"
#include "velmor/gojson.h"

namespace corvane {
namespace {

// A list of texts; a missing member or null leaves `*out` as it is.
absl::Status DecodeNames(const velmor::OrderedJson& object, std::string_view name,
                         std::vector<std::string>* out) {
  const velmor::OrderedJson* list = velmor::JsonMember(object, name);
  if (list == nullptr || list->is_null()) return absl::OkStatus();
  if (!list->is_array()) return velmor::JsonTypeError(*list, "tConfig", name, "[]string");
  // Collected apart from `*out`, so a list that fails halfway changes nothing: with ["a", 1] the
  // "a" is dropped together with the error. An empty list is valid and replaces the earlier names
  // with none.
  std::vector<std::string> names;
  for (const velmor::OrderedJson& item : *list) {
    if (!item.is_string()) return velmor::JsonTypeError(item, "tConfig", name, "string");
    names.push_back(item.get<std::string>());
  }
  *out = std::move(names);
  return absl::OkStatus();
}

// A bound of at least 1; a missing member or null leaves `*out` as it is.
absl::Status DecodeBound(const velmor::OrderedJson& object, std::string_view name, int64_t* out) {
  // Starts from the present value, so when the member is absent that value passes through the
  // range check and is stored back unchanged.
  int64_t value = *out;
  if (absl::Status s = velmor::JsonGetInt(object, "tConfig", name, &value); !s.ok()) return s;
  // Zero and negative numbers are refused with the value in the message, for example
  // "tConfig.maxConnections must be at least 1, not 0".
  if (value < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("tConfig.", std::string(name), " must be at least 1, not ", value));
  }
  *out = value;
  return absl::OkStatus();
}

}  // namespace

tConfig DefaultConfig(const Instance& instance) {
  tConfig config;
  config.grpcServerPort = instance.DefaultPort();
  return config;
}

// The order of these assignments is the order of the keys in the file, so moving a line changes
// the bytes that are written. The address, the port and both eDoklady texts are written even when
// empty or at their default.
std::string EncodeConfig(const tConfig& config) {
  velmor::OrderedJson j;
  j["grpcServerAddress"] = config.grpcServerAddress;
  j["grpcServerPort"] = config.grpcServerPort;
  j["eDoklady"]["certificateCommonName"] = config.eDoklady.certificateCommonName;
  j["eDoklady"]["virtualServicePrefix"] = config.eDoklady.virtualServicePrefix;
  if (!config.clientCAFile.empty()) j["clientCAFile"] = config.clientCAFile;
  if (!config.administrators.empty()) j["administrators"] = config.administrators;
  if (!config.clientCRLFile.empty()) j["clientCRLFile"] = config.clientCRLFile;
  if (config.allowUnauthenticated) j["allowUnauthenticated"] = true;
  if (!config.healthCertFile.empty()) j["healthCertFile"] = config.healthCertFile;
  if (!config.metricsAddress.empty()) j["metricsAddress"] = config.metricsAddress;
  // A bound equal to the default is left out: 4096 writes no key, 2048 does. A file without the
  // key therefore follows the default of the program that reads it.
  if (config.maxConnections != kDefaultMaxConnections) j["maxConnections"] = config.maxConnections;
  if (config.maxConnectionsPerPeer != kDefaultMaxConnectionsPerPeer) {
    j["maxConnectionsPerPeer"] = config.maxConnectionsPerPeer;
  }
  if (config.healthIgnoresEDoklady) j["healthIgnoresEDoklady"] = true;
  return velmor::JsonIndent(j) + "\n";
}

absl::Status DecodeConfig(std::string_view text, tConfig* config) {
  absl::StatusOr<velmor::OrderedJson> j = velmor::JsonReadFirst(text);
  if (!j.ok()) return j.status();
  // A bare null counts as an empty record, so the caller's values stand.
  if (j->is_null()) return absl::OkStatus();
  if (!j->is_object()) return velmor::JsonTypeError(*j, "tConfig", "", "tConfig");
  // From here each step runs only while `s` is OK, so the first bad member decides the error, in
  // the order of these lines and not of the file.
  absl::Status s =
      velmor::JsonGetString(*j, "tConfig", "grpcServerAddress", &config->grpcServerAddress);
  if (s.ok()) s = velmor::JsonGetInt(*j, "tConfig", "grpcServerPort", &config->grpcServerPort);
  if (s.ok()) s = velmor::JsonGetString(*j, "tConfig", "clientCAFile", &config->clientCAFile);
  if (s.ok()) s = DecodeNames(*j, "administrators", &config->administrators);
  if (s.ok()) s = velmor::JsonGetString(*j, "tConfig", "clientCRLFile", &config->clientCRLFile);
  if (s.ok()) {
    s = velmor::JsonGetBool(*j, "tConfig", "allowUnauthenticated", &config->allowUnauthenticated);
  }
  if (s.ok()) s = velmor::JsonGetString(*j, "tConfig", "healthCertFile", &config->healthCertFile);
  if (s.ok()) s = velmor::JsonGetString(*j, "tConfig", "metricsAddress", &config->metricsAddress);
  if (s.ok()) s = DecodeBound(*j, "maxConnections", &config->maxConnections);
  if (s.ok()) s = DecodeBound(*j, "maxConnectionsPerPeer", &config->maxConnectionsPerPeer);
  if (s.ok()) {
    s = velmor::JsonGetBool(*j, "tConfig", "healthIgnoresEDoklady", &config->healthIgnoresEDoklady);
  }
  if (!s.ok()) return s;
  // The nested object is read last, and its absence is no error: both of its texts then keep the
  // values they had. Its members report errors under "tConfig.eDoklady".
  const velmor::OrderedJson* ed = velmor::JsonMember(*j, "eDoklady");
  if (ed == nullptr || ed->is_null()) return absl::OkStatus();
  if (!ed->is_object()) return velmor::JsonTypeError(*ed, "tConfig", "eDoklady", "object");
  s = velmor::JsonGetString(*ed, "tConfig.eDoklady", "certificateCommonName",
                            &config->eDoklady.certificateCommonName);
  if (s.ok()) {
    s = velmor::JsonGetString(*ed, "tConfig.eDoklady", "virtualServicePrefix",
                              &config->eDoklady.virtualServicePrefix);
  }
  return s;
}

// Only `clientCAFile` of the first instance matters here; the path serves the message alone.
// Instance 2 without a CA is refused beside a first instance with {"clientCAFile": "/ca.crt"}, and
// accepted beside one with {}.
absl::Status CheckBesideFirstInstance(const Instance& instance, const tConfig& config,
                                      const std::optional<std::string>& first_config_text,
                                      const std::string& first_config_path) {
  // Any one of these settles the matter without parsing the first instance's text: this is not an
  // extra instance, it has its own CA, it opts out openly, or there is no first configuration.
  if (!instance.numbered() || !config.clientCAFile.empty() || config.allowUnauthenticated ||
      !first_config_text.has_value()) {
    return absl::OkStatus();
  }
  tConfig first = DefaultConfig(Instance(0));
  // A first instance whose file cannot be read fails its own start; it hardens nothing here.
  if (!DecodeConfig(*first_config_text, &first).ok() || first.clientCAFile.empty()) {
    return absl::OkStatus();
  }
  return absl::FailedPreconditionError(absl::StrCat(
      "this host's first gateway instance requires workstation certificates (clientCAFile in ",
      first_config_path,
      "), but this instance has no clientCAFile and would take every call from anyone with the "
      "site's server certificate: set clientCAFile (and clientCRLFile) as there, or "
      "\"allowUnauthenticated\": true to serve unauthenticated all the same"));
}

}  // namespace corvane
