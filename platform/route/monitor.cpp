/*
 * Carries word of a routing change from the system to callbacks that want the name of the default
 * interface. The watcher runs the subscribers; DefaultInterfaceMonitor is one of them, reads the
 * name again through the System and calls its callbacks only if it differs from the stored one.
 * Callbacks run on a copy of their list with the mutex released, so they may call back into the
 * object that runs them. DefaultInterfaceMonitor only subscribes: whoever owns the network monitor
 * has to start and close it.
 */
#include "platform/route/monitor.h"

#include "platform/netwatch/netwatch.h"

namespace velora::platform::route {

namespace {

// Subscribers of one monitor, called outside the lock so that one may take its time.
class Subscribers {
 public:
  void Add(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    fns_.push_back(std::move(fn));
  }
  void Run() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu_);
      // A subscriber added while the copy is being run is first called at the next change.
      fns = fns_;
    }
    for (const auto& f : fns) f();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> fns_;
};

class LinuxNetworkMonitor final : public NetworkMonitor {
 public:
  ~LinuxNetworkMonitor() override { (void)Close(); }
  Status Start() override {
    std::lock_guard lk(mu_);
    if (watcher_) return orvane::Ok();
    // The function shares ownership of the list and does not capture this, so the list lives as
    // long as the watcher can call it.
    auto w = netwatch::WatchRouting([subs = subs_] { subs->Run(); });
    if (!w) return orvane::Fail(w.error());
    watcher_ = std::move(*w);
    return orvane::Ok();
  }
  void Subscribe(std::function<void()> fn) override { subs_->Add(std::move(fn)); }
  Status Close() override {
    std::unique_ptr<netwatch::Watcher> w;
    {
      std::lock_guard lk(mu_);
      // Only the move happens under the lock. Joining with mu_ held would deadlock with a
      // subscriber that is waiting for it in Start. A second Close finds a null watcher and does
      // nothing.
      w = std::move(watcher_);
    }
    w.reset();  // joins the watcher's thread
    return orvane::Ok();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Subscribers> subs_ = std::make_shared<Subscribers>();
  std::unique_ptr<netwatch::Watcher> watcher_;
};

class Fake final : public FakeNetworkMonitor {
 public:
  Status Start() override {
    std::lock_guard lk(mu_);
    if (!fail_.empty()) return orvane::Fail(fail_);
    running_ = true;
    return orvane::Ok();
  }
  void Subscribe(std::function<void()> fn) override { subs_.Add(std::move(fn)); }
  Status Close() override {
    std::lock_guard lk(mu_);
    running_ = false;
    return orvane::Ok();
  }
  void Change() override {
    {
      std::lock_guard lk(mu_);
      // A change played before Start or after Close is dropped, not kept for later.
      if (!running_) return;
    }
    subs_.Run();
  }
  void FailStart(std::string text) override {
    std::lock_guard lk(mu_);
    fail_ = std::move(text);
  }

 private:
  std::mutex mu_;
  bool running_ = false;
  std::string fail_;
  Subscribers subs_;
};

}  // namespace

NetworkMonitorPtr NewNetworkMonitor() { return std::make_shared<LinuxNetworkMonitor>(); }
std::shared_ptr<FakeNetworkMonitor> NewFakeNetworkMonitor() { return std::make_shared<Fake>(); }

DefaultInterfaceMonitor::DefaultInterfaceMonitor(SystemPtr system, NetworkMonitorPtr network,
                                                 std::string skip)
    : system_(std::move(system)), network_(std::move(network)), skip_(std::move(skip)) {}

void DefaultInterfaceMonitor::RegisterCallback(Callback fn) {
  std::lock_guard lk(mu_);
  callbacks_.push_back(std::move(fn));
}

std::string DefaultInterfaceMonitor::Read() const {
  auto name = system_->DefaultInterface(4, skip_);
  if (name.empty()) name = system_->DefaultInterface(6, skip_);
  return name;
}

Status DefaultInterfaceMonitor::Start() {
  if (!network_) return orvane::Fail("no network monitor");
  {
    std::lock_guard lk(mu_);
    if (closed_) return orvane::Fail("monitor closed");
    if (started_) return orvane::Ok();
    started_ = true;
    current_ = Read();
  }
  // The network monitor offers no way to unsubscribe, so a strong reference here would keep this
  // object alive as long as its subscriber list. weak_from_this needs an object already owned by a
  // shared_ptr; otherwise the pointer is empty and changes are ignored.
  std::weak_ptr<DefaultInterfaceMonitor> weak = weak_from_this();
  network_->Subscribe([weak] {
    if (auto self = weak.lock()) self->OnChange();
  });
  return orvane::Ok();
}

void DefaultInterfaceMonitor::OnChange() {
  auto now = Read();
  std::vector<Callback> fns;
  {
    std::lock_guard lk(mu_);
    // Many routing changes leave the name as it was. Going from "eth0" to "" and then "" again
    // gives one call, with the empty name.
    if (closed_ || now == current_) return;
    current_ = now;
    fns = callbacks_;
  }
  for (const auto& f : fns) f(now);
}

std::string DefaultInterfaceMonitor::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

void DefaultInterfaceMonitor::Close() {
  std::lock_guard lk(mu_);
  // Closing is final, as Start fails from here on. The subscription stays with the network
  // monitor, and OnChange returns early because of this flag.
  closed_ = true;
  callbacks_.clear();
}

}  // namespace velora::platform::route
