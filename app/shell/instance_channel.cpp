/*
 * Carries one request between two starts of the program over a local socket. Both sides derive the
 * same path from the data directory; the running instance listens and emits a signal for a valid
 * request, while the second start blocks until it reads the reply or its time is up. The exchange
 * is one line each way, after which the server side closes the connection.
 */
#include "app/shell/instance_channel.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>

namespace velora::ui {

namespace {
constexpr char kShow[] = "show\n";
}

QString InstanceChannel::socketPath(const QString& homeDir) {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath();
  // The path is cleaned first, so /a/b/ and /a/b give the same socket. Sixteen hex digits keep 64
  // bits of the digest.
  const QByteArray digest =
      QCryptographicHash::hash(QDir::cleanPath(homeDir).toUtf8(), QCryptographicHash::Sha256)
          .toHex()
          .left(16);
  return dir + QStringLiteral("/Velora-") + QString::fromLatin1(digest) + QStringLiteral(".sock");
}

bool InstanceChannel::listen(const QString& path) {
  QLocalServer::removeServer(path);
  // Set before listen, which applies the option when it creates the socket: only the same user may
  // connect.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(path)) return false;
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        // One short line; anything else is dropped with the connection.
        if (!s->canReadLine()) {
          // A partial line waits for the next readyRead, but more than 64 bytes without a line end
          // cut the connection.
          if (s->bytesAvailable() > 64) s->abort();
          return;
        }
        const QByteArray line = s->readLine(64);
        if (line == kShow) {
          s->write("ok\n");
          s->flush();
          emit showRequested();
        }
        s->disconnectFromServer();
      });
    }
  });
  return true;
}

bool InstanceChannel::askToShow(const QString& path, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  // The running instance may be starting and not listen yet: tried again until the time is up.
  while (!deadline.hasExpired()) {
    QLocalSocket s;
    s.connectToServer(path);
    // The wait is at least 1 ms, even when the deadline passes between the loop's test and this
    // call.
    if (s.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime())))) {
      s.write(kShow);
      if (!s.waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime())))) return false;
      while (!s.canReadLine() &&
             s.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) {
      }
      return s.canReadLine() && s.readLine() == "ok\n";
    }
    QThread::msleep(50);
  }
  return false;
}

}  // namespace velora::ui
