#include "core/host/host.h"

#include <cstdio>
#include <future>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

namespace velora::core {

namespace {

using orvane::gofmt::Sprintf;

using orvane::runtime::DescribeFault;
using orvane::runtime::StackText;

// Ends one host task when the task's frame goes away, however it ends.
struct TaskEnd {
  HostState& s;
  ~TaskEnd() { s.TaskEnded(); }
};

}  // namespace

// ---- slot gate -----------------------------------------------------------------------------------

Task<bool> SlotGate::Acquire(orvane::clock::TimePoint deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto w = std::make_shared<orvane::async::SharedResult<bool>>();
  {
    std::lock_guard lk(mu_);
    if (free_ > 0) {
      --free_;
      co_return true;
    }
    waiters_.push_back(w);
  }
  auto r = co_await (w->Wait() || clock_->SleepUntil(deadline));
  if (r.index() == 0) {
    const auto& got = std::get<0>(r);
    if (got && *got) co_return true;
  }
  // Timed out: withdraw, unless Release handed this waiter a slot in the meantime.
  if (w->Set(false)) {
    std::lock_guard lk(mu_);
    std::erase(waiters_, w);
    co_return false;
  }
  co_return w->TryGet().value_or(false);
}

void SlotGate::Release() {
  for (;;) {
    Waiter w;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      w = waiters_.front();
      waiters_.erase(waiters_.begin());
    }
    if (w->Set(true)) return;  // else that waiter has just given up: try the next one
  }
}

// ---- shared state --------------------------------------------------------------------------------

std::string HostState::TestUrl() const {
  std::lock_guard lk(test_url_mu_);
  return test_url_;
}

void HostState::SetTestUrl(std::string url) {
  std::lock_guard lk(test_url_mu_);
  test_url_ = std::move(url);
}

bool HostState::ClaimUpdate(const std::string& key) {
  std::lock_guard lk(claim_mu_);
  return updating_.insert(key).second;
}

void HostState::ReleaseUpdate(const std::string& key) {
  std::lock_guard lk(claim_mu_);
  updating_.erase(key);
  hook_claims_.erase(key);
}

void HostState::HookClaim(const std::string& key, bool updating) {
  std::lock_guard lk(claim_mu_);
  if (updating) {
    if (updating_.insert(key).second) hook_claims_.insert(key);
  } else if (hook_claims_.erase(key)) {
    updating_.erase(key);
  }
}

void HostState::TaskStarted() {
  std::lock_guard lk(tasks_mu_);
  ++running_tasks_;
}

void HostState::TaskEnded() {
  std::lock_guard lk(tasks_mu_);
  if (--running_tasks_ == 0) tasks_cv_.notify_all();
}

void HostState::WaitIdle() {
  std::unique_lock lk(tasks_mu_);
  tasks_cv_.wait(lk, [this] { return running_tasks_ == 0; });
}

orvane::Status DecodeString(const json::value& v, std::string& out) {
  auto s = ArgString(v);
  if (!s) return orvane::Fail(s.error());
  out = *s;
  return {};
}

orvane::Status DecodeBool(const json::value& v, bool& out) {
  auto b = ArgBool(v);
  if (!b) return orvane::Fail(b.error());
  out = *b;
  return {};
}

orvane::Status DecodeInt64(const json::value& v, int64_t& out) {
  auto n = ArgInt64(v);
  if (!n) return orvane::Fail(n.error());
  out = *n;
  return {};
}

json::value TextOf(const orvane::Status& s) {
  return json::value(s ? std::string() : s.error().Text());
}

void AnswerValue(const Response& r, Result<json::value> v) {
  if (!v) {
    r.Failure(codes::kCoreError, v.error().Text());
    return;
  }
  r.Success(std::move(*v));
}

void AnswerDone(const Response& r, const orvane::Status& s) {
  if (!s) {
    r.Failure(codes::kCoreError, s.error().Text());
    return;
  }
  r.Success(true);
}

Task<orvane::async::Mutex::Guard> Hold(orvane::async::Mutex& mu) {
  auto g = co_await mu.Lock();
  co_return std::move(*g);
}

// ---- the host --------------------------------------------------------------------------------------

CoreHost::CoreHost(Engine& engine, Session& session, EventQueues& events,
                   orvane::runtime::Runtime& runtime, ClockPtr clock,
                   std::function<void(int)> exit_process)
    : state_(engine, session, events, runtime, std::move(clock)),
      log_(state_),
      exit_process_(std::move(exit_process)) {
  RegisterConfigMethods(state_, table_);
  RegisterProxyMethods(state_, table_);
  RegisterStatsMethods(state_, table_);
  RegisterProviderMethods(state_, table_);
  RegisterLifecycleMethods(state_, log_, table_);
}

CoreHost::~CoreHost() {
  log_.Stop();
  Drain();
}

void CoreHost::OnFrame(std::string payload) {
  auto call = DecodeMethodCall(payload);
  if (!call) {
    state_.session.LogError("server unmarshal error: %v (data: %q)", call.error(), payload);
    return;
  }
  Response response(call->id, [this](std::string bytes) {
    state_.TaskStarted();
    boost::asio::post(state_.runtime.Blocking().GetExecutor(),
                      [this, bytes = std::move(bytes)] {
                        TaskEnd end{state_};
                        state_.session.Send(bytes);
                      });
  });
  Dispatch(std::move(*call), std::move(response));
}

void CoreHost::Dispatch(MethodCall call, Response response) {
  state_.TaskStarted();
  orvane::runtime::Spawn(
      state_.runtime.Control().GetExecutor(),
      [this, call = std::move(call), response = std::move(response)]() -> Task<void> {
        TaskEnd end{state_};
        co_await Handle(call, response);
      },
      "call");
}

Task<void> CoreHost::Handle(MethodCall call, Response response) {
  if (call.method == "crash") {
    std::fputs("handle invoke crash\n", stderr);
    exit_process_(2);
    co_return;
  }
  auto it = table_.find(call.method);
  if (it == table_.end()) {
    response.NotImplemented(call.method);
    co_return;
  }
  std::exception_ptr fault;
  std::string stack;
  try {
    co_await it->second.handler(call, response);
  } catch (...) {
    fault = std::current_exception();
    stack = StackText();
  }
  if (!fault) co_return;
  std::string text = DescribeFault(fault);
  if (it->second.async) {
    state_.session.LogError("panic in async handler: %v\n%s", text, stack);
  } else {
    state_.session.LogError("panic in handleMethodCall(%s): %v\n%s", call.method, text, stack);
  }
  response.Failure(codes::kInternalError, Sprintf("internal panic: %v", text));
}

void CoreHost::ReleaseOnExit(std::chrono::milliseconds limit) {
  if (!state_.initialized.load()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  state_.TaskStarted();
  orvane::runtime::Spawn(
      state_.runtime.Control().GetExecutor(),
      [this, done]() -> Task<void> {
        TaskEnd end{state_};
        co_await ShutdownEngine(state_, log_);
        done->set_value();
      },
      "clean-up");
  if (fut.wait_for(limit) != std::future_status::ready)
    std::fputs("[ERROR] core cleanup did not finish before exit\n", stderr);
}

void CoreHost::OnDelay(const std::string& url, const std::string& name, uint16_t delay_ms) {
  json::object d;
  d["url"] = url;
  d["name"] = name;
  d["value"] = delay_ms == 0 ? -1 : static_cast<int>(delay_ms);
  state_.events.Push(Message{"delay", json::value(std::move(d))});
}

void CoreHost::OnProviderLoaded(const std::string& name) {
  state_.events.Push(Message{"loaded", json::value(name)});
}

void CoreHost::OnGeoUpdate(const std::string& kind, bool updating, bool skipped, const Error& err) {
  state_.HookClaim("geo:" + kind, updating);
  json::object s;
  s["type"] = kind;
  s["updating"] = updating;
  if (skipped) s["skipped"] = true;
  if (err) s["error"] = err.Text();
  state_.events.Push(Message{"geoUpdate", json::value(std::move(s))});
}

void CoreHost::OnConnection(std::function<json::value()> tracker_info) {
  state_.events.Push(Message{"request", std::move(tracker_info)});
}

}  // namespace velora::core
