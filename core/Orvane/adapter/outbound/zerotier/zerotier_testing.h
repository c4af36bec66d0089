// Test support: a scripted ZeroTier library. The test plays the controller and the rest of the
// network: it raises node events, delivers configurations, and sees every frame the node sends
// (SendFrame) and injects frames the node receives (Inject). The IP link carries IP packets in
// Ethernet frames (EtherType 0x0800 / 0x86dd) and refuses destinations outside the managed
// prefixes and routes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "adapter/outbound/zerotier/node.h"

namespace orvane::adapter::outbound::zerotier::testing {

class FakeNode;

// Scripted transport: Start touches neither the context nor the node, it counts the call and
// returns start_result. The counters are atomic so a test may poll them while other threads run;
// start_result is a plain field and has to be set before Start can be called.
class FakeTransport final : public Transport {
 public:
  Status start_result = Ok();
  std::atomic<bool> closed{false};
  std::atomic<int> starts{0};
  Status Start(const context::Context&, std::shared_ptr<Node>) override {
    ++starts;
    return start_result;
  }
  std::vector<netip::AddrPort> DirectPaths() override { return {}; }
  void Close() override { closed = true; }
};

// Network state lives in nets_ under mu_. SetState and Forget change it silently, while Raise,
// Deliver and Inject run the callbacks from NodeSettings on the caller's thread. Those callbacks
// run with mu_ released, so they may call Query or Join on this node.
class FakeNode final : public Node, public std::enable_shared_from_this<FakeNode> {
 public:
  FakeNode(NodeSettings s, uint64_t address) : s_(std::move(s)), address_(address) {}

  uint64_t Address() const override { return address_; }
  Status Join(uint64_t network) override {
    std::lock_guard lk(mu_);
    ++joins;
    // A scripted failure still counts in joins but leaves nets_ untouched, so Query does not
    // report the network as joined.
    if (!join_result) return join_result;
    auto& st = nets_[network];
    // Joining a network that is already known keeps its state: one that reached kOk stays kOk and
    // does not fall back to requesting.
    if (!st.known) st = NetworkState{true, NetworkStatus::kRequestingConfiguration, std::nullopt, ""};
    return Ok();
  }
  Status Refresh(uint64_t) override {
    std::lock_guard lk(mu_);
    ++refreshes;
    return refresh_result;
  }
  NetworkState Query(uint64_t network) override {
    std::lock_guard lk(mu_);
    auto it = nets_.find(network);
    return it == nets_.end() ? NetworkState{} : it->second;
  }
  // Compares an event with the state held now, not with the state when it was raised. If
  // kConfigReady is raised and SetState then stores kAccessDenied, the ready event no longer
  // matches.
  bool EventMatches(const NodeEvent& e) override {
    auto st = Query(e.network);
    switch (static_cast<EventKind>(e.kind)) {
      case EventKind::kConfigReady:
      case EventKind::kConfigChanged: return st.known && st.status == NetworkStatus::kOk;
      case EventKind::kAccessDenied: return st.known && st.status == NetworkStatus::kAccessDenied;
      case EventKind::kNotFound: return st.known && st.status == NetworkStatus::kNotFound;
      case EventKind::kAuthenticationRequired:
        // The auth_info must agree too, so an authentication event carrying older information
        // stops matching once the state holds newer.
        return st.known && st.status == NetworkStatus::kAuthenticationRequired && st.auth_info == e.auth_info;
      case EventKind::kNetworkLeft: return !st.known;
      default: return true;
    }
  }
  Status Orbit(uint64_t world, uint64_t seed) override {
    std::lock_guard lk(mu_);
    // Recorded before orbit_result is returned, so refused orbits appear in the list as well.
    orbits.emplace_back(world, seed);
    return orbit_result;
  }
  Result<std::string> LoginURL(const std::string& auth_info) override {
    if (auth_info.empty()) return Fail("no authentication information");
    return "https://login.example.test/" + auth_info;
  }
  // Ends when the context is done; Close sets a flag and does not finish this task.
  Task<void> Run(context::Context ctx) override { co_await ctx.Done(); }
  Status SendFrame(const Frame& f) override {
    std::function<void(const Frame&)> out;
    {
      std::lock_guard lk(mu_);
      // The handler is copied under the lock and called after its release, since mu_ is not
      // recursive and a handler that calls Query or SetOnSend would otherwise deadlock.
      out = on_send;
    }
    if (out) out(f);
    return Ok();
  }
  void Close() override { closed = true; }

  // Script: the network's state as the node knows it, then the report.
  void SetState(uint64_t network, NetworkState st) {
    std::lock_guard lk(mu_);
    nets_[network] = std::move(st);
  }
  void Forget(uint64_t network) {
    std::lock_guard lk(mu_);
    nets_.erase(network);
  }
  // The controller's configuration arrives: known, ok, this configuration; then delivered.
  void Deliver(const NetworkConfig& c) {
    // The state is stored before the callback runs, so a Query made from inside on_config already
    // sees kOk and this configuration.
    SetState(c.network, NetworkState{true, NetworkStatus::kOk, c, ""});
    s_.on_config(c);
  }
  void Raise(NodeEvent e) {
    // Zero stands for this node; a test sets another address to raise an event that seems to come
    // from a different node.
    if (e.node == 0) e.node = address_;
    s_.on_event(e);
  }
  void Raise(EventKind k, uint64_t network) {
    NodeEvent e;
    e.kind = int(k);
    e.network = network;
    Raise(e);
  }
  void Inject(Frame f) { s_.on_frame(std::move(f)); }
  void SetOnSend(std::function<void(const Frame&)> f) {
    std::lock_guard lk(mu_);
    on_send = std::move(f);
  }
  const NodeSettings& Settings() const { return s_; }

  std::atomic<int> joins{0}, refreshes{0};
  std::atomic<bool> closed{false};
  Status join_result = Ok(), refresh_result = Ok(), orbit_result = Ok();
  std::vector<std::pair<uint64_t, uint64_t>> orbits;

 private:
  NodeSettings s_;
  uint64_t address_;
  std::mutex mu_;
  std::map<uint64_t, NetworkState> nets_;
  std::function<void(const Frame&)> on_send;
};

// Keeps two views of the configurations: applied is the full history of successful Apply calls,
// current_ is the latest and decides which destinations are accepted.
class FakeIPLink final : public IPLink {
 public:
  FakeIPLink(uint64_t network, NodePtr node) : network_(network), node_(std::move(node)) {}

  Status Apply(const NetworkConfig& c) override {
    std::function<Status(const NetworkConfig&)> hook;
    {
      std::lock_guard lk(mu_);
      hook = apply_hook;
    }
    // The hook runs unlocked and before anything is recorded. If it fails, current_ keeps the
    // former configuration and applied does not grow.
    if (hook) {
      if (auto s = hook(c); !s) return s;
    }
    std::lock_guard lk(mu_);
    applied.push_back(c);
    current_ = c;
    return Ok();
  }
  Status CheckDestination(const netip::Addr& a) override {
    std::lock_guard lk(mu_);
    for (const auto& p : current_.addresses)
      if (p.Masked().Contains(a)) return Ok();
    for (const auto& r : current_.routes)
      if (r.target.Contains(a)) return Ok();
    return Fail(Errorf("ZeroTier destination %s is not on network %016x", a.String(), network_));
  }
  Status WritePacket(std::span<const uint8_t> p) override {
    if (p.empty()) return Fail("empty IP packet");
    Frame f;
    f.network = network_;
    f.src_mac = 0x020000000001;
    f.dst_mac = 0x020000000002;
    // The high four bits of the first byte are the IP version: 0x60 gives 6 and selects 0x86dd.
    // Any other value, such as 4 from 0x45, is sent as 0x0800.
    f.ether_type = (p[0] >> 4) == 6 ? 0x86dd : 0x0800;
    f.payload.assign(p.begin(), p.end());
    // Counted before the send, so an on_send handler already sees its own packet included, and a
    // failed send counts too.
    ++sent;
    return node_->SendFrame(f);
  }
  Result<std::optional<std::vector<uint8_t>>> HandleFrame(const Frame& f) override {
    if (f.network != network_) return Fail("frame of another network");
    // Success with an empty optional means the frame was consumed and holds no IP packet to pass
    // on, which differs from the failures around it.
    if (f.ether_type == 0x0806) return std::optional<std::vector<uint8_t>>();  // answered here
    if (f.ether_type != 0x0800 && f.ether_type != 0x86dd) return Fail(Errorf("unknown EtherType %d", f.ether_type));
    return std::optional<std::vector<uint8_t>>(f.payload);
  }
  Task<void> Run(context::Context ctx) override { co_await ctx.Done(); }

  std::vector<NetworkConfig> Applied() {
    std::lock_guard lk(mu_);
    return applied;
  }
  void SetApplyHook(std::function<Status(const NetworkConfig&)> h) {
    std::lock_guard lk(mu_);
    apply_hook = std::move(h);
  }
  std::atomic<int> sent{0};

 private:
  uint64_t network_;
  NodePtr node_;
  std::mutex mu_;
  NetworkConfig current_;
  std::vector<NetworkConfig> applied;
  std::function<Status(const NetworkConfig&)> apply_hook;
};

// Factory that keeps a shared pointer to each object it makes, so a test can reach it later
// through Node, Link or the vectors. Scripted results are copied into an object at creation;
// changing them here afterwards affects later objects, not existing ones.
class FakeLibrary final : public Library {
 public:
  bool Available() const override { return true; }
  Result<Planet> ParsePlanet(std::span<const uint8_t> b) override {
    const std::string magic = "PLANET";
    // The size test comes first because std::equal would read past the end of a shorter input.
    // Bytes after the prefix are accepted and the whole input is kept.
    if (b.size() < magic.size() || !std::equal(magic.begin(), magic.end(), b.begin()))
      return Fail("not a planet file");
    return Planet{std::vector<uint8_t>(b.begin(), b.end())};
  }
  Result<TransportPtr> NewTransport(const TransportSettings& s) override {
    // Settings that fail the check are not recorded, so settings and transports grow together.
    if (auto c = CheckTransportSettings(s); !c) return Fail(c.error());
    std::lock_guard lk(mu_);
    settings.push_back(s);
    auto t = std::make_shared<FakeTransport>();
    t->start_result = transport_start_result;
    transports.push_back(t);
    return TransportPtr(t);
  }
  Result<NodePtr> NewNode(NodeSettings s) override {
    std::lock_guard lk(mu_);
    if (!node_result) return Fail(node_result.error());
    // Creating a node does not advance next_address, so nodes made without a RotateIdentity
    // between them share one address.
    auto n = std::make_shared<FakeNode>(std::move(s), next_address);
    n->join_result = join_result;
    n->orbit_result = orbit_result;
    nodes.push_back(n);
    return NodePtr(n);
  }
  IPLinkPtr NewIPLink(uint64_t network, NodePtr sender, clock::ClockPtr) override {
    auto l = std::make_shared<FakeIPLink>(network, std::move(sender));
    std::lock_guard lk(mu_);
    links.push_back(l);
    return l;
  }
  Status RotateIdentity(StateStore& store) override {
    auto secret = store.Read("identity.secret");
    if (secret) {
      // The copy is written before the original is removed; if the write fails, the secret, the
      // rotation count and the address all stay as they were. With no readable secret the rotation
      // still goes ahead.
      if (auto s = store.WriteFile("identity.secret.collided", *secret, 0600); !s) return s;
      (void)store.Remove("identity.secret");
    }
    std::lock_guard lk(mu_);
    ++rotations;
    // Affects nodes created from now on: 0x0a1b2c3d4e becomes 0x0a1b2c3d4f, while existing nodes
    // keep their address.
    next_address += 1;
    return Ok();
  }

  // The default index picks the newest node, and null is returned while there is none. An explicit
  // index must be below NodeCount, as it is not range checked.
  std::shared_ptr<FakeNode> Node(size_t i = SIZE_MAX) {
    std::lock_guard lk(mu_);
    if (nodes.empty()) return nullptr;
    return nodes[i == SIZE_MAX ? nodes.size() - 1 : i];
  }
  std::shared_ptr<FakeIPLink> Link(size_t i = SIZE_MAX) {
    std::lock_guard lk(mu_);
    if (links.empty()) return nullptr;
    return links[i == SIZE_MAX ? links.size() - 1 : i];
  }
  size_t NodeCount() {
    std::lock_guard lk(mu_);
    return nodes.size();
  }

  std::mutex mu_;
  uint64_t next_address = 0x0a1b2c3d4e;
  Status node_result = Ok(), join_result = Ok(), transport_start_result = Ok(), orbit_result = Ok();
  int rotations = 0;
  std::vector<TransportSettings> settings;
  std::vector<std::shared_ptr<FakeTransport>> transports;
  std::vector<std::shared_ptr<FakeNode>> nodes;
  std::vector<std::shared_ptr<FakeIPLink>> links;
};

}  // namespace orvane::adapter::outbound::zerotier::testing
