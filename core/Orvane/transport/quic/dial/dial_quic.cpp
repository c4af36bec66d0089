#include "transport/quic/dial/dial_quic.h"

#include "common/net/datagram_codec.h"
#include "log/log.h"
#include "transport/quic/endpoint/connection.h"

namespace orvane::transport::quic::dial {

net::Task<Result<size_t>> QuicNetConn::Read(std::span<uint8_t>) {
  log::Fatalln("should not call Read on quicNetConn");
}

net::Task<Result<size_t>> QuicNetConn::Write(std::span<const uint8_t>) {
  log::Fatalln("should not call Write on quicNetConn");
}

Status QuicNetConn::SetDeadline(net::TimePoint) {
  log::Fatalln("should not call SetDeadline on quicNetConn");
}

Status QuicNetConn::SetReadDeadline(net::TimePoint) {
  log::Fatalln("should not call SetReadDeadline on quicNetConn");
}

Status QuicNetConn::SetWriteDeadline(net::TimePoint) {
  log::Fatalln("should not call SetWriteDeadline on quicNetConn");
}

Status QuicNetConn::Close() {
  auto st = conn_->CloseWithError(0, "");
  (void)pc_->Close();
  return st;
}

void SetCongestionController(quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view bbr_profile, ByteCount configured_packet_size) {
  auto choice = SelectCongestionController(name, cwnd, configured_packet_size, bbr_profile);
  if (!choice) return;
  auto cc = NewCongestionController(*choice);
  if (cc) conn.SetCongestionControl(std::move(cc));
}

namespace {

// The dial step the engine's dialer runs for each address it tries.
class QuicDialStep final : public net::Dialer {
 public:
  QuicDialStep(PacketDialerPtr pd, quic::endpoint::ClientOptions opts)
      : pd_(std::move(pd)), opts_(std::move(opts)), controller_(std::move(opts_.controller)) {}

  net::Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx,
                                              const std::string& network,
                                              const netip::Destination& dest) override {
    (void)network;
    if (dest.IsFqdn())
      co_return Fail(Errorf("quic: %s is not an IP address and port", dest.String()));
    const netip::AddrPort raddr = netip::AddrPortFrom(dest.addr, dest.port);
    auto pc = co_await pd_->ListenPacket(ctx, "udp", "", raddr);
    if (!pc) co_return Fail(pc.error());
    // Through a proxy's UDP relay that can batch (a dialer-proxy's packet connection), the
    // endpoint sends and reads on the relay's socket, in runs.
    *pc = net::RouteThroughRelay(std::move(*pc), raddr);
    // The connection is the socket's only user; it stops reading when it ends.
    // Racing dials each get the options; the configured controller goes to the first.
    quic::endpoint::ClientOptions opts = opts_.CopyWithoutController();
    opts.controller = std::move(controller_);
    auto conn = co_await quic::endpoint::Dial(*pc, netip::UDPAddrFrom(raddr), std::move(opts));
    if (!conn) {
      (void)(*pc)->Close();
      co_return Fail(conn.error());
    }
    co_return net::ConnPtr(std::make_shared<QuicNetConn>(*conn, *pc));
  }
  net::Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                     const std::string& network,
                                                     const std::string& address,
                                                     const netip::AddrPort& raddr) override {
    co_return co_await pd_->ListenPacket(ctx, network, address, raddr);
  }

 private:
  PacketDialerPtr pd_;
  quic::endpoint::ClientOptions opts_;
  quic::congestion::CongestionControlPtr controller_;
};

}  // namespace

net::Task<Result<QuicDial>> DialQuic(const context::Context& ctx, const std::string& address,
                                     std::vector<component::dialer::Option> dialer_options,
                                     PacketDialerPtr packet_dialer,
                                     std::shared_ptr<const component::tls::client::Config> tls,
                                     quic::endpoint::ClientOptions quic_config,
                                     DialQuicOption option) {
  quic_config.tls = std::move(tls);
  quic_config.early_data = option.Early;
  if (option.ConnectionIDLength > 0)
    quic_config.connection_id_length = static_cast<size_t>(option.ConnectionIDLength);
  auto step = std::make_shared<QuicDialStep>(std::move(packet_dialer), std::move(quic_config));
  // Options applied later win: the QUIC step replaces any net dialer in the caller's options.
  std::vector<component::dialer::Option> opts = {
      component::dialer::WithOptions(std::move(dialer_options)),
      component::dialer::WithNetDialer(step)};
  auto c = co_await component::dialer::DialContext(ctx, "udp", address, std::move(opts));
  if (!c) co_return Fail(c.error());
  auto q = std::dynamic_pointer_cast<QuicNetConn>(*c);
  if (!q) co_return Fail("quic: the dialer returned another kind of connection");
  co_return QuicDial{q->PacketConn(), q->Connection()};
}

}  // namespace orvane::transport::quic::dial
