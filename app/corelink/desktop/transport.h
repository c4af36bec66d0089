// The pipe transport: drives the native library's pipe server for one pipe name, turns its frames
// into transport events and message payloads, and sends messages through it. The binding holds
// the current transport and can swap it for a fresh one, so that listeners see one continuous
// stream of events and payloads for the whole run.
#pragma once

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "app/corelink/desktop/async.h"
#include "app/corelink/desktop/native_bridge.h"

namespace velora::app {

enum class DesktopTransportState { idle, starting, ready, connected, failed, closed };
const char* transportStateName(DesktopTransportState s);

struct TransportConnected {
  std::optional<quint32> pid;
  int generation = 0;
};

struct DesktopTransportEvent {
  enum class Kind { ready, connected, disconnected, failed };
  Kind kind = Kind::ready;
  std::optional<quint32> pid;  // connected
  int generation = 0;          // connected, disconnected
  std::exception_ptr error;    // failed

  static DesktopTransportEvent makeReady() { return {}; }
  static DesktopTransportEvent makeConnected(std::optional<quint32> pid, int generation) {
    return {Kind::connected, pid, generation, nullptr};
  }
  static DesktopTransportEvent makeDisconnected(int generation) {
    return {Kind::disconnected, std::nullopt, generation, nullptr};
  }
  static DesktopTransportEvent makeFailed(std::exception_ptr e) {
    return {Kind::failed, std::nullopt, 0, std::move(e)};
  }
};

class IPCCoreTransport : public QObject, public std::enable_shared_from_this<IPCCoreTransport> {
  Q_OBJECT
 public:
  static constexpr Duration kOpenLimit = std::chrono::seconds(10);

  IPCCoreTransport(QString pipeName, NativeBridge& bridge, Clock& clock,
                   Duration openLimit = kOpenLimit);
  ~IPCCoreTransport() override;

  const QString& windowsPipeName() const { return pipeName_; }
  DesktopTransportState state() const { return state_; }
  bool streamsOpen() const { return streamsOpen_; }

  // Completes when the pipe server is ready. A transport is opened at most once.
  Future<void> open();
  // Hands the text's UTF-8 bytes to the library; does not check that a core is connected.
  QCoro::Task<void> send(QByteArray text);
  // The current connection, or the next one within the limit.
  QCoro::Task<TransportConnected> waitUntilConnected(Duration limit);
  // Stops the transport for good; repeated calls share the first result.
  Future<void> close();

 signals:
  void events(const velora::app::DesktopTransportEvent& e);
  void frame(const QByteArray& payload);
  // events and frames are closed.
  void streamsClosed();

 private:
  QCoro::Task<void> doOpen(std::shared_ptr<IPCCoreTransport> self);
  QCoro::Task<void> doClose(std::shared_ptr<IPCCoreTransport> self);
  void subscribe(IpcFrameStreamPtr stream);
  void unsubscribe();
  void handleFrame(const QByteArray& f);
  void disconnectCurrent();
  void recordFailure(std::exception_ptr e);
  void emitEvent(const DesktopTransportEvent& e);
  void closeStreams();

  QString pipeName_;
  NativeBridge& bridge_;
  Clock& clock_;
  Duration openLimit_;
  DesktopTransportState state_ = DesktopTransportState::idle;
  bool streamsOpen_ = true;
  int generation_ = 0;
  std::optional<TransportConnected> connection_;
  std::optional<DesktopTransportEvent> lastFailure_;
  std::optional<Future<void>> opening_;
  std::optional<Future<void>> closing_;
  IpcFrameStreamPtr stream_;
  QMetaObject::Connection streamConns_[3];
};
using IPCCoreTransportPtr = std::shared_ptr<IPCCoreTransport>;

class DesktopCoreTransportBinding : public QObject {
  Q_OBJECT
 public:
  explicit DesktopCoreTransportBinding(IPCCoreTransportPtr transport);
  ~DesktopCoreTransportBinding() override;

  IPCCoreTransport& current() const { return *current_; }
  DesktopTransportState state() const { return current_->state(); }
  Future<void> open() { return current_->open(); }
  QCoro::Task<void> send(QByteArray text);
  QCoro::Task<TransportConnected> waitUntilConnected(Duration limit);
  bool isClosed() const { return closing_.has_value(); }
  bool eventsOpen() const { return eventsOpen_; }

  // Swaps in a fresh transport; the old one is closed.
  QCoro::Task<void> replace(IPCCoreTransportPtr next);
  // Closes for good; repeated calls share the first result.
  Future<void> close();

 signals:
  void events(const velora::app::DesktopTransportEvent& e);
  void frame(const QByteArray& payload);
  void streamsClosed();

 private:
  void forward();
  void unforward();
  QCoro::Task<void> doClose();

  IPCCoreTransportPtr current_;
  QMetaObject::Connection fwd_[2];
  bool eventsOpen_ = true;
  std::optional<Future<void>> closing_;
};

}  // namespace velora::app
