// Lifecycle methods: memory clean-up, shutdown, listeners and the forwarding of the engine log.
#include <thread>

#include "core/host/host.h"

namespace velora::core {

// ---- log forwarding ------------------------------------------------------------------------------

orvane::Status LogForwarder::Start() {
  std::shared_ptr<LogSubscription> sub;
  {
    std::lock_guard lk(mu_);
    if (sub_) sub_->Close();
    sub_ = s_.engine.SubscribeLog();
    sub = sub_;
  }
  // The subscription is read on a thread of its own: a log call never waits on a loop.
  s_.TaskStarted();
  try {
    start_thread_([this, sub] { Run(sub); });
  } catch (const std::exception& e) {
    // Nothing runs: the task must not stay counted, or the drain would wait for it forever.
    s_.TaskEnded();
    Stop();
    s_.session.LogError("cannot start a task: %v", std::string(e.what()));
    return orvane::Fail("cannot start a task");
  }
  return orvane::Ok();
}

void LogForwarder::Stop() {
  std::lock_guard lk(mu_);
  if (sub_) sub_->Close();
  sub_.reset();
}

void LogForwarder::Run(std::shared_ptr<LogSubscription> sub) {
  while (auto ev = sub->Next()) {
    if (static_cast<int>(ev->level) < static_cast<int>(s_.engine.CurrentLogLevel())) continue;
    json::object data;
    data["LogLevel"] = LogLevelWord(ev->level);
    data["Payload"] = std::move(ev->payload);
    s_.events.Push(Message{"log", json::value(std::move(data))});
  }
  {
    std::lock_guard lk(mu_);
    if (sub_ == sub) sub_.reset();
  }
  s_.TaskEnded();
}

// ---- methods -------------------------------------------------------------------------------------

Task<void> ShutdownEngine(HostState& st, LogForwarder& log) {
  log.Stop();
  {
    auto lock = co_await Hold(st.config_mu);
    st.listeners_started.store(false);
    if (auto s = co_await st.engine.StopListeners(); !s)
      st.session.LogError("shutdown: %v", s.error());
    if (auto s = co_await st.engine.Shutdown(); !s) st.session.LogError("shutdown: %v", s.error());
    st.initialized.store(false);
  }
  (void)co_await st.engine.ForceGC();
}

void RegisterLifecycleMethods(HostState& st, LogForwarder& log, MethodTable& t) {
  t["forceGc"] = {[&st](const MethodCall&, const Response& r) -> Task<void> {
    AnswerDone(r, co_await st.engine.ForceGC());
  }};
  t["shutdown"] = {[&st, &log](const MethodCall&, const Response& r) -> Task<void> {
    co_await ShutdownEngine(st, log);
    r.Success(true);
  }};
  t["startLog"] = {[&log](const MethodCall&, const Response& r) -> Task<void> {
    if (auto s = log.Start(); !s) {
      r.Failure(codes::kInternalError, s.error().Text());
      co_return;
    }
    r.Success(true);
  }};
  t["stopLog"] = {[&log](const MethodCall&, const Response& r) -> Task<void> {
    log.Stop();
    r.Success(true);
    co_return;
  }};
  auto listeners = [&st](bool start) {
    return [&st, start](const MethodCall&, const Response& r) -> Task<void> {
      auto lock = co_await Hold(st.config_mu);
      st.listeners_started.store(start);
      orvane::Status s;
      if (start) {
        s = co_await st.engine.StartListeners();
      } else {
        s = co_await st.engine.StopListeners();
      }
      if (s) s = co_await st.engine.ResetConnections();
      AnswerDone(r, s);
    };
  };
  t["startListener"] = {listeners(true)};
  t["stopListener"] = {listeners(false)};
}

}  // namespace velora::core
