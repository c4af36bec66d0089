// The native library's pipe server, as the core link uses it.
//
// The application is the pipe's server and the core dials it. The library frames the pipe (a 4-byte
// little-endian length before each message) and reports what happens as a stream of frames whose
// first byte is the kind: 0 Ready, 1 Connected (then the peer's process id, 4 bytes little-endian,
// or nothing), 2 Disconnected, 3 Data (then one message of the core), 4 Error (then a UTF-8 text).
// The Linux implementation serves the abstract socket that platform/pipe maps the pipe path to and
// takes the peer's process id from the socket's credentials (SO_PEERCRED); a peer that runs as
// another user is closed at once, without a frame and without taking the one connection slot.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <stdexcept>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace velora::app {

enum IpcFrameKind : quint8 {
  kIpcReady = 0,
  kIpcConnected = 1,
  kIpcDisconnected = 2,
  kIpcData = 3,
  kIpcError = 4,
};

// Payloads above this many bytes are refused in both directions.
inline constexpr quint32 kMaxIpcPayload = 67108864;

// A failure of a library operation, carried as its text.
class NativeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The frames of one run of the pipe server. Items arrive asynchronously and in order; `finished`
// ends the stream.
class IpcFrameStream : public QObject {
  Q_OBJECT
 signals:
  void frame(const QByteArray& frame);
  void error(const QString& text);
  void finished();
};
using IpcFrameStreamPtr = std::shared_ptr<IpcFrameStream>;

class NativeBridge {
 public:
  virtual ~NativeBridge() = default;
  // (Re)starts the pipe server; a failure arrives on the stream, never from the call.
  virtual IpcFrameStreamPtr restartIpcServer(const QString& pipeName) = 0;
  // Sends one message to the connected core as one frame; fails with NativeError.
  virtual QCoro::Task<void> sendIpcMessage(QByteArray message) = 0;
  // Stops the server; its frame stream ends.
  virtual QCoro::Task<void> stopIpcServer() = 0;
};

// The pipe server on a QLocalServer over platform/pipe's abstract socket.
class LinuxNativeBridge final : public QObject, public NativeBridge {
  Q_OBJECT
 public:
  LinuxNativeBridge();
  ~LinuxNativeBridge() override;

  // NativeBridge
  IpcFrameStreamPtr restartIpcServer(const QString& pipeName) override;
  QCoro::Task<void> sendIpcMessage(QByteArray message) override;
  QCoro::Task<void> stopIpcServer() override;

 private:
  void deliver(quint8 kind, QByteArray payload = {});
  void endServer();
  void onNewConnection();
  void onReadyRead();
  void onDisconnected();

  std::unique_ptr<QLocalServer> server_;
  QLocalSocket* client_ = nullptr;
  QByteArray buffer_;
  IpcFrameStreamPtr stream_;
};

// A scripted library for tests: frames are pushed by the test; sends and stops are recorded.
class FakeNativeBridge final : public NativeBridge {
 public:
  // NativeBridge
  IpcFrameStreamPtr restartIpcServer(const QString& pipeName) override;
  QCoro::Task<void> sendIpcMessage(QByteArray message) override;
  QCoro::Task<void> stopIpcServer() override;

  // Delivers a frame (kind and payload) on the current stream, asynchronously.
  void push(quint8 kind, QByteArray payload = {});
  void pushRaw(QByteArray frame);
  void pushError(const QString& text);
  void endStream();

  bool readyOnStart = true;      // answer every start with a Ready frame
  QString failSendWith;          // non-empty: sends fail with this text
  QString failStopWith;          // non-empty: stops fail with this text
  std::vector<QString> starts;   // pipe names of every start
  std::vector<QByteArray> sent;  // messages sent
  int stops = 0;

 private:
  IpcFrameStreamPtr stream_;
};

}  // namespace velora::app
