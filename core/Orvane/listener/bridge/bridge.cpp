#include "listener/bridge/bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/context/context.h"
#include "common/net/packet/packet.h"
#include "constant/custom_addr.h"
#include "common/utils/strings.h"
#include "transport/mux/server.h"
#include "transport/vmess/muxcool.h"
#include "transport/uot/uot.h"
#include "log/log.h"
#include "common/runtime/runtime.h"

namespace orvane::listener::bridge {

namespace inbound = adapter::inbound;

Result<std::shared_ptr<ListenerHandler>> ListenerHandler::New(ListenerConfig config) {
  auto h = std::shared_ptr<ListenerHandler>(new ListenerHandler());
  h->config_ = std::move(config);
  h->id_ = utils::NewUUIDV4();
  return h;
}

std::shared_ptr<ListenerHandler> ListenerHandler::TypeMutation(constant::Type type) const {
  auto h = std::shared_ptr<ListenerHandler>(new ListenerHandler(*this));
  h->config_.type = type;
  return h;
}

bool ListenerHandler::IsSpecialFqdn(std::string_view fqdn) {
  return fqdn == kMuxMarker || fqdn == kVmessMuxMarker || fqdn == kUoTV1Marker ||
         fqdn == kUoTV2Marker;
}

namespace {

// The name of a domain destination; empty for an IP destination.
std::string DomainOf(const netip::SocksAddr& a) {
  if (a.Type() != netip::kSocksAtypDomainName || a.Size() < 2) return {};
  auto b = a.Bytes();
  return std::string(reinterpret_cast<const char*>(b.data() + 2), b[1]);
}

// An IP socket address of the given network, IPv4-mapped addresses made IPv4; null for others.
netip::NetAddrPtr RawAddr(const netip::NetAddrPtr& a, const char* network) {
  if (!a) return nullptr;
  auto ap = a->GetAddrPort();
  if (!ap || !ap->addr().IsValid()) return nullptr;
  return std::make_shared<netip::SockAddr>(network,
                                           netip::AddrPort(ap->addr().Unmap(), ap->port()));
}

netip::NetAddrPtr RawAddr(const netip::SocksAddr& a, const char* network) {
  auto ap = a.UDPAddr();
  if (!ap) return nullptr;
  return std::make_shared<netip::SockAddr>(network, netip::AddrPort(ap->addr().Unmap(), ap->port()));
}

}  // namespace

Task<Status> ListenerHandler::ParseSpecialFqdn(const ConnContext& ctx, net::ConnPtr conn,
                                               const ConnMetadata& m) {
  const auto name = DomainOf(m.destination);
  if (name == kUoTV1Marker || name == kUoTV2Marker) {
    // Datagrams framed on the stream: version 2 names its destination in a request first.
    const int version = name == kUoTV2Marker ? 2 : 1;
    auto pc = co_await transport::uot::NewServerConn(conn, version);
    if (!pc) {
      (void)conn->Close();
      co_return Fail(pc.error());
    }
    co_return co_await NewPacketConnection(ctx, net::packet::NewThreadSafePacketConn(*pc), m);
  }
  if (name == kMuxMarker) co_return co_await ServeMux(ctx, std::move(conn), m);
  if (name == kVmessMuxMarker) co_return co_await ServeVmessMux(ctx, std::move(conn), m);
  (void)conn->Close();
  co_return Fail("not special fqdn");
}

Task<Status> ListenerHandler::ServeMux(const ConnContext& ctx, net::ConnPtr conn,
                                       const ConnMetadata& m) {
  if (!config_.clock) {
    (void)conn->Close();
    co_return Fail("stream multiplexing: no clock given");
  }
  namespace mux = transport::mux;
  auto self = shared_from_this();
  mux::ServiceOptions opts;
  opts.clock = config_.clock;
  opts.require_padding = config_.mux_option.padding;
  opts.brutal = {.enabled = config_.mux_option.brutal.enabled,
                 .send_bps = utils::StringToBps(config_.mux_option.brutal.up),
                 .receive_bps = utils::StringToBps(config_.mux_option.brutal.down)};
  // Every stream keeps the carrier's source, user and additions; the destination is its own.
  opts.stream = [self, ctx, m](net::ConnPtr s, netip::SocksAddr dest) -> Task<void> {
    ConnMetadata sm{.protocol = m.protocol, .source = m.source, .destination = std::move(dest)};
    if (auto st = co_await self->NewConnection(ctx, std::move(s), sm); !st) self->NewError(st.error());
  };
  opts.packet = [self, ctx, m](net::PacketConnPtr pc, netip::SocksAddr dest) -> Task<void> {
    ConnMetadata sm{.protocol = m.protocol, .source = m.source, .destination = std::move(dest)};
    auto safe = net::packet::NewThreadSafePacketConn(std::move(pc));
    if (auto st = co_await self->NewPacketConnection(ctx, std::move(safe), sm); !st) {
      self->NewError(st.error());
    }
  };
  opts.error = [self](const Error& e) { self->NewError(e); };
  co_return co_await mux::ServeCarrier(std::move(conn), opts);
}

Task<Status> ListenerHandler::ServeVmessMux(const ConnContext& ctx, net::ConnPtr conn,
                                            const ConnMetadata& m) {
  if (!config_.clock) {
    (void)conn->Close();
    co_return Fail("vmess multiplexing: no clock given");
  }
  auto self = shared_from_this();
  transport::vmess::MuxServerOptions opts;
  opts.clock = config_.clock;
  // Every sub-connection keeps the carrier's source, user and additions; the destination is its
  // own.
  opts.stream = [self, ctx, m](net::ConnPtr s, netip::SocksAddr dest) -> Task<void> {
    ConnMetadata sm{.protocol = m.protocol, .source = m.source, .destination = std::move(dest)};
    if (auto st = co_await self->NewConnection(ctx, s, sm); !st) self->NewError(st.error());
    (void)s->Close();
  };
  opts.packet = [self, ctx, m](net::PacketConnPtr pc, netip::SocksAddr dest) -> Task<void> {
    ConnMetadata sm{.protocol = m.protocol, .source = m.source, .destination = std::move(dest)};
    auto safe = net::packet::NewThreadSafePacketConn(pc);
    if (auto st = co_await self->NewPacketConnection(ctx, safe, sm); !st) {
      self->NewError(st.error());
    }
    (void)pc->Close();
  };
  co_return co_await transport::vmess::ServeMux(std::move(conn), std::move(opts));
}

Additions ListenerHandler::AllAdditions(const ConnContext& ctx) const {
  Additions all = config_.additions;
  all.insert(all.end(), ctx.additions.begin(), ctx.additions.end());
  if (ctx.user) all.push_back(inbound::WithInUser(*ctx.user));
  return all;
}

constant::MetadataPtr ListenerHandler::StreamMetadata(const ConnContext& ctx,
                                                      const net::Conn& conn,
                                                      const ConnMetadata& m) const {
  // Destination, source and inbound address first, then the handler's additions, then the
  // connection's own.
  Additions all = {inbound::WithSrcAddr(m.source)};
  auto rest = AllAdditions(ctx);
  all.insert(all.end(), rest.begin(), rest.end());
  auto md = inbound::NewSocket(m.destination, conn, config_.type, all);
  md->raw_src_addr = RawAddr(m.source, "tcp");
  md->raw_dst_addr = RawAddr(m.destination, "tcp");
  return md;
}

Task<Status> ListenerHandler::NewConnection(const ConnContext& ctx, net::ConnPtr conn,
                                            const ConnMetadata& m) {
  if (IsSpecialFqdn(DomainOf(m.destination))) co_return co_await ParseSpecialFqdn(ctx, conn, m);
  auto md = StreamMetadata(ctx, *conn, m);
  co_await config_.tunnel->HandleTCPConn(std::move(conn), std::move(md));
  co_return Ok();
}

Task<void> ListenerHandler::HandleSocket(const netip::SocksAddr& target, net::ConnPtr conn,
                                         const Additions& adds) {
  ConnContext ctx{.additions = adds};
  ConnMetadata m{.source = conn->RemoteAddr(), .destination = target};
  // A special destination that fails has nobody to answer: the stream just ends.
  if (auto st = co_await NewConnection(ctx, conn, m); !st) (void)conn->Close();
}

void ListenerHandler::NewError(const Error& err) const {
  log::Warnln("%s listener get error: %s", constant::String(config_.type), err.Text());
}

bool ListenerHandler::ShouldIgnorePacketError(const Error& err) {
  // A session is over when its connection ended, was closed, timed out, or its context ended; a
  // client that went away (reset, broken pipe, no longer connected) ends it the same way.
  if (Is(err, net::ErrClosed()) || Is(err, net::ErrEOF()) || Is(err, net::ErrClosedPipe()) ||
      err.Timeout() || Is(err, context::Canceled()) || Is(err, context::DeadlineExceeded())) {
    return true;
  }
  for (auto code : {std::errc::connection_reset, std::errc::broken_pipe, std::errc::not_connected}) {
    if (IsCode(err, std::make_error_code(code))) return true;
  }
  return false;
}

Task<Status> ListenerHandler::NewPacketConnection(const ConnContext& ctx, net::PacketConnPtr pc,
                                                  const ConnMetadata& m) {
  const std::string key = utils::NewUUIDV4().String();
  auto writer = std::make_shared<SessionWriter>();
  writer->pc = pc;
  const auto raw_src = RawAddr(m.source, "udp");
  const auto r_addr =
      constant::NewCustomAddr(std::string(constant::String(config_.type)), key,
                              raw_src ? raw_src : m.source);
  const auto l_addr = ctx.in_addr ? ctx.in_addr : pc->LocalAddr();
  const auto adds = AllAdditions(ctx);
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (!d) {
      {
        std::lock_guard lk(writer->mu);
        writer->pc.reset();
      }
      (void)pc->Close();
      if (ShouldIgnorePacketError(d.error())) co_return Ok();
      co_return Fail(d.error());
    }
    auto target = netip::SocksAddr::FromNetAddr(d->addr);
    auto p = std::make_shared<SessionPacket>(writer, r_addr, l_addr, std::move(d->data));
    if (target.Empty()) {
      p->Drop();
      continue;
    }
    auto md = inbound::NewPacket(target, *p, config_.type, adds);
    md->raw_src_addr = raw_src;
    md->raw_dst_addr = RawAddr(target, "udp");
    config_.tunnel->HandleUDPPacket(std::move(p), std::move(md));
  }
}

namespace {

Task<Result<size_t>> WriteOn(net::PacketConnPtr pc, std::vector<uint8_t> b,
                             netip::NetAddrPtr addr) {
  co_return co_await pc->WriteTo(b, *addr);
}

}  // namespace

Task<Result<size_t>> SessionPacket::WriteBack(std::span<const uint8_t> b,
                                              const netip::NetAddrPtr& addr) {
  if (!addr) co_return Fail("address is invalid");
  net::PacketConnPtr pc;
  {
    std::lock_guard lk(writer_->mu);
    pc = writer_->pc;
  }
  if (!pc) co_return Fail("writeBack to closed connection");
  // The session's connection belongs to its own worker; the tunnel may answer from another.
  co_return co_await runtime::AwaitOn(pc->GetExecutor(), WriteOn(pc, std::vector<uint8_t>(b.begin(), b.end()), addr));
}

}  // namespace orvane::listener::bridge
