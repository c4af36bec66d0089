/*
 * Builds mieru outbounds from decoded options and turns each dial into a session that has already
 * passed its handshake. NewMieru refuses a bad option set before an object exists, so the dialling
 * code relies on the port and range being valid. DialContext and ListenPacketContext both encode
 * the destination and go through Open, which differs between them only in the command sent. Open
 * picks TCP or hands over to OpenUDP, and both take the server address from NextServerAddress.
 * That counter is the state which concurrent dials share; the socket, timestamp and session belong
 * to one dial.
 */
#include "adapter/outbound/mieru/mieru.h"

#include <cstdio>

#include "constant/adapter_type.h"
#include "transport/mieru/mieru.h"
#include "transport/mieru/session_udp.h"
#include "transport/mieru/udp.h"

namespace orvane::adapter::outbound {

namespace mr = transport::mieru;

const structure::Fields& MieruOption::StructureFields() {
  using M = MieruOption;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const structure::Fields f = {
      structure::Embed<&M::basic>("BasicOption"),
      structure::Field<&M::name>("Name", R"(proxy:"name,omitempty")"),
      structure::Field<&M::server>("Server", R"(proxy:"server,omitempty")"),
      structure::Field<&M::port>("Port", R"(proxy:"port,omitempty")"),
      structure::Field<&M::port_range>("PortRange", R"(proxy:"port-range,omitempty")"),
      structure::Field<&M::transport>("Transport", R"(proxy:"transport,omitempty")"),
      structure::Field<&M::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&M::username>("UserName", R"(proxy:"username,omitempty")"),
      structure::Field<&M::password>("Password", R"(proxy:"password,omitempty")"),
      structure::Field<&M::multiplexing>("Multiplexing", R"(proxy:"multiplexing,omitempty")"),
      structure::Field<&M::handshake_mode>("HandshakeMode", R"(proxy:"handshake-mode,omitempty")"),
      structure::Field<&M::traffic_pattern>("TrafficPattern",
                                            R"(proxy:"traffic-pattern,omitempty")"),
  };
  return f;
}

// Only parses: order and port limits are left to ValidateMieruOption, so "9-5" comes back as the
// pair 9 and 5, while "abc" fails because fewer than two numbers were read.
Result<std::pair<int64_t, int64_t>> BeginAndEndPortFromPortRange(const std::string& s) {
  long long b = 0, e = 0;
  if (std::sscanf(s.c_str(), "%lld-%lld", &b, &e) != 2) return Fail("invalid port-range format");
  return std::pair<int64_t, int64_t>{b, e};
}

// The first rule broken decides the message, so reordering the checks changes what a user sees for
// an option set with several mistakes.
Status ValidateMieruOption(const MieruOption& o) {
  if (o.name.empty()) return Fail("name is empty");
  if (o.server.empty()) return Fail("server is empty");
  // Port 0 stands for "not set". After this check and the next, exactly one of port and port-range
  // is in use, which NewMieru and NextServerAddress depend on when they branch on port alone.
  if (o.port == 0 && o.port_range.empty()) return Fail("either port or port-range must be set");
  if (o.port != 0 && !o.port_range.empty())
    return Fail("port and port-range cannot be set at the same time");
  if (o.port != 0 && (o.port < 1 || o.port > 65535)) return Fail("port must be between 1 and 65535");
  if (!o.port_range.empty()) {
    auto r = BeginAndEndPortFromPortRange(o.port_range);
    if (!r) return Fail(r.error());
    // Both ends are checked before they are compared, so "0-5" is reported as a bad begin port and
    // "5-70000" as a bad end port. A range of one port, such as "7-7", passes.
    if (r->first < 1 || r->first > 65535) return Fail("begin port must be between 1 and 65535");
    if (r->second < 1 || r->second > 65535) return Fail("end port must be between 1 and 65535");
    if (r->second < r->first) return Fail("begin port must be less than or equal to end port");
  }
  // The match is case-sensitive, so "tcp" is refused. Open compares with "UDP" in the same
  // spelling.
  if (o.transport != "TCP" && o.transport != "UDP") return Fail("transport must be TCP or UDP");
  if (o.username.empty()) return Fail("username is empty");
  if (o.password.empty()) return Fail("password is empty");
  // An empty value means the option was not given and is accepted; otherwise it must equal one of
  // the listed words exactly.
  if (!o.multiplexing.empty()) {
    bool ok = false;
    for (const char* w : {"MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW",
                          "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"})
      ok = ok || o.multiplexing == w;
    if (!ok) return Fail(Errorf("invalid multiplexing level: %s", o.multiplexing));
  }
  if (!o.handshake_mode.empty()) {
    bool ok = false;
    for (const char* w : {"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"})
      ok = ok || o.handshake_mode == w;
    if (!ok) return Fail(Errorf("invalid handshake mode: %s", o.handshake_mode));
  }
  if (!o.traffic_pattern.empty()) {
    // The traffic-pattern message is not decoded by this engine: refuse it rather than ignore it.
    return Fail(Errorf("failed to decode traffic pattern %q: %w", o.traffic_pattern,
                       Error::New("mieru traffic patterns are not built yet")));
  }
  return Ok();
}

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "mieru outbound");
  // The cause is wrapped twice, so the user reads both the build step and the validation step
  // ahead of the rule that was broken.
  if (auto s = ValidateMieruOption(opt); !s)
    return Fail(Errorf("failed to build mieru client config: %w",
                       Errorf("failed to validate mieru option: %w", s.error())));
  int64_t port = opt.port;
  // The result is dereferenced unchecked because validation has already parsed this same string.
  // The outbound's fixed address thus carries the begin port: "1000-2000" gives port 1000.
  if (port == 0) port = BeginAndEndPortFromPortRange(opt.port_range)->first;
  std::string addr = ServerAddress(opt.server, port);
  BaseOption base =
      ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kMieru, opt.udp);
  // Copied out first because opt is moved from in the same call that needs the basic options.
  BasicOption basic = opt.basic;
  return MakeProtocolOutbound<Mieru>(basic, std::move(base), std::move(env), std::move(opt));
}

std::string Mieru::NextServerAddress() {
  if (option_.port != 0) return Addr();
  auto range = BeginAndEndPortFromPortRange(option_.port_range);  // checked when built
  if (!range) return Addr();
  const auto [begin, end] = *range;
  // Both ends count, hence the added one: 1000-2000 spans 1001 ports. Validation keeps end at or
  // above begin, so the span is at least 1 and the modulo below never divides by zero.
  const uint64_t span = static_cast<uint64_t>(end - begin) + 1;
  // Concurrent dials each draw a different number. Relaxed order is enough because no other data
  // is published through the counter. With 1000-2000, draw 0 gives port 1000, draw 1000 gives 2000
  // and draw 1001 starts again at 1000.
  const uint64_t n = next_port_.fetch_add(1, std::memory_order_relaxed);
  return ServerAddress(option_.server, begin + static_cast<int64_t>(n % span));
}

// Resolves the server, opens a packet socket, builds the session on it and then runs the handshake
// that carries the encoded request. Errors name the final destination rather than the server.
Task<Result<net::ConnPtr>> Mieru::OpenUDP(const context::Context& ctx, uint8_t command,
                                          const std::vector<uint8_t>& target) {
  const netip::SocksAddr dst(target);
  const std::string addr = NextServerAddress();
  auto resolved = co_await ResolveUDPAddr(ctx, Env(), addr, Prefer());
  if (!resolved) co_return Fail(Errorf("dial to %s failed: %w", dst.String(), resolved.error()));
  auto socket = co_await GetDialer()->ListenPacket(ctx, "udp", "", *resolved);
  if (!socket) co_return Fail(Errorf("dial to %s failed: %w", dst.String(), socket.error()));
  auto sock = std::optional<std::pair<net::PacketConnPtr, net::NetAddrPtr>>(
      std::in_place, *socket, netip::UDPAddrFrom(*resolved));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Env().Clock()->WallNow().time_since_epoch())
          .count();
  auto pc = sock->first;
  auto server = sock->second;
  // The session is made before the handshake so that the context can close it meanwhile.
  auto s = mr::NewClientUDPSession(pc, server, Env().Clock(), option_.username, option_.password,
                                   now);
  if (!s) co_return Fail(Errorf("dial to %s failed: %w", dst.String(), s.error()));
  auto session = *s;
  std::vector<uint8_t> request = mr::EncodeRequest(command, dst);
  // The lambda holds its own copies of the session pointer and the request, so it does not depend
  // on this frame's locals.
  auto step = [session, request]() -> Task<Status> { co_return co_await session->Open(request); };
  Status st = co_await GuardHandshake(ctx, session, step);
  if (!st) {
    (void)session->Close();
    co_return Fail(Errorf("dial to %s failed: %w", dst.String(), st.error()));
  }
  co_return net::ConnPtr(session);
}

Task<Result<net::ConnPtr>> Mieru::Open(const context::Context& ctx, uint8_t command,
                                       const std::vector<uint8_t>& target) {
  // The transport option says how the server is reached, while command says what is asked of it,
  // so a UDP association can also run over a TCP connection.
  if (option_.transport == "UDP") co_return co_await OpenUDP(ctx, command, target);
  const std::string addr = NextServerAddress();
  auto dest = netip::Destination::Parse(addr);
  if (!dest) co_return Fail(ConnectError(addr, dest.error()));
  auto c = co_await GetDialer()->DialContext(ctx, "tcp", *dest);
  if (!c) co_return Fail(ConnectError(addr, c.error()));
  // From here each early return closes the TCP connection, until Release hands it over to the
  // session.
  CloseOnFailure guard(*c);
  // Read after the connect, so time spent connecting does not make the timestamp older.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Env().Clock()->WallNow().time_since_epoch())
          .count();
  // Starts as a failure because the real value is only assigned inside the step, which reports its
  // outcome as a plain Status.
  Result<std::shared_ptr<mr::SessionConn>> s = Fail(Error::New("mieru: no session"));
  const netip::SocksAddr dst(target);
  // Capturing by reference works because the step is awaited below while this frame, with s, dst
  // and now, is still alive.
  auto step = [&]() -> Task<Status> {
    s = co_await mr::ClientHandshake(*c, option_.username, option_.password, command, dst, now);
    if (!s) co_return Fail(s.error());
    co_return Ok();
  };
  Status st = co_await GuardHandshake(ctx, *c, step);
  if (!st) co_return Fail(Errorf("dial to %s failed: %w", dst.String(), st.error()));
  // Must come after the last failure check; without it the guard would close the connection under
  // the session being returned.
  guard.Release();
  co_return net::ConnPtr(*s);
}

Task<Result<constant::ConnPtr>> Mieru::DialContext(const context::Context& ctx,
                                                   const constant::Metadata& m) {
  auto target = SerializesSocksAddr(m);
  if (!target) co_return Fail(target.error());
  auto s = co_await Open(ctx, mr::kCommandConnect, *target);
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(const context::Context& ctx,
                                                                 const constant::Metadata& m) {
  // Works on a copy because m is const, while the network has to be set to UDP and ResolveUDP may
  // change the metadata. The target is encoded only afterwards, so it reflects the resolved
  // destination.
  constant::Metadata meta = m;
  meta.net_work = constant::NetWork::kUDP;
  if (auto s = co_await ResolveUDP(ctx, meta); !s) co_return Fail(s.error());
  auto target = SerializesSocksAddr(meta);
  if (!target) co_return Fail(target.error());
  auto s = co_await Open(ctx, mr::kCommandUDPAssociate, *target);
  if (!s) co_return Fail(s.error());
  co_return NewPacketConn(std::make_shared<mr::AssociatePacketConn>(std::move(*s)), Self());
}

void RegisterMieru(Registry& r) { r.Register("mieru", Kind<MieruOption>(NewMieru)); }

}  // namespace orvane::adapter::outbound
