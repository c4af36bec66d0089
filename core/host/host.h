// The core host: decodes calls, runs each in a task of its own on the control loop, and answers
// it once. The methods themselves live in small handler families (methods_*.cpp), each holding
// only what it needs of the host's shared state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/async/async.h"
#include "common/runtime/runtime.h"
#include "common/clock/clock.h"
#include "core/host/batcher.h"
#include "core/host/engine.h"
#include "core/host/rpc.h"
#include "core/host/session.h"

namespace velora::core {

// The address delay tests use when neither the call nor the configuration names one: a host of
// our own, to answer 204 with no body.
inline constexpr const char* kDefaultTestURL = "https://check.velora.invalid/generate_204";

using orvane::clock::ClockPtr;

// At most `slots` holders at once; a waiter gives up at its deadline. Waiting is a timer on the
// host's clock, never a parked thread.
class SlotGate {
 public:
  SlotGate(int slots, ClockPtr clock) : free_(slots), clock_(std::move(clock)) {}
  // Takes a slot, waiting until `deadline`; false when none came free in time.
  Task<bool> Acquire(orvane::clock::TimePoint deadline);
  void Release();

 private:
  using Waiter = std::shared_ptr<orvane::async::SharedResult<bool>>;
  mutable std::mutex mu_;
  int free_;
  std::vector<Waiter> waiters_;  // first come, first served
  ClockPtr clock_;
};

// What the handler families share: the engine, the session, the event queues, where tasks run,
// and the host's own state.
struct HostState {
  HostState(Engine& e, Session& s, EventQueues& q, orvane::runtime::Runtime& rt, ClockPtr c)
      : engine(e), session(s), events(q), runtime(rt), clock(std::move(c)), delay_slots(50, clock) {}

  Engine& engine;
  Session& session;
  EventQueues& events;
  orvane::runtime::Runtime& runtime;
  ClockPtr clock;

  std::atomic<bool> initialized{false};
  std::atomic<bool> listeners_started{false};
  // Configuration changes and proxy selections are applied one at a time.
  orvane::async::Mutex config_mu, selection_mu;
  // The address of delay tests that name none. Its own lock: a delay test does not wait for a
  // configuration change to read it.
  std::string TestUrl() const;
  void SetTestUrl(std::string url);

  // Updates in progress ("provider:NAME", "geo:KIND"); hook_claims are those the engine's own
  // updater started.
  bool ClaimUpdate(const std::string& key);
  void ReleaseUpdate(const std::string& key);
  void HookClaim(const std::string& key, bool updating);

  SlotGate delay_slots;
  std::atomic<int64_t> missing_report_ns{0};

  // Tasks the host started and has not seen end (calls, detached updates, the log forwarder).
  void TaskStarted();
  void TaskEnded();
  void WaitIdle();

 private:
  mutable std::mutex test_url_mu_;
  std::string test_url_;
  std::mutex claim_mu_;
  std::set<std::string> updating_, hook_claims_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int running_tasks_ = 0;
};

// One method's handler: a task on the control loop that answers through the response.
using Handler = std::function<Task<void>(const MethodCall&, const Response&)>;
struct MethodEntry {
  Handler handler;
  // Faults of a handler that ran in a task of its own are reported as the async handler's.
  bool async = false;
};
using MethodTable = std::map<std::string, MethodEntry, std::less<>>;

// Decodes a call's arguments with `decode`; on failure answers invalid_arguments and returns
// nothing.
template <class T, class Decode>
std::optional<T> DecodeArguments(const MethodCall& call, const Response& response,
                                 const Decode& decode, T initial = T{}) {
  Error err;
  if (!call.arguments || call.arguments->is_null()) {
    err = Error::New("missing arguments");
  } else if (orvane::Status s = decode(*call.arguments, initial); !s) {
    err = s.error();
  }
  if (!err) return initial;
  response.Failure(codes::kInvalidArguments,
                   orvane::gofmt::Sprintf("invalid arguments for %s: %v", call.method, err));
  return std::nullopt;
}

// Argument decoders of a whole value.
orvane::Status DecodeString(const json::value& v, std::string& out);
orvane::Status DecodeBool(const json::value& v, bool& out);
orvane::Status DecodeInt64(const json::value& v, int64_t& out);

// The application reads some answers as texts: empty for success, else the error's text.
json::value TextOf(const orvane::Status& s);
// Answers a value, or core_error with the failure's text.
void AnswerValue(const Response& r, Result<json::value> v);
// Answers true, or core_error with the failure's text.
void AnswerDone(const Response& r, const orvane::Status& s);
// Locks an async mutex; the wait is never cancelled, so the lock is held after it.
Task<orvane::async::Mutex::Guard> Hold(orvane::async::Mutex& mu);

// A handler family registers its methods in the table.
void RegisterConfigMethods(HostState& s, MethodTable& t);
void RegisterProxyMethods(HostState& s, MethodTable& t);
void RegisterStatsMethods(HostState& s, MethodTable& t);
void RegisterProviderMethods(HostState& s, MethodTable& t);

// Starting and stopping the forwarding of the engine log to the application.
class LogForwarder {
 public:
  // Starts a function on a thread of its own; throws std::system_error when no thread can be made.
  using ThreadStarter = std::function<void(std::function<void()>)>;

  explicit LogForwarder(HostState& s) : s_(s) {}
  // Fails (nothing started, counted or subscribed) when the reading thread cannot start.
  orvane::Status Start();
  void Stop();
  void SetThreadStarter(ThreadStarter starter) { start_thread_ = std::move(starter); }

 private:
  void Run(std::shared_ptr<LogSubscription> sub);
  HostState& s_;
  ThreadStarter start_thread_ = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
  std::mutex mu_;
  std::shared_ptr<LogSubscription> sub_;
};
void RegisterLifecycleMethods(HostState& s, LogForwarder& log, MethodTable& t);
// Stops the log, the listeners and the engine (the "shutdown" method and the clean-up at exit).
Task<void> ShutdownEngine(HostState& s, LogForwarder& log);

class CoreHost {
 public:
  // `exit_process` ends the process with a code (the "crash" method); tests replace it.
  CoreHost(Engine& engine, Session& session, EventQueues& events,
           orvane::runtime::Runtime& runtime, ClockPtr clock,
           std::function<void(int)> exit_process);
  ~CoreHost();

  // Decodes one frame and runs its call in a task of its own; the answer is written on the
  // blocking pool (a stalled application holds no loop).
  void OnFrame(std::string payload);
  // Runs one decoded call in a task of its own and answers it through `response`.
  void Dispatch(MethodCall call, Response response);

  // The bounded clean-up before exit: runs the shutdown when the core was initialized, waiting at
  // most `limit`.
  void ReleaseOnExit(std::chrono::milliseconds limit = std::chrono::seconds(3));

  // Engine hooks: they only queue events.
  void OnDelay(const std::string& url, const std::string& name, uint16_t delay_ms);
  void OnProviderLoaded(const std::string& name);
  void OnGeoUpdate(const std::string& kind, bool updating, bool skipped, const Error& err);
  void OnConnection(std::function<json::value()> tracker_info);

  // Replaces how the log forwarder's thread starts (tests); call before the first frame.
  void SetThreadStarter(LogForwarder::ThreadStarter starter) {
    log_.SetThreadStarter(std::move(starter));
  }

  bool initialized() const { return state_.initialized.load(); }
  // Waits until no task of the host is running (tests, exit).
  void Drain() { state_.WaitIdle(); }

 private:
  Task<void> Handle(MethodCall call, Response response);

  HostState state_;
  LogForwarder log_;
  std::function<void(int)> exit_process_;
  MethodTable table_;
};

}  // namespace velora::core
