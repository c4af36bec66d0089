// The outbound side of the engine's vocabulary: the connections that outbounds return (which
// record the chain of adapters they passed through), the outbound itself (ProxyAdapter), the
// outbound with health state (Proxy), and the records that travel with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "constant/kinds.h"
#include "constant/metadata.h"

namespace orvane::constant {

template <class T>
using Task = boost::asio::awaitable<T>;
using WallTime = std::chrono::system_clock::time_point;

// The names of the adapters a connection passed through: element 0 is the outbound that opened
// it, each group that handed it on appends its own name, the last is the group the rule chose.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "" for an empty chain, the only element for one, else "last[first]".
  std::string String() const {
    if (empty()) return "";
    if (size() == 1) return front();
    return back() + "[" + front() + "]";
  }
  // The outbound that actually carried the connection ("" for an empty chain).
  std::string Last() const { return empty() ? std::string() : front(); }
};

// One delay sample: when the test finished and the delay in milliseconds (0: the test failed).
struct DelayHistory {
  WallTime time{};
  uint16_t delay = 0;
  // {"time":"<RFC 3339, UTC, fraction as needed>","delay":N}
  std::string MarshalJSON() const;
};

// Health per test address.
struct ProxyState {
  bool alive = false;
  std::vector<DelayHistory> history;
};

// What an outbound reports about its dialing.
struct ProxyInfo {
  bool xudp = false;
  bool tfo = false;
  bool mptcp = false;
  bool smux = false;
  std::string interface_name;
  int64_t routing_mark = 0;
  std::string provider_name;
  std::string dialer_proxy;
};

// Expected HTTP statuses of a URL test: inclusive ranges.
using StatusRanges = std::vector<std::pair<uint16_t, uint16_t>>;

class ProxyAdapter;
class Proxy;
class Conn;
class PacketConn;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
using ProxyPtr = std::shared_ptr<Proxy>;
using ConnPtr = std::shared_ptr<Conn>;
using PacketConnPtr = std::shared_ptr<PacketConn>;

// An outbound stream connection.
class Conn : public net::Conn {
 public:
  // Appends the adapter's name to the chain and its provider's name to the provider chain.
  virtual void AppendToChains(const ProxyAdapter& a) = 0;
  virtual const Chain& Chains() const = 0;
  virtual const Chain& ProviderChains() const = 0;
  // The host (no port) the outbound connection actually reached.
  virtual std::string RemoteDestination() const = 0;
};

// An outbound packet connection.
class PacketConn : public net::PacketConn {
 public:
  virtual void AppendToChains(const ProxyAdapter& a) = 0;
  virtual const Chain& Chains() const = 0;
  virtual const Chain& ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
  // Fills DstIP of m from its Host with the outbound's address preference when it is unset.
  virtual Task<Status> ResolveUDP(const context::Context& ctx, Metadata& m) = 0;
};

// One outbound.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  // "host:port" of the server ("" for outbounds without one).
  virtual std::string Addr() const = 0;
  virtual Status Close() = 0;
  // Opens a stream to m's destination; the connection already has this adapter in its chain.
  virtual Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const Metadata& m) = 0;
  // True when the outbound works on IP addresses only (callers resolve Host first).
  virtual bool IsL3Protocol(const Metadata& m) const = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                          const Metadata& m) = 0;
  // The adapter's JSON description (at least "type" and "id").
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group: the member that would serve m now (touch: count it as use); null otherwise.
  virtual ProxyPtr Unwrap(const Metadata& m, bool touch) = 0;
};

// An outbound with health state.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  // Recent samples of all its tests, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // 65535 when none was recorded, when not alive for url, or when the last delay is 0.
  virtual uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
  virtual Task<Result<uint16_t>> URLTest(const context::Context& ctx, std::string url,
                                         StatusRanges expected) = 0;
};

// Forwards everything, chain operations included, to the wrapped outbound connection; the
// stream operations are net's one forwarding implementation.
class ForwardingConn : public net::BasicForwardingConn<Conn> {
 public:
  using net::BasicForwardingConn<Conn>::BasicForwardingConn;

  // Conn
  void AppendToChains(const ProxyAdapter& a) override { next_->AppendToChains(a); }
  const Chain& Chains() const override { return next_->Chains(); }
  const Chain& ProviderChains() const override { return next_->ProviderChains(); }
  std::string RemoteDestination() const override { return next_->RemoteDestination(); }
};

class ForwardingPacketConn : public net::BasicForwardingPacketConn<PacketConn> {
 public:
  using net::BasicForwardingPacketConn<PacketConn>::BasicForwardingPacketConn;

  // PacketConn
  void AppendToChains(const ProxyAdapter& a) override { next_->AppendToChains(a); }
  const Chain& Chains() const override { return next_->Chains(); }
  const Chain& ProviderChains() const override { return next_->ProviderChains(); }
  std::string RemoteDestination() const override { return next_->RemoteDestination(); }
  Task<Status> ResolveUDP(const context::Context& ctx, Metadata& m) override {
    return next_->ResolveUDP(ctx, m);
  }
};

}  // namespace orvane::constant
