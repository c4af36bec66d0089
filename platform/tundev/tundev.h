// A layer-3 virtual network adapter: whole IP packets in and out, no link header.
//
// Open creates (or attaches to) the named adapter, gives it its MTU and addresses and brings it
// up. Start hands every packet the system sends into the adapter to a callback on one executor;
// Write gives the system one packet as if it had arrived on the adapter. Both run on that
// executor only. A full adapter queue drops the packet, as a busy link does.
//
// NewFake is the same interface over memory, for tests: Inject plays the system sending a packet,
// and what the engine writes goes to the fake's sink.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/netip.h"

namespace velora::platform::tundev {

using orvane::Result;
using orvane::Status;

struct Options {
  std::string name;
  uint32_t mtu = 9000;
  std::vector<orvane::netip::Prefix> inet4_address;
  std::vector<orvane::netip::Prefix> inet6_address;
  // Checksum and segmentation offload: the system hands over TCP segments of up to 64 KiB and
  // leaves their TCP and UDP checksums unfilled (the packet handler is told so), instead of
  // cutting them to the MTU and summing every byte. Where the system refuses it, packets come as
  // without it.
  bool offload = false;
  // An already open adapter; this platform opens adapters by name only and refuses any other
  // value than 0.
  int64_t file_descriptor = 0;
};

// checksum_trusted: the system made the packet and left its TCP or UDP checksum for the
// receiver to take as correct (offload).
using PacketHandler = std::function<void(std::span<const uint8_t> packet, bool checksum_trusted)>;

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string Name() const = 0;
  virtual uint32_t Mtu() const = 0;
  // Delivers every packet from the system to on_packet, on ex, until Close.
  virtual void Start(const boost::asio::any_io_executor& ex, PacketHandler on_packet) = 0;
  // One packet to the system; false when it was dropped (queue full, closed, too large).
  virtual bool Write(std::span<const uint8_t> packet) = 0;
  // Stops delivery and releases the adapter (the system removes it). Idempotent.
  virtual Status Close() = 0;
};
using DevicePtr = std::shared_ptr<Device>;

// The system's adapter (Linux: /dev/net/tun, IFF_TUN without packet information; with offload,
// each packet carries the virtio network header).
Result<DevicePtr> Open(const Options& options);

class FakeDevice : public Device {
 public:
  // What the engine writes goes here.
  virtual void SetSink(std::function<void(std::span<const uint8_t>)> sink) = 0;
  // The system sends packet into the adapter; posted to the started executor.
  virtual void Inject(std::vector<uint8_t> packet) = 0;
};
std::shared_ptr<FakeDevice> NewFake(std::string name, uint32_t mtu);

}  // namespace velora::platform::tundev
