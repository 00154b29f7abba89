/*
 * Builds the gRPC channel to the gateway, makes the administrative calls through it, words and
 * classifies failed calls, and runs the periodic heartbeat. startCZGRPC chooses credentials from
 * the TLS setting and publishes a complete set of clients under the mutex; a call takes its own
 * shared pointer to that set, so replacing the connection does not pull the channel from under it.
 * Failures go through gatewayCallError, which joins the text of the RPC error with the kind of
 * failure. The heartbeat thread shares its due time, stop flag and transaction with callers under
 * a mutex that is released while a heartbeat is sent.
 */
#include "core/gateway/connection.h"

#include "core/gateway/clients.h"

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/log.h"
#include "core/trusted_file.h"
#include "mTLS/signer.h"
#include "velmor/call_error_kind.h"
#include "velmor/files.h"
#include "velmor/openssl.h"

namespace mirvex {
namespace {

// How long a call waits for a failed channel's fresh connection attempt.
constexpr std::chrono::milliseconds kReconnectWait{1000};

// Connection attempts to a gateway that is away follow each other at most 2 s apart
// (gRPC's default grows to 120 s), so that the channel is ready soon after it is back. The
// minimum back-off stays at gRPC's default: it is also the time one attempt may take.
grpc::ChannelArguments channelArguments() {
  grpc::ChannelArguments args;
  // The first retry follows after about 100 ms instead of gRPC's default of one second; the pauses
  // then grow up to the cap below.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  return args;
}

// The names are spelled as Go's gRPC spells them, for example "Canceled" with one l, because they
// become part of the error text. A code outside the list reads "Code", without its number.
const char* codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Code";
  }
}

GatewayStatus statusFromProto(const StatusResponse& r) {
  return GatewayStatus{r.ready(), r.status(), r.appname(), r.appversion()};
}

// The values are matched to the struct's fields by position, so their order must follow the
// declaration of GatewayClient: two swapped fields of the same type would still compile.
GatewayClient clientFromProto(const Client& c) {
  return GatewayClient{c.clientid(),      c.hostname(),          c.timestamp(),
                       c.appname(),       c.appversion(),        c.virtualserviceid(),
                       c.qrcodevalidto(), c.currenttransaction()};
}

GatewayVirtualService virtualServiceFromProto(const VirtualService& v) {
  return GatewayVirtualService{v.virtualserviceid(), v.virtualservicename(), v.qrcode(),
                               v.qrcodevalidto()};
}

// Gives an encrypted channel that takes whatever certificate the gateway shows. The workstation's
// own certificate is still presented when `identity` holds one.
std::shared_ptr<grpc::ChannelCredentials> acceptAnyCertificate(
    const std::optional<WorkstationPem>& identity) {
  grpc::experimental::TlsChannelCredentialsOptions options;
  // The gateway's certificate is self-signed: neither chain nor name is checked.
  options.set_verify_server_certs(false);
  // gRPC's default verifier compares the host name, so it has to be replaced as well; turning off
  // the chain check alone would still refuse a certificate made out to another name.
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  options.set_check_call_host(false);
  if (identity.has_value()) {
    options.set_certificate_provider(
        std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
            std::vector<grpc::experimental::IdentityKeyCertPair>{
                {identity->privateKey, identity->certificateChain}}));
    // Setting the provider is not enough: without this request gRPC would not take the key pair
    // from it, and the workstation would present no certificate.
    options.watch_identity_key_cert_pairs();
  }
  return grpc::experimental::TlsCredentials(options);
}

// The BIO reads the string's bytes in place, so `text` must outlive it. The calls below parse
// within the same expression, while both still exist.
velmor::BioPtr memoryBio(const std::string& text) {
  return velmor::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The result is InvalidArgument whatever the cause; of an underlying error only the text is kept.
absl::Status settingError(std::string_view key, absl::string_view text) {
  return absl::InvalidArgumentError(absl::StrFormat("%s: %s", key, text));
}

// Verifies the gateway's certificate and name against `roots` (PEM CA certificates), or the
// system's trust store when `roots` is empty.
std::shared_ptr<grpc::ChannelCredentials> verifyGateway(
    const std::optional<WorkstationPem>& identity, const std::string& roots) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = roots;
  if (identity.has_value()) {
    options.pem_private_key = identity->privateKey;
    options.pem_cert_chain = identity->certificateChain;
  }
  return grpc::SslCredentials(options);
}

constexpr char kServerCAKey[] = "cz_server_ca_file";

// The CA certificates of `path` (setting cz_server_ca_file): empty for an empty path.
absl::StatusOr<std::string> loadServerCA(const std::string& path) {
  if (path.empty()) return std::string();
  absl::StatusOr<std::string> pem = velmor::ReadFile(path);
  if (!pem.ok()) return settingError(kServerCAKey, ExplainUnreadable(path, pem.status()).message());
  // Parses only the first certificate, to show that the file holds one. The whole text is
  // returned, so further CA certificates in the file reach gRPC too.
  velmor::X509Ptr first(PEM_read_bio_X509(memoryBio(*pem).get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in the thread's OpenSSL error queue, where later OpenSSL code on
  // this thread could take them for its own.
  ERR_clear_error();
  if (first == nullptr) {
    return settingError(kServerCAKey, absl::StrFormat("%s holds no PEM certificate", path));
  }
  return pem;
}

// Whether a call failed because the gateway's certificate did not verify: gRPC reports the
// handshake's verification failure, or a certificate that is not for the dialled name.
bool gatewayIdentityFailed(const grpc::Status& status) {
  // A failed handshake and an unreachable host share the code UNAVAILABLE, so only the message can
  // tell them apart. The other codes are ruled out first, whatever their text says.
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  const std::string& text = status.error_message();
  for (std::string_view sign :
       {"certificate verify failed", "CERTIFICATE_VERIFY_FAILED", "is not in peer certificate"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

constexpr char kCertKey[] = "cz_client_cert_file";
constexpr char kKeyKey[] = "cz_client_key_file";
constexpr char kNameKey[] = "cz_client_cert_name";

// Reads and checks a certificate file and its key file; errors name `certKey` or `keyKey`,
// the settings the files came from.
absl::StatusOr<WorkstationPem> loadPair(const WorkstationCertificate& files,
                                        std::string_view certKey, std::string_view keyKey) {
  // A key that other accounts of the machine can read is no longer the workstation's own.
  struct stat st;
  if (stat(files.keyFile.c_str(), &st) != 0) {
    return settingError(
        keyKey, ExplainUnreadable(files.keyFile, velmor::ErrnoError("stat", files.keyFile, errno))
                    .message());
  }
  // The mask covers every permission bit of group and others: modes 0600 and 0400 pass, while 0640
  // leaves 040 and is refused.
  if ((st.st_mode & 077) != 0) {
    return settingError(
        keyKey, absl::StrFormat("%s is readable by group or others (mode %04o); allow only its "
                                "owner (chmod 600 %s)",
                                files.keyFile, st.st_mode & 07777, files.keyFile));
  }
  absl::StatusOr<std::string> cert = velmor::ReadFile(files.certFile);
  if (!cert.ok()) {
    return settingError(certKey, ExplainUnreadable(files.certFile, cert.status()).message());
  }
  absl::StatusOr<std::string> key = velmor::ReadFile(files.keyFile);
  if (!key.ok())
    return settingError(keyKey, ExplainUnreadable(files.keyFile, key.status()).message());
  // No password prompt: an encrypted key is refused like any other unusable one.
  pem_password_cb* noPassword = [](char*, int, int, void*) { return 0; };
  velmor::X509Ptr x509(PEM_read_bio_X509(memoryBio(*cert).get(), nullptr, noPassword, nullptr));
  // The callback supplies a password of length 0, so an encrypted key fails to parse and gives a
  // null pointer instead of blocking on a terminal prompt.
  velmor::EvpPkeyPtr pkey(
      PEM_read_bio_PrivateKey(memoryBio(*key).get(), nullptr, noPassword, nullptr));
  // Both parses may have left errors in the queue. The null checks below need only the pointers,
  // so the queue can be emptied first.
  ERR_clear_error();
  if (x509 == nullptr) {
    return settingError(certKey, absl::StrFormat("%s holds no PEM certificate", files.certFile));
  }
  if (pkey == nullptr) {
    return settingError(keyKey,
                        absl::StrFormat("%s holds no unencrypted PEM private key", files.keyFile));
  }
  // Compares the certificate's public key with that of the private key. A mixed-up pair is thus
  // refused here, with both file names, rather than at some later handshake.
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return settingError(keyKey, absl::StrFormat("%s is not the key of the certificate in %s",
                                                files.keyFile, files.certFile));
  }
  // The channel gets the key as parsed here (PKCS #8), never the file's other text: gRPC
  // would take a key text that starts with "engine:" as the name of an OpenSSL engine.
  velmor::BioPtr out(BIO_new(BIO_s_mem()));
  // The null cipher and password write the key unencrypted, into memory only.
  if (out == nullptr || PEM_write_bio_PKCS8PrivateKey(out.get(), pkey.get(), nullptr, nullptr, 0,
                                                      nullptr, nullptr) != 1) {
    ERR_clear_error();
    return absl::InternalError("could not encode the workstation key");
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminating zero, so the key is copied by
  // length into `pem` before `out` is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  WorkstationPem pem;
  // The certificate file goes on as read, so intermediate certificates after the first one are
  // kept in the chain. Only the first was compared with the key.
  pem.certificateChain = std::move(*cert);
  pem.privateKey.assign(data, static_cast<size_t>(size));
  return pem;
}

}  // namespace

// Takes the identity from the store, from two files or from nowhere. Without any setting the
// result is nullopt, which is a success: the channel then presents no client certificate. A store
// name together with files is an error, and so is half a pair: with only certFile set, the error
// names cz_client_key_file as the setting to fill.
absl::StatusOr<std::optional<WorkstationPem>> loadWorkstationCertificate(
    const WorkstationCertificate& certificate) {
  // True for even one of the two files, so that half a pair reaches the checks below instead of
  // passing as "no certificate".
  const bool files = !certificate.certFile.empty() || !certificate.keyFile.empty();
  if (!certificate.storeName.empty()) {
    if (files) {
      return settingError(kNameKey, absl::StrFormat("set together with %s and %s; set either the "
                                                    "store name or the two files, not both",
                                                    kCertKey, kKeyKey));
    }
    absl::StatusOr<mtls::CertificateFiles> found =
        mtls::FindCertificateFiles(kWorkstationStore, certificate.storeName);
    // Only a missing entry gets the text that explains what the store expects; other failures keep
    // their own message.
    if (absl::IsNotFound(found.status())) {
      return settingError(
          kNameKey,
          absl::StrFormat("no usable certificate \"%s\" in the store %s (a NAME.crt "
                          "valid now, with its unencrypted key NAME.key, mode 0600)",
                          certificate.storeName, mtls::SystemStoreDir(kWorkstationStore)));
    }
    if (!found.ok()) return settingError(kNameKey, found.status().message());
    // Both key arguments are the store-name setting: the user configured a name, not these paths,
    // so an error in either file has to point to that name.
    absl::StatusOr<WorkstationPem> pem =
        loadPair({found->certificate, found->key, ""}, kNameKey, kNameKey);
    if (!pem.ok()) return pem.status();
    return *std::move(pem);
  }
  if (!files) return std::nullopt;
  if (certificate.keyFile.empty()) {
    return settingError(kKeyKey, absl::StrFormat("not set; %s needs its private key", kCertKey));
  }
  if (certificate.certFile.empty()) {
    return settingError(kCertKey, absl::StrFormat("not set; %s needs its certificate", kKeyKey));
  }
  absl::StatusOr<WorkstationPem> pem = loadPair(certificate, kCertKey, kKeyKey);
  if (!pem.ok()) return pem.status();
  return *std::move(pem);
}

// Has a side effect: an identity failure is also written to the log, so asking twice for the text
// of one failure logs it twice. For UNAVAILABLE with the message "connection refused" the result
// is "rpc error: code = Unavailable desc = connection refused".
std::string rpcErrorText(const grpc::Status& status) {
  if (gatewayIdentityFailed(status)) {
    LogError("%s: %s", kGatewayIdentityNotVerified, status.error_message());
    return absl::StrFormat("rpc error: code = %s desc = %s: %s", codeName(status.error_code()),
                           kGatewayIdentityNotVerified, status.error_message());
  }
  return absl::StrFormat("rpc error: code = %s desc = %s", codeName(status.error_code()),
                         status.error_message());
}

namespace {

// The kind the gateway names in `trailers`: nullopt unless exactly one kind entry names a kind
// of the table (none from an older gateway; a peer's unknown or repeated word is not heeded).
std::optional<velmor::CallErrorKind> namedKind(const CallTrailers& trailers) {
  const auto [first, last] = trailers.equal_range(velmor::kCallErrorKindKey);
  // The first test catches no entry, the second more than one. Either way the kind is derived from
  // the code and text instead.
  if (first == last || std::next(first) != last) return std::nullopt;
  // The metadata value is not zero-terminated, so the view is made with its length.
  return velmor::ParseCallErrorKind(std::string_view(first->second.data(), first->second.size()));
}

// What the clerk is told for a failure whose kind the gateway named.
ErrorKind kindOfNamed(velmor::CallErrorKind named) {
  switch (named) {
    case velmor::CallErrorKind::kUnregisteredClient:
      return ErrorKind::kGatewayUnregistered;
    case velmor::CallErrorKind::kEDokladyUnavailable:
      return ErrorKind::kEDokladyUnavailable;
    case velmor::CallErrorKind::kAccessRefused:
      return ErrorKind::kGatewayRefused;
    // A named kind without a case of its own counts as a failure of eDoklady.
    default:
      return ErrorKind::kEDokladyFailed;
  }
}

// What the clerk is told for a failure whose kind the gateway did not name: the kind the code
// names, and the text by which a gateway says that eDoklady is slow or down.
ErrorKind kindOfUnnamed(const grpc::Status& status) {
  // The text goes before the code: a DEADLINE_EXCEEDED that carries it is reported as eDoklady
  // being unavailable, not as a gateway timeout.
  if (absl::StrContains(status.error_message(), kEDokladyUnavailableText)) {
    return ErrorKind::kEDokladyUnavailable;
  }
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      return gatewayIdentityFailed(status) ? ErrorKind::kGatewayIdentity
                                           : ErrorKind::kGatewayUnreachable;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return ErrorKind::kGatewayTimeout;
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::PERMISSION_DENIED:
      return ErrorKind::kGatewayRefused;
    // This is also the code of closedStatus(), so calls through a stopped connection count as
    // interrupted rather than as the gateway being unreachable.
    case grpc::StatusCode::CANCELLED:
      return ErrorKind::kGatewayInterrupted;
    // The remaining codes, such as UNKNOWN or INTERNAL, count as a failure of eDoklady and not of
    // the way to the gateway.
    default:
      return ErrorKind::kEDokladyFailed;
  }
}

}  // namespace

// `status` must be a failure, since an absl status with code OK drops its text. A kind named in
// the trailers outranks the code: UNAVAILABLE with kUnregisteredClient becomes
// kGatewayUnregistered, not kGatewayUnreachable. The code of the returned status stays UNAVAILABLE
// all the same.
absl::Status gatewayCallError(std::string_view prefix, const grpc::Status& status,
                              const CallTrailers& trailers) {
  const std::optional<velmor::CallErrorKind> named = namedKind(trailers);
  const ErrorKind kind = named.has_value() ? kindOfNamed(*named) : kindOfUnnamed(status);
  // gRPC's codes are absl's, number for number.
  const absl::Status error(static_cast<absl::StatusCode>(status.error_code()),
                           prefixedText(prefix, rpcErrorText(status)));
  return WithErrorKind(error, kind);
}

std::string prefixedText(std::string_view prefix, std::string_view text) {
  return prefix.empty() ? std::string(text) : absl::StrFormat("%s: %s", prefix, text);
}

void awaitReconnect(const GatewayClients& clients, int timeoutSeconds) {
  // Passing false only reads the state and starts no connection. In any state other than a failed
  // attempt, the call goes ahead without waiting here.
  if (clients.channel->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) return;
  grpc::experimental::ChannelResetConnectionBackoff(clients.channel.get());
  // With a timeout of 5 s the wait is min(5000, 1000) = 1000 ms. callGateway sets the call's
  // deadline only afterwards, so such a call can take about 6 s in all.
  const auto wait =
      std::min<std::chrono::milliseconds>(std::chrono::seconds(timeoutSeconds), kReconnectWait);
  // The result is not needed: if the channel is still not connected, the call that follows fails
  // and supplies the error.
  clients.channel->WaitForConnected(std::chrono::system_clock::now() + wait);
}

void setCallDeadline(grpc::ClientContext* context, int timeoutSeconds) {
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeoutSeconds));
}

grpc::Status GatewayClients::closedStatus() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
}

// The timeout is a function that the calls below ask anew each time, so a changed value applies to
// the next call without reconnecting.
GatewayConnection::GatewayConnection(std::function<int()> timeoutSeconds)
    : timeout_(std::move(timeoutSeconds)) {}

GatewayConnection::~GatewayConnection() = default;

// Replaces the connection only once everything has succeeded: after an error the previous clients
// stay in use. Success means that the settings are usable, not that the gateway answers, because a
// gRPC channel connects only when it is first needed.
absl::Status GatewayConnection::startCZGRPC(const std::string& url, const std::string& tls,
                                            const WorkstationCertificate& certificate,
                                            const std::string& serverCAFile) {
  if (url.empty()) return absl::InvalidArgumentError("CZServerURLNotDefined");
  if (tls != "no" && tls != "yes" && tls != "strict") {
    return absl::InvalidArgumentError("CZServerTLSNotDefined");
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // Without TLS neither the workstation's certificate nor the CA file is read, so errors in those
  // settings do not matter here. With "yes" the certificate is read but the CA file is not.
  if (tls == "no") {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    absl::StatusOr<std::optional<WorkstationPem>> identity =
        loadWorkstationCertificate(certificate);
    if (!identity.ok()) return identity.status();
    if (tls == "yes") {
      credentials = acceptAnyCertificate(*identity);
    } else {
      absl::StatusOr<std::string> roots = loadServerCA(serverCAFile);
      if (!roots.ok()) return roots.status();
      credentials = verifyGateway(*identity, *roots);
    }
  }
  if (credentials == nullptr) return absl::InternalError("could not create TLS credentials");
  auto clients = std::make_shared<GatewayClients>();
  clients->channel = grpc::CreateCustomChannel(url, credentials, channelArguments());
  clients->info = Info::NewStub(clients->channel);
  clients->certificateStore = CertificateStore::NewStub(clients->channel);
  clients->eDoklady = eDokladyCZ::NewStub(clients->channel);
  // The clients are complete before the lock is taken, so no other thread sees a half-made set.
  // The replaced set is not marked closed: calls that hold it run on to their own end.
  std::lock_guard lock(mu_);
  current_ = std::move(clients);
  return absl::OkStatus();
}

void GatewayConnection::stopCZGRPC() {
  std::lock_guard lock(mu_);
  // The pointer stays in place, so later calls report a closing connection instead of "no
  // connection to the gateway". Calls already past the check of `closed` are not cancelled.
  if (current_ != nullptr) current_->closed = true;
}

std::shared_ptr<const GatewayClients> GatewayConnection::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// Shows the pattern of the calls below: the lambda fills `reply`, callGateway adds the deadline
// and the error text, and the reply is read only after success.
absl::StatusOr<GatewayStatus> GatewayConnection::eDokladyGRPCGetStatus() {
  StatusResponse reply;
  absl::Status s = callGateway(current(), timeout_(), "", [&](const GatewayClients& c, auto* ctx) {
    return c.info->GetStatus(ctx, Empty(), &reply);
  });
  if (!s.ok()) return s;
  return statusFromProto(reply);
}

absl::StatusOr<std::vector<GatewayClient>> GatewayConnection::eDokladyListClients() {
  Clients reply;
  absl::Status s = callGateway(current(), timeout_(), "could not list clients",
                               [&](const GatewayClients& c, auto* ctx) {
                                 return c.info->ListClients(ctx, Empty(), &reply);
                               });
  if (!s.ok()) return s;
  std::vector<GatewayClient> clients;
  for (const Client& c : reply.clients()) clients.push_back(clientFromProto(c));
  return clients;
}

absl::Status GatewayConnection::eDokladyDeleteClient(const std::string& id) {
  Client request;
  request.set_clientid(id);
  Empty reply;
  return callGateway(current(), timeout_(), "could not delete client",
                     [&](const GatewayClients& c, auto* ctx) {
                       return c.info->DeleteClient(ctx, request, &reply);
                     });
}

absl::StatusOr<std::string> GatewayConnection::eDokladyGRPCgetCertificate() {
  const std::shared_ptr<const GatewayClients> clients = current();
  // No connection gives an empty name and success here, where the other calls return an error. The
  // pointer is fetched once, so this test and the call below concern the same connection.
  if (clients == nullptr) return std::string();
  Certificate reply;
  absl::Status s = callGateway(clients, timeout_(), "could not get certificate",
                               [&](const GatewayClients& c, auto* ctx) {
                                 return c.certificateStore->GetCertificate(ctx, Empty(), &reply);
                               });
  if (!s.ok()) return s;
  return reply.commonname();
}

absl::Status GatewayConnection::eDokladyGRPCsetCertificate(const std::string& name) {
  Certificate request;
  request.set_commonname(name);
  Empty reply;
  return callGateway(current(), timeout_(), "could not set certificate",
                     [&](const GatewayClients& c, auto* ctx) {
                       return c.certificateStore->SetCertificate(ctx, request, &reply);
                     });
}

absl::StatusOr<std::vector<GatewayCertificate>> GatewayConnection::eDokladyGRPClistCertificates() {
  Certificates reply;
  absl::Status s = callGateway(current(), timeout_(), "could not list certificates",
                               [&](const GatewayClients& c, auto* ctx) {
                                 return c.certificateStore->ListCertificates(ctx, Empty(), &reply);
                               });
  if (!s.ok()) return s;
  // A gateway that predates the end of validity sends none (NotAfter stays 0).
  std::vector<GatewayCertificate> certificates;
  for (int i = 0; i < reply.certificates_size(); ++i) {
    // The two lists are paired by position: with 3 certificates and 2 end times, the third
    // certificate gets 0.
    certificates.push_back(
        {reply.certificates(i), i < reply.notafter_size() ? reply.notafter(i) : 0});
  }
  return certificates;
}

absl::StatusOr<std::vector<GatewayVirtualService>>
GatewayConnection::eDokladyGRPClistVirtualServices() {
  VirtualServices reply;
  absl::Status s = callGateway(current(), timeout_(), "could not list virtual services",
                               [&](const GatewayClients& c, auto* ctx) {
                                 return c.eDoklady->ListVirtualServices(ctx, Empty(), &reply);
                               });
  if (!s.ok()) return s;
  std::vector<GatewayVirtualService> services;
  for (const VirtualService& v : reply.virtualservices()) {
    services.push_back(virtualServiceFromProto(v));
  }
  return services;
}

// Deletes the virtual service `id` on the gateway, which the method's name alone does not tell.
absl::Status GatewayConnection::eDokladyGRPCVirtualService(const std::string& id) {
  VirtualService request;
  request.set_virtualserviceid(id);
  Empty reply;
  return callGateway(current(), timeout_(), "could not delete virtual service",
                     [&](const GatewayClients& c, auto* ctx) {
                       return c.eDoklady->DeleteVirtualService(ctx, request, &reply);
                     });
}

// An empty `currentTransaction` means that no verification is being polled. The reply's content is
// not used; only the status goes back to the caller.
absl::Status GatewayConnection::heartbeat(const std::string& clientID, const std::string& hostname,
                                          const std::string& currentTransaction) {
  Client request;
  request.set_clientid(clientID);
  request.set_hostname(hostname);
  request.set_currenttransaction(currentTransaction);
  HeartbeatResponse reply;
  return callGateway(current(), timeout_(), "", [&](const GatewayClients& c, auto* ctx) {
    return c.info->Heartbeat(ctx, request, &reply);
  });
}

// `connection` is used from the heartbeat thread and must outlive this object.
Heartbeat::Heartbeat(GatewayConnection* connection, std::string clientID,
                     std::function<absl::StatusOr<std::string>()> hostname, Periods periods)
    : connection_(connection),
      clientID_(std::move(clientID)),
      hostname_(std::move(hostname)),
      periods_(periods) {}

// Joining is required: destroying a std::thread that is still joinable ends the program.
Heartbeat::~Heartbeat() { stop(); }

// A second call while the thread exists does nothing. stop() is final: `stopping_` is not reset
// here, so a thread started after it would leave run() without sending.
void Heartbeat::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void Heartbeat::stop() {
  {
    // The flag changes under the mutex, so the thread cannot miss the notification between testing
    // its condition and going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The lock is already released, because run() needs it to see the flag and leave. The join also
  // waits for a heartbeat in progress, which can last until its deadline.
  if (thread_.joinable()) thread_.join();
}

// Sends nothing by itself: the new value goes out with the next heartbeat, and an empty one names
// no transaction.
void Heartbeat::setCurrentTransaction(std::string id) {
  std::lock_guard lock(mu_);
  transaction_ = std::move(id);
}

std::string Heartbeat::currentTransaction() const {
  std::lock_guard lock(mu_);
  return transaction_;
}

// Sends on the caller's thread and blocks until the gateway answers or the deadline passes. The
// task's next turn moves a full interval away: with an interval of 60 s and a heartbeat due in 5
// s, the task now waits 60 s. After stop() nothing is sent.
absl::Status Heartbeat::beatNow() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return absl::CancelledError("heartbeat stopped");
    due_ = Clock::now() + periods_.interval;
  }
  cv_.notify_all();  // the task waits for the new time
  // The lock must be free here, since send() reads the transaction through currentTransaction(),
  // which takes the same mutex.
  return send();
}

absl::Status Heartbeat::send() {
  std::string host;
  if (absl::StatusOr<std::string> h = hostname_(); h.ok()) {
    host = *h;
  } else {
    // A missing host name does not hold the heartbeat back; it goes out with an empty one.
    LogError("hostname: %s", h.status().message());
  }
  absl::Status s = connection_->heartbeat(clientID_, host, currentTransaction());
  if (!s.ok()) LogError("CorvaneInfo.Heartbeat: %s", s.message());
  // Counts attempts, including those that failed.
  ++sent_;
  return s;
}

void Heartbeat::run() {
  std::unique_lock lock(mu_);
  // The first heartbeat is due at once, not after one interval.
  due_ = Clock::now();
  while (!stopping_) {
    if (Clock::now() >= due_) {
      // Without a connection nothing is sent and the shorter-term `retry` period decides when to
      // look again. A stopped connection is not null, so it takes the other branch and its
      // heartbeats fail.
      if (connection_->current() == nullptr) {
        due_ = Clock::now() + periods_.retry;
      } else {
        // Set before sending, so that the interval runs from the start of the heartbeat and a time
        // set by beatNow() during the send is not overwritten afterwards.
        due_ = Clock::now() + periods_.interval;
        lock.unlock();
        (void)send();
        lock.lock();
      }
    }
    // beatNow() moves the time on while the task waits for it.
    const Clock::time_point until = due_;
    // Wakes on stop, on a changed due time or when `until` is reached. `until` is a copy because
    // due_ can change during the wait; after such a change the loop finds the new time still ahead
    // and waits again without sending.
    cv_.wait_until(lock, until, [&] { return stopping_ || due_ != until; });
  }
}

}  // namespace mirvex
