// The QUIC sniffer: a client's Initial packets are protected with keys that anyone can derive
// from the packet's destination connection ID. The sniffer wraps a UDP flow's packet sender,
// decrypts the client's Initial packets as they pass, puts the CRYPTO stream back together (in
// any order) and reads the ClientHello's server name. Packets always pass on unchanged.
#pragma once

#include <memory>

#include "common/clock/clock.h"
#include "component/sniffer/sniffer.h"

namespace orvane::component::sniffer {

using ClockPtr = clock::ClockPtr;

// How long DoSniff waits for the server name.
inline constexpr std::chrono::seconds kQUICSniffWait{3};
// The CRYPTO stream is read within its first 64 KiB; each packet is opened in a 16 KiB buffer.
inline constexpr size_t kQUICMaxCryptoStream = 65536;
inline constexpr size_t kQUICPacketBuffer = 16384;

class QUICSniffer final : public constant::sniffer::Sniffer,
                          public constant::sniffer::MultiPacketSniffer,
                          BaseSniffer {
 public:
  QUICSniffer(PortRanges ports, ClockPtr clock)
      : BaseSniffer(std::move(ports), 443), clock_(std::move(clock)) {}
  // Sniffer
  std::string_view Protocol() const override { return "quic"; }
  SniffResult SniffData(std::span<const uint8_t>) const override {
    return Final(ErrUnsupportedSniffer());
  }
  constant::NetWork SupportNetwork() const override { return constant::NetWork::kUDP; }
  bool SupportPort(uint16_t port) const override { return SupportPortOf(port); }
  // MultiPacketSniffer
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                          constant::sniffer::ReplaceDomain replace) const override;

 private:
  ClockPtr clock_;
};

// The wrapping sender, exposed for tests that feed datagrams without a flow.
class QUICPacketSender;
std::shared_ptr<QUICPacketSender> NewQUICPacketSender(constant::PacketSenderPtr sender,
                                                      constant::sniffer::ReplaceDomain replace,
                                                      ClockPtr clock);

class QUICPacketSender final : public constant::PacketSender {
 public:
  QUICPacketSender(constant::PacketSenderPtr sender, constant::sniffer::ReplaceDomain replace,
                   ClockPtr clock);
  ~QUICPacketSender() override;

  // Examines one client datagram (unless the sniff ended); the caller hands it on. An error ends
  // the sniff. Exposed for tests and the fuzz target.
  Status Examine(std::span<const uint8_t> datagram);
  // The server name found so far ("" until then), and whether the sniff has ended.
  std::string ServerName() const;
  bool Closed() const;

  // PacketSender
  void AddMapping(const constant::Metadata& first, const constant::Metadata& current) override {
    next_->AddMapping(first, current);
  }
  void Close() override;
  constant::Task<Status> DoSniff(constant::Metadata& m) override;
  constant::Task<void> Process(net::PacketConnPtr pc, constant::WriteBackProxyPtr wb) override {
    return next_->Process(std::move(pc), std::move(wb));
  }
  netip::Addr RestoreReadFrom(const netip::Addr& addr) override {
    return next_->RestoreReadFrom(addr);
  }
  void Send(constant::PacketAdapterPtr p) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
  constant::PacketSenderPtr next_;
};

}  // namespace orvane::component::sniffer
