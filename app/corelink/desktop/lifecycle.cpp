/*
 * Runs the core's life as a queue of numbered requests served by one worker coroutine. submit
 * records the newest intent and wakes the worker, which reconciles the session with that intent
 * and then completes or fails the queued commands up to it. Starting opens the transport, launches
 * the core and accepts the connection if it comes from the launched pid; stopping ends the process
 * through its lease. A lease whose exit was not confirmed is kept in unconfirmed_ and dealt with
 * before anything else. Failures that arrive while the core runs clear the session and stop the
 * process in the background.
 */
#include "app/corelink/desktop/lifecycle.h"

#include <fmt/format.h>

#include <QRandomGenerator>

#include "app/common/common.h"

namespace velora::app {

using common::LogLevel;

// Gives 32 lowercase hexadecimal digits from 128 random bits. Each word is written lowest byte
// first, so 0x01020304 becomes "04030201".
std::string createCoreSessionId() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  std::string out;
  for (quint32 w : words) {
    for (int i = 0; i < 4; ++i) out += fmt::format("{:02x}", (w >> (8 * i)) & 0xff);
  }
  return out;
}

const QString& windowsPipeName() {
  // The random part is drawn at the first call; later calls in the same process return the same
  // name.
  static const QString name =
      QStringLiteral("\\\\.\\pipe\\PondelCore_") + QString::fromStdString(createCoreSessionId());
  return name;
}

const char* desktopCorePhaseName(DesktopCorePhase p) {
  switch (p) {
    case DesktopCorePhase::idle:
      return "idle";
    case DesktopCorePhase::starting:
      return "starting";
    case DesktopCorePhase::running:
      return "running";
    case DesktopCorePhase::stopping:
      return "stopping";
    case DesktopCorePhase::failed:
      return "failed";
    case DesktopCorePhase::closed:
      return "closed";
  }
  return "?";
}

DesktopCoreFailure::DesktopCoreFailure(std::string code, DesktopCorePhase phase, int64_t revision,
                                       const DesktopCoreSession* session,
                                       const CoreProcessLeasePtr& lease,
                                       std::optional<int> connectionGeneration,
                                       std::exception_ptr cause)
    : std::runtime_error(code),
      code_(std::move(code)),
      phase_(phase),
      revision_(revision),
      cause_(std::move(cause)) {
  // The identity is copied out, so the failure can still describe the session after its lease is
  // gone. A session takes precedence over a lease.
  if (session) {
    session_ = session->sessionId;
    owner_ = session->owner();
    pid_ = session->pid();
  } else if (lease) {
    session_ = lease->sessionId();
    owner_ = lease->owner();
    pid_ = lease->pid();
  }
  generation_ = connectionGeneration;
  // A generation passed in explicitly wins over the session's.
  if (!generation_ && session) generation_ = session->connectionGeneration;
  // describe reads the fields set above, so it has to come after them.
  text_ = describe(*this);
  // The base was built with the bare code and has no setter, so it is replaced to make what()
  // return the full text.
  static_cast<std::runtime_error&>(*this) = std::runtime_error(text_);
}

// Absent values print as "null", and a cause is written out in full, so a wrapped failure shows
// its whole chain.
std::string DesktopCoreFailure::describe(const DesktopCoreFailure& f) {
  auto opt = [](const auto& v, auto fn) { return v ? fn(*v) : std::string("null"); };
  return fmt::format(
      "DesktopCoreFailure({}, {}, revision: {}, session: {}, owner: {}, pid: {}, generation: {}, "
      "cause: {})",
      f.code_, desktopCorePhaseName(f.phase_), f.revision_,
      opt(f.session_, [](const std::string& s) { return s; }),
      opt(f.owner_, [](CoreProcessOwner o) { return coreProcessOwnerText(o); }),
      opt(f.pid_, [](qint64 p) { return std::to_string(p); }),
      opt(f.generation_, [](int g) { return std::to_string(g); }),
      f.cause_ ? errorText(f.cause_) : std::string("null"));
}

// binding_ is built by calling the transports_ member, since the parameter has been moved from by
// then; transports_ must therefore be declared before binding_.
DesktopCoreLifecycle::DesktopCoreLifecycle(QString pipeName, TransportFactory transports,
                                           LauncherResolver resolver, Clock& clock,
                                           DesktopCoreTimeouts timeouts, SessionIdSource sessionIds)
    : pipeName_(std::move(pipeName)),
      transports_(std::move(transports)),
      resolver_(std::move(resolver)),
      clock_(clock),
      timeouts_(timeouts),
      sessionIds_(std::move(sessionIds)),
      binding_(std::make_unique<DesktopCoreTransportBinding>(transports_())) {
  bindingEvents_ = connect(binding_.get(), &DesktopCoreTransportBinding::events, this,
                           [this](const DesktopTransportEvent& e) { onTransportEvent(e); });
}

// Coroutines and callbacks hold their own reference to this flag and test it before touching the
// object again.
DesktopCoreLifecycle::~DesktopCoreLifecycle() { *alive_ = false; }

Future<CoreLifecycleResult> DesktopCoreLifecycle::start() { return submit(Target::running); }
Future<CoreLifecycleResult> DesktopCoreLifecycle::stop() { return submit(Target::stopped); }
Future<CoreLifecycleResult> DesktopCoreLifecycle::restart() { return submit(Target::restarted); }
Future<CoreLifecycleResult> DesktopCoreLifecycle::close() {
  // Repeated calls share the first result; a second submit would fail with lifecycle_closed.
  if (closing_) return *closing_;
  closing_ = submit(Target::closed);
  return *closing_;
}

Future<CoreLifecycleResult> DesktopCoreLifecycle::submit(Target target) {
  if (closed_) {
    return Future<CoreLifecycleResult>::failure(std::make_exception_ptr(
        DesktopCoreFailure("lifecycle_closed", DesktopCorePhase::closed, revisions_)));
  }
  // Set when closing is requested, not when it is done, so a start that arrives during the close
  // is refused.
  if (target == Target::closed) closed_ = true;
  // Revisions rise by one with each accepted request, so pending_ stays sorted by them;
  // completeCommands and failCommands rely on that.
  latest_ = Intent{++revisions_, target};
  Command cmd{latest_, {}};
  auto result = cmd.done.future();
  pending_.push_back(std::move(cmd));
  // Any wait inside the worker looks at the newest intent again.
  Completer<void> old = wake_;
  // The new signal is in place before the old one completes, so a waiter that resumes at once
  // waits on the new one and does not spin on the old.
  wake_ = Completer<void>();
  old.complete();
  if (!workerRunning_) startWorker();
  return result;
}

void DesktopCoreLifecycle::startWorker() {
  // Set before the spawn, so that a request made while the worker is already running does not
  // start a second one.
  workerRunning_ = true;
  auto done = spawn(work());
  done.onComplete([this, alive = alive_] {
    if (!*alive) return;
    workerRunning_ = false;
    // A command can arrive after the worker's last look at the queue but before this callback;
    // without the restart it would stay unanswered.
    if (!pending_.empty()) startWorker();
  });
}

bool DesktopCoreLifecycle::wanted() const {
  return latest_.target == Target::running || latest_.target == Target::restarted;
}

// Restart demands a fresh process, so a core that was already running satisfies a start but not a
// restart.
bool DesktopCoreLifecycle::satisfies(Reached r, Target t) {
  switch (t) {
    case Target::running:
      return r == Reached::runningExisting || r == Reached::runningFresh;
    case Target::restarted:
      return r == Reached::runningFresh;
    case Target::stopped:
      return r == Reached::idle;
    case Target::closed:
      return r == Reached::closed;
  }
  return false;
}

QCoro::Task<void> DesktopCoreLifecycle::work() {
  auto alive = alive_;
  while (*alive && !pending_.empty()) {
    // A core being stopped in the background must be finished with before a new one starts. If its
    // exit is in doubt, its lease is in unconfirmed_ for reconcile to handle.
    if (backgroundStop_) {
      auto bg = *backgroundStop_;
      try {
        co_await bg;
      } catch (...) {
      }
      if (!*alive) co_return;
      if (backgroundStop_ && *backgroundStop_ == bg) backgroundStop_.reset();
    }
    // Takes the newest request, not the oldest in the queue, so intermediate ones are skipped.
    const Intent intent = latest_;
    try {
      const Reached reached = co_await reconcile(intent);
      if (!*alive) co_return;
      // Compared with the newest request, which may have changed during the wait. If a stop (2)
      // arrives during a start (1), the start gives up, idle satisfies the stop, and both are
      // answered here: 1 as superseded, 2 as applied.
      if (satisfies(reached, latest_.target)) completeCommands(latest_);
    } catch (...) {
      if (!*alive) co_return;
      std::optional<DesktopCoreFailure> failure;
      try {
        // Rethrown to sort by type: lifecycle failures are kept as they are, and others become the
        // cause of a lifecycle_error.
        throw;
      } catch (const DesktopCoreFailure& f) {
        failure = f;
      } catch (...) {
        failure.emplace("lifecycle_error", state_.phase, intent.revision, nullptr, nullptr,
                        std::nullopt, std::current_exception());
      }
      if (intent.revision == latest_.revision) {
        // The failed state is published before the commands fail, so a caller that sees its
        // failure also finds the matching state.
        publish(DesktopCoreState{DesktopCorePhase::failed, std::nullopt,
                                 std::make_shared<DesktopCoreFailure>(*failure)});
        failCommands(intent.revision, *failure);
      } else if (latest_.target != Target::closed) {
        // A newer request is waiting, so the older commands fail without a failed state and the
        // loop goes on. If the newer one is a close, they stay queued and the close answers them
        // as superseded.
        failCommands(intent.revision, *failure);
      }
    }
  }
}

// Answers every command up to the given revision. For stop (1), start (2), restart (3), the
// outcomes are superseded, coalesced and applied, because start and restart both want a running
// core.
void DesktopCoreLifecycle::completeCommands(Intent intent) {
  auto both = [](Target a, Target b) {
    auto run = [](Target t) { return t == Target::running || t == Target::restarted; };
    return (run(a) && run(b)) || a == b;
  };
  while (!pending_.empty() && pending_.front().intent.revision <= intent.revision) {
    Command c = std::move(pending_.front());
    // Removed before it is completed, so a callback that submits again does not meet this command
    // in the queue.
    pending_.pop_front();
    CoreLifecycleOutcome o = c.intent.revision == intent.revision ? CoreLifecycleOutcome::applied
                             : both(c.intent.target, intent.target)
                                 ? CoreLifecycleOutcome::coalesced
                                 : CoreLifecycleOutcome::superseded;
    c.done.complete(CoreLifecycleResult{o});
  }
}

void DesktopCoreLifecycle::failCommands(int64_t revision, const DesktopCoreFailure& f) {
  while (!pending_.empty() && pending_.front().intent.revision <= revision) {
    Command c = std::move(pending_.front());
    pending_.pop_front();
    c.done.failWith(f);
  }
}

void DesktopCoreLifecycle::publish(DesktopCoreState s) {
  // Stored before the signal, so a listener that reads the state sees the new one.
  state_ = std::move(s);
  emit stateChanged(state_);
}

DesktopCoreLifecycle::Reached DesktopCoreLifecycle::abandon() {
  // Idle is shown only if a stop is the newest request. For a close, or a start that has come in
  // since, the phase is left for the worker's next pass to set.
  if (latest_.target == Target::stopped) publish(DesktopCoreState{DesktopCorePhase::idle});
  return Reached::idle;
}

QCoro::Task<DesktopCoreLifecycle::Reached> DesktopCoreLifecycle::reconcile(Intent intent) {
  // Throws unless closing when the old process still cannot be confirmed gone, which keeps a
  // second core from starting beside it.
  if (unconfirmed_) co_await stopUnconfirmed(intent.target == Target::closed);
  switch (intent.target) {
    case Target::closed: {
      if (session_) co_await stopSession(intent, true);
      // Cut before the close, so the events it causes are not taken for a connection failure.
      disconnect(bindingEvents_);
      try {
        co_await binding_->close();
      } catch (const std::exception& e) {
        common::log(std::string("Core transport close failed: ") + e.what(), LogLevel::warning);
      }
      publish(DesktopCoreState{DesktopCorePhase::closed});
      emit streamsClosed();
      co_return Reached::closed;
    }
    case Target::stopped:
      if (session_) co_await stopSession(intent, false);
      // If a newer request has arrived, the phase stays at stopping instead of showing idle for a
      // moment.
      if (latest_.target == Target::stopped) publish(DesktopCoreState{DesktopCorePhase::idle});
      co_return Reached::idle;
    case Target::restarted:
      // closed_ may have been set by a request newer than this intent; the stop then tolerates an
      // unconfirmed exit.
      if (session_) co_await stopSession(intent, closed_);
      if (!wanted()) co_return abandon();
      {
        const bool started = co_await startSession(intent);
        co_return started ? Reached::runningFresh : abandon();
      }
    case Target::running:
      if (session_ && state_.phase == DesktopCorePhase::running) co_return Reached::runningExisting;
      // A session outside the running phase is left over from a stop that failed, so that process
      // must be ended before a fresh start.
      if (session_) {
        co_await stopSession(intent, closed_);
        if (!wanted()) co_return abandon();
      }
      {
        const bool started = co_await startSession(intent);
        co_return started ? Reached::runningFresh : abandon();
      }
  }
  co_return Reached::idle;
}

// Waits for f, a newer request or the time limit. Returns true when f is done, false when a core
// is no longer wanted, and throws f's own failure or a TimeoutError.
template <class T>
QCoro::Task<bool> DesktopCoreLifecycle::waitWhileWanted(Future<T> f, std::optional<Duration> limit,
                                                        std::string timeoutMessage) {
  Stopwatch watch(clock_);
  for (;;) {
    Completer<int> race;
    f.onComplete([race]() mutable { race.complete(0); });
    // Read again on each pass, because submit replaces wake_ whenever it fires.
    wake_.future().onComplete([race]() mutable { race.complete(1); });
    TimerHandle timer;
    if (limit) {
      // The timer gets what is left of the limit, so being woken does not extend it: with 10
      // seconds and a wake after 4, the next pass waits 6.
      timer = common::startTimer(clock_, *limit - watch.elapsed(),
                                 [race]() mutable { race.complete(2); });
    }
    const int why = co_await race.future();
    timer.cancel();
    // A result that is already there wins over a wake or timeout that came first.
    if (why == 0 || f.isCompleted()) {
      f.get();  // its failure passes on
      co_return true;
    }
    if (why == 2) throw TimeoutError(timeoutMessage, *limit);
    // A newer request that still wants a core, such as a start after a start, just continues the
    // wait.
    if (!wanted()) co_return false;
  }
}

// Returns true once the session is published as running and false when the core is no longer
// wanted. Otherwise it throws a DesktopCoreFailure, after trying to stop a process it launched.
QCoro::Task<bool> DesktopCoreLifecycle::startSession(Intent intent) {
  const std::string sessionId = sessionIds_();
  publish(DesktopCoreState{DesktopCorePhase::starting});
  CoreProcessLeasePtr lease;
  bool released = false;
  Completer<TransportConnected> connection;
  QMetaObject::Connection waiterEvents, waiterClosed;
  TimerHandle waiterTimer;
  auto cancelWaiter = [&] {
    disconnect(waiterEvents);
    disconnect(waiterClosed);
    waiterTimer.cancel();
  };
  // Stops the lease at most once, whichever path gets here. It refers to this function's locals,
  // so it has to be awaited before the function ends.
  auto release = [&](CoreProcessLeasePtr l) -> QCoro::Task<void> {
    if (released || !l) co_return;
    // Set before the wait, so a stop that fails is not repeated by the clean-up further down.
    released = true;
    co_await releaseLease(std::move(l), intent);
  };
  std::exception_ptr failure;
  try {
    // A transport that failed or closed, or that is connected while no session exists (a stale
    // connection), is replaced by a fresh one.
    const auto st = binding_->state();
    if (st == DesktopTransportState::failed || st == DesktopTransportState::closed ||
        (st == DesktopTransportState::connected && !session_)) {
      auto fresh = transports_();
      co_await binding_->replace(std::move(fresh));
    }
    if (binding_->state() != DesktopTransportState::ready &&
        binding_->state() != DesktopTransportState::connected) {
      const bool opened = co_await waitWhileWanted(binding_->open(), timeouts_.transportReady,
                                                   "Core transport did not become ready");
      if (!opened) {
        co_return false;
      }
    }
    auto launcher = co_await resolver_();
    // No process exists yet, so giving up here leaves nothing to release.
    if (!wanted()) co_return false;
    // Listen for the connection before launching, so that a core that connects before its
    // launcher returns is not missed; the limit covers launch and connection together.
    waiterEvents = connect(binding_.get(), &DesktopCoreTransportBinding::events, this,
                           [connection](const DesktopTransportEvent& e) mutable {
                             if (e.kind == DesktopTransportEvent::Kind::connected) {
                               connection.complete(TransportConnected{e.pid, e.generation});
                             } else if (e.kind == DesktopTransportEvent::Kind::failed) {
                               connection.fail(e.error);
                             }
                           });
    waiterClosed = connect(
        binding_.get(), &DesktopCoreTransportBinding::streamsClosed, this, [connection]() mutable {
          connection.failWith(StateError("Core transport closed before connection"));
        });
    waiterTimer = common::startTimer(
        clock_, timeouts_.coreConnect, [connection, t = timeouts_.coreConnect]() mutable {
          connection.failWith(TimeoutError("Core transport connection timed out", t));
        });
    lease = co_await launcher->start(pipeName_, sessionId);
    // A lease for another session is stopped, not adopted.
    if (lease->sessionId() != sessionId) {
      co_await release(lease);
      throw DesktopCoreFailure("session_mismatch", DesktopCorePhase::starting, intent.revision,
                               nullptr, lease);
    }
    bool connected = false;
    // No limit is given because waiterTimer already fails the connection when the time is up.
    if (wanted()) connected = co_await waitWhileWanted(connection.future(), std::nullopt, "");
    // wanted() is tested again because a finished connection is reported as true even if a stop
    // came in meanwhile.
    if (connected && wanted()) {
      const TransportConnected c = connection.future().get();
      // The peer must be the very process that was launched; a connection that reports no pid
      // counts as a mismatch.
      if (c.pid && static_cast<qint64>(*c.pid) == lease->pid()) {
        session_ = DesktopCoreSession{sessionId, lease, c.generation};
        // The watcher notes the end of this session's connection, which stopSession later looks
        // for. It is set before running is published, so no disconnect after that is missed.
        watcher_ = std::make_shared<SessionDisconnect>(SessionDisconnect{*session_});
        cancelWaiter();
        publish(DesktopCoreState{DesktopCorePhase::running, session_});
        co_return true;
      }
      auto cause = std::make_exception_ptr(
          StateError("Expected Core PID " + std::to_string(lease->pid()) + ", connected " +
                     (c.pid ? std::to_string(*c.pid) : std::string("null"))));
      co_await release(lease);
      throw DesktopCoreFailure("peer_pid_mismatch", DesktopCorePhase::starting, intent.revision,
                               nullptr, lease, c.generation, cause);
    }
    // A stop or close overtook the start: the launched process is ended and the caller is told
    // false, not given a failure.
    co_await release(lease);
    cancelWaiter();
    co_return false;
  } catch (...) {
    failure = std::current_exception();
  }
  cancelWaiter();
  if (lease && !released) {
    try {
      co_await release(lease);
    } catch (const DesktopCoreFailure&) {
      // A process that may still be running matters more than why the start failed, so this
      // failure replaces the first.
      failure = std::current_exception();
    } catch (...) {
    }
  }
  try {
    std::rethrow_exception(failure);
  } catch (const DesktopCoreFailure&) {
    throw;
  } catch (...) {
    // Errors from the transport or launcher are wrapped with the original as cause, which is where
    // launchOsError finds the system's number.
    throw DesktopCoreFailure("start_failed", DesktopCorePhase::starting, intent.revision, nullptr,
                             nullptr, std::nullopt, failure);
  }
}

QCoro::Task<void> DesktopCoreLifecycle::releaseLease(CoreProcessLeasePtr lease, Intent intent) {
  CoreProcessStopResult r;
  try {
    r = co_await lease->stop(timeouts_.processStop);
  } catch (...) {
    // Remembered so that the next pass of the worker tries to stop this process again before doing
    // anything else.
    unconfirmed_ = lease;
    throw DesktopCoreFailure("process_cleanup_failed", DesktopCorePhase::stopping, intent.revision,
                             nullptr, lease, std::nullopt, std::current_exception());
  }
  if (r.exitConfirmed) {
    // Cleared only if it is this lease, so the doubt about another process is kept.
    if (unconfirmed_ == lease) unconfirmed_.reset();
    co_return;
  }
  unconfirmed_ = lease;
  throw DesktopCoreFailure("process_exit_unconfirmed", DesktopCorePhase::stopping, intent.revision,
                           nullptr, lease);
}

QCoro::Task<void> DesktopCoreLifecycle::stopSession(Intent intent, bool forClosing) {
  publish(DesktopCoreState{DesktopCorePhase::stopping});
  // The copy holds the lease across the waits below, whatever becomes of session_.
  const DesktopCoreSession session = *session_;
  // Reuses the running session's watcher, which may already have seen the disconnect, and makes a
  // new one only if none fits.
  std::shared_ptr<SessionDisconnect> watcher =
      watcher_ && watcher_->session.sessionId == session.sessionId
          ? watcher_
          : (watcher_ = std::make_shared<SessionDisconnect>(SessionDisconnect{session}));
  auto forget = [&] {
    session_.reset();
    watcher_.reset();
  };
  std::exception_ptr failure;
  try {
    const auto r = co_await session.lease->stop(timeouts_.processStop);
    if (!r.exitConfirmed) {
      if (!forClosing) {
        // Thrown without forget(), so session_ stays and the next request stops the same process
        // again.
        throw DesktopCoreFailure("process_exit_unconfirmed", DesktopCorePhase::stopping,
                                 intent.revision, &session);
      }
      // Closing has to finish, so an unconfirmed exit is let go here.
      forget();
      co_return;
    }
    if (!watcher->seen) {
      // One more turn of the event loop for the connection's end to arrive.
      Completer<void> turn;
      // The process exit and the end of its connection arrive separately, so the disconnect may
      // still be queued at this point.
      post([turn]() mutable { turn.complete(); });
      co_await turn.future();
    }
    const bool seen = watcher->seen;
    forget();
    // A pipe connection that outlives its process cannot be trusted.
    if (!seen && !closed_) {
      auto fresh = transports_();
      co_await binding_->replace(std::move(fresh));
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const DesktopCoreFailure&) {
    throw;
  } catch (...) {
    if (!forClosing) {
      throw DesktopCoreFailure("stop_failed", DesktopCorePhase::stopping, intent.revision, &session,
                               nullptr, std::nullopt, failure);
    }
    forget();
  }
}

// Tries once more to stop the process in unconfirmed_. When closing, the lease is dropped whatever
// the outcome; otherwise a failure leaves it in place, and the next request tries again.
QCoro::Task<void> DesktopCoreLifecycle::stopUnconfirmed(bool forClosing) {
  auto lease = unconfirmed_;
  std::exception_ptr failure;
  try {
    const auto r = co_await lease->stop(timeouts_.processStop);
    if (r.exitConfirmed || forClosing) {
      if (unconfirmed_ == lease) unconfirmed_.reset();
      co_return;
    }
  } catch (...) {
    if (forClosing) {
      if (unconfirmed_ == lease) unconfirmed_.reset();
      co_return;
    }
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  throw DesktopCoreFailure("process_exit_unconfirmed", DesktopCorePhase::stopping, latest_.revision,
                           nullptr, lease);
}

// Reports through unconfirmed_ instead of throwing, since the worker ignores errors from this
// task.
QCoro::Task<void> DesktopCoreLifecycle::backgroundStop(CoreProcessLeasePtr lease) {
  try {
    const auto r = co_await lease->stop(timeouts_.processStop);
    if (!r.exitConfirmed) unconfirmed_ = lease;
  } catch (...) {
    unconfirmed_ = lease;
  }
}

void DesktopCoreLifecycle::onTransportEvent(const DesktopTransportEvent& e) {
  // Recorded before the phase test, because during a stop the phase is no longer running and the
  // disconnect is exactly what stopSession waits for.
  if (e.kind == DesktopTransportEvent::Kind::disconnected && watcher_) {
    watcher_->record(e.generation);
  }
  if (state_.phase != DesktopCorePhase::running || !session_) return;
  if (e.kind == DesktopTransportEvent::Kind::disconnected &&
      e.generation == session_->connectionGeneration) {
    unexpected("unexpected_disconnect", nullptr);
  } else if (e.kind == DesktopTransportEvent::Kind::failed) {
    unexpected("transport_failed", e.error);
  }
}

void DesktopCoreLifecycle::unexpected(const std::string& code, std::exception_ptr cause) {
  if (backgroundStop_ && !backgroundStop_->isCompleted()) return;
  if (!session_) return;
  const DesktopCoreSession session = *session_;
  // Cleared before anything is announced, so a second event from the same connection finds no
  // session and is not reported again.
  session_.reset();
  watcher_.reset();
  auto failure = std::make_shared<DesktopCoreFailure>(code, DesktopCorePhase::running, revisions_,
                                                      &session, nullptr, std::nullopt, cause);
  publish(DesktopCoreState{DesktopCorePhase::failed, std::nullopt, failure});
  emit failed(failure);
  // Not awaited here, since this runs inside an event handler; the worker waits for it before it
  // serves its next request.
  backgroundStop_ = spawn(backgroundStop(session.lease));
}

}  // namespace velora::app
