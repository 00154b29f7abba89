/*
 * Starts, runs and stops the gateway. Serve puts run on one thread and a wait for stop signals on
 * another, and whichever ends first decides the exit code. run builds everything from the
 * configuration to the gRPC server and then blocks until the server is shut down, while a keeper
 * thread feeds the systemd watchdog and reads the certificates again. Stop may come at any point
 * of this, so stopping_ and the pointers it uses are set under server_mu_. initDatadir sets
 * data_dir_, which run reads, so it has to come first.
 */
#include "host/gateway.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <systemd/sd-daemon.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "handlers/certificate_store.h"
#include "handlers/edoklady_cz.h"
#include "handlers/info.h"
#include "mTLS/openssl_util.h"
#include "monitor/call_metrics.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "velmor/datadir.h"
#include "velmor/files.h"
#include "velmor/openssl.h"

namespace corvane {
namespace {

constexpr int kSecondsPerDay = 86400;
// How often the certificates in use are read again (their gauges, the eDoklady side's
// health), and how often their notices are logged.
constexpr auto kCertificateCheckEvery = std::chrono::hours(1);
constexpr auto kCertificateNoticeEvery = std::chrono::hours(24);
// The longest the watchdog's self-check waits for the server's answer.
constexpr auto kSelfCheckDeadline = std::chrono::seconds(3);

// A watched certificate read from the PEM file at `path` by `read`.
WatchedCertificate FileCertificate(std::string label, std::string what, std::string remedy,
                                   std::string path,
                                   absl::StatusOr<int64_t> (*read)(std::string_view pem)) {
  // The path is appended to the description: "The site CA (clientCAFile)" with "/x/ca.crt" becomes
  // "The site CA (clientCAFile) /x/ca.crt".
  return WatchedCertificate{std::move(label), absl::StrCat(what, " ", path), std::move(remedy),
                            [path, read]() -> absl::StatusOr<int64_t> {
                              // The file is read anew at each call, so one replaced while the
                              // gateway runs is seen at the next check. An unreadable file gives
                              // its error in place of a time.
                              const absl::StatusOr<std::string> pem = velmor::ReadFile(path);
                              if (!pem.ok()) return pem.status();
                              return read(*pem);
                            }};
}

// Checks that the PEM files hold a certificate and a private key that belong together,
// so that a broken pair ends the start instead of failing every handshake later.
absl::Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  // Drops errors left on this thread by earlier OpenSSL calls, so that the text in the mismatch
  // message below comes from this check.
  ERR_clear_error();
  // The BIO reads the string in place, without a copy, so cert_pem must outlive it. Only the first
  // certificate in the text is parsed; a chain after it is not looked at.
  const velmor::BioPtr cert_bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  const velmor::X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (cert == nullptr) {
    return absl::InvalidArgumentError("tls: failed to find any PEM data in certificate input");
  }
  const velmor::BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  const velmor::EvpPkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (key == nullptr) {
    return absl::InvalidArgumentError("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return absl::InvalidArgumentError(absl::StrCat("tls: private key does not match public key (",
                                                   mtls::TakeOpenSSLErrorText(), ")"));
  }
  return absl::OkStatus();
}

// The signal with which the host wakes its own signal thread when serving ends without
// a stop being asked for.
constexpr int kWakeSignal = SIGUSR1;

// Blocks SIGINT, SIGTERM and the wake signal in every thread started after this, so that
// one thread can take them with sigwait.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kWakeSignal);
  // A thread inherits the mask of the thread that starts it. One started before this call would
  // still take SIGTERM by its default action and end the process without Stop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

// Lists only what is configured: an empty name or path leaves its entry out. Each entry carries a
// function that reads the end time, so building the list opens no file or store itself.
// Gateway::CheckCertificates looks for the label "edoklady_client" in the outcome, so that label
// must stay the same in both places.
std::vector<WatchedCertificate> CertificatesInUse(const tConfig& config,
                                                  const std::string& server_cert_path) {
  std::vector<WatchedCertificate> watched;
  const std::string common_name = config.eDoklady.certificateCommonName;
  // The specimen name is not watched; Gateway::CheckCertificates counts it as usable without an
  // entry here.
  if (!common_name.empty() && common_name != kSpecimenCommonName) {
    watched.push_back(WatchedCertificate{
        "edoklady_client", absl::StrCat("The eDoklady client certificate \"", common_name, "\""),
        "install its renewal in the machine's certificate store under the same common name "
        "(the gateway presents it from the next call on)",
        [common_name] { return StoreCertificateNotAfter("LOCAL_MACHINE", common_name); }});
  }
  if (!server_cert_path.empty()) {
    watched.push_back(FileCertificate("tls_server", "The gateway's TLS certificate",
                                      "make a new one with Selvig and restart the gateway",
                                      server_cert_path, CertificateNotAfter));
  }
  if (!config.clientCAFile.empty()) {
    watched.push_back(FileCertificate(
        "site_ca", "The site CA (clientCAFile)",
        "make a new site CA with Selvig, issue new certificates to the gateway, the "
        "workstations and the administrators, and restart the gateway",
        config.clientCAFile, CertificateNotAfter));
  }
  if (!config.clientCRLFile.empty()) {
    WatchedCertificate crl = FileCertificate(
        "crl", "The site CA's revocation list (clientCRLFile)",
        "check that velmor-crl.timer renews it (systemctl status velmor-crl.timer) or sign it "
        "with `Selvig crl`: once it has ended every call is refused",
        config.clientCRLFile, RevocationListNextUpdate);
    // Signed anew every day (or week) for 30 days: only a renewal that stopped warns.
    crl.warning_days = kRevocationListWarningDays;
    crl.error_days = kRevocationListErrorDays;
    watched.push_back(std::move(crl));
  }
  if (!config.healthCertFile.empty()) {
    watched.push_back(FileCertificate(
        "health", "The health check's certificate (healthCertFile)",
        "issue a new one with `Selvig health NAME` and put it in place for the check",
        config.healthCertFile, CertificateNotAfter));
  }
  return watched;
}

std::string ListenAddress(const std::string& address, int64_t port) {
  if (address.find(':') != std::string::npos) return absl::StrCat("[", address, "]:", port);
  return absl::StrCat(address, ":", port);
}

Gateway::Gateway(Instance instance, Logger& logger) : instance_(instance), logger_(logger) {}

Gateway::~Gateway() = default;

// A non-empty CORVANE_DATA_DIR wins and is taken as it stands, neither checked nor created.
// Otherwise the directory follows from the instance and is created when missing; a failure to
// create it is logged here and returned.
absl::Status Gateway::initDatadir() {
  const char* env = std::getenv("CORVANE_DATA_DIR");
  if (env != nullptr && *env != '\0') {
    data_dir_ = env;
    logger_.Info(absl::StrCat("Using data directory from command line: ", data_dir_));
    return absl::OkStatus();
  }
  data_dir_ = velmor::GetDataDir(instance_.DataDirParts());
  if (velmor::DirExists(data_dir_)) return absl::OkStatus();
  absl::Status made = velmor::MakeDirs(data_dir_, 0755);
  if (!made.ok()) logger_.Error(absl::StrCat("Could not create data directory: ", made.message()));
  return made;
}

absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> Gateway::ServerCredentials(
    const std::string& client_ca_pem) {
  // CheckCertificates builds the same two paths to tell whether TLS is served, so they have to
  // change together.
  const std::string cert_path = velmor::GetDataDir({"certs", "server.crt"});
  const std::string key_path = velmor::GetDataDir({"certs", "server.key"});
  // TLS needs both files. With either one missing the outcome depends on the site CA: an error
  // when one is configured, plaintext when not.
  if (!velmor::FileExists(cert_path) || !velmor::FileExists(key_path)) {
    if (!client_ca_pem.empty()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "clientCAFile is set, so the gateway serves TLS only, but ", cert_path, " or ", key_path,
          " is missing (make them from the site CA: Selvig server NAME...)"));
    }
    return grpc::InsecureServerCredentials();
  }
  logger_.Info("Server using TLS");
  absl::StatusOr<std::string> cert = velmor::ReadFile(cert_path);
  if (!cert.ok()) return cert.status();
  absl::StatusOr<std::string> key = velmor::ReadFile(key_path);
  if (!key.ok()) return key.status();
  absl::Status pair = CheckKeyPair(*cert, *key);
  if (!pair.ok()) return pair;
  // With a site CA, a peer without a certificate of it fails the handshake; the access
  // control then checks each call's certificate again (revocation, what it may do).
  grpc::SslServerCredentialsOptions options(
      client_ca_pem.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                            : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  // Empty without a site CA, in which case the option above asks no peer for a certificate.
  options.pem_root_certs = client_ca_pem;
  // The pair takes the private key first and the certificate second.
  options.pem_key_cert_pairs.push_back({*key, *cert});
  return grpc::SslServerCredentials(options);
}

// Each step uses what the ones before it made, so the order matters. A step that fails ends the
// start with its status, which Serve turns into exit code 1; after a good start the method returns
// only when the server has been shut down.
absl::Status Gateway::run() {
  logger_.Info(absl::StrCat("Service started with instance ID:", instance_.raw()));
  // Logs the failure and hands the same status back, so that a failing step can log and return in
  // one line.
  const auto fatal = [&](const std::string& what, const absl::Status& s) {
    logger_.Error(absl::StrCat(what, ": ", s.message()));
    return s;
  };

  context_ = std::make_unique<Context>(instance_, logger_, data_dir_,
                                       velmor::Time::NowPlus(7 * kSecondsPerDay));
  if (absl::Status s = context_->configLoad(); !s.ok()) {
    return fatal("Failed to load configuration", s);
  }
  // The registry gets a counter's QR code through this function, which asks eDoklady through
  // context_. The context must therefore exist first and stay for as long as the registry may call
  // it.
  registry_ = std::make_unique<tDatabase>(
      data_dir_ + "/system.db", logger_,
      [this](const std::string& counter_id) -> absl::StatusOr<CounterQR> {
        edoklady::TVirtualService counter;
        counter.ID = counter_id;
        if (absl::Status s = counter.Get(context_->edoklady()); !s.ok()) return s;
        return CounterQR{counter.QRCode, counter.QRCodeValidTo};
      },
      [] { return velmor::Time::Now(); });
  if (absl::Status s = registry_->Open(); !s.ok()) {
    return fatal("Failed to load system database", s);
  }
  context_->set_registry(registry_.get());

  // One snapshot serves the whole start, so the listener, the access control and the log lines
  // agree on the same values.
  const std::shared_ptr<const tConfig> config = context_->config();
  const std::string address = ListenAddress(config->grpcServerAddress, config->grpcServerPort);
  // Opened early, so that an address that cannot be had ends the start before the rest is built.
  // The listener is started only once there is a server to take its connections.
  if (absl::Status s = OpenListener(*config, address); !s.ok()) return fatal("Failed to listen", s);
  std::string client_ca_pem;
  if (!config->clientCAFile.empty()) {
    absl::StatusOr<std::string> pem = velmor::ReadFile(config->clientCAFile);
    // A file that could not be read is carried into the same status as a CA that could not be
    // used, so one check below covers both. Past that check pem is known to hold a value.
    absl::StatusOr<std::unique_ptr<AccessControl>> access =
        pem.ok() ? AccessControl::ForSiteCA(*pem, config->administrators, config->clientCRLFile,
                                            &logger_)
                 : absl::StatusOr<std::unique_ptr<AccessControl>>(pem.status());
    if (!access.ok()) {
      return fatal(
          "Failed to load client CA",
          absl::Status(access.status().code(), absl::StrCat("clientCAFile ", config->clientCAFile,
                                                            ": ", access.status().message())));
    }
    client_ca_pem = *pem;
    context_->set_access(std::move(*access));
  }
  absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> credentials =
      ServerCredentials(client_ca_pem);
  if (!credentials.ok()) {
    return fatal("Failed to generate server TLS credentials", credentials.status());
  }

  // Needs registry_, which the client gauge and the commit histogram are tied to.
  if (absl::Status s = StartMetrics(*config); !s.ok()) return fatal("Failed to serve metrics", s);
  {
    std::lock_guard<std::mutex> lock(server_mu_);  // Stop may run meanwhile
    health_ = std::make_unique<HealthService>(context_->access(), config->healthIgnoresEDoklady);
  }
  edoklady_health_ = std::make_unique<EDokladyHealth>(*health_);
  // Comes after edoklady_health_ is made, since it reports to it whether the client certificate is
  // usable. This first check also logs the notices; the keeper's next ones come a day later.
  CheckCertificates(/*log_notices=*/true);

  service_layer_ = std::make_unique<ServiceLayer>(*context_, metrics_, *edoklady_health_);
  // The handlers keep references to the context and to the operations inside service_layer_, so
  // both must outlive the services.
  services_.push_back(
      std::make_unique<grpcCertificateStore>(*context_, service_layer_->certificates()));
  services_.push_back(std::make_unique<grpcEDokladyCZ>(*context_, service_layer_->edoklady()));
  services_.push_back(std::make_unique<grpcInfo>(*context_, service_layer_->info()));

  grpc::ServerBuilder builder;
  listener_->AttachTo(builder, *credentials);
  // The three services run on gRPC's callback API, and so does the health service: no call
  // holds a thread of the synchronous server while it waits. The quota bounds the threads
  // the synchronous server may still start; a call that finds none free is refused at once
  // (RESOURCE_EXHAUSTED) instead of starting one more thread.
  constexpr int kMaxServerThreads = 64;
  grpc::ResourceQuota quota("gateway");
  quota.SetMaxThreads(kMaxServerThreads);
  builder.SetResourceQuota(quota);
  // The largest request a desktop sends is 1,037 bytes (bench/README.md, "Bounds"); gRPC
  // would take 4 MiB.
  constexpr int kMaxRequestBytes = 16 << 10;
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  // A desktop has a call or two under way at a time; more on one connection wait at the
  // caller's side, not in the gateway's memory.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 32);
  // The builder keeps plain pointers; services_ and health_ own the services and must keep them
  // while the server lives.
  for (const auto& service : services_) builder.RegisterService(service.get());
  builder.RegisterService(health_.get());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  // The names are listed by hand and match the services registered above, so a new service has to
  // be added here as well.
  interceptors.push_back(std::make_unique<CallMetricsFactory>(
      metrics_, MethodsOf({"Info", "CertificateStore", "eDokladyCZ", "grpc.health.v1.Health"})));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  {
    // Testing stopping_ and setting server_ under one lock leaves no gap: a Stop that came earlier
    // is seen here and nothing starts, and one that comes later finds server_ and shuts it down.
    std::lock_guard<std::mutex> lock(server_mu_);
    if (stopping_) return absl::OkStatus();
    server_ = builder.BuildAndStart();
    if (server_ == nullptr) {
      return fatal("Failed to serve", absl::InternalError("the gRPC server did not start"));
    }
    // Only after the server is up, since the listener hands its connections to it.
    listener_->Start();
  }
  if (context_->access().required()) {
    logger_.Info(absl::StrCat(
        "Calls need a client certificate issued by ", config->clientCAFile, "; administrators: ",
        config->administrators.empty() ? "none" : absl::StrJoin(config->administrators, ", ")));
  } else {
    logger_.Warning(
        "Calls are not authenticated: any host that reaches this port may call every method "
        "(set clientCAFile in config.json to require workstation certificates)");
  }
  // Serving before it is told, so that whoever read the line finds it so.
  health_->SetStatus("", grpc::health::v1::HealthCheckResponse::SERVING);
  logger_.Info(absl::StrCat("Server listening at ",
                            ListenAddress(config->grpcServerAddress, listener_->port())));
  sd_notify(0, "READY=1");
  std::thread keeper([this] { Keep(); });
  // Blocks until Stop calls Shutdown on the server.
  server_->Wait();
  // Stop sets stopping_ before it shuts the server down, so the keeper is already on its way out.
  keeper.join();
  metrics_.Stop();
  return absl::OkStatus();
}

// Opens the listener and ties its refusals to two counters. The listener is published in listener_
// only when it is complete, so Stop sees either none or one with its observer set.
absl::Status Gateway::OpenListener(const tConfig& config, const std::string& address) {
  absl::StatusOr<std::unique_ptr<Listener>> listener =
      Listener::Open(config.grpcServerAddress, config.grpcServerPort, address,
                     config.maxConnections, config.maxConnectionsPerPeer, logger_);
  if (!listener.ok()) return listener.status();
  prometheus::Family<prometheus::Counter>& refused = metrics_.Counter(
      "corvane_connections_refused_total",
      "Connections the listener closed at once, by reason: bound (maxConnections or "
      "maxConnectionsPerPeer reached) or descriptors (no file descriptor free)");
  // Both counters are created now, so that each is exported as 0 before the first refusal. They
  // belong to metrics_, not to this function, so the observer's references stay valid after it
  // returns.
  prometheus::Counter& at_bound = refused.Add({{"reason", "bound"}});
  prometheus::Counter& no_descriptor = refused.Add({{"reason", "descriptors"}});
  (*listener)->set_refusal_observer([&at_bound, &no_descriptor](Listener::Refusal reason) {
    (reason == Listener::Refusal::kBound ? at_bound : no_descriptor).Increment();
  });
  std::lock_guard<std::mutex> lock(server_mu_);  // Stop may run meanwhile
  listener_ = std::move(*listener);
  return absl::OkStatus();
}

// Registers the registry's metrics in any case, and serves them over HTTP only when metricsAddress
// is set. An address that does not parse as loopback, or cannot be listened on, fails the start.
absl::Status Gateway::StartMetrics(const tConfig& config) {
  prometheus::Gauge& clients =
      metrics_.Gauge("corvane_registry_clients", "Desktop applications in the registry").Add({});
  metrics_.OnScrape([this, &clients] {
    // Counted at each scrape and not kept up to date in between. If the count fails, the gauge
    // keeps its last value.
    const absl::StatusOr<size_t> count = registry_->CountClients();
    if (count.ok()) clients.Set(static_cast<double>(*count));
  });
  prometheus::Histogram& commits =
      metrics_
          .Histogram("corvane_registry_commit_writes",
                     "Writes per durable registry transaction (group commit)")
          .Add({}, prometheus::Histogram::BucketBoundaries{1, 2, 4, 8, 16, 32, 64, 128});
  // Each commit is one observation: one with 3 writes is first counted in the bucket up to 4, and
  // one with more than 128 only in the last, unbounded bucket.
  registry_->set_commit_observer(
      [&commits](size_t writes) { commits.Observe(static_cast<double>(writes)); });
  if (config.metricsAddress.empty()) return absl::OkStatus();
  const absl::StatusOr<std::pair<std::string, int>> address =
      ParseLoopbackAddress(config.metricsAddress);
  if (!address.ok()) return address.status();
  const absl::StatusOr<int> port = metrics_.Listen(address->first, address->second);
  if (!port.ok()) return port.status();
  logger_.Info(
      absl::StrCat("Metrics at http://", ListenAddress(address->first, *port), "/metrics"));
  return absl::OkStatus();
}

// Reads the certificates in use again and passes the state of the client certificate to the
// eDoklady health. run calls it before the keeper thread exists and Keep calls it afterwards, so
// two checks never overlap.
void Gateway::CheckCertificates(bool log_notices) {
  const std::shared_ptr<const tConfig> config = context_->config();
  // The TLS certificate counts when the gateway serves TLS: with its key beside it.
  const std::string server_cert = velmor::GetDataDir({"certs", "server.crt"});
  const bool tls = velmor::FileExists(server_cert) &&
                   velmor::FileExists(velmor::GetDataDir({"certs", "server.key"}));
  // The qualified name is needed: inside the class, a plain CheckCertificates would mean this
  // method. Without TLS the empty path leaves the server certificate out of the list.
  const std::vector<std::string> valid =
      corvane::CheckCertificates(CertificatesInUse(*config, tls ? server_cert : ""),
                                 velmor::Time::Now().Unix(), log_notices, logger_, metrics_);
  const std::string& common_name = config->eDoklady.certificateCommonName;
  // Usable means the specimen name or a client certificate among the valid ones. With an empty
  // common name there is no entry to find, so the result is false.
  edoklady_health_->SetCertificateUsable(common_name == kSpecimenCommonName ||
                                         std::find(valid.begin(), valid.end(), "edoklady_client") !=
                                             valid.end());
}

// Makes one health call and returns whether it answered SERVING. Only the keeper thread calls it,
// so self_check_ok_ needs no lock.
bool Gateway::SelfCheck() {
  // Through the listener, as a desktop calls: a gateway that no longer accepts or serves
  // connections is not healthy, however well it would answer from inside.
  const auto deadline = std::chrono::system_clock::now() + kSelfCheckDeadline;
  // The connection and the call share one deadline, so together they are given 3 seconds, not 3
  // each.
  const absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = listener_->Connect(deadline);
  std::string failure;
  if (channel.ok()) {
    grpc::ClientContext context;
    context.set_deadline(deadline);
    health_->AddSelfCheckToken(&context);
    grpc::health::v1::HealthCheckRequest request;
    grpc::health::v1::HealthCheckResponse response;
    const grpc::Status status =
        grpc::health::v1::Health::NewStub(*channel)->Check(&context, request, &response);
    if (!status.ok()) {
      failure = status.error_message();
    } else if (response.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
      failure = "NOT_SERVING";
    }
  } else {
    failure = absl::StrCat("cannot connect: ", channel.status().message());
  }
  // The first failure and the recovery are logged, not every check in between.
  if (!failure.empty() && self_check_ok_) {
    logger_.Warning(absl::StrCat("Health check through the listener failed: ", failure));
  } else if (failure.empty() && !self_check_ok_) {
    logger_.Info("Health check through the listener succeeds again");
  }
  self_check_ok_ = failure.empty();
  return self_check_ok_;
}

// The keeper's loop: a self-check at each round when systemd watches the service, and a
// certificate check when one is due. The first self-check comes at once, the first certificate
// check an hour after the start.
void Gateway::Keep() {
  uint64_t watchdog_usec = 0;
  // A result above 0 means that systemd expects keep-alives from this process. With an interval of
  // 30 seconds, watchdog_usec is 30,000,000 and a self-check is due every 10 seconds.
  const bool watchdog = sd_watchdog_enabled(0, &watchdog_usec) > 0;
  // Three self-checks per watchdog interval: one late answer does not cost a restart.
  const auto self_check_every =
      watchdog ? std::chrono::microseconds(watchdog_usec / 3) : std::chrono::microseconds::max();
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_certificates = Clock::now() + kCertificateCheckEvery;
  Clock::time_point next_notices = Clock::now() + kCertificateNoticeEvery;
  std::unique_lock<std::mutex> lock(server_mu_);
  while (!stopping_) {
    // Released during the checks, which may take seconds, so that Stop does not have to wait for
    // them. stopping_ is read again under the lock before the next round.
    lock.unlock();
    // A failed self-check sends nothing. If the failures last for the whole interval, systemd
    // takes the service for hung.
    if (watchdog && SelfCheck()) sd_notify(0, "WATCHDOG=1");
    if (Clock::now() >= next_certificates) {
      // Notices are looked at only when a certificate check is due, so they go out with the first
      // check at or after their own time.
      const bool log_notices = Clock::now() >= next_notices;
      CheckCertificates(log_notices);
      next_certificates = Clock::now() + kCertificateCheckEvery;
      if (log_notices) next_notices = Clock::now() + kCertificateNoticeEvery;
    }
    lock.lock();
    // The sum is worked out only with a watchdog; without one self_check_every is the largest
    // duration, and adding it to the present time would overflow.
    const Clock::time_point wake =
        watchdog ? std::min(next_certificates, Clock::now() + self_check_every) : next_certificates;
    // The predicate is tested before waiting, so a Stop that came during the checks is not missed,
    // and a spurious wake-up goes back to waiting.
    stop_cv_.wait_until(lock, wake, [this] { return stopping_; });
  }
}

// May be called at any stage of run: what has not been made yet is null and is skipped, and run
// finds stopping_ set before it would start the server.
void Gateway::Stop() {
  logger_.Info("Stopping");
  sd_notify(0, "STOPPING=1");
  std::lock_guard<std::mutex> lock(server_mu_);
  stopping_ = true;
  stop_cv_.notify_all();
  if (health_ != nullptr) health_->Shutdown();
  // The listener first: the server closes no connection handed to it after its shutdown.
  if (listener_ != nullptr) listener_->Stop();
  // Calls under way get 5 seconds to end and are cancelled after that. server_mu_ is held
  // throughout, so the keeper can leave its wait only when this is done.
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
}

// Runs the gateway until it ends or a signal asks it to stop, and returns the process's exit code:
// 0 after a requested stop or a normal end, 1 when run failed.
int Gateway::Serve() {
  // Has to come before the two threads are started, so that both inherit the blocked signals.
  const sigset_t stop_signals = BlockStopSignals();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> exit_code;

  std::thread runner([&] {
    const absl::Status s = run();
    std::lock_guard<std::mutex> lock(mu);
    // The first to set exit_code decides: when a stop was asked for, what run returns afterwards
    // no longer changes it.
    if (!exit_code) exit_code = s.ok() ? 0 : 1;
    cv.notify_all();
  });
  std::thread waiter([&] {
    int sig = 0;
    // Returns for SIGINT, SIGTERM or the wake signal. The wake signal is sent only after run has
    // set exit_code, so it is not taken for a request to stop.
    sigwait(&stop_signals, &sig);
    std::lock_guard<std::mutex> lock(mu);
    if (!exit_code) exit_code = -1;  // a stop was asked for
    cv.notify_all();
  });

  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return exit_code.has_value(); });
  const bool asked_to_stop = *exit_code == -1;
  // run's thread takes mu to report its end, so holding it through Stop and the joins would block
  // that thread for good.
  lock.unlock();
  if (asked_to_stop) {
    Stop();
  } else {
    // The start failed or serving ended: wake the signal thread so that it can end.
    pthread_kill(waiter.native_handle(), kWakeSignal);
  }
  // Both threads use this function's locals by reference, so they must have ended before it
  // returns.
  runner.join();
  waiter.join();
  return asked_to_stop ? 0 : *exit_code;
}

}  // namespace corvane
