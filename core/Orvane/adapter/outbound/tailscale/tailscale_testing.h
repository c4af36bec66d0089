// Test-only: a scripted Tailscale node and library. The test decides each step's result, feeds
// the notification bus, holds the start or a preference edit back, says when the node runs and
// reads back what the outbound asked of the node.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "adapter/outbound/tailscale/node.h"
#include "common/async/async.h"
#include "common/net/pipe.h"
#include "dns/msg/msg.h"

namespace orvane::adapter::outbound::testing {

// Stands in for the node. Calls from the outbound are recorded and answered from the script
// fields, and two switches hold it back: start_gate delays Start, and running_ delays Netstack.
// Watchers and stacks keep the node alive through shared_from_this, so it must be owned by a
// shared_ptr.
class FakeTailscaleNode final : public TailscaleNode, public std::enable_shared_from_this<FakeTailscaleNode> {
 public:
  explicit FakeTailscaleNode(TailscaleNodeConfig cfg) : config(std::move(cfg)) {}

  // What the node was made with.
  const TailscaleNodeConfig config;

  // The script (set before the outbound uses the node).
  Status start_result = Ok();
  std::shared_ptr<async::Latch> start_gate;  // set: Start waits for it
  // When set, WatchNotifications fails with it instead of giving a watcher.
  Error watch_error;
  Status edit_result = Ok();
  bool edit_hangs = false;  // EditPrefs waits until its context ends
  Status close_result = Ok();
  net::PacketConnPtr packet_conn;  // what ListenPacket gives (null: nothing, no error)

  // Feeds the notification bus.
  void Notify(TailscaleNotify n) { (void)bus_.TrySend(std::move(n)); }
  void State(TailscaleBackendState s) { Notify({Error(), s}); }
  // From now on Netstack answers.
  void SetRunning() { running_.Set(true); }

  // What was asked.
  std::atomic<int> starts{0}, closes{0}, watches{0}, status_reads{0};
  // The getters return copies made under the lock, so a test can read them while the outbound is
  // still working.
  std::vector<TailscaleMaskedPrefs> Edits() const {
    std::lock_guard lk(mu_);
    return edits_;
  }
  std::vector<std::string> Asked() const {  // DNS questions, "name type"
    std::lock_guard lk(mu_);
    return asked_;
  }
  std::vector<std::pair<netip::AddrPort, netip::AddrPort>> Dials() const {  // local, remote
    std::lock_guard lk(mu_);
    return dials_;
  }
  std::vector<std::string> Listens() const {
    std::lock_guard lk(mu_);
    return listens_;
  }

  // The first call alone waits for the gate and publishes the result; others wait for that same
  // result. starts counts each call, so it can exceed one.
  Task<Status> Start() override {
    if (starts.fetch_add(1) == 0) {
      if (start_gate) (void)co_await start_gate->Wait();
      first_start_.Set(start_result);
    }
    auto r = co_await first_start_.Wait();
    if (!r) co_return Fail(r.error());
    co_return *r;
  }
  // Counts each call, so a node closed twice shows as 2. The bus is closed along with the node.
  Status Close() override {
    ++closes;
    bus_.Close();
    return close_result;
  }

  // The call is counted before watch_error is looked at, so a refused watch counts too.
  Task<Result<std::shared_ptr<TailscaleWatcher>>> WatchNotifications(const context::Context&, bool initial) override {
    ++watches;
    if (watch_error) co_return Fail(watch_error);
    EXPECT_TRUE(initial);
    co_return std::make_shared<Watcher>(shared_from_this());
  }
  // The edit is recorded before it hangs or fails, which is why a refused edit still appears in
  // Edits().
  Task<Status> EditPrefs(const context::Context& ctx, const TailscaleMaskedPrefs& p) override {
    {
      // The lock ends with this block; a std::mutex held across the co_await below could be
      // released on another thread.
      std::lock_guard lk(mu_);
      edits_.push_back(p);
    }
    if (edit_hangs) {
      co_await ctx.Done();
      co_return Fail(ctx.Err());
    }
    co_return edit_result;
  }
  // Offers one peer that may serve as an exit node, reachable by host name "exit-box" or by
  // address 100.64.0.7.
  Task<Result<TailscaleStatus>> GetStatus(const context::Context&) override {
    ++status_reads;
    TailscaleStatus st;
    st.peers.push_back({"nXit", "exit-box", "exit-box.tail.ts.net.", {netip::MustParseAddr("100.64.0.7")}, true});
    co_return st;
  }
  // An address is taken as it stands, without looking for it among the peers. Other text must
  // equal the host name of a peer that offers an exit node: "exit-box" gives "nXit", while "auto:"
  // matches nothing and fails. Only the value is filled in here; the "_set" flags are left to the
  // caller.
  Status SetExitNode(TailscaleMaskedPrefs& p, const std::string& text, const TailscaleStatus& st) override {
    if (auto ip = netip::ParseAddr(text)) {
      p.exit_node_ip = *ip;
      return Ok();
    }
    for (const auto& peer : st.peers) {
      if (peer.host_name == text && peer.exit_node_option) {
        p.exit_node_id = peer.id;
        return Ok();
      }
    }
    return Fail(Errorf("invalid value %q for exit node", text));
  }
  Task<Result<std::vector<uint8_t>>> QueryDNS(const context::Context&, const std::string& name,
                                              const std::string& type) override {
    {
      std::lock_guard lk(mu_);
      asked_.push_back(name + " " + type);
    }
    dns::Msg r;
    r.header.id = 0;  // the node's own id, never the query's
    r.header.response = true;
    r.questions.push_back({name, type == "AAAA" ? dns::kTypeAAAA : dns::kTypeA, dns::kClassINET});
    // Other names, and AAAA questions for this one, get a valid reply without answers rather than
    // an error.
    if (type == "A" && name.starts_with("peer."))
      r.answers.push_back(dns::RR{name, dns::kTypeA, dns::kClassINET, 60, dns::A{netip::MustParseAddr("100.64.0.9")}});
    auto wire = dns::Pack(r);
    if (!wire) co_return Fail(wire.error());
    co_return std::vector<uint8_t>(wire->begin(), wire->end());
  }

  // Waits for SetRunning or the end of ctx, whichever comes first, and in the latter case returns
  // the context's error.
  Task<Result<TailscaleNetstackPtr>> Netstack(const context::Context& ctx) override {
    auto r = co_await context::Run(ctx, running_.Wait());
    if (!r) co_return Fail(r.error());
    co_return std::make_shared<Stack>(shared_from_this());
  }
  // One address of each family lets a test see which one a dial or listen was given.
  Addrs TailscaleIPs() const override {
    return {netip::MustParseAddr("100.64.0.1"), netip::MustParseAddr("fd7a:115c:a1e0::1")};
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context&, const std::string& network,
                                                const std::string& address) override {
    {
      std::lock_guard lk(mu_);
      listens_.push_back(network + " " + address);
    }
    // A null packet_conn is returned as success, the case the outbound has to turn into an error
    // itself.
    co_return packet_conn;
  }

 private:
  class Watcher final : public TailscaleWatcher {
   public:
    explicit Watcher(std::shared_ptr<FakeTailscaleNode> n) : n_(std::move(n)) {}
    // A wait that fails, for instance because ctx ended, is delivered as a notification that
    // carries the error and no state.
    Task<TailscaleNotify> Next(const context::Context& ctx) override {
      auto r = co_await context::Run(ctx, n_->bus_.Receive());
      if (!r) co_return TailscaleNotify{r.error(), std::nullopt};
      co_return std::move(*r);
    }
    void Close() override {}

   private:
    std::shared_ptr<FakeTailscaleNode> n_;
  };
  class Stack final : public TailscaleNetstack {
   public:
    explicit Stack(std::shared_ptr<FakeTailscaleNode> n) : n_(std::move(n)) {}
    Task<Result<net::ConnPtr>> DialTCP(const context::Context&, netip::AddrPort local,
                                       netip::AddrPort remote) override {
      auto ex = co_await boost::asio::this_coro::executor;
      // The caller gets one end of an in-memory pipe. The node keeps the other in peers_, so the
      // connection's far end lives as long as the node.
      auto [a, b] = net::Pipe(ex, clock::System());
      std::lock_guard lk(n_->mu_);
      n_->dials_.push_back({local, remote});
      n_->peers_.push_back(b);
      co_return a;
    }

   private:
    std::shared_ptr<FakeTailscaleNode> n_;
  };

  // Guards the five vectors below, which the outbound may fill from several threads.
  mutable std::mutex mu_;
  async::SharedResult<Status> first_start_;
  // Notify ignores a failed send, so a script must not queue more than 64 unread notifications.
  async::Channel<TailscaleNotify> bus_{64};
  async::SharedResult<bool> running_;
  std::vector<TailscaleMaskedPrefs> edits_;
  std::vector<std::string> asked_;
  std::vector<std::pair<netip::AddrPort, netip::AddrPort>> dials_;
  std::vector<std::string> listens_;
  std::vector<net::ConnPtr> peers_;
};

// A library whose nodes are FakeTailscaleNodes; `script` prepares each new node.
struct FakeTailscaleLibrary {
  std::function<void(FakeTailscaleNode&)> script;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeTailscaleNode>> nodes;
  std::string reported_version, log_upload_disabled;

  // The callbacks capture this, so the fake must outlive the returned library and whatever still
  // calls it.
  TailscaleLibraryPtr Library() {
    auto lib = std::make_shared<TailscaleLibrary>();
    lib->version = " 1.102.2\n";
    lib->set_reported_version = [this](const std::string& v) { reported_version = v; };
    lib->set_log_upload_disabled = [this](const std::string& v) { log_upload_disabled = v; };
    lib->new_node = [this](TailscaleNodeConfig cfg) -> Result<TailscaleNodePtr> {
      auto n = std::make_shared<FakeTailscaleNode>(std::move(cfg));
      // Runs before the outbound receives the node, so the outbound never sees it half prepared.
      if (script) script(*n);
      // Taken after the script, since outbounds may be built on several threads and only the list
      // is shared.
      std::lock_guard lk(mu);
      nodes.push_back(n);
      return TailscaleNodePtr(n);
    };
    return lib;
  }
  // Null means that no node was ever made, which is how a test sees that options were refused in
  // time.
  std::shared_ptr<FakeTailscaleNode> Last() {
    std::lock_guard lk(mu);
    return nodes.empty() ? nullptr : nodes.back();
  }
};

}  // namespace orvane::adapter::outbound::testing
