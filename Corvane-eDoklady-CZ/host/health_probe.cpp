/*
 * Asks a running gateway over gRPC whether it is serving and turns the answer into a status.
 * ProbeHealth first builds the target address, then chooses the channel's credentials: plain
 * unless the server certificate file exists, otherwise TLS with that file and the site CA as roots
 * and, when given, a client certificate. CertificateName supplies the name the TLS check expects.
 * One blocking call follows; a failed file read returns before any connection is attempted.
 */
#include "host/health_probe.h"

#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "absl/strings/str_cat.h"
#include "host/gateway.h"
#include "mTLS/signer.h"
#include "proto/health.grpc.pb.h"
#include "velmor/files.h"
#include "velmor/openssl.h"

namespace corvane {
namespace {

constexpr auto kDeadline = std::chrono::seconds(5);

// The name the certificate in `pem` answers to: its first DNS name, else its common name.
std::string CertificateName(const std::string& pem) {
  const velmor::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Reads just the first certificate of the text, so in a file with a chain the gateway's own has
  // to come first.
  const velmor::X509Ptr cert(
      bio == nullptr ? nullptr : PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (cert == nullptr) return "";
  std::string name;
  const velmor::GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  // names is null for a certificate without alternative names. Entries of other types, such as IP
  // addresses, are passed over; the loop ends at the first non-empty DNS name.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names.get()) && name.empty(); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
    if (entry->type == GEN_DNS) {
      name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(entry->d.dNSName)),
                  static_cast<size_t>(ASN1_STRING_length(entry->d.dNSName)));
    }
  }
  if (name.empty()) name = mtls::SubjectCommonName(cert.get());
  return name;
}

}  // namespace

absl::Status ProbeHealth(const tConfig& config, const ProbeCredentials& credentials) {
  std::string host = config.grpcServerAddress;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  // ListenAddress adds the brackets, so a listener on :: with port 50201 is asked at [::1]:50201.
  if (host == "::") host = "::1";
  const std::string target = ListenAddress(host, config.grpcServerPort);

  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> channel_credentials =
      grpc::InsecureChannelCredentials();
  if (velmor::FileExists(credentials.server_cert_path)) {
    const absl::StatusOr<std::string> server_cert = velmor::ReadFile(credentials.server_cert_path);
    if (!server_cert.ok()) return server_cert.status();
    grpc::SslCredentialsOptions options;
    // The gateway's own certificate is trusted as it is (a self-signed one), and so is
    // whatever the site CA issued.
    options.pem_root_certs = *server_cert;
    if (!config.clientCAFile.empty()) {
      const absl::StatusOr<std::string> ca = velmor::ReadFile(config.clientCAFile);
      if (!ca.ok()) return ca.status();
      // The line break keeps the two PEM texts apart when the first file ends without one.
      options.pem_root_certs += "\n" + *ca;
    }
    if (!credentials.client_cert_path.empty()) {
      const absl::StatusOr<std::string> cert = velmor::ReadFile(credentials.client_cert_path);
      if (!cert.ok()) return cert.status();
      const absl::StatusOr<std::string> key = velmor::ReadFile(credentials.client_key_path);
      if (!key.ok()) return key.status();
      options.pem_cert_chain = *cert;
      options.pem_private_key = *key;
    }
    args.SetSslTargetNameOverride(CertificateName(*server_cert));
    channel_credentials = grpc::SslCredentials(options);
  }
  const std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, channel_credentials, args);
  grpc::ClientContext context;
  // Creating the channel does not connect yet; the call does, so the deadline covers connecting,
  // the handshake and the answer.
  context.set_deadline(std::chrono::system_clock::now() + kDeadline);
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status =
      grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response);
  if (!status.ok()) {
    // A gateway with a site CA cuts a connection without a certificate at the handshake,
    // which gRPC reports only as a closed socket.
    const bool no_certificate =
        !config.clientCAFile.empty() && credentials.client_cert_path.empty();
    return absl::UnavailableError(
        absl::StrCat(target, ": ", status.error_message(),
                     no_certificate ? " (with clientCAFile set, -health needs a certificate of "
                                      "the site CA: -health-cert FILE -health-key FILE)"
                                    : ""));
  }
  // A call that succeeds can still report another state, whose name then becomes the reason.
  if (response.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
    return absl::UnavailableError(
        absl::StrCat(target, ": ",
                     grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status())));
  }
  return absl::OkStatus();
}

}  // namespace corvane
