// The connection to the gateway Corvane-eDoklady-CZ: one gRPC channel with its three
// service clients, the heartbeat task and the administrative operations.
//
// Thread safety: every member of GatewayConnection may be called from any thread at any
// time. The current clients are read and replaced under a guard; a caller keeps the
// GatewayClients it got from current() for the whole of one call, so a concurrent
// stopCZGRPC/startCZGRPC never pulls a channel from under a running call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace mirvex {

// The error of every operation before a connection has ever been opened.
inline constexpr char kNoGatewayConnection[] = "no connection to the gateway";

// Begins the error text of a call that failed because the gateway's certificate did not
// verify in the TLS mode "strict" (not issued by a trusted CA, or not for the address
// dialled): the machine that answered may not be the gateway. The settings page shows the
// clerk its own message for it.
inline constexpr char kGatewayIdentityNotVerified[] = "gateway identity not verified";

// The workstation's certificate that the connection presents to the gateway in the TLS
// modes "yes" and "strict": either two files (settings cz_client_cert_file and
// cz_client_key_file) or the name under which the user's certificate store lists it
// (cz_client_cert_name). All empty: no certificate is presented.
struct WorkstationCertificate {
  std::string certFile;   // PEM certificate, optionally followed by its chain
  std::string keyFile;    // PEM private key, readable by its owner only
  std::string storeName;  // a name of the store "CURRENT_USER", as ListCertificates gives it
};

// The store a workstation certificate is picked from by name: the user's own, since each
// logon runs its own Mirvex with its own settings, and only the user can read its keys.
inline constexpr char kWorkstationStore[] = "CURRENT_USER";

// The PEM texts of a workstation certificate, read and checked.
struct WorkstationPem {
  std::string certificateChain;
  std::string privateKey;
};

// Reads both files of `files` and checks them: both set or neither (nullopt), the key file
// not readable by group or others, the certificate and the key parse and belong together.
// A store name, which may not be set together with the files, is first resolved to the
// files of the certificate the store lists under it; the same checks follow.
// Every error names the setting it concerns, e.g. "cz_client_key_file: /k.pem is readable
// by group or others (mode 0644); allow only its owner (chmod 600 /k.pem)".
absl::StatusOr<std::optional<WorkstationPem>> loadWorkstationCertificate(
    const WorkstationCertificate& files);

// The gateway's state (Info.GetStatus).
struct GatewayStatus {
  bool Ready = false;
  std::string Status;  // the common name of the workstation certificate it saw, if any
  std::string AppName;
  std::string AppVersion;
};

// An application the gateway knows (Info.ListClients).
struct GatewayClient {
  std::string ClientID;
  std::string Hostname;
  std::string Timestamp;
  std::string AppName;
  std::string AppVersion;
  std::string VirtualServiceID;
  std::string QRCodeValidTo;
  std::string CurrentTransaction;
};

// A virtual service at eDoklady (eDokladyCZ.ListVirtualServices).
// A client certificate the gateway offers for eDoklady.
struct GatewayCertificate {
  std::string Name;
  int64_t NotAfter = 0;  // end of validity, seconds since the epoch; 0: the gateway did not say
};

struct GatewayVirtualService {
  std::string VirtualServiceID;
  std::string VirtualServiceName;
  std::string QRCode;
  std::string QRCodeValidTo;
};

// The channel and its service clients; defined inside the gateway folder.
struct GatewayClients;

class GatewayConnection {
 public:
  // `timeoutSeconds` gives the deadline of every administrative call and the heartbeat
  // (the current cz_server_timeout); it is called on the calling thread.
  explicit GatewayConnection(std::function<int()> timeoutSeconds);
  ~GatewayConnection();
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;

  // Opens a channel to `url` ("host:port") with the transport of `tls`: "no" plain, "yes"
  // TLS accepting any certificate and name, "strict" TLS verified against the system's
  // roots, or only the CA certificates in the file `serverCAFile` when it is set (setting
  // cz_server_ca_file), and the target's host name or address. In both TLS modes the
  // channel presents `certificate` when it is set; "no" never reads it, nor does any mode
  // but "strict" read `serverCAFile`. Errors, with nothing changed:
  // "CZServerURLNotDefined" (empty url), "CZServerTLSNotDefined" (any other tls value, case
  // matters), the errors of loadWorkstationCertificate, "cz_server_ca_file: ..." (the file
  // unreadable or holding no PEM certificate). Does not contact the gateway. Does not close
  // a previous connection: call stopCZGRPC first.
  absl::Status startCZGRPC(const std::string& url, const std::string& tls,
                           const WorkstationCertificate& certificate = {},
                           const std::string& serverCAFile = "");

  // Marks the current connection closed (calls through it fail) and lets its channel go
  // once no call uses it. The clients stay current until the next successful start.
  void stopCZGRPC();

  // The current clients, or nullptr while no connection has ever been opened.
  std::shared_ptr<const GatewayClients> current() const;

  // The administrative operations. Each makes one call under the deadline of
  // `timeoutSeconds()`; errors read "<prefix>: rpc error: code = ... desc = ..." as below,
  // or "<prefix>: no connection to the gateway" before any connection exists.
  absl::StatusOr<GatewayStatus> eDokladyGRPCGetStatus();             // no prefix
  absl::StatusOr<std::vector<GatewayClient>> eDokladyListClients();  // "could not list clients"
  absl::Status eDokladyDeleteClient(const std::string& id);          // "could not delete client"
  // The gateway's certificate name; the empty text and no error without a connection.
  absl::StatusOr<std::string> eDokladyGRPCgetCertificate();          // "could not get certificate"
  absl::Status eDokladyGRPCsetCertificate(const std::string& name);  // "could not set certificate"
  absl::StatusOr<std::vector<GatewayCertificate>>
  eDokladyGRPClistCertificates();  // "could not list certificates"
  absl::StatusOr<std::vector<GatewayVirtualService>>
  eDokladyGRPClistVirtualServices();  // "could not list virtual services"
  absl::Status eDokladyGRPCVirtualService(
      const std::string& id);  // "could not delete virtual service"

  // One heartbeat: Info.Heartbeat with ClientID, Hostname and CurrentTransaction (the
  // verification being polled, empty when none) only. Used by Heartbeat.
  absl::Status heartbeat(const std::string& clientID, const std::string& hostname,
                         const std::string& currentTransaction = "");

  int timeoutSeconds() const { return timeout_(); }

 private:
  std::function<int()> timeout_;
  mutable std::mutex mu_;
  std::shared_ptr<GatewayClients> current_;
};

// The heartbeat task: while no connection exists it looks again every `retry` (10 s);
// otherwise it sends one heartbeat with the client identifier, the full host name and the
// verification being polled, and waits `interval` (60 s). Failures are logged at error level
// as "CorvaneInfo.Heartbeat: <error>". Start once; stop() (or the destructor) ends the task
// promptly, also in the middle of a wait. Not copyable; start/stop from one thread, the
// other members from any thread.
//
// The verification's identifier lets a gateway that does not know it (the standby after a
// failover, or one that lost its registry) go on polling it for this workstation.
class Heartbeat {
 public:
  struct Periods {
    std::chrono::milliseconds interval{std::chrono::seconds(60)};
    std::chrono::milliseconds retry{std::chrono::seconds(10)};
  };

  // `connection` must outlive the task. `hostname` gives the host name or an error.
  Heartbeat(GatewayConnection* connection, std::string clientID,
            std::function<absl::StatusOr<std::string>()> hostname, Periods periods);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void start();
  void stop();

  // The eDoklady identifier of the verification being polled, which every later heartbeat
  // names; empty when none.
  void setCurrentTransaction(std::string id);
  std::string currentTransaction() const;

  // Sends one heartbeat now, on the calling thread, and starts the task's wait afresh; its
  // error, logged like the task's. "heartbeat stopped" (code Cancelled) once stop() has
  // begun, without a call.
  absl::Status beatNow();

  // Heartbeats sent so far (successful or not). For tests and diagnostics.
  int sent() const { return sent_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  absl::Status send();

  GatewayConnection* connection_;
  std::string clientID_;
  std::function<absl::StatusOr<std::string>()> hostname_;
  Periods periods_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Clock::time_point due_;  // when the task sends the next heartbeat
  std::string transaction_;
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace mirvex
