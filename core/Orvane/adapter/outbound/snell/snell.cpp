/*
 * Builds and runs an outbound to one Snell server, with TCP requests and UDP relays both carried
 * on streams over a TCP carrier. The factory function checks the options, chooses an optional
 * camouflage layer and starts a stream pool when reuse is on. A stream is built in a fixed order:
 * carrier, camouflage layer, cipher stream, request header. Pooled streams stop before the header,
 * because each request writes its own when it takes one. UDP relays bypass the pool and dial a
 * carrier of their own.
 */
#include "adapter/outbound/snell/snell.h"

#include "adapter/outbound/registry.h"
#include "constant/adapter_type.h"
#include "transport/snell/udp.h"

namespace orvane::adapter::outbound {

namespace snell = transport::snell;

namespace {

struct SnellObfsOption {
  std::string mode;
  std::string host;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Field<&SnellObfsOption::mode>("Mode", R"(obfs:"mode,omitempty")"),
        structure::Field<&SnellObfsOption::host>("Host", R"(obfs:"host,omitempty")"),
    };
    return f;
  }
};

// The host text of a connect request: the name, else the address, else "<nil>".
std::string HostText(const constant::Metadata& m) {
  if (!m.host.empty()) return m.host;
  if (m.dst_ip.IsValid()) return m.dst_ip.String();
  return "<nil>";
}

}  // namespace

const structure::Fields& SnellOption::StructureFields() {
  using S = SnellOption;
  static const structure::Fields f = {
      structure::Embed<&S::basic>("BasicOption"),
      structure::Field<&S::name>("Name", R"(proxy:"name")"),
      structure::Field<&S::server>("Server", R"(proxy:"server")"),
      structure::Field<&S::port>("Port", R"(proxy:"port")"),
      structure::Field<&S::psk>("Psk", R"(proxy:"psk")"),
      structure::Field<&S::udp>("UDP", R"(proxy:"udp,omitempty")"),
      structure::Field<&S::version>("Version", R"(proxy:"version,omitempty")"),
      structure::Field<&S::reuse>("Reuse", R"(proxy:"reuse,omitempty")"),
      structure::Field<&S::obfs_opts>("ObfsOpts", R"(proxy:"obfs-opts,omitempty")"),
      structure::Field<&S::client_fingerprint>("ClientFingerprint",
                                               R"(proxy:"client-fingerprint,omitempty")"),
  };
  return f;
}

Result<std::shared_ptr<Snell>> NewSnell(SnellOption opt, EnvironmentPtr env) {
  env = RequireEnvironment(std::move(env), "snell outbound");
  const std::string addr = ServerAddress(opt.server, opt.port);
  SnellObfsOption obfs;
  obfs.host = std::string(stack::kDefaultObfsHost);
  if (auto st = structure::NewTagDecoder("obfs").Decode(opt.obfs_opts, &obfs); !st) {
    return Fail(Errorf("snell %s initialize obfs error: %w", addr, st.error()));
  }
  std::optional<stack::Plugin> layer;
  // An empty mode leaves layer unset, and StreamConn then puts the cipher stream straight on the
  // carrier.
  if (!obfs.mode.empty()) {
    std::string word;
    if (obfs.mode == "tls" || obfs.mode == "http") {
      // Both modes share one plugin word; the mode itself still reaches the plugin inside
      // obfs_opts, which is passed on whole below.
      word = "obfs";
    } else if (obfs.mode == "shadow-tls" || obfs.mode == "restls" || obfs.mode == "jls") {
      word = obfs.mode;
    } else {
      return Fail(Errorf("snell %s obfs mode error: %s", addr, obfs.mode));
    }
    auto p = stack::BuiltPlugins().Parse(
        word, opt.obfs_opts, {.subject = "snell " + addr, .port = opt.port, .clock = env->Clock(),
         .client_fingerprint = opt.client_fingerprint,
         .fingerprints = env->fingerprints,
         .trust = env->trust});
    if (!p) return Fail(p.error());
    layer = std::move(*p);
  }
  // Zero counts as unset and becomes 1, so udp without a version ends in "snell version 1 not
  // support UDP".
  if (opt.version == 0) opt.version = 1;
  // Version 5 runs as 4 from here on. The mapping comes before the range check, so 5 passes while
  // 6 is refused.
  if (opt.version == 5) opt.version = 4;
  if (opt.version < 1 || opt.version > 4) return Fail(Errorf("snell version error: %d", opt.version));
  if (opt.udp && opt.version < 3) {
    return Fail(Errorf("snell version %d not support UDP", opt.version));
  }
  BaseOption base = ProtocolBaseOption(opt.basic, opt.name, addr, constant::AdapterType::kSnell,
                                       opt.udp);
  // Copied first because opt is moved in the same call that needs the basic options.
  BasicOption basic = opt.basic;
  auto out = MakeProtocolOutbound<Snell>(basic, std::move(base), std::move(env), std::move(opt),
                                         obfs.mode, std::move(layer));
  // StartPool calls shared_from_this, so it has to wait until a shared_ptr owns the outbound and
  // cannot run in the constructor.
  if (out->Reuse()) out->StartPool();
  return out;
}

Snell::~Snell() { (void)Close(); }

void Snell::StartPool() {
  // The factory holds the outbound weakly: the pool lives inside it.
  std::weak_ptr<Snell> weak = std::static_pointer_cast<Snell>(shared_from_this());
  // A strong capture would close a cycle from outbound to pool to factory and back, and the
  // destructor would never run. The lock keeps the outbound alive for the length of one dial.
  pool_ = snell::Pool::New(
      [weak](const context::Context& ctx) -> Task<Result<snell::SnellPtr>> {
        auto self = weak.lock();
        if (!self) co_return Fail("snell outbound closed");
        auto dest = netip::Destination::Parse(self->Addr());
        if (!dest) co_return Fail(dest.error());
        auto c = co_await self->GetDialer()->DialContext(ctx, "tcp", *dest);
        if (!c) co_return Fail(c.error());
        // Covers the early return when StreamConn fails; once released, the carrier belongs to the
        // returned stream.
        CloseOnFailure guard(*c);
        auto s = co_await self->StreamConn(ctx, *c);
        if (!s) co_return Fail(s.error());
        guard.Release();
        co_return std::move(*s);
      },
      Env().Clock());
}

// An explicit Close is followed by the destructor's, so the pool can be closed twice. Without
// reuse there is no pool to end.
Status Snell::Close() {
  if (pool_) pool_->Close();
  return Ok();
}

Task<Result<snell::SnellPtr>> Snell::StreamConn(const context::Context& ctx, net::ConnPtr c) {
  if (layer_) {
    // A plugin whose transport is not built still lets the outbound be constructed; the refusal
    // surfaces here, on each attempt to open a stream.
    if (!layer_->layer) co_return Fail(layer_->not_built);
    auto l = co_await layer_->layer(ctx, c);
    if (!l) co_return Fail(l.error());
    c = std::move(*l);
  }
  co_return snell::ClientStreamConn(std::move(c), psk_, option_.version, Env().Clock());
}

// Picks the header by network and runs it under GuardHandshake with the caller's context. The
// lambdas are coroutines whose captures live in step, so step must stay alive until the final
// co_await finishes.
Task<Status> Snell::WriteHeader(const context::Context& ctx, const net::ConnPtr& c,
                                const constant::Metadata& m, bool pooled) {
  const int64_t version = option_.version;
  const bool reuse = reuse_;
  std::function<Task<Status>()> step;
  if (m.net_work == constant::NetWork::kUDP) {
    step = [c, version, pooled]() -> Task<Status> {
      if (auto st = co_await snell::WriteUDPHeader(*c, version); !st) co_return st;
      // From version 4 a fresh UDP stream also waits for the server's reply, so a refusal fails
      // the setup instead of the first read.
      if (version >= 4 && !pooled) {
        if (auto* s = dynamic_cast<snell::Snell*>(c.get())) co_return co_await s->ReadReply();
      }
      co_return Ok();
    };
  } else {
    step = [c, host = HostText(m), port = m.dst_port, version, reuse]() -> Task<Status> {
      return snell::WriteHeaderWithReuse(*c, host, port, version, reuse);
    };
  }
  co_return co_await GuardHandshake(ctx, c, step);
}

Task<Result<net::ConnPtr>> Snell::StreamConnContext(const context::Context& ctx, net::ConnPtr c,
                                                    const constant::Metadata& m) {
  auto s = co_await StreamConn(ctx, std::move(c));
  if (!s) co_return Fail(s.error());
  if (auto st = co_await WriteHeader(ctx, *s, m, false); !st) co_return Fail(st.error());
  co_return net::ConnPtr(*s);
}

Task<Result<constant::ConnPtr>> Snell::DialContext(const context::Context& ctx,
                                                   const constant::Metadata& m) {
  if (!pool_) co_return co_await DialStream(*this, ctx, m);
  // The caller's context bounds taking or making the pooled stream as well as its header.
  auto pc = co_await pool_->GetContext(ctx);
  if (!pc) co_return Fail(pc.error());
  // MarkReusable comes only after the header succeeded; a stream with a failed or partial header
  // is closed unmarked.
  if (auto st = co_await WriteHeader(ctx, *pc, m, true); !st) {
    (void)(*pc)->Close();
    co_return Fail(st.error());
  }
  (*pc)->MarkReusable();
  co_return NewConn(std::move(*pc), *this);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(const context::Context& ctx,
                                                                 const constant::Metadata& m) {
  // A private copy, since resolving and the network change below must not touch the caller's
  // metadata.
  constant::Metadata meta = m;
  if (auto st = co_await ResolveUDP(ctx, meta); !st) co_return Fail(st.error());
  auto dest = netip::Destination::Parse(Addr());
  if (!dest) co_return Fail(dest.error());
  auto c = co_await GetDialer()->DialContext(ctx, "tcp", *dest);
  if (!c) co_return Fail(c.error());
  CloseOnFailure guard(*c);
  // Forces the UDP branch of WriteHeader, whatever network the caller's metadata named.
  meta.net_work = constant::NetWork::kUDP;
  auto s = co_await StreamConnContext(ctx, *c, meta);
  if (!s) co_return Fail(s.error());
  guard.Release();
  // The static cast holds because StreamConnContext returns the very stream that StreamConn made,
  // only as a plainer pointer type.
  auto stream = std::static_pointer_cast<snell::Snell>(*s);
  co_return NewPacketConn(std::make_shared<snell::PacketConn>(std::move(stream)), Self());
}

void RegisterSnell(Registry& r) { r.Register("snell", Kind<SnellOption>(NewSnell)); }

}  // namespace orvane::adapter::outbound
