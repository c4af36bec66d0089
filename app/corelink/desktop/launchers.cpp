/*
 * Starts the core as a child process or through the helper, and hands back a lease that can stop
 * it. HelperLauncherResolver picks the launcher for a start: the direct one, or a fallback
 * launcher that tries the helper first and turns to the direct one for two helper error codes.
 * Both leases keep the running stop attempt in current_, so that callers share it, and drop it
 * when it fails so that a later stop tries again. The leases use shared_from_this and must
 * therefore be owned by a shared_ptr.
 */
#include "app/corelink/desktop/launchers.h"

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "app/common/common.h"
#include "app/corelink/desktop/helper_client.h"

namespace velora::app {

using common::LogLevel;

std::string coreProcessOwnerText(CoreProcessOwner o) {
  return o == CoreProcessOwner::direct ? "CoreProcessOwner.direct" : "CoreProcessOwner.helper";
}

std::string helperReadinessText(HelperReadiness r) {
  switch (r) {
    case HelperReadiness::ready:
      return "HelperReadiness.ready";
    case HelperReadiness::notReady:
      return "HelperReadiness.notReady";
    case HelperReadiness::manifestMissing:
      return "HelperReadiness.manifestMissing";
  }
  return "?";
}

// A number of 0 leaves the system's part out of the text, so the message then ends with the
// command.
ProcessException::ProcessException(const std::string& executable, const std::string& message,
                                   int errorCode)
    : std::runtime_error("ProcessException: " + message + "\n  Command: " + executable +
                         (errorCode ? ", OS Error: " + std::string(std::strerror(errorCode)) +
                                          ", errno = " + std::to_string(errorCode)
                                    : std::string())),
      errorCode_(errorCode) {}

namespace {

// QProcess reports a refused start as text ending with the system's message for the error
// number; find the number that has that message.
int errnoFromProcessError(const QString& text) {
  const std::string s = text.toStdString();
  for (int e = 1; e < 134; ++e) {
    const std::string m = std::strerror(e);
    if (s.size() >= m.size() && s.compare(s.size() - m.size(), m.size(), m) == 0) return e;
  }
  return 0;
}

}  // namespace

// ---- direct ----

DirectCoreLease::DirectCoreLease(std::string sessionId, std::unique_ptr<QProcess> process,
                                 Clock& clock)
    : sessionId_(std::move(sessionId)), process_(std::move(process)), clock_(clock) {
  // Kept in a field because QProcess reports 0 once the process has ended, while pid() must still
  // name it.
  pid_ = process_->processId();
  // This signal is what attempt waits for; the lambda completes a copy of exited_, so the two must
  // share one state.
  connect(process_.get(), &QProcess::finished, this, [c = exited_]() mutable { c.complete(); });
  // Output is read and dropped so that it does not pile up in QProcess's buffer.
  connect(process_.get(), &QProcess::readyReadStandardOutput, this,
          [p = process_.get()] { p->readAllStandardOutput(); });
  connect(process_.get(), &QProcess::readyReadStandardError, this, [p = process_.get()] {
    // Takes whatever has arrived so far, so one log entry may hold several lines or part of one.
    QString text = QString::fromUtf8(p->readAllStandardError());
    if (!text.isEmpty()) common::log(text.toStdString(), LogLevel::warning);
  });
}

DirectCoreLease::~DirectCoreLease() {
  if (process_ && process_->state() != QProcess::NotRunning) {
    // The handlers are cut off first, because waitForFinished can emit signals into an object that
    // is being destroyed.
    disconnect(process_.get(), nullptr, this, nullptr);
    process_->kill();
    process_->waitForFinished(1000);
  }
}

Future<CoreProcessStopResult> DirectCoreLease::stop(Duration) {
  // A confirmed result also stays here, so a stop after the exit returns the same answer without
  // another kill.
  if (current_) return *current_;
  auto f = spawn(attempt(shared_from_this()));
  // Set before the callback is attached, so that the comparison there finds this attempt however
  // early it runs.
  current_ = f;
  f.onComplete([self = shared_from_this(), f] {
    // An attempt whose exit was not seen is forgotten, so the next stop kills and waits again.
    const bool keep = !f.hasError() && f.get().exitConfirmed;
    // The comparison keeps a late callback from clearing a newer attempt.
    if (!keep && self->current_ && *self->current_ == f) self->current_.reset();
  });
  return f;
}

QCoro::Task<CoreProcessStopResult> DirectCoreLease::attempt(std::shared_ptr<DirectCoreLease> self) {
  // Stays false when the process had already ended by itself; the result is then stopped false,
  // exit confirmed true.
  bool stopped = false;
  if (self->process_->state() != QProcess::NotRunning) {
    if (self->killer) {
      stopped = self->killer(*self->process_);
    } else {
      // Success means that the signal was sent, not that the process is gone, hence the wait
      // below.
      stopped = ::kill(static_cast<pid_t>(self->pid_), SIGKILL) == 0;
    }
  }
  // Waits up to kExitWait, 10 seconds, even when the kill failed, since the process may be ending
  // anyway.
  const bool confirmed = co_await waitFor(self->exited_.future(), self->clock_, kExitWait);
  co_return CoreProcessStopResult{stopped, confirmed};
}

DirectCoreLauncher::DirectCoreLauncher(QString corePath, Clock& clock)
    : corePath_(std::move(corePath)), clock_(clock) {}

QCoro::Task<CoreProcessLeasePtr> DirectCoreLauncher::start(QString address, std::string sessionId) {
  auto process = std::make_unique<QProcess>();
  process->setProgram(corePath_);
  process->setArguments({address});
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setInputChannelMode(QProcess::ManagedInputChannel);
  process->start(QIODevice::ReadOnly);
  // With -1 there is no time limit: the calling thread blocks until the process has started or
  // been refused.
  if (!process->waitForStarted(-1)) {
    throw ProcessException(corePath_.toStdString(), process->errorString().toStdString(),
                           errnoFromProcessError(process->errorString()));
  }
  co_return std::make_shared<DirectCoreLease>(std::move(sessionId), std::move(process), clock_);
}

// ---- probe ----

QCoro::Task<bool> isProcessAlive(qint64 pid) {
  // To kill, 0 and negative numbers mean process groups rather than one process, so they must not
  // reach it.
  if (pid <= 0) co_return false;
  // Signal 0 delivers nothing; it tests whether the process could be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    // No such process: gone; anything else (no permission) leaves it alive.
    co_return errno != ESRCH;
  }
  // An exited child that is not yet reaped still answers the signal test.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  // An unreadable stat file leaves doubt, and doubt counts as alive.
  if (!std::getline(f, s)) co_return true;
  // The name in parentheses may itself contain ")", so the last one is taken. In "42 (a) b) Z 1"
  // it is at index 8, and the state letter Z at 10.
  auto p = s.rfind(')');
  if (p != std::string::npos && p + 2 < s.size() && (s[p + 2] == 'Z' || s[p + 2] == 'X')) {
    co_return false;
  }
  co_return true;
}

// ---- helper ----

HelperCoreLease::HelperCoreLease(std::string sessionId, qint64 pid, HelperClient& client,
                                 ProcessProbe probe)
    : sessionId_(std::move(sessionId)), pid_(pid), client_(client), probe_(std::move(probe)) {}

Future<CoreProcessStopResult> HelperCoreLease::stop(Duration) {
  if (current_) return *current_;
  auto f = spawn(attempt(shared_from_this()));
  current_ = f;
  f.onComplete([self = shared_from_this(), f] {
    // An error is the one case to forget: whenever attempt returns normally, it reports the exit
    // as confirmed.
    if (f.hasError() && self->current_ && *self->current_ == f) self->current_.reset();
  });
  return f;
}

QCoro::Task<CoreProcessStopResult> HelperCoreLease::attempt(std::shared_ptr<HelperCoreLease> self) {
  // The failure is carried out of the handler because co_await is not allowed inside one.
  std::exception_ptr failure;
  try {
    auto reply = co_await self->client_.stop(self->sessionId_);
    // A reply from the helper is taken as confirmation that the core has exited.
    co_return CoreProcessStopResult{reply.stopped, true};
  } catch (const HelperException& e) {
    failure = std::current_exception();
    // With any other code the helper did answer, so its error stands and the pid is not probed.
    if (e.code() != "transportError") std::rethrow_exception(failure);
  }
  // The helper cannot be reached: a core that is gone needs no stop.
  const bool alive = co_await self->probe_(self->pid_);
  if (!alive) {
    common::log("Helper is unreachable and Core " + std::to_string(self->pid_) +
                    " has already exited; session " + self->sessionId_ + " is released",
                LogLevel::warning);
    co_return CoreProcessStopResult{false, true};
  }
  // The core may still be running, so the caller gets the original transport error.
  std::rethrow_exception(failure);
}

HelperLauncher::HelperLauncher(HelperClient& client, ProcessProbe probe)
    : client_(client), probe_(std::move(probe)) {}

QCoro::Task<CoreProcessLeasePtr> HelperLauncher::start(QString address, std::string sessionId) {
  std::exception_ptr failure;
  try {
    auto reply = co_await client_.start(address, sessionId);
    // The lease carries the session id from the reply, not the one asked for, so the lifecycle can
    // compare the two.
    co_return std::make_shared<HelperCoreLease>(reply.sessionId, reply.pid, client_, probe_);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // A failed start may still have left a core running, for example when the reply was lost, so
    // the session is stopped by the id that was asked for.
    co_await client_.stop(sessionId);
  } catch (const std::exception& e) {
    common::log(
        "Failed to release Helper session " + sessionId + " after a start failure: " + e.what(),
        LogLevel::warning);
  }
  // The start failure is what the caller sees; a std::exception from the stop is just logged.
  std::rethrow_exception(failure);
}

FallbackCoreLauncher::FallbackCoreLauncher(CoreProcessLauncherPtr helper,
                                           CoreProcessLauncherPtr direct)
    : helper_(std::move(helper)), direct_(std::move(direct)) {}

QCoro::Task<CoreProcessLeasePtr> FallbackCoreLauncher::start(QString address,
                                                             std::string sessionId) {
  std::string reason;
  try {
    auto lease = co_await helper_->start(address, sessionId);
    co_return lease;
  } catch (const HelperException& e) {
    // These two codes alone lead to a direct start. Others, such as transportError, pass on to the
    // caller, as do exceptions of other types.
    if (e.code() != "coreVerificationFailed" && e.code() != "processLaunchFailed") throw;
    reason = e.what();
  }
  common::log("Helper could not start the Core (" + reason + "); falling back to direct Core",
              LogLevel::warning);
  auto lease = co_await direct_->start(address, sessionId);
  co_return lease;
}

HelperLauncherResolver::HelperLauncherResolver(CoreProcessLauncherPtr direct,
                                               CoreProcessLauncherPtr helper, Readiness readiness)
    : direct_(std::move(direct)), helper_(std::move(helper)), readiness_(std::move(readiness)) {}

QCoro::Task<CoreProcessLauncherPtr> HelperLauncherResolver::resolve() {
  // Asked again on each call, so a change in the helper's readiness takes effect at the next
  // start.
  const HelperReadiness r = co_await readiness_();
  if (r == HelperReadiness::ready) {
    co_return std::make_shared<FallbackCoreLauncher>(helper_, direct_);
  }
  CoreProcessLauncherPtr direct = direct_;  // a copy: g++ 12 moves a member named by co_return
  co_return direct;
}

// ---- manifest ----

CoreManifest::CoreManifest(QString dir) : dir_(std::move(dir)) {}

std::optional<std::string> CoreManifest::readCoreSha256() const {
  try {
    const QString dir = dir_.isEmpty() ? QCoreApplication::applicationDirPath() : dir_;
    QFile f(QDir(dir).filePath("manifest.json"));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = f.readAll();
    boost::json::error_code ec;
    // Malformed text is reported through ec; the outer catch covers what can still throw, such as
    // a failed allocation.
    auto v = boost::json::parse(std::string_view(text.constData(), text.size()), ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* d = v.get_object().if_contains("coreSha256");
    if (!d || !d->is_string()) return std::nullopt;
    std::string s(d->get_string());
    // A SHA-256 digest has 32 bytes, hence 64 characters; uppercase digits are refused below.
    if (s.size() != 64) return std::nullopt;
    for (char c : s) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return s;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velora::app
