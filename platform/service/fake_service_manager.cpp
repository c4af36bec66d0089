#include "platform/service/fake_service_manager.h"

namespace velora::platform::service {

class FakeServiceHandle final : public Service {
 public:
  FakeServiceHandle(FakeServiceManager& m, std::string name) : m_(m), name_(std::move(name)) {}
  ~FakeServiceHandle() override {
    std::lock_guard lock(m_.mu_);
    m_.Log("CloseService");
    --m_.open_handles_;
  }

  Status Start() override {
    std::lock_guard lock(m_.mu_);
    m_.Log("Start");
    if (auto st = m_.Check("Start"); !st) return st;
    auto* e = m_.Lookup(name_);
    if (!e) return orvane::Fail(SystemError(kErrorServiceDoesNotExist));
    if (e->record.marked_for_delete) return orvane::Fail(SystemError(kErrorServiceMarkedForDelete));
    if (e->record.state != kStopped) return orvane::Fail(SystemError(kErrorServiceAlreadyRunning));
    e->record.state = kStartPending;
    e->next_state = m_.script.after_start;
    e->pending_until = m_.clock_.Now() + m_.script.start_pending;
    m_.Settle();
    return orvane::Ok();
  }

  Result<uint32_t> QueryState() override {
    std::lock_guard lock(m_.mu_);
    m_.Log("QueryState");
    if (auto st = m_.Check("QueryState"); !st) return orvane::Fail(st.error());
    auto* e = m_.Lookup(name_);
    if (!e) return orvane::Fail(SystemError(kErrorServiceDoesNotExist));
    if (m_.script.reported_state) return *m_.script.reported_state;
    return e->record.state;
  }

  Result<uint32_t> Control(uint32_t control) override {
    std::lock_guard lock(m_.mu_);
    m_.Log(fmt::format("Control {}", control));
    if (auto st = m_.Check("Control"); !st) return orvane::Fail(st.error());
    auto* e = m_.Lookup(name_);
    if (!e) return orvane::Fail(SystemError(kErrorServiceDoesNotExist));
    if (control != kControlStop) return e->record.state;
    switch (e->record.state) {
      case kStopped:
        return orvane::Fail(SystemError(kErrorServiceNotActive));
      case kStartPending:
      case kStopPending:
        return orvane::Fail(SystemError(kErrorServiceCannotAcceptCtrl));
      default:
        break;
    }
    if (m_.script.ignore_stop) return e->record.state;
    e->record.state = kStopPending;
    e->next_state = kStopped;
    e->pending_until = m_.clock_.Now() + m_.script.stop_pending;
    m_.Settle();
    return e->record.state;
  }

  Status Delete() override {
    std::lock_guard lock(m_.mu_);
    m_.Log("Delete");
    auto* e = m_.Lookup(name_);
    if (!e) return orvane::Fail(SystemError(kErrorServiceDoesNotExist));
    if (e->record.marked_for_delete) return orvane::Fail(SystemError(kErrorServiceMarkedForDelete));
    e->record.marked_for_delete = true;
    e->gone_at = m_.clock_.Now() + m_.script.delete_delay;
    auto st = m_.Check("Delete");
    m_.Settle();
    return st;
  }

  Status SetFailureActions(const FailureActions& actions) override {
    std::lock_guard lock(m_.mu_);
    m_.Log("SetFailureActions");
    if (auto st = m_.Check("SetFailureActions"); !st) return st;
    auto* e = m_.Lookup(name_);
    if (!e) return orvane::Fail(SystemError(kErrorServiceDoesNotExist));
    e->record.failure_actions = actions;
    return orvane::Ok();
  }

  Result<std::vector<std::string>> QueryEnvironment() override {
    std::lock_guard lock(m_.mu_);
    m_.Log("QueryEnvironment");
    if (auto st = m_.Check("QueryEnvironment"); !st) return orvane::Fail(st.error());
    auto* e = m_.Lookup(name_);
    if (!e) return orvane::Fail(SystemError(kErrorServiceDoesNotExist));
    return e->record.config.environment;
  }

 private:
  FakeServiceManager& m_;
  std::string name_;
};

class FakeManagerHandle final : public ServiceManager {
 public:
  explicit FakeManagerHandle(FakeServiceManager& m) : m_(m) {}
  ~FakeManagerHandle() override {
    std::lock_guard lock(m_.mu_);
    m_.Log("CloseManager");
    --m_.open_handles_;
  }

  Result<ServicePtr> OpenService(std::string_view name, uint32_t access) override {
    std::lock_guard lock(m_.mu_);
    m_.Log(fmt::format("OpenService {} {:#x}", name, access));
    if (auto st = m_.Check("OpenService"); !st) return orvane::Fail(st.error());
    auto* e = m_.Lookup(std::string(name));
    if (!e) return orvane::Fail(SystemError(kErrorServiceDoesNotExist));
    if (e->record.marked_for_delete) return orvane::Fail(SystemError(kErrorServiceMarkedForDelete));
    ++m_.open_handles_;
    return std::make_unique<FakeServiceHandle>(m_, std::string(name));
  }

  Result<ServicePtr> CreateService(const ServiceConfig& config, uint32_t access) override {
    std::lock_guard lock(m_.mu_);
    m_.Log(fmt::format("CreateService {} {:#x}", config.name, access));
    if (auto st = m_.Check("CreateService"); !st) return orvane::Fail(st.error());
    if (m_.Lookup(config.name)) return orvane::Fail(SystemError(1073));  // already exists
    FakeServiceManager::Entry e;
    e.record.config = config;
    m_.services_[config.name] = e;
    ++m_.open_handles_;
    return std::make_unique<FakeServiceHandle>(m_, config.name);
  }

 private:
  FakeServiceManager& m_;
};

void FakeServiceManager::Fail(const std::string& op, uint32_t code, int times) {
  std::lock_guard lock(mu_);
  failures_[op] = {code, times};
}

void FakeServiceManager::Register(const ServiceConfig& config, uint32_t state,
                                  bool marked_for_delete) {
  std::lock_guard lock(mu_);
  Entry e;
  e.record.config = config;
  e.record.state = state;
  e.record.marked_for_delete = marked_for_delete;
  e.gone_at = clock_.Now() + script.delete_delay;
  services_[config.name] = e;
}

std::optional<FakeServiceManager::Record> FakeServiceManager::Find(const std::string& name) {
  std::lock_guard lock(mu_);
  auto* e = Lookup(name);
  if (!e) return std::nullopt;
  return e->record;
}

std::vector<std::string> FakeServiceManager::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeServiceManager::OpenHandles() {
  std::lock_guard lock(mu_);
  return open_handles_;
}

Result<ServiceManagerPtr> FakeServiceManager::Open(uint32_t access) {
  std::lock_guard lock(mu_);
  Log(fmt::format("OpenManager {:#x}", access));
  if (auto st = Check("OpenManager"); !st) return orvane::Fail(st.error());
  ++open_handles_;
  return std::make_unique<FakeManagerHandle>(*this);
}

Status FakeServiceManager::Check(const std::string& op) {
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second.second == 0) return orvane::Ok();
  if (it->second.second > 0) --it->second.second;
  return orvane::Fail(SystemError(it->second.first));
}

void FakeServiceManager::Log(std::string call) { calls_.push_back(std::move(call)); }

void FakeServiceManager::Settle() {
  auto now = clock_.Now();
  for (auto it = services_.begin(); it != services_.end();) {
    auto& e = it->second;
    if ((e.record.state == kStartPending || e.record.state == kStopPending) &&
        now >= e.pending_until) {
      e.record.state = e.next_state;
    }
    // A service marked for deletion disappears once it is stopped and its delay has passed.
    if (e.record.marked_for_delete && e.record.state == kStopped && now >= e.gone_at) {
      it = services_.erase(it);
    } else {
      ++it;
    }
  }
}

FakeServiceManager::Entry* FakeServiceManager::Lookup(const std::string& name) {
  Settle();
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : &it->second;
}

}  // namespace velora::platform::service
