/*
 * Exchanges one fixed request and one fixed answer over a local socket. On the serving side,
 * listen() routes new connections to accept(), which checks the peer and sets a time limit, and
 * read() compares the bytes, answers and queues the callback. These steps are driven by Qt signals
 * and need a running event loop. The asking side, activateRunningInstance(), blocks instead: it
 * connects, checks the peer, writes the request and waits for the answer against a single
 * deadline.
 */
#include "shell/activation.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "core/log.h"

namespace mirvex::shell {
namespace {

// A peer that has not sent the request by then is dropped.
constexpr int kRequestTimeoutMs = 2000;
// Between two attempts to reach an instance that is still starting.
constexpr std::chrono::milliseconds kRetryPause(100);

const QByteArray& request() {
  static const QByteArray bytes(kActivationRequest);
  return bytes;
}

}  // namespace

absl::StatusOr<QString> activationSocketPath() {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) return absl::FailedPreconditionError("no usable runtime folder");
  if (absl::Status s = checkPrivateDir(dir); !s.ok()) return s;
  return dir + "/" + kActivationSocketName;
}

ActivationServer::ActivationServer(std::function<void()> activate, QObject* parent)
    : QObject(parent), activate_(std::move(activate)) {}

ActivationServer::~ActivationServer() = default;

absl::Status ActivationServer::listen(const QString& path) {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // On Unix the socket is a file that outlives a crashed process and would make listen() fail
  // because the address is in use.
  QLocalServer::removeServer(path);
  if (!server_->listen(path)) {
    const std::string error = server_->errorString().toStdString();
    server_.reset();
    return absl::UnavailableError(
        absl::StrCat("could not listen on ", path.toStdString(), ": ", error));
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &ActivationServer::accept);
  return absl::OkStatus();
}

void ActivationServer::close() {
  server_.reset();  // its connections with it
  // A callback that read() has already queued finds this empty and does nothing.
  activate_ = nullptr;
}

void ActivationServer::accept() {
  // One signal may stand for several waiting connections, so the queue is drained until it yields
  // null.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsCurrentUser(socket->socketDescriptor())) {
      LogWarn("activation: a process of another user was refused");
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
    QTimer::singleShot(kRequestTimeoutMs, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
  }
}

void ActivationServer::read(QLocalSocket* socket) {
  // Peeking one byte past the 37-byte request exposes surplus input: 38 bytes can't be a prefix of
  // 37. Ten correct bytes are a prefix, so they stay buffered and are compared again from the
  // start on the next readyRead.
  const QByteArray received = socket->peek(request().size() + 1);
  if (!request().startsWith(received)) {
    // Not the request (or more than it): dropped without an answer.
    socket->abort();
    socket->deleteLater();
    return;
  }
  if (received.size() < request().size()) return;  // the rest is on its way
  socket->read(request().size());
  socket->write(kActivationReply);
  socket->disconnectFromServer();  // after the answer has been written
  QTimer::singleShot(0, this, [this] {
    if (activate_) activate_();
  });
}

absl::Status activateRunningInstance(const QString& path, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  // Clamped at 0 because Qt's wait functions take -1 as "no time limit". With a timeout of 5000,
  // 800 is left after 4200 ms, and 0 after 5100 ms.
  const auto remainingMs = [deadline] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
  };
  QLocalSocket socket;
  for (;;) {
    socket.connectToServer(path);
    if (socket.waitForConnected(remainingMs())) break;
    const QLocalSocket::LocalSocketError error = socket.error();
    const std::string text = socket.errorString().toStdString();
    socket.abort();
    // No socket file yet, or a file nobody listens on: both can pass while the other instance
    // starts. Other errors end the attempt at once.
    const bool starting =
        error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError;
    if (!starting || remainingMs() == 0) {
      return absl::UnavailableError(
          absl::StrCat("could not reach the running instance at ", path.toStdString(), ": ", text));
    }
    QThread::msleep(kRetryPause.count());
  }
  if (!peerIsCurrentUser(socket.socketDescriptor())) {
    return absl::PermissionDeniedError(
        absl::StrCat(path.toStdString(), " is served by a process of another user"));
  }
  socket.write(request());
  // A failed write isn't reported here; it shows up below as a missing answer.
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(remainingMs())) {
  }
  const QByteArray expected(kActivationReply);
  QByteArray reply;
  for (;;) {
    reply += socket.read(expected.size() - reply.size());
    if (reply.size() >= expected.size()) break;
    // False means timeout or a closed connection, and the server closes right after answering.
    if (!socket.waitForReadyRead(remainingMs())) {
      reply += socket.read(expected.size() - reply.size());  // what came with the close
      break;
    }
  }
  if (reply != expected) {
    return absl::UnavailableError(
        absl::StrCat("the running instance at ", path.toStdString(), " did not answer"));
  }
  return absl::OkStatus();
}

}  // namespace mirvex::shell
