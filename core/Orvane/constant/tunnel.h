// The inbound side of the engine's vocabulary: received datagrams, the UDP relay machinery of the
// tunnel, the tunnel itself, inbound listeners and the socket factories.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/async/async.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/dialer.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace orvane::constant {

// One received datagram.
class UDPPacket {
 public:
  virtual ~UDPPacket() = default;
  // The payload; invalid after Drop.
  virtual std::span<const uint8_t> Data() const = 0;
  // Releases the packet's buffer; a second call does nothing.
  virtual void Drop() = 0;
  // The sender (the client), to which replies go.
  virtual net::NetAddrPtr LocalAddr() const = 0;
  // Sends a reply to the sender, presenting addr as its origin.
  virtual Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr& addr) = 0;
  // The local address of the inbound socket the datagram arrived at; null when not known.
  virtual net::NetAddrPtr InAddr() const { return nullptr; }
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// A received datagram with its connection record and the key of its sender's relay.
class PacketAdapter : public UDPPacket {
 public:
  // Takes the sender's address text once, now: it stays the key whatever LocalAddr says later.
  PacketAdapter(UDPPacketPtr packet, MetadataPtr m)
      : packet_(std::move(packet)), metadata_(std::move(m)) {
    auto a = packet_->LocalAddr();
    key_ = a ? a->String() : std::string();
  }

  const std::string& Key() const { return key_; }
  const MetadataPtr& Metadata() const { return metadata_; }

  // UDPPacket
  std::span<const uint8_t> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  net::NetAddrPtr LocalAddr() const override { return packet_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr& addr) override {
    return packet_->WriteBack(b, addr);
  }
  net::NetAddrPtr InAddr() const override { return packet_->InAddr(); }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

inline PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr m) {
  return std::make_shared<PacketAdapter>(std::move(packet), std::move(m));
}

// Where replies of a UDP relay go. (C++ cannot name a member like its class, so the interface
// whose one operation is WriteBack is called WriteBackTarget.)
class WriteBackTarget {
 public:
  virtual ~WriteBackTarget() = default;
  virtual Task<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::NetAddrPtr& addr) = 0;
};
using WriteBackPtr = std::shared_ptr<WriteBackTarget>;

class WriteBackProxy : public WriteBackTarget {
 public:
  // Replaces the target that replies go to.
  virtual void UpdateWriteBack(WriteBackPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// The per-source UDP relay of the tunnel.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Remembers (unless known) that first's destination is reached at current's destination
  // address, and that replies from there show as coming from first's destination.
  virtual void AddMapping(const constant::Metadata& first, const constant::Metadata& current) = 0;
  virtual void Close() = 0;
  // Waits for what a sniffer watching the flow learns and applies it to m. Awaited on the flow's
  // dial task, so a wait of seconds holds no worker.
  virtual Task<Status> DoSniff(constant::Metadata& m) = 0;
  // Runs the relay's sending loop.
  virtual Task<void> Process(net::PacketConnPtr pc, WriteBackProxyPtr wb) = 0;
  // The first destination recorded for a reply's source address, or addr itself.
  virtual netip::Addr RestoreReadFrom(const netip::Addr& addr) = 0;
  // Queues one datagram.
  virtual void Send(PacketAdapterPtr p) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The tunnel's table of UDP relays, keyed by text.
class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual bool AddForLocalConn(const std::string& local, const std::string& remote,
                               net::PacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& local, const std::string& remote) = 0;
  virtual void DeleteLockForLocalConn(const std::string& local, const std::string& remote) = 0;
  virtual net::PacketConnPtr GetForLocalConn(const std::string& local,
                                             const std::string& remote) = 0;
  // The sender stored under key, or the one maker returns, stored; loaded tells which.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       std::function<PacketSenderPtr()> maker) = 0;
  // The creation guard of (local, key): the first caller gets loaded false and counts the latch
  // down once it has made the relay; later callers wait on it.
  virtual std::pair<std::shared_ptr<async::Latch>, bool> GetOrCreateLockForLocalConn(
      const std::string& local, const std::string& key) = 0;
  virtual void RangeForLocalConn(
      const std::string& local,
      const std::function<bool(const std::string& key, const net::PacketConnPtr& conn)>& fn) = 0;
};

// What listeners hand traffic to.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes the connection, handles it to its end and closes it before completing.
  virtual Task<void> HandleTCPConn(net::ConnPtr conn, MetadataPtr m) = 0;
  // Takes the packet and returns at once: it is queued for a UDP worker, or dropped (Drop) when
  // that worker's queue is full.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr m) = 0;
  virtual constant::NatTable& NatTable() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // Same options, so a running listener can be kept on reload.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<InboundConfig>;

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual std::string Address() const = 0;
  virtual Status Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Starts accepting and hands everything to the tunnel.
  virtual Status Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

class InboundListenConfig {
 public:
  virtual ~InboundListenConfig() = default;
  virtual Task<Result<net::ListenerPtr>> Listen(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                        const std::string& network,
                                                        const std::string& address) = 0;
};

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<net::NetAddrPtr> AddrList() const = 0;
  virtual Status Close() = 0;
  virtual std::string Config() const = 0;
};

// Socket factory for outbounds, DNS upstreams and downloads: the engine's one dialer interface.
using Dialer = net::Dialer;
using DialerPtr = net::DialerPtr;

// Per-connection context of the tunnel.
class ConnContext {
 public:
  virtual ~ConnContext() = default;
  virtual net::ConnPtr Conn() const = 0;
  virtual std::array<uint8_t, 16> ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};

}  // namespace orvane::constant
