// Single instance with activation. The instance that holds the per-logon lock listens on a
// local socket in the user's runtime folder; a second start of the program, refused by the
// lock, asks it over that socket to open the verification window and then ends.
//
// The socket is reachable by its user only: the runtime folder must belong to the user
// and be closed to everybody else (mode 0700), and both ends check that the process at
// the other end runs as the same user. The request is one fixed line; anything else is
// dropped unanswered.
//
// Thread safety: ActivationServer lives on the UI thread; activateRunningInstance() may be
// called from any thread (it waits blocking).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

class QLocalServer;
class QLocalSocket;

namespace mirvex::shell {

// The name of the socket in the runtime folder.
inline constexpr char kActivationSocketName[] = "mirvexActivate";
// What a second start sends, and what the running instance answers once it has taken it.
inline constexpr char kActivationRequest[] = "mirvex: open the verification window\n";
inline constexpr char kActivationReply[] = "ok\n";

// The path of the activation socket: kActivationSocketName in the user's runtime folder
// ($XDG_RUNTIME_DIR, or the runtime folder Qt makes below /tmp when that is not set).
// Fails when there is no such folder or when it is not the user's own folder closed to
// everybody else.
absl::StatusOr<QString> activationSocketPath();

// Platform part. True when the process at the other end of the connected local socket
// `descriptor` runs as this process's user.
bool peerIsCurrentUser(qintptr descriptor);
// Ok when `dir` is a folder (not a link) owned by this process's user and closed to every
// other user; else an error that names the folder.
absl::Status checkPrivateDir(const QString& dir);

class ActivationServer : public QObject {
  Q_OBJECT
 public:
  // `activate` runs on the UI thread for every valid request, after it has been answered.
  explicit ActivationServer(std::function<void()> activate, QObject* parent = nullptr);
  ~ActivationServer() override;

  // Listens on `path`, replacing what a crashed instance left there: only the holder of
  // the per-logon lock may call it.
  absl::Status listen(const QString& path);
  // Stops listening; requests taken but not yet carried out are dropped. Idempotent.
  void close();

 private:
  void accept();
  void read(QLocalSocket* socket);

  std::function<void()> activate_;
  std::unique_ptr<QLocalServer> server_;
};

// Asks the instance listening on `path` to open the verification window. It may still be
// starting: connecting is retried until `timeout` has passed. Ok once it has answered.
absl::Status activateRunningInstance(const QString& path, std::chrono::milliseconds timeout);

}  // namespace mirvex::shell
