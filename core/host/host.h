// The core host: the method table, dispatch of calls, the host's state and the events it pushes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>


#include "core/host/batcher.h"
#include "core/host/engine.h"
#include "core/host/rpc.h"
#include "core/host/session.h"

namespace velora::core {

// The address delay tests use when neither the call nor the configuration names one.
inline constexpr const char* kDefaultTestURL = "https://www.gstatic.com/generate_204";

class CoreHost {
 public:
  // `exit_process` ends the process with a code (the "crash" method); tests replace it.
  CoreHost(Engine& engine, Session& session, EventQueues& events,
           std::function<void(int)> exit_process);
  ~CoreHost();

  // Decodes one frame and runs its call in a task of its own.
  void OnFrame(std::string payload);
  // Runs one decoded call (in the calling thread) and answers it.
  void HandleMethodCall(const MethodCall& call, const Response& response);

  // The bounded clean-up before exit: runs Shutdown when the core was initialized, waiting at most
  // `limit`.
  void ReleaseOnExit(std::chrono::milliseconds limit = std::chrono::seconds(3));

  // Engine hooks: they only queue events.
  void OnDelay(const std::string& url, const std::string& name, uint16_t delay_ms);
  void OnProviderLoaded(const std::string& name);
  void OnGeoUpdate(const std::string& kind, bool updating, bool skipped, const Error& err);
  void OnConnection(std::function<json::value()> tracker_info);

  bool initialized() const { return initialized_.load(); }
  // Waits until no call task is running (tests).
  void Drain();

  // Starts a task on a thread of its own; throws std::system_error when no thread can be made.
  using ThreadStarter = std::function<void(std::function<void()>)>;
  // Replaces how task threads start (tests); call before the first frame.
  void SetThreadStarter(ThreadStarter starter) { start_thread_ = std::move(starter); }

 private:
  using Handler = std::function<void(const MethodCall&, const Response&)>;
  void BuildTable();
  template <class T>
  bool DecodeArguments(const MethodCall& call, const Response& response, T& target,
                       const std::function<orvane::Status(const json::value&, T&)>& decode);
  void SafeGo(const Response& response, std::function<void()> work);
  bool SafeGoDetached(std::string name, std::function<void()> work);
  // Runs task on a thread of its own, counted until it ends; false (logged, not counted) when the
  // thread cannot be started.
  bool Spawn(std::function<void()> task);

  void HandleShutdown();
  void StartLog();
  void StopLog();
  void LogTask(std::shared_ptr<LogSubscription> sub);
  bool ClaimUpdate(const std::string& key);
  void ReleaseUpdate(const std::string& key);
  void ProviderUpdate(const std::string& name, const Response& response,
                      const std::function<std::optional<Error>()>& update);
  void ReportMissingDelayTestProxy(const std::string& name);

  Engine& engine_;
  Session& session_;
  EventQueues& events_;
  std::function<void(int)> exit_process_;
  std::map<std::string, Handler, std::less<>> table_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> listeners_started_{false};
  std::mutex config_mu_;
  std::mutex selection_mu_;
  std::string test_url_;  // guarded by config_mu_

  std::mutex log_mu_;
  std::shared_ptr<LogSubscription> log_sub_;

  std::mutex claim_mu_;
  std::set<std::string> updating_, hook_claims_;

  std::atomic<int64_t> missing_report_ns_{0};

  // Delay-test slots.
  std::mutex slot_mu_;
  std::condition_variable slot_cv_;
  int free_slots_ = 50;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int running_tasks_ = 0;
  ThreadStarter start_thread_ = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
};

}  // namespace velora::core
