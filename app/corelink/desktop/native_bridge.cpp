/*
 * Serves one core at a time on a local socket and turns socket events into frames, a kind byte
 * followed by a payload, emitted on the current stream. A restart ends the previous server, client
 * and stream before it opens new ones. On the socket itself, messages travel in both directions as
 * a 4-byte little-endian length and the body. Frames are posted, so those queued during a restart
 * can still reach a caller that connects to the returned stream afterwards. The fake follows the
 * same stream rules, but its frames come from tests and its sends are recorded.
 */
#include "app/corelink/desktop/native_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

#include "app/corelink/desktop/async.h"
#include "platform/pipe/pipe.h"

namespace velora::app {

namespace {

QByteArray frameOf(quint8 kind, const QByteArray& payload) {
  QByteArray f;
  f.reserve(payload.size() + 1);
  f.append(static_cast<char>(kind));
  f.append(payload);
  return f;
}

QByteArray le32(quint32 v) {
  QByteArray b(4, '\0');
  qToLittleEndian(v, b.data());
  return b;
}

}  // namespace

LinuxNativeBridge::LinuxNativeBridge() = default;

LinuxNativeBridge::~LinuxNativeBridge() { endServer(); }

// The posted call holds its own reference to the stream, so a frame queued before a restart goes
// to the old stream and never shows up on the new one.
void LinuxNativeBridge::deliver(quint8 kind, QByteArray payload) {
  if (!stream_) return;
  post([s = stream_, f = frameOf(kind, payload)] { emit s->frame(f); });
}

// Failures are not thrown: the caller gets a stream in every case and learns of the error from a
// frame on it.
IpcFrameStreamPtr LinuxNativeBridge::restartIpcServer(const QString& pipeName) {
  endServer();
  stream_ = std::make_shared<IpcFrameStream>();
  auto fd = platform::ListenPipeSocket(pipeName.toStdString());
  if (!fd) {
    deliver(kIpcError, QByteArray::fromStdString("unable to serve " + pipeName.toStdString() +
                                                 ": " + fd.error().Text()));
    return stream_;
  }
  server_ = std::make_unique<QLocalServer>();
  // Until listen succeeds the descriptor still belongs to this function, so the failure path
  // closes it.
  if (!server_->listen(static_cast<qintptr>(*fd))) {
    ::close(*fd);
    deliver(kIpcError, ("unable to serve " + pipeName + ": " + server_->errorString()).toUtf8());
    server_.reset();
    return stream_;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &LinuxNativeBridge::onNewConnection);
  deliver(kIpcReady);
  return stream_;
}

void LinuxNativeBridge::onNewConnection() {
  while (QLocalSocket* s = server_ ? server_->nextPendingConnection() : nullptr) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    const bool known = ::getsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET,
                                    SO_PEERCRED, &cred, &len) == 0;
    // Any local user can connect to an abstract socket: only a process of this user may be the
    // core, and another user's never takes the slot from it.
    if (client_ || !known || cred.uid != ::geteuid()) {
      // One connection at a time, as a pipe with a single instance.
      s->abort();
      s->deleteLater();
      continue;
    }
    client_ = s;
    buffer_.clear();
    // Zero means that the kernel gave no usable pid; the frame then carries an empty payload
    // instead of a false number.
    quint32 pid = 0;
    if (cred.pid > 0) pid = static_cast<quint32>(cred.pid);
    connect(s, &QLocalSocket::readyRead, this, &LinuxNativeBridge::onReadyRead);
    connect(s, &QLocalSocket::disconnected, this, &LinuxNativeBridge::onDisconnected);
    deliver(kIpcConnected, pid ? le32(pid) : QByteArray());
    // Bytes may have arrived before readyRead was connected. Reading them here, after the
    // connected frame is queued, keeps that frame ahead of the data.
    if (s->bytesAvailable() > 0) onReadyRead();
  }
}

// A read may hold part of a message or several. With 03 00 00 00 a b c 05 00 buffered, "abc" is
// delivered, pos becomes 7, and the last two bytes wait for the rest of their length. A length of
// zero gives an empty data frame.
void LinuxNativeBridge::onReadyRead() {
  if (!client_) return;
  buffer_.append(client_->readAll());
  qsizetype pos = 0;
  while (buffer_.size() - pos >= 4) {
    quint32 len = qFromLittleEndian<quint32>(buffer_.constData() + pos);
    if (len > kMaxIpcPayload) {
      // The peer cannot be resynchronised after a refused length: drop the connection.
      deliver(kIpcError, QByteArray("IPC frame of ") + QByteArray::number(len) +
                             " bytes exceeds the limit of " + QByteArray::number(kMaxIpcPayload) +
                             " bytes");
      buffer_.clear();
      // The abort can run onDisconnected at once and clear client_, so the loop must not continue
      // after it.
      client_->abort();
      return;
    }
    if (buffer_.size() - pos - 4 < static_cast<qsizetype>(len)) break;
    deliver(kIpcData, buffer_.mid(pos + 4, len));
    pos += 4 + len;
  }
  buffer_.remove(0, pos);
}

void LinuxNativeBridge::onDisconnected() {
  auto* s = qobject_cast<QLocalSocket*>(sender());
  // A signal from a socket that is no longer the client must not end the current connection.
  if (!s || s != client_) return;
  client_ = nullptr;
  buffer_.clear();
  s->deleteLater();
  deliver(kIpcDisconnected);
}

// Errors reach the caller when the task is awaited. Success means the whole frame was accepted for
// writing, not that the peer has read it.
QCoro::Task<void> LinuxNativeBridge::sendIpcMessage(QByteArray message) {
  if (!client_ || client_->state() != QLocalSocket::ConnectedState) {
    throw NativeError("IPC client is not connected");
  }
  if (static_cast<quint64>(message.size()) > kMaxIpcPayload) {
    throw NativeError("IPC message exceeds the frame limit");
  }
  QByteArray frame = le32(static_cast<quint32>(message.size()));
  frame.append(message);
  if (client_->write(frame) != frame.size()) {
    throw NativeError("IPC write failed: " + client_->errorString().toStdString());
  }
  client_->flush();
  co_return;
}

void LinuxNativeBridge::endServer() {
  if (client_) {
    // Must come before the abort, which could otherwise run onDisconnected, clear client_ before
    // the next line uses it and report a disconnect for a deliberate shutdown.
    disconnect(client_, nullptr, this, nullptr);
    client_->abort();
    client_->deleteLater();
    client_ = nullptr;
  }
  buffer_.clear();
  if (server_) {
    server_->close();
    server_.reset();
  }
  if (stream_) {
    post([s = stream_] { emit s->finished(); });
    stream_.reset();
  }
}

QCoro::Task<void> LinuxNativeBridge::stopIpcServer() {
  endServer();
  co_return;
}

// ---- FakeNativeBridge ----

IpcFrameStreamPtr FakeNativeBridge::restartIpcServer(const QString& pipeName) {
  if (stream_) endStream();
  starts.push_back(pipeName);
  stream_ = std::make_shared<IpcFrameStream>();
  if (readyOnStart) push(kIpcReady);
  return stream_;
}

QCoro::Task<void> FakeNativeBridge::sendIpcMessage(QByteArray message) {
  // Thrown before recording, so sent holds only messages that were accepted.
  if (!failSendWith.isEmpty()) throw NativeError(failSendWith.toStdString());
  sent.push_back(std::move(message));
  co_return;
}

// A scripted failure is thrown last: the call is counted and the stream ended even then.
QCoro::Task<void> FakeNativeBridge::stopIpcServer() {
  ++stops;
  if (stream_) endStream();
  if (!failStopWith.isEmpty()) throw NativeError(failStopWith.toStdString());
  co_return;
}

void FakeNativeBridge::push(quint8 kind, QByteArray payload) { pushRaw(frameOf(kind, payload)); }

void FakeNativeBridge::pushRaw(QByteArray frame) {
  if (!stream_) return;
  post([s = stream_, f = std::move(frame)] { emit s->frame(f); });
}

// Uses the stream's error signal, a separate path from a kIpcError frame.
void FakeNativeBridge::pushError(const QString& text) {
  if (!stream_) return;
  post([s = stream_, text] { emit s->error(text); });
}

void FakeNativeBridge::endStream() {
  if (!stream_) return;
  post([s = stream_] { emit s->finished(); });
  stream_.reset();
}

}  // namespace velora::app
