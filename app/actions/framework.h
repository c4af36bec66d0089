// The frame every action runs in: the process-wide global state, safeRun (a failure is logged and
// shown, never passed on), loadingRun (the same with a loading flag), and the serial task
// scheduler that runs tasks one after another in call order.
#pragma once

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/common/common.h"
#include "app/corelink/desktop/async.h"
#include "app/models/icon.h"
#include "app/providers/container.h"
#include "app/providers/runtime.h"
#include "app/providers/theme.h"

namespace velora::actions {

using app::Completer;
using app::Future;

// Shows a notice (level error for failures); the status notices of the shell in the application.
using Notify = std::function<void(const std::string& text, models::MessageLevel level)>;

// A field of the global state that its owner sets after the global state exists. Reading it
// before it was set is a programming error and fails loudly instead of handing out a blank.
class UninitializedFieldError : public std::logic_error {
 public:
  explicit UninitializedFieldError(const std::string& name)
      : std::logic_error("Field '" + name + "' has not been initialized.") {}
};

template <class T>
class Late {
 public:
  explicit Late(const char* name) : name_(name) {}
  Late& operator=(T value) {
    value_ = std::move(value);
    return *this;
  }
  const T& get() const {
    if (!value_) throw UninitializedFieldError(name_);
    return *value_;
  }
  bool isSet() const { return value_.has_value(); }

 private:
  const char* name_;
  std::optional<T> value_;
};

struct GlobalState {
  Late<std::string> packageUa{"packageInfo"};  // the application's own agent text, set at start
  // Replaced by the theme follower at each change of the text scale.
  Late<std::shared_ptr<const providers::Measure>> measure{"measure"};
  Late<providers::CommonTheme> theme{"theme"};
  Late<providers::Container*> container{"container"};  // where the state containers live
  bool needsInitStatus = true;  // initStatus still has to decide about starting
  bool attached = false;        // the shell is attached
  Notify notify;                // where failures are shown
  // A message dialog (title, text) the user acknowledges: where the failures of a run that is
  // not silent are shown. None: such failures are shown as error notices too.
  std::function<void(const std::string& title, const std::string& text)> showMessage;
  // The title of that dialog, the "tip" text of the current language; none: "Tip".
  std::function<std::string()> tipTitle;
  // The sentence a core that could not be started shows (its detail goes to the log); none: the
  // failure's text.
  std::function<std::string(const std::exception_ptr&)> coreStartFailureText;
  // The sentence shown when the core could not get a geographic database (its file name given);
  // none: the core's own text.
  std::function<std::string(const std::string& file)> geoDataMissingText;
  // The sentence shown when the core could not open a port because another program holds it;
  // none: the core's own text.
  std::function<std::string(int port)> portInUseText;
  // The warning shown when the proxy runs but listeners of the profile's own could not open (the
  // core's entries given); none: the core's own text.
  std::function<std::string(const std::string& entries)> listenersNotStartedText;
  // The sentence shown when the core gave no answer to a start of the proxy; none: a plain text.
  std::function<std::string()> coreNotRespondingText;
  // The sentence shown when TUN is wanted but the helper that serves it could not be made ready.
  std::function<std::string()> tunNeedsHelperText;
  // The sentence shown when the core refused a proxy change and the selection went back; none:
  // the English text.
  std::function<std::string()> changeProxyFailedText;
  // The agent of the download client: globalUa when not blank, else the package's.
  std::string ua(const std::optional<std::string>& globalUa) const;
};

// The text a failure shows to the user: a MessageException's own text, a core failure's
// message, else the failure's text.
std::string userFacingErrorMessage(const std::exception_ptr& failure);

struct SafeRunOptions {
  std::optional<std::string> title;
  // true: a failure is shown as an error notice; false: in a message dialog titled "Tip".
  bool silence = true;
  std::function<void()> onStart;
  std::function<void()> onEnd;
};

// Logs a failure at warning level ("<title> ===> <text>, <stack>") and shows its text: silent, as
// an error notice; otherwise in the message dialog titled with the "tip" text.
void reportFailure(GlobalState& global, const std::optional<std::string>& title,
                   const std::exception_ptr& failure, bool silence = true);

template <class T>
using Maybe = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// The action's result, or none (false for void actions) after a failure.
template <class T>
QCoro::Task<Maybe<T>> safeRun(GlobalState& global, Future<T> action, SafeRunOptions o = {}) {
  if (o.onStart) o.onStart();
  std::exception_ptr failure;
  Maybe<T> out{};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await action;
      out = true;
    } else {
      auto v = co_await action;
      out = std::move(v);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) reportFailure(global, o.title, failure, o.silence);
  if (o.onEnd) o.onEnd();
  co_return out;
}

// safeRun with the loading flag of a tag up while the action runs (none: no indicator).
template <class T>
QCoro::Task<Maybe<T>> loadingRun(GlobalState& global, Future<T> action,
                                 providers::Loading* loading) {
  SafeRunOptions o;
  if (loading) {
    o.onStart = [loading] { loading->start(); };
    o.onEnd = [loading] { loading->stop(); };
  }
  auto r = co_await safeRun(global, std::move(action), std::move(o));
  co_return r;
}

// Runs tasks one after another in the order of run calls; a failing task fails only its own
// future.
class SerialTaskScheduler {
 public:
  template <class T>
  Future<T> run(std::function<QCoro::Task<T>()> task) {
    Completer<T> slot;
    Future<void> previous = tail_;
    Completer<void> done;
    tail_ = done.future();
    app::spawn(chain(previous, std::move(task), slot, done));
    return slot.future();
  }

 private:
  template <class T>
  static QCoro::Task<void> chain(Future<void> previous, std::function<QCoro::Task<T>()> task,
                                 Completer<T> slot, Completer<void> done) {
    try {
      co_await previous;
    } catch (...) {
    }
    try {
      auto running = task();
      if constexpr (std::is_void_v<T>) {
        co_await std::move(running);
        slot.complete();
      } else {
        auto v = co_await std::move(running);
        slot.complete(std::move(v));
      }
    } catch (...) {
      slot.fail(std::current_exception());
    }
    done.complete();
  }
  Future<void> tail_ = Future<void>::value();
};

}  // namespace velora::actions
