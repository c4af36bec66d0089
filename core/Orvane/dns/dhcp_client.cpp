// The upstream client whose servers the DHCP server of an interface hands out. The servers are
// learned on the first query, again when the interface's IPv4 address changes (looked at every
// 20 s at most) and in any case every hour; queries go to all of them at once.
#include <boost/asio/this_coro.hpp>

#include "common/async/async.h"
#include "common/netip/hostport.h"
#include "common/runtime/runtime.h"
#include "component/dhcp/dhcp.h"
#include "dns/client.h"

namespace orvane::dns {

namespace {

namespace asio = boost::asio;
using Done = std::shared_ptr<async::SharedResult<bool>>;

// Taking the shared result by value keeps it alive in this coroutine's frame, even after the
// client has cleared done_.
Task<Result<bool>> WaitDone(Done d) {
  auto r = co_await d->Wait();
  if (!r) co_return Fail(r.error());
  co_return true;
}

// Must be owned by a shared_ptr, as NewDhcpClient makes it: the background resolution holds one of
// its own, so it can finish after the last user has let go.
class DhcpClient final : public Client, public std::enable_shared_from_this<DhcpClient> {
 public:
  // The clock is taken from env_, as the parameter has been moved from by then; this relies on
  // env_ being declared before clock_.
  DhcpClient(std::string ifname, ClientEnvPtr env)
      : ifname_(std::move(ifname)),
        env_(std::move(env)),
        clock_(clock::Require(env_->clock, "dhcp dns client")) {}

  std::string Address() const override {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& c : clients_) out += (out.empty() ? "" : ",") + c->Address();
    return out;
  }

  void ResetConnection() override {
    std::vector<ClientPtr> cs;
    {
      // Only the copy is made under mu_, so the resets run without holding up queries.
      std::lock_guard lk(mu_);
      cs = clients_;
    }
    for (auto& c : cs) c->ResetConnection();
  }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
    auto clients = co_await Resolve(ctx);
    if (!clients) co_return Fail(clients.error());
    auto r = co_await BatchExchange(ctx, *clients, m);
    if (!r) co_return Fail(r.error());
    co_return std::move(r->msg);
  }

 private:
  const clock::ClockPtr& Clock() const { return clock_; }

  // Under mu_: whether a resolution is to start, or the error of the interface look.
  Result<bool> Invalidate() {
    auto now = Clock()->Now();
    if (now < iface_invalidate_) return false;
    // Set before the look, so that failed looks are also 20 s apart.
    iface_invalidate_ = now + std::chrono::seconds(20);
    auto addr = component::dhcp::InterfaceIPv4(ifname_);
    if (!addr) return Fail(addr.error());
    // An address change restarts the hour: if one is seen 10 minutes after a resolution, the next
    // regular one is due at 70 minutes.
    if (now >= dns_invalidate_ || *addr != iface_addr_) {
      dns_invalidate_ = now + std::chrono::hours(1);
      iface_addr_ = *addr;
      // False while a resolution is under way, so two never run at once.
      return done_ == nullptr;
    }
    return false;
  }

  Task<Result<std::vector<ClientPtr>>> Resolve(const context::Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lk(mu_);
      auto start = Invalidate();
      if (!start) err_ = start.error();
      if (start && *start) {
        done_ = std::make_shared<async::SharedResult<bool>>();
        runtime::Spawn(ex, Resolution(shared_from_this()), "dhcp dns");
      }
    }
    for (;;) {
      Done done;
      {
        std::lock_guard lk(mu_);
        // During a refresh the old list is still here and is used without waiting for the new one.
        if (!clients_.empty() || err_) {
          if (err_) co_return Fail(err_);
          co_return clients_;
        }
        done = done_;
      }
      // No list, no error and nothing running: the DHCP exchange succeeded but named no servers.
      if (!done) co_return Fail(component::dhcp::ErrNoDNSOption());
      // The caller's context ends only this wait; the resolution has its own 60 s limit and goes
      // on for the other waiters.
      auto w = co_await context::Run<bool>(ctx, WaitDone(done));
      if (!w) co_return Fail(w.error());
    }
  }

  static Task<void> Resolution(std::shared_ptr<DhcpClient> self) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(60));
    auto ips = co_await component::dhcp::ResolveDNSFromDHCP(ctx, self->ifname_);
    cancel();
    std::vector<ClientPtr> clients;
    if (ips) {
      std::vector<NameServer> servers;
      for (const auto& ip : *ips) {
        NameServer ns;
        ns.Addr = netip::JoinHostPort(ip.String(), "53");
        ns.ProxyName = self->ifname_;
        servers.push_back(std::move(ns));
      }
      clients = Transform(servers, nullptr, self->env_);
    }
    Done done;
    {
      std::lock_guard lk(self->mu_);
      // Cleared under the same lock that stores the outcome, and signalled only afterwards, so a
      // woken waiter finds the new list or error when it loops.
      done = std::exchange(self->done_, nullptr);
      self->clients_ = std::move(clients);
      self->err_ = ips ? Error() : ips.error();
    }
    if (done) done->Set(true);
  }

  std::string ifname_;
  ClientEnvPtr env_;
  clock::ClockPtr clock_;
  mutable std::mutex mu_;
  clock::TimePoint iface_invalidate_{};
  clock::TimePoint dns_invalidate_{};
  netip::Prefix iface_addr_;
  Done done_;
  std::vector<ClientPtr> clients_;
  Error err_;
};

}  // namespace

ClientPtr NewDhcpClient(std::string ifname, const ClientEnvPtr& env) {
  return std::make_shared<DhcpClient>(std::move(ifname), env);
}

}  // namespace orvane::dns
