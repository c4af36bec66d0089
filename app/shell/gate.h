// The sign-in gate's side in the program: brings the application up when the account becomes
// authorized (attach, core, the account's profile, status), stops the proxy and the core for
// every other phase, and tells the gate its progress and a failure.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/authorized/controller.h"
#include "app/common/common.h"
#include "app/config/desktop/startup.h"

namespace velora::ui {

// The sentence the sync error shows for a failed step of the preparation (its detail goes to the
// log): the core that could not be started or does not answer, the profile that could not be
// fetched, or the core's own reading of a profile it refused.
QString syncFailureText(std::string_view step, const std::exception_ptr& failure);
// The program's log file that the failure texts name (the detail is there); set once at start.
void setLogFileForTexts(const QString& path);
// A text whose %1 is the log file.
QString withLogFile(const char* key);

class Gate : public QObject {
  Q_OBJECT
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(QString syncError READ syncError NOTIFY changed)
  Q_PROPERTY(bool preparing READ preparing NOTIFY changed)

 public:
  struct Steps {
    std::function<app::Future<app::AttachOutcome>()> attach;
    std::function<app::Future<void>()> startCore;
    std::function<app::Future<std::string>()> fetchProfile;
    std::function<app::Future<void>(std::string)> installProfile;
    std::function<app::Future<void>()> initStatus;
    std::function<app::Future<void>()> stopForAuthorization;
  };
  explicit Gate(Steps steps) : steps_(std::move(steps)) {}
  double progress() const { return progress_; }
  QString syncError() const { return syncError_; }
  bool preparing() const { return preparing_; }

  void onState(const authorized::AuthState& s) {
    const auto previous = phase_;
    phase_ = s.phase;
    const bool cachedBefore = cached_;
    cached_ = s.checkingCachedAuthorization || s.offline;
    const auto revisionBefore = revision_;
    revision_ = s.profileRevision;
    if (s.phase == authorized::AuthPhase::initializing) return;
    if (s.phase == authorized::AuthPhase::authorized) {
      if (previous != authorized::AuthPhase::authorized) {
        run(prepare(true));
      } else if ((cachedBefore && !cached_) || (revision_ && revision_ != revisionBefore)) {
        // A preparation under way fetches the profile itself unless it is past that step; then
        // one more follows it. Never two fetches side by side.
        if (inFlight_) {
          fetchWanted_ = true;
        } else {
          run(prepare(false));
        }
      }
      return;
    }
    if (previous == s.phase) return;
    const bool attachAfter =
        s.phase == authorized::AuthPhase::pending || s.phase == authorized::AuthPhase::blocked;
    // Before anything was brought up there is nothing to stop: a signed-out start would
    // otherwise wait on a core that never ran.
    if (!up_) {
      if (attachAfter) run(attachOnly());
      return;
    }
    up_ = false;
    stopping_ = app::spawn(stop(attachAfter));
  }
  Q_INVOKABLE void retry() {
    if (phase_ == authorized::AuthPhase::authorized) run(prepare(true));
  }

 signals:
  void changed();

 private:
  void run(QCoro::Task<void> t) { tasks_.push_back(std::move(t)); }
  void set(double p) {
    progress_ = p;
    emit changed();
  }
  QCoro::Task<void> attachOnly() {
    try {
      co_await steps_.attach();
    } catch (const std::exception& e) {
      common::log(std::string("attach failed: ") + e.what(), common::LogLevel::warning);
    }
  }
  QCoro::Task<void> prepare(bool full) {
    inFlight_ = true;
    up_ = true;
    preparing_ = full;
    syncError_.clear();
    set(full ? 0.08 : progress_);
    // A stop of an earlier phase that is still under way (signed out at start, then signed in)
    // ends first: it would otherwise stop the core that this preparation starts.
    while (stopping_ && !stopping_->isCompleted()) {
      auto pending = *stopping_;
      try {
        co_await pending;
      } catch (...) {
      }
    }
    const char* step = "attach";
    std::exception_ptr failure;
    try {
      if (full) {
        co_await steps_.attach();
        set(0.22);
        step = "startCore";
        co_await steps_.startCore();
        set(0.42);
      }
      if (!cached_) {
        fetchWanted_ = false;
        step = "fetchProfile";
        auto fetched = steps_.fetchProfile();
        const std::string text = co_await fetched;
        set(0.6);
        step = "installProfile";
        auto installed = steps_.installProfile(text);
        co_await installed;
        set(0.78);
      }
      if (full) {
        step = "initStatus";
        co_await steps_.initStatus();
        set(0.9);
      }
      set(1);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      common::log(std::string("preparing the application failed at ") + step + ": " +
                      app::errorText(failure),
                  common::LogLevel::warning);
      syncError_ = syncFailureText(step, failure);
    }
    preparing_ = false;
    inFlight_ = false;
    emit changed();
    if (fetchWanted_ && !failure && phase_ == authorized::AuthPhase::authorized && !cached_) {
      fetchWanted_ = false;
      run(prepare(false));
    }
  }
  QCoro::Task<void> stop(bool attachAfter) {
    try {
      co_await steps_.stopForAuthorization();
      if (attachAfter) co_await steps_.attach();
    } catch (const std::exception& e) {
      common::log(std::string("stop for authorization failed: ") + e.what(),
                  common::LogLevel::warning);
    }
  }

  Steps steps_;
  authorized::AuthPhase phase_ = authorized::AuthPhase::initializing;
  bool cached_ = false;
  std::optional<int64_t> revision_;
  double progress_ = 0.08;
  QString syncError_;
  bool preparing_ = false;
  std::vector<QCoro::Task<void>> tasks_;
  std::optional<app::Future<void>> stopping_;
  // Whether a preparation ran since the last stop.
  bool up_ = false;
  // A preparation is under way; the profile changed on the service while it was.
  bool inFlight_ = false;
  bool fetchWanted_ = false;
};

}  // namespace velora::ui
