// The activation socket's checks on Linux: the peer's user from the kernel (SO_PEERCRED),
// the runtime folder's owner and mode from lstat.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "shell/activation.h"
#include "velmor/files.h"

namespace mirvex::shell {

bool peerIsCurrentUser(qintptr descriptor) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  // The kernel recorded these credentials when the connection was made, so the peer can't choose
  // them. A failed query counts as another user.
  if (getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return false;
  }
  return size == sizeof(peer) && peer.uid == geteuid();
}

absl::Status checkPrivateDir(const QString& dir) {
  const QByteArray path = QFile::encodeName(dir);
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test below.
  if (lstat(path.constData(), &st) != 0)
    return velmor::ErrnoError("lstat", path.toStdString(), errno);
  if (!S_ISDIR(st.st_mode)) {
    return absl::FailedPreconditionError(absl::StrCat(path.toStdString(), " is not a folder"));
  }
  if (st.st_uid != geteuid()) {
    return absl::PermissionDeniedError(
        absl::StrCat(path.toStdString(), " belongs to another user"));
  }
  // Any single group or other bit is enough to refuse: 0700 passes, while 0710 fails on the
  // group's execute bit.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return absl::PermissionDeniedError(absl::StrCat(path.toStdString(), " is open to other users"));
  }
  return absl::OkStatus();
}

}  // namespace mirvex::shell
