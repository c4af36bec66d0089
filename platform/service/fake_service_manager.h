// A scripted service manager on a virtual clock, for tests of the install, uninstall and wait
// logic. It keeps a registry of services whose states move by the script as the virtual clock
// advances (only the waits' own sleeps advance it), returns scripted system errors, and records
// every call in order.
#pragma once

#include <map>
#include <mutex>

#include "platform/service/service.h"

namespace velora::platform::service {

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Sleep(std::chrono::milliseconds d) override {
    now_ += d;
    ++sleeps_;
  }
  void Advance(std::chrono::milliseconds d) { now_ += d; }
  int sleeps() const { return sleeps_; }

 private:
  std::chrono::steady_clock::time_point now_{};
  int sleeps_ = 0;
};

class FakeServiceManager final : public ServiceManagerConnector {
 public:
  // How registered services behave.
  struct Script {
    std::chrono::milliseconds start_pending{0};  // StartPending this long after a start
    uint32_t after_start = kRunning;             // then this state
    std::chrono::milliseconds stop_pending{0};   // StopPending this long after a stop control
    bool ignore_stop = false;                    // stop controls succeed but change nothing
    std::chrono::milliseconds delete_delay{0};   // marked for deletion this long, then gone
    std::optional<uint32_t> reported_state;      // when set, every query reads this number
  };

  struct Record {
    ServiceConfig config;
    std::optional<FailureActions> failure_actions;
    uint32_t state = kStopped;
    bool marked_for_delete = false;
  };

  explicit FakeServiceManager(FakeClock& clock) : clock_(clock) {}

  Script script;

  // The next `times` calls of `op` fail with the system error `code` (times < 0: every call).
  // Operations: OpenManager, OpenService, CreateService, SetFailureActions, Start, QueryState,
  // Control, Delete, QueryEnvironment. A scripted Delete failure is returned after the service was marked, as when
  // another party deletes it at the same time.
  void Fail(const std::string& op, uint32_t code, int times = 1);
  // Registers a service directly (as if installed earlier); a marked one disappears once it is
  // stopped and the deletion delay has passed.
  void Register(const ServiceConfig& config, uint32_t state, bool marked_for_delete = false);
  // The registered service of that name, if it exists (marked for deletion or not).
  std::optional<Record> Find(const std::string& name);
  // Every call so far, e.g. "OpenService PondelHelperService 0x10024", "Control 1", "close".
  std::vector<std::string> Calls();
  int OpenHandles();

  // ServiceManagerConnector
  Result<ServiceManagerPtr> Open(uint32_t access) override;

 private:
  friend class FakeManagerHandle;
  friend class FakeServiceHandle;
  struct Entry {
    Record record;
    std::chrono::steady_clock::time_point pending_until{};
    uint32_t next_state = 0;
    std::chrono::steady_clock::time_point gone_at{};
  };
  Status Check(const std::string& op);
  void Log(std::string call);
  // Moves the entry's state along the script; drops services whose deletion is over.
  void Settle();
  Entry* Lookup(const std::string& name);

  FakeClock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry> services_;
  std::map<std::string, std::pair<uint32_t, int>> failures_;
  std::vector<std::string> calls_;
  int open_handles_ = 0;
};

}  // namespace velora::platform::service
