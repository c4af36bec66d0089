// The sniffer dispatcher: decides whether a connection is sniffed, runs the configured sniffers
// over its first bytes (TCP) or wraps its UDP flow's sender (QUIC), and writes an accepted name
// into the connection's record. Destinations that keep failing are skipped for a while.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "common/lru/lru.h"
#include "common/net/wrap/conns.h"
#include "common/netip/netip.h"
#include "component/sniffer/quic.h"
#include "component/sniffer/sniffer.h"
#include "constant/rule.h"

namespace orvane::component::sniffer {

using constant::sniffer::Type;

struct SnifferConfig {
  bool OverrideDest = false;
  PortRanges Ports;
};

struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> ForceDomain;
  std::vector<std::shared_ptr<const constant::IpMatcher>> SkipSrcAddress;
  std::vector<std::shared_ptr<const constant::IpMatcher>> SkipDstAddress;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// Failure cache: at most 128 destinations, each forgotten 600 s after its last failure.
inline constexpr size_t kSkipListSize = 128;
inline constexpr int64_t kSkipListAge = 600;
// A destination is skipped once it failed more than this many times.
inline constexpr uint8_t kSkipAfterFailures = 5;
// The wait for the first byte, and then for the rest.
inline constexpr std::chrono::seconds kSniffWait{1};
inline constexpr size_t kMaxSniffBytes = 65536;

struct SkipKey {
  netip::Addr addr;
  uint16_t port = 0;
  friend bool operator==(const SkipKey&, const SkipKey&) = default;
};
struct SkipKeyHash {
  size_t operator()(const SkipKey& k) const;
};

Result<constant::sniffer::SnifferPtr> NewSniffer(Type t, const SnifferConfig& cfg,
                                                 const ClockPtr& clock);

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  struct ConfiguredSniffer {
    constant::sniffer::SnifferPtr sniffer;
    SnifferConfig config;
  };

  bool Enable() const { return enable_; }
  // Sniffs the connection's first bytes (nothing is consumed) and writes an accepted name into m.
  // True exactly when a name was written.
  net::Task<bool> TCPSniff(std::shared_ptr<net::wrap::BufferedConn> conn, constant::Metadata& m);
  // The sender for a new UDP flow: a multi-packet sniffer's wrapper, or sender itself.
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapter& packet,
                                     constant::PacketSenderPtr sender);

  const std::vector<ConfiguredSniffer>& Sniffers() const { return sniffers_; }
  // Failures counted for a destination (0 when none or expired).
  uint8_t Failures(const netip::Addr& ip, uint16_t port);

 private:
  friend Result<std::shared_ptr<Dispatcher>> NewDispatcher(const Config& cfg, ClockPtr clock);
  explicit Dispatcher(ClockPtr clock);

  bool ShouldOverride(const constant::Metadata& m) const;
  bool ForceSniff(const std::string& host) const;
  bool DomainCanReplace(const std::string& host) const;
  void ReplaceDomain(constant::Metadata& m, const std::string& host, bool override_dest) const;
  void CacheSniffFailed(const SkipKey& key);
  struct Sniffed {
    std::string host;
    const SnifferConfig* config = nullptr;
    Error err;
  };
  net::Task<Sniffed> SniffDomain(net::wrap::BufferedConn& conn, const constant::Metadata& m);

  bool enable_ = false;
  std::vector<ConfiguredSniffer> sniffers_;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> force_domain_, skip_domain_;
  std::vector<std::shared_ptr<const constant::IpMatcher>> skip_src_address_, skip_dst_address_;
  std::unique_ptr<lru::LruCache<SkipKey, uint8_t, SkipKeyHash>> skip_list_;
  bool force_dns_mapping_ = false;
  bool parse_pure_ip_ = false;
  // The failure cache's expiry (wall time), the waits for bytes and the QUIC wait.
  ClockPtr clock_;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

// A dispatcher for cfg, or the error of a sniffer it cannot build. A default Config gives the empty,
// disabled dispatcher.
Result<DispatcherPtr> NewDispatcher(const Config& cfg, ClockPtr clock);

}  // namespace orvane::component::sniffer
