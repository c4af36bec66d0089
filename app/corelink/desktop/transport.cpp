/*
 * Turns the frames of the native pipe server into a connection state, events and message payloads,
 * and relays them through a binding that outlives any single transport. Frames arrive from the
 * library's stream in handleFrame, which updates the state, the connection and the last failure
 * before it emits, so listeners see the new state. open and waitUntilConnected wait on those same
 * events under a time limit. Failures from frames, the stream and opening meet in recordFailure.
 * The closed state is final: nothing received or called later leaves it.
 */
#include "app/corelink/desktop/transport.h"

#include <QtEndian>

#include "app/common/common.h"

namespace velora::app {

using common::LogLevel;

// There is no default case, so a compiler that checks enum switches can point out a state without
// a name. The question mark is reached only for a value outside the enum.
const char* transportStateName(DesktopTransportState s) {
  switch (s) {
    case DesktopTransportState::idle:
      return "idle";
    case DesktopTransportState::starting:
      return "starting";
    case DesktopTransportState::ready:
      return "ready";
    case DesktopTransportState::connected:
      return "connected";
    case DesktopTransportState::failed:
      return "failed";
    case DesktopTransportState::closed:
      return "closed";
  }
  return "?";
}

IPCCoreTransport::IPCCoreTransport(QString pipeName, NativeBridge& bridge, Clock& clock,
                                   Duration openLimit)
    : pipeName_(std::move(pipeName)), bridge_(bridge), clock_(clock), openLimit_(openLimit) {}

// The stream's lambdas use members of this object, and Qt would cut their connections only in
// ~QObject, when those members are already gone.
IPCCoreTransport::~IPCCoreTransport() { unsubscribe(); }

void IPCCoreTransport::emitEvent(const DesktopTransportEvent& e) {
  if (streamsOpen_) emit events(e);
}

// The flag is cleared before the signal, so a listener that calls back in finds the streams closed
// and the signal goes out only once. Nothing sets the flag again.
void IPCCoreTransport::closeStreams() {
  if (!streamsOpen_) return;
  streamsOpen_ = false;
  emit streamsClosed();
}

Future<void> IPCCoreTransport::open() {
  if (state_ == DesktopTransportState::ready || state_ == DesktopTransportState::connected) {
    return Future<void>::value();
  }
  if (state_ == DesktopTransportState::closed) {
    return Future<void>::failure(std::make_exception_ptr(StateError("IPC transport is closed")));
  }
  // opening_ is kept after it ends, so a later call gets the same result, a time-out included, and
  // the server is not started twice. shared_from_this needs the transport to be owned by a
  // shared_ptr.
  if (!opening_) opening_ = spawn(doOpen(shared_from_this()));
  return *opening_;
}

// self is not used in the body; as a parameter it lives in the coroutine frame and keeps the
// transport alive across the wait.
QCoro::Task<void> IPCCoreTransport::doOpen(std::shared_ptr<IPCCoreTransport> self) {
  state_ = DesktopTransportState::starting;
  // Listen before the server starts so that neither outcome can be missed.
  Completer<DesktopTransportEvent> first;
  auto waiter = connect(this, &IPCCoreTransport::events, this,
                        [first](const DesktopTransportEvent& e) mutable {
                          if (e.kind == DesktopTransportEvent::Kind::ready ||
                              e.kind == DesktopTransportEvent::Kind::failed) {
                            first.complete(e);
                          }
                        });
  // Held instead of thrown on at once, so that the waiter is disconnected on both paths.
  std::exception_ptr failure;
  try {
    subscribe(bridge_.restartIpcServer(pipeName_));
    bool got = co_await waitFor(first.future(), clock_, openLimit_);
    if (!got) throw TimeoutError("IPC server did not become ready", openLimit_);
    auto e = first.future().get();
    if (e.kind == DesktopTransportEvent::Kind::failed) std::rethrow_exception(e.error);
  } catch (...) {
    failure = std::current_exception();
  }
  disconnect(waiter);
  if (failure) {
    // A failed event means the failure is already recorded. A time-out or an error from starting
    // the server is not, and is announced to listeners here.
    if (state_ != DesktopTransportState::failed && state_ != DesktopTransportState::closed) {
      recordFailure(failure);
    }
    // Without this a ready frame that comes after the time-out would turn the failed transport
    // ready again.
    unsubscribe();
    std::rethrow_exception(failure);
  }
}

// Lets go of the previous stream first, so that only one stream feeds the state at a time.
void IPCCoreTransport::subscribe(IpcFrameStreamPtr stream) {
  unsubscribe();
  stream_ = std::move(stream);
  streamConns_[0] = connect(stream_.get(), &IpcFrameStream::frame, this,
                            [this](const QByteArray& f) { handleFrame(f); });
  streamConns_[1] = connect(stream_.get(), &IpcFrameStream::error, this, [this](const QString& t) {
    recordFailure(std::make_exception_ptr(NativeError(t.toStdString())));
  });
  streamConns_[2] = connect(stream_.get(), &IpcFrameStream::finished, this, [this] {
    unsubscribe();
    if (state_ == DesktopTransportState::closed) return;
    // The order matters: listeners hear of the lost connection before the failure, and the state
    // ends as failed. The other way round, disconnectCurrent would set it back to ready.
    disconnectCurrent();
    recordFailure(std::make_exception_ptr(StateError("IPC server stopped unexpectedly")));
  });
}

// May be called repeatedly: disconnecting an empty or already cut connection does nothing.
void IPCCoreTransport::unsubscribe() {
  for (auto& c : streamConns_) disconnect(c);
  stream_.reset();
}

// The first byte is the kind and the rest the payload. Frames can still arrive while doClose waits
// for the server to stop, and the closed check drops them.
void IPCCoreTransport::handleFrame(const QByteArray& f) {
  if (f.isEmpty() || state_ == DesktopTransportState::closed) return;
  const auto kind = static_cast<quint8>(f[0]);
  const QByteArray payload = f.mid(1);
  switch (kind) {
    case kIpcReady:
      common::log("IPC Ready");
      // Clears an old failure, so that waitUntilConnected waits for a core again instead of
      // rethrowing it.
      lastFailure_.reset();
      state_ = DesktopTransportState::ready;
      emitEvent(DesktopTransportEvent::makeReady());
      return;
    case kIpcConnected: {
      // The payload is empty or a non-zero pid of four bytes: 07 00 00 00 gives 7, and no bytes
      // give a connection without a pid. Four zero bytes or two bytes of any value are a failure.
      std::optional<quint32> pid;
      if (payload.size() == 4) {
        quint32 v = qFromLittleEndian<quint32>(payload.constData());
        if (v != 0) pid = v;
      }
      if (!payload.isEmpty() && !pid) {
        recordFailure(std::make_exception_ptr(StateError("Invalid IPC connected frame")));
        return;
      }
      common::log(pid ? "IPC Connected: " + std::to_string(*pid) : std::string("IPC Connected"));
      lastFailure_.reset();
      // Generations start at 1 and grow with each connected frame, so a disconnected event can
      // name the connection it ends. Stored before the event, so a listener that asks for the
      // connection gets it at once.
      connection_ = TransportConnected{pid, ++generation_};
      state_ = DesktopTransportState::connected;
      emitEvent(DesktopTransportEvent::makeConnected(pid, generation_));
      return;
    }
    case kIpcDisconnected:
      disconnectCurrent();
      return;
    case kIpcData:
      if (streamsOpen_) emit frame(payload);
      return;
    case kIpcError:
      recordFailure(std::make_exception_ptr(
          StateError("IPC error: " + QString::fromUtf8(payload).toStdString())));
      return;
    default:
      common::log("IPC unknown frame type: " + std::to_string(kind), LogLevel::warning);
      return;
  }
}

void IPCCoreTransport::disconnectCurrent() {
  if (!connection_) return;
  common::log("IPC Disconnected");
  // Copied out first, because the reset destroys the value and the event still needs the number.
  int gen = connection_->generation;
  connection_.reset();
  // Losing the core does not stop the server, so the transport is ready for the next connection.
  state_ = DesktopTransportState::ready;
  emitEvent(DesktopTransportEvent::makeDisconnected(gen));
}

// The first failure stands: while the state is failed, further errors are neither stored nor
// announced. In the closed state failures are dropped.
void IPCCoreTransport::recordFailure(std::exception_ptr e) {
  if (state_ == DesktopTransportState::failed || state_ == DesktopTransportState::closed) return;
  common::log("IPC error: " + errorText(e), LogLevel::debug);
  state_ = DesktopTransportState::failed;
  lastFailure_ = DesktopTransportEvent::makeFailed(e);
  emitEvent(*lastFailure_);
}

// The text is taken by value because the coroutine may outlive the caller's argument, and self
// keeps the transport alive until the library has answered.
QCoro::Task<void> IPCCoreTransport::send(QByteArray text) {
  if (state_ == DesktopTransportState::closed) throw StateError("IPC transport is closed");
  auto self = shared_from_this();
  co_await bridge_.sendIpcMessage(std::move(text));
}

// Answers from what is already known where it can: the connection, then the recorded failure, then
// the closed state. Only if none applies does it wait for an event.
QCoro::Task<TransportConnected> IPCCoreTransport::waitUntilConnected(Duration limit) {
  auto self = shared_from_this();
  if (connection_) co_return *connection_;
  if (lastFailure_) std::rethrow_exception(lastFailure_->error);
  if (state_ == DesktopTransportState::closed) throw StateError("IPC transport is closed");
  Completer<DesktopTransportEvent> next;
  auto c1 =
      connect(this, &IPCCoreTransport::events, this, [next](const DesktopTransportEvent& e) mutable {
        // Ready and disconnected events do not end the wait, since a core may still connect within
        // the limit.
        if (e.kind == DesktopTransportEvent::Kind::connected ||
            e.kind == DesktopTransportEvent::Kind::failed) {
          next.complete(e);
        }
      });
  // Closing emits no failed event, so without this connection a waiter would sit out its whole
  // limit.
  auto c2 = connect(this, &IPCCoreTransport::streamsClosed, this,
                    [next]() mutable { next.failWith(StateError("IPC transport is closed")); });
  bool got = co_await waitFor(next.future(), clock_, limit);
  // Both are cut before anything is thrown, or each failed wait would leave its lambdas connected.
  disconnect(c1);
  disconnect(c2);
  if (!got) throw TimeoutError("IPC connection timed out", limit);
  auto e = next.future().get();
  if (e.kind == DesktopTransportEvent::Kind::failed) std::rethrow_exception(e.error);
  co_return TransportConnected{e.pid, e.generation};
}

Future<void> IPCCoreTransport::close() {
  if (!closing_) closing_ = spawn(doClose(shared_from_this()));
  return *closing_;
}

QCoro::Task<void> IPCCoreTransport::doClose(std::shared_ptr<IPCCoreTransport> self) {
  if (state_ == DesktopTransportState::closed) co_return;
  // Set before the wait, so that frames arriving meanwhile are ignored and new sends are refused
  // at once.
  state_ = DesktopTransportState::closed;
  connection_.reset();
  std::exception_ptr failure;
  try {
    co_await bridge_.stopIpcServer();
  } catch (...) {
    // Kept until the end, so that the stream is released and waiters are woken even if the server
    // could not be stopped.
    failure = std::current_exception();
  }
  unsubscribe();
  closeStreams();
  if (failure) std::rethrow_exception(failure);
}

// ---- DesktopCoreTransportBinding ----

DesktopCoreTransportBinding::DesktopCoreTransportBinding(IPCCoreTransportPtr transport)
    : current_(std::move(transport)) {
  forward();
}

DesktopCoreTransportBinding::~DesktopCoreTransportBinding() { unforward(); }

// The transport's own streamsClosed is not relayed: a replaced transport closes too, and that must
// not look like the end of the binding.
void DesktopCoreTransportBinding::forward() {
  fwd_[0] = connect(current_.get(), &IPCCoreTransport::events, this,
                    [this](const DesktopTransportEvent& e) {
                      if (eventsOpen_) emit events(e);
                    });
  fwd_[1] = connect(current_.get(), &IPCCoreTransport::frame, this, [this](const QByteArray& f) {
    if (eventsOpen_) emit frame(f);
  });
}

void DesktopCoreTransportBinding::unforward() {
  for (auto& c : fwd_) disconnect(c);
}

QCoro::Task<void> DesktopCoreTransportBinding::send(QByteArray text) {
  // A local copy keeps this transport alive if replace() swaps current_ during the wait.
  auto t = current_;
  co_await t->send(std::move(text));
}

QCoro::Task<TransportConnected> DesktopCoreTransportBinding::waitUntilConnected(Duration limit) {
  auto t = current_;
  auto c = co_await t->waitUntilConnected(limit);
  co_return c;
}

QCoro::Task<void> DesktopCoreTransportBinding::replace(IPCCoreTransportPtr next) {
  if (closing_) throw StateError("IPC transport binding is closed");
  auto old = current_;
  // Once forwarding is cut, nothing from the old transport gets through, and closing it emits no
  // disconnected event. This is how listeners learn that their connection is gone.
  if (old->state() == DesktopTransportState::connected && eventsOpen_) {
    emit events(DesktopTransportEvent::makeFailed(
        std::make_exception_ptr(StateError("Connected IPC transport was replaced"))));
  }
  unforward();
  // The new transport is only put in place here; it stays idle until open() is called.
  current_ = std::move(next);
  forward();
  // The old transport is stopped after the new one is in place; its error is raised last.
  co_await old->close();
}

Future<void> DesktopCoreTransportBinding::close() {
  // Unlike the transport's close, the coroutine holds no reference to its object, so the binding
  // must be kept alive until this future completes.
  if (!closing_) closing_ = spawn(doClose());
  return *closing_;
}

QCoro::Task<void> DesktopCoreTransportBinding::doClose() {
  unforward();
  std::exception_ptr failure;
  try {
    co_await current_->close();
  } catch (...) {
    failure = std::current_exception();
  }
  if (eventsOpen_) {
    // Cleared before the signal, so a listener that checks eventsOpen() during it already sees the
    // binding as closed.
    eventsOpen_ = false;
    emit streamsClosed();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velora::app
