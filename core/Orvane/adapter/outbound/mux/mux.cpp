/*
 * Opens an outbound's TCP streams, and its UDP associations unless only_tcp is set, inside shared
 * carrier connections. NewSmuxAdapter turns the parsed options into client options whose dial
 * function reaches the carrier host through the wrapped outbound. The first stream or association
 * makes the mux client, and later ones reuse it. mu_ guards the client pointer and the closed
 * flag; once Close has run, no client is made again.
 */
#include "adapter/outbound/mux/mux.h"

#include <boost/asio/this_coro.hpp>

#include "adapter/outbound/registry.h"
#include "common/net/packet/packet.h"
#include "common/utils/strings.h"
#include "component/proxydialer/proxydialer.h"

namespace orvane::adapter::outbound {

namespace mux = transport::mux;

// The table is a function-local static: the first call builds it, concurrent first calls wait for
// that, and later calls get the same reference.
const structure::Fields& BrutalOption::StructureFields() {
  static const structure::Fields f = {
      structure::Field<&BrutalOption::enabled>("Enabled", R"(proxy:"enabled,omitempty")"),
      structure::Field<&BrutalOption::up>("Up", R"(proxy:"up,omitempty")"),
      structure::Field<&BrutalOption::down>("Down", R"(proxy:"down,omitempty")"),
  };
  return f;
}

const structure::Fields& SmuxOption::StructureFields() {
  using S = SmuxOption;
  static const structure::Fields f = {
      structure::Field<&S::enabled>("Enabled", R"(proxy:"enabled,omitempty")"),
      structure::Field<&S::protocol>("Protocol", R"(proxy:"protocol,omitempty")"),
      structure::Field<&S::max_connections>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
      structure::Field<&S::min_streams>("MinStreams", R"(proxy:"min-streams,omitempty")"),
      structure::Field<&S::max_streams>("MaxStreams", R"(proxy:"max-streams,omitempty")"),
      structure::Field<&S::padding>("Padding", R"(proxy:"padding,omitempty")"),
      structure::Field<&S::statistic>("Statistic", R"(proxy:"statistic,omitempty")"),
      structure::Field<&S::only_tcp>("OnlyTcp", R"(proxy:"only-tcp,omitempty")"),
      structure::Field<&S::brutal_opts>("BrutalOpts", R"(proxy:"brutal-opts,omitempty")"),
  };
  return f;
}

Result<ProxyAdapterPtr> NewSmuxAdapter(const SmuxOption& option, ProxyAdapterPtr outbound,
                                       const Environment& env) {
  // A proxy that is not made leaves no outbound open behind it.
  auto refuse = [&outbound](Error e) -> Result<ProxyAdapterPtr> {
    (void)outbound->Close();
    return Fail(std::move(e));
  };
  auto protocol = mux::ParseProtocol(option.protocol);
  if (!protocol) return refuse(protocol.error());
  mux::ClientOptions co;
  co.protocol = *protocol;
  // A min-streams value given without either maximum is replaced below: min-streams 4 alone ends
  // as 8, while together with max-connections 2 it stays 4.
  co.limits = {static_cast<int>(option.max_connections), static_cast<int>(option.min_streams),
               static_cast<int>(option.max_streams)};
  // 8 streams per carrier when neither maximum is set.
  if (co.limits.max_connections == 0 && co.limits.max_streams == 0) co.limits.min_streams = 8;
  co.padding = option.padding;
  co.brutal = {.enabled = option.brutal_opts.enabled,
               .send_bps = utils::StringToBps(option.brutal_opts.up),
               .receive_bps = utils::StringToBps(option.brutal_opts.down)};
  co.clock = env.Clock();
  // The dialer keeps its own share of outbound and the closure below keeps the dialer, so carriers
  // can be dialled for as long as the client options exist.
  auto carrier_dialer = std::make_shared<component::proxydialer::ProxyDialer>(
      outbound, option.statistic ? env.tracker : nullptr);
  co.dial = [carrier_dialer, clock = co.clock]() -> Task<Result<net::ConnPtr>> {
    // The deadline hangs on a background context, so a cancelled stream does not cancel the
    // context of a carrier dial. It covers the dial alone: cancel runs as soon as the dial ends,
    // with or without a connection.
    auto [ctx, cancel] = context::WithTimeout(context::WithClock(context::Background(), clock),
                                              kSmuxCarrierTimeout);
    auto dest = netip::Destination::FromHost(mux::kCarrierHost, mux::kCarrierPort);
    auto c = co_await carrier_dialer->DialContext(ctx, "tcp", dest);
    cancel();
    co_return c;
  };
  // outbound is moved only here, because refuse refers to it and the carrier dialer copies it
  // above.
  auto adapter = std::make_shared<SmuxAdapter>(std::move(outbound), std::move(co), option.only_tcp);
  return ProxyAdapterPtr(std::move(adapter));
}

// The check and the creation share one lock, so two first callers cannot make two clients. A
// failed New leaves client_ null, and the next call tries again.
Result<mux::ClientPtr> SmuxAdapter::ClientHere(const net::Executor& ex) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(Error::New("mux client closed"));
  if (!client_) {
    auto c = mux::Client::New(ex, client_opts_);
    if (!c) return Fail(c.error());
    client_ = std::move(*c);
  }
  return client_;
}

mux::ClientPtr SmuxAdapter::Client() const {
  std::lock_guard lk(mu_);
  return client_;
}

// Sets closed_ and takes the client in one locked step, so no ClientHere call can make a new
// client in between. Reset runs without the lock, and before the outbound under the carriers is
// closed.
Status SmuxAdapter::Close() {
  mux::ClientPtr c;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    c = std::move(client_);
  }
  if (c) c->Reset();
  return outbound_->Close();
}

constant::ProxyInfo SmuxAdapter::ProxyInfo() const {
  auto i = outbound_->ProxyInfo();
  i.smux = true;
  return i;
}

Task<Result<constant::ConnPtr>> SmuxAdapter::DialContext(const context::Context& ctx,
                                                         const constant::Metadata& m) {
  auto client = ClientHere(co_await boost::asio::this_coro::executor);
  if (!client) co_return Fail(client.error());
  // The host name when there is one, else the address ("<nil>" when unset), with the port.
  auto dest = netip::SocksAddr::Parse(m.RemoteAddress());
  if (dest.Empty()) co_return Fail(Errorf("invalid destination %q", m.RemoteAddress()));
  auto dial = (*client)->DialTCP(std::move(dest));
  auto s = co_await context::Run(ctx, std::move(dial));
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this, client_opts_.clock);
}

Task<Result<constant::PacketConnPtr>> SmuxAdapter::ListenPacketContext(
    const context::Context& ctx, const constant::Metadata& m) {
  // The outbound serves the association itself here, and no mux client is made for it.
  if (only_tcp_) co_return co_await outbound_->ListenPacketContext(ctx, m);
  // ResolveUDP takes mutable metadata, so it gets a copy; the destination below is read from that
  // copy, not from m.
  constant::Metadata md = m;
  if (auto s = co_await outbound_->ResolveUDP(ctx, md); !s) co_return Fail(s.error());
  auto client = ClientHere(co_await boost::asio::this_coro::executor);
  if (!client) co_return Fail(client.error());
  auto dest = netip::SocksAddr::Parse(md.AddrPort().String());
  if (dest.Empty()) co_return Fail(Errorf("invalid destination %q", md.AddrPort().String()));
  auto listen = (*client)->ListenPacket(std::move(dest));
  auto pc = co_await context::Run(ctx, std::move(listen));
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error::New("packetConn is nil"));
  auto safe = net::packet::NewThreadSafePacketConn(std::move(*pc));
  // shared_from_this needs the adapter to be owned by a shared pointer, as NewSmuxAdapter makes
  // it.
  co_return NewPacketConn(std::move(safe), shared_from_this(), client_opts_.clock);
}

}  // namespace orvane::adapter::outbound
