// The engine's traffic counters and its list of live connections.
//
// Manager counts every routed byte twice: into all traffic and, unless the connection left through
// the direct outbound, into proxied traffic. Temp counters collect bytes until the next tick, which
// moves them into the Blip counters (the per-second rate) in one atomic exchange each, so no byte
// is lost between periods. Trackers wrap outbound connections: each read and write is counted into
// the tracker's own totals and, when the tracker pushes to the manager, into the manager. A relay
// that copies past a stream tracker (to splice between sockets) reports the amounts through
// wrap::ByteCounter, so counting adds no copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/jsonw/jsonw.h"
#include "common/net/datagram_codec.h"
#include "common/net/wrap/relay.h"
#include "common/rcumap/map.h"
#include "common/utils/uuid.h"
#include "component/proxydialer/proxydialer.h"
#include "constant/adapters.h"
#include "constant/rule.h"
#include "platform/procmem/procmem.h"

namespace orvane::tunnel::statistic {

template <class T>
using Task = boost::asio::awaitable<T>;

// The name of the direct outbound: connections whose chain starts with it are not proxied.
inline constexpr std::string_view kDirect = "DIRECT";

// One live connection as the application sees it. Shared by the tracker, snapshots and queued
// events; the totals go on changing while the connection lives.
struct TrackerInfo {
  utils::UUID uuid;
  constant::MetadataPtr metadata;
  std::atomic<int64_t> upload_total{0};
  std::atomic<int64_t> download_total{0};
  std::chrono::system_clock::time_point start;
  std::vector<std::string> chain;
  std::vector<std::string> provider_chain;
  std::string rule;
  std::string rule_payload;

  // {"id","metadata","upload","download","start","chains","providerChains","rule","rulePayload"}
  void WriteJSON(jsonw::Writer& w) const;
  std::string MarshalJSON() const;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

// RFC 3339 with the fraction as needed (up to nine digits) and the local zone's offset ("Z" in
// UTC).
std::string FormatTime(std::chrono::system_clock::time_point t);

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const constant::ProxyAdapter& a) = 0;
  virtual const constant::Chain& Chains() const = 0;
  virtual Status Close() = 0;
  virtual std::string ID() const = 0;
  virtual TrackerInfoPtr Info() const = 0;
  virtual const constant::Chain& ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

struct Snapshot {
  int64_t download_total = 0;
  int64_t upload_total = 0;
  std::vector<TrackerInfoPtr> connections;
  uint64_t memory = 0;
  // {"downloadTotal","uploadTotal","connections","memory"}
  std::string MarshalJSON() const;
};

struct Traffic {
  int64_t up = 0;
  int64_t down = 0;
};

class Manager {
 public:
  // Called with each new tracker before it can be found (the host queues a "request" event).
  using JoinHook = std::function<void(const TrackerPtr&)>;

  // mem: where the process's memory is read (the platform's reader when null); pid: this
  // process's identifier.
  explicit Manager(std::unique_ptr<velora::platform::ProcMem> mem = nullptr, int32_t pid = 0,
                   JoinHook hook = nullptr);

  void SetJoinHook(JoinHook hook);
  void Join(const TrackerPtr& t);
  void Leave(const Tracker& t);
  TrackerPtr Get(const std::string& id);
  // Calls fn with each live tracker until it returns false.
  void Range(const std::function<bool(const TrackerPtr&)>& fn);

  // Adds n of one direction; proxied tells whether the proxy counters grow too.
  void AddUpload(int64_t n, bool proxied);
  void AddDownload(int64_t n, bool proxied);

  Traffic Now() const { return NowTraffic(false); }
  Traffic Total() const { return TotalTraffic(false); }
  Traffic NowTraffic(bool proxy_only) const;
  Traffic TotalTraffic(bool proxy_only) const;
  // Measures the resident memory; on failure the last good value (0 if none).
  uint64_t Memory();
  statistic::Snapshot Snapshot();
  void ResetStatistic();

  // One tick: Temp moves into Blip for the four rates.
  void Tick();
  // Ticks every period on clock until the context ends.
  Task<void> RunTicker(clock::ClockPtr clock, context::Context ctx,
                       std::chrono::nanoseconds period = std::chrono::seconds(1));

  size_t Count();
  // The most connections open at once since the last call (at least those open now): a burst
  // that comes and goes between two samples of Count() still shows.
  size_t TakeHighWater();

 private:
  std::atomic<size_t> high_water_{0};
  // The list does not own its trackers: the connection's own code does, on its worker. Entries
  // that leave the list are reclaimed later on the map's reclamation thread; were they owners,
  // the last reference of a connection could drop there, and the connection (its sockets, timers
  // and buffers) would be destroyed on that thread while its worker still runs code on it.
  rcumap::Map<std::string, std::weak_ptr<Tracker>> connections_;
  std::atomic<int64_t> upload_temp_{0}, download_temp_{0}, upload_blip_{0}, download_blip_{0},
      upload_total_{0}, download_total_{0};
  std::atomic<int64_t> proxy_upload_temp_{0}, proxy_download_temp_{0}, proxy_upload_blip_{0},
      proxy_download_blip_{0}, proxy_upload_total_{0}, proxy_download_total_{0};
  int32_t pid_;
  std::atomic<uint64_t> memory_{0};
  std::unique_ptr<velora::platform::ProcMem> mem_;
  mutable std::mutex hook_mu_;
  std::shared_ptr<const JoinHook> hook_;
};
using ManagerPtr = std::shared_ptr<Manager>;

// Whether a connection with this chain counts as proxied: its first entry is not "DIRECT".
inline bool Proxied(const constant::Chain& chain) {
  return chain.empty() || chain.front() != kDirect;
}

// Counts a stream connection. The relay may read and write past it (wrap::ByteCounter).
class TcpTracker final : public constant::ForwardingConn,
                         public Tracker,
                         public net::wrap::ByteCounter,
                         public std::enable_shared_from_this<TcpTracker> {
 public:
  TcpTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr m,
             const constant::RulePtr& rule, int64_t upload, int64_t download, bool push);

  // net::Conn
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Task<Status> ReadBuffer(buf::Buffer& b) override;
  Task<Status> WriteBuffer(buf::Buffer b) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  Status Close() override;
  // wrap::ByteCounter
  void CountRead(uint64_t n) override { Download(static_cast<int64_t>(n)); }
  void CountWritten(uint64_t n) override { Upload(static_cast<int64_t>(n)); }
  // Tracker
  void AppendToChains(const constant::ProxyAdapter& a) override { next_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return next_->Chains(); }
  std::string ID() const override { return info_->uuid.String(); }
  TrackerInfoPtr Info() const override { return info_; }
  const constant::Chain& ProviderChains() const override { return next_->ProviderChains(); }
  std::string RemoteDestination() const override { return next_->RemoteDestination(); }

 private:
  void Upload(int64_t n);
  void Download(int64_t n);
  TrackerInfoPtr info_;
  Manager* manager_;
  bool push_;
  // Set by the first Close: the connection leaves the list once, later closes only close.
  std::atomic<bool> left_{false};
};

// Counts a packet connection. It is a datagram codec that changes nothing, so that a caller that
// batches its socket calls beneath it (on a relay's route) still has every datagram counted.
class UdpTracker final : public constant::ForwardingPacketConn,
                         public Tracker,
                         public net::DatagramCodec,
                         public std::enable_shared_from_this<UdpTracker> {
 public:
  UdpTracker(constant::PacketConnPtr conn, Manager* manager, constant::MetadataPtr m,
             const constant::RulePtr& rule, int64_t upload, int64_t download, bool push);

  // net::PacketConn
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<net::Datagram>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override;
  Status Close() override;
  // net::DatagramCodec: counts each datagram as it passes.
  size_t CodecOverhead() const override { return 0; }
  void EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const override;
  void DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const override;
  // Tracker
  void AppendToChains(const constant::ProxyAdapter& a) override { next_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return next_->Chains(); }
  std::string ID() const override { return info_->uuid.String(); }
  TrackerInfoPtr Info() const override { return info_; }
  const constant::Chain& ProviderChains() const override { return next_->ProviderChains(); }
  std::string RemoteDestination() const override { return next_->RemoteDestination(); }

 private:
  void Upload(int64_t n) const;
  void Download(int64_t n) const;
  TrackerInfoPtr info_;
  Manager* manager_;
  bool push_;
  // Set by the first Close: the connection leaves the list once, later closes only close.
  std::atomic<bool> left_{false};
};

// Build a tracker and join it to the manager.
std::shared_ptr<TcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager,
                                          constant::MetadataPtr m, const constant::RulePtr& rule,
                                          int64_t upload, int64_t download, bool push);
std::shared_ptr<UdpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr m, const constant::RulePtr& rule,
                                          int64_t upload, int64_t download, bool push);

// The trackers of the engine's own connections through a named proxy (a dialer-proxy hop): they
// are listed, snapshotted and reported like routed connections, with no rule, and count only into
// their own totals.
class DialerTracker final : public component::proxydialer::Tracker {
 public:
  explicit DialerTracker(Manager* manager) : manager_(manager) {}
  constant::ConnPtr TrackConn(constant::ConnPtr c, constant::MetadataPtr m) override {
    return NewTCPTracker(std::move(c), manager_, std::move(m), nullptr, 0, 0, false);
  }
  constant::PacketConnPtr TrackPacketConn(constant::PacketConnPtr c,
                                          constant::MetadataPtr m) override {
    return NewUDPTracker(std::move(c), manager_, std::move(m), nullptr, 0, 0, false);
  }

 private:
  Manager* manager_;
};

}  // namespace orvane::tunnel::statistic
