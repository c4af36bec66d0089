#include "adapter/outbound/builtin.h"

#include <boost/asio/this_coro.hpp>

#include "common/async/async.h"
#include "common/net/deadline/deadline.h"
#include "common/net/io.h"
#include "common/runtime/runtime.h"
#include "constant/adapter_type.h"
#include "dns/msg/msg.h"
#include "log/log.h"

namespace orvane::adapter::outbound {

using constant::AdapterType;

namespace {

template <class T>
structure::Fields NameOnly() {
  return {
      structure::Embed<&T::basic>("BasicOption"),
      structure::Field<&T::name>("Name", R"(proxy:"name")"),
  };
}

BaseOption FromBasic(const BasicOption& b, std::string name, AdapterType type) {
  BaseOption o;
  o.name = std::move(name);
  o.type = type;
  o.provider_name = b.provider_name;
  o.udp = true;
  o.tfo = b.tfo;
  o.mptcp = b.mptcp;
  o.interface_name = b.interface_name;
  o.routing_mark = b.routing_mark;
  o.prefer = b.ip_version.value;
  return o;
}

BaseOption Builtin(std::string name, AdapterType type) {
  BaseOption o;
  o.name = std::move(name);
  o.type = type;
  o.udp = true;
  return o;
}

// Ends every read and write at once; writes take nothing.
class NopConn : public net::Conn {
 public:
  explicit NopConn(net::Executor ex) : ex_(std::move(ex)) {}
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const uint8_t>) override { co_return Fail(net::ErrEOF()); }
  Task<Status> ReadBuffer(buf::Buffer&) override { co_return Fail(net::ErrEOF()); }
  Task<Status> WriteBuffer(buf::Buffer) override { co_return Fail(net::ErrEOF()); }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return nullptr; }
  net::NetAddrPtr RemoteAddr() const override { return nullptr; }
  Status SetDeadline(net::TimePoint) override { return Ok(); }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  net::Executor ex_;
};

// As NopConn, but a buffered read (the relay's) stalls for a while first, so that a client
// that retries at once is slowed down.
class DropConn final : public NopConn {
 public:
  DropConn(net::Executor ex, dialer::ClockPtr clock)
      : NopConn(std::move(ex)), clock_(std::move(clock)) {}
  Task<Status> ReadBuffer(buf::Buffer&) override {
    (void)co_await clock_->SleepUntil(clock_->Now() + kDropStall);
    co_return Fail(net::ErrEOF());
  }

 private:
  dialer::ClockPtr clock_;
};

class NopPacketConn final : public net::PacketConn {
 public:
  explicit NopPacketConn(net::Executor ex) : ex_(std::move(ex)) {}
  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t>) override {
    co_return Fail(net::ErrEOF());
  }
  Task<Result<net::Datagram>> WaitReadFrom() override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr&) override {
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override {
    return netip::UDPAddrFrom(netip::MustParseAddrPort("0.0.0.0:0"));
  }
  Status SetDeadline(net::TimePoint) override { return Ok(); }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  net::Executor ex_;
};

// The DNS outbound's packet connection: every datagram written is a query answered in a task of
// its own; answers wait in a one-slot queue for the reader.
class DnsPacketConn final : public net::PacketConn,
                            public std::enable_shared_from_this<DnsPacketConn> {
 public:
  DnsPacketConn(net::Executor ex, DnsServicePtr dns) : ex_(std::move(ex)), dns_(std::move(dns)) {
    std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
  }
  ~DnsPacketConn() override { cancel_(); }

  net::Executor GetExecutor() const override { return ex_; }

  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    if (ctx_.IsDone()) co_return Fail(net::ErrClosed());
    if (b.size() > kMaxDnsPacket) co_return b.size();
    if (waiters_.fetch_add(1) >= kMaxDnsWaiters) {
      waiters_.fetch_sub(1);
      co_return b.size();  // dropped like a lost datagram
    }
    auto query = std::make_shared<std::vector<uint8_t>>(b.begin(), b.end());
    auto from = netip::UDPAddrFrom(addr.GetAddrPort().value_or(netip::AddrPort{}));
    auto self = shared_from_this();
    runtime::Spawn(
        ex_, [self, query, from]() -> Task<void> { co_await self->Answer(*query, from); },
        "dns outbound query");
    co_return b.size();
  }

  Task<Result<net::Datagram>> WaitReadFrom() override {
    auto r = co_await answers_->Receive();
    if (!r) co_return Fail(net::ErrClosed());
    co_return std::move(*r);
  }

  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto d = co_await WaitReadFrom();
    if (!d) co_return Fail(d.error());
    size_t n = std::min(b.size(), d->data.Len());
    std::copy_n(d->data.data(), n, b.data());
    net::ReadFromResult out;
    out.n = n;
    out.addr = std::move(d->addr);
    co_return out;
  }

  Status Close() override {
    cancel_();
    answers_->Close();
    return Ok();
  }
  net::NetAddrPtr LocalAddr() const override {
    return netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:53"));
  }
  Status SetDeadline(net::TimePoint) override { return Ok(); }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  Task<void> Answer(const std::vector<uint8_t>& query, net::NetAddrPtr from) {
    struct Done {
      std::atomic<size_t>& n;
      ~Done() { n.fetch_sub(1); }
    } done{waiters_};
    if (!dns_) co_return;
    auto [ctx, cancel] = context::WithTimeout(ctx_, kDnsTimeout);
    auto answer = co_await dns_->Exchange(ctx, query, kMaxDnsPacket);
    cancel();
    if (!answer || answer->size() > kMaxDnsPacket) co_return;
    buf::Buffer b = buf::Buffer::New(kMaxDnsPacket);
    (void)b.Write(*answer);
    // A closed connection ends the wait; the buffer goes back with the datagram.
    // (Named, not a temporary inside co_await: the compiler would destroy that one twice.)
    net::Datagram d{std::move(b), std::move(from)};
    (void)co_await answers_->Send(std::move(d));
  }

  net::Executor ex_;
  DnsServicePtr dns_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<async::Channel<net::Datagram>> answers_ =
      std::make_shared<async::Channel<net::Datagram>>(1);
  std::atomic<size_t> waiters_{0};  // queries whose task has not ended
};

// Serves DNS over a stream: messages behind a two-byte length, answered in order.
Task<void> RelayDnsConn(net::ConnPtr c, DnsServicePtr dns) {
  auto read_full = [&](std::span<uint8_t> b) -> Task<Status> {
    return net::ReadFull(*c, b, net::PartialEOF::kAsIs);
  };
  for (;;) {
    uint8_t len[2];
    if (!co_await read_full(len)) break;
    std::vector<uint8_t> q((len[0] << 8) | len[1]);
    if (!co_await read_full(q)) break;
    if (!dns) break;
    auto a = co_await dns->Exchange(context::Background(), q, 0);
    if (!a || a->size() > 0xffff) break;
    std::vector<uint8_t> out(2 + a->size());
    out[0] = static_cast<uint8_t>(a->size() >> 8);
    out[1] = static_cast<uint8_t>(a->size());
    std::copy(a->begin(), a->end(), out.begin() + 2);
    if (!co_await c->Write(out)) break;
  }
  (void)c->Close();
}

class ResolverDnsService final : public DnsService {
 public:
  explicit ResolverDnsService(dialer::ResolverPtr r) : r_(std::move(r)) {}
  Task<Result<std::vector<uint8_t>>> Exchange(const context::Context& ctx,
                                              std::span<const uint8_t> query, size_t) override {
    auto q = dns::Unpack(query);
    if (!q) co_return Fail(q.error());
    dns::Msg reply;
    reply.SetReply(*q);
    reply.header.recursion_available = true;
    if (q->questions.size() == 1) {
      const auto& question = q->questions.front();
      bool a = question.type == dns::kTypeA, aaaa = question.type == dns::kTypeAAAA;
      if (a || aaaa) {
        std::string host = question.name;
        if (!host.empty() && host.back() == '.') host.pop_back();
        const auto family = a ? dialer::Family::kV4 : dialer::Family::kV6;
        auto ips = co_await dialer::ResolveIP(ctx, r_, host, family);
        if (!ips) {
          reply.header.rcode = dns::kRcodeServerFailure;
        } else {
          for (const auto& ip : *ips) {
            dns::RR rr;
            rr.name = question.name;
            rr.type = question.type;
            rr.ttl = 60;
            if (a && ip.Unmap().Is4())
              rr.data = dns::A{ip.Unmap()};
            else if (aaaa && ip.Is6() && !ip.Is4In6())
              rr.data = dns::AAAA{ip};
            else
              continue;
            reply.answers.push_back(std::move(rr));
          }
        }
      }
    } else {
      reply.header.rcode = dns::kRcodeFormatError;
    }
    auto wire = dns::Pack(reply);
    if (!wire) co_return Fail(wire.error());
    co_return std::vector<uint8_t>(wire->begin(), wire->end());
  }

 private:
  dialer::ResolverPtr r_;
};

}  // namespace

const structure::Fields& DirectOption::StructureFields() {
  static const structure::Fields f = NameOnly<DirectOption>();
  return f;
}
const structure::Fields& DnsOption::StructureFields() {
  static const structure::Fields f = NameOnly<DnsOption>();
  return f;
}
const structure::Fields& RejectOption::StructureFields() {
  static const structure::Fields f = NameOnly<RejectOption>();
  return f;
}
const structure::Fields& RematchOption::StructureFields() {
  static const structure::Fields f = {
      structure::Embed<&RematchOption::basic>("BasicOption"),
      structure::Field<&RematchOption::name>("Name", R"(proxy:"name")"),
      structure::Field<&RematchOption::target_rematch_name>(
          "TargetRematchName", R"(proxy:"target-rematch-name,omitempty")"),
      structure::Field<&RematchOption::target_sub_rule>("TargetSubRule",
                                                        R"(proxy:"target-sub-rule,omitempty")"),
  };
  return f;
}

// ---- Direct ----

Task<Result<constant::ConnPtr>> Direct::DialContext(const context::Context& ctx,
                                                    const constant::Metadata& m) {
  if (auto s = component::loopback::Detector::CheckConn(loopback_, m); !s)
    co_return Fail(s.error());
  auto opts = DialOptions();
  auto engine = env_->EngineOptions();
  opts.insert(opts.end(), engine.begin(), engine.end());
  opts.push_back(dialer::WithResolver(env_->direct_resolver));
  auto c = co_await dialer::DialContext(ctx, "tcp", DestinationOf(m), std::move(opts));
  if (!c) co_return Fail(c.error());
  co_return NewConn(component::loopback::Detector::NewConn(loopback_, *c), *this);
}

Task<Status> Direct::ResolveUDP(const context::Context& ctx, constant::Metadata& m) {
  bool separate = env_->direct_resolver != env_->default_resolver;
  if ((!m.dst_ip.IsValid() || separate) && !m.host.empty()) {
    auto ip = co_await ResolveIPWithResolver(ctx, m.host, opt_.prefer, env_->direct_resolver);
    if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
    m.dst_ip = *ip;
  }
  co_return Ok();
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(const context::Context& ctx,
                                                                  const constant::Metadata& meta) {
  if (auto s = component::loopback::Detector::CheckPacketConn(loopback_, meta); !s) {
    co_return Fail(s.error());
  }
  constant::Metadata m = meta;
  if (auto s = co_await ResolveUDP(ctx, m); !s) co_return Fail(s.error());
  auto opts = DialOptions();
  auto engine = env_->EngineOptions();
  opts.insert(opts.end(), engine.begin(), engine.end());
  auto pc = co_await dialer::ListenPacket(
      ctx, "udp", "", netip::AddrPortFrom(m.dst_ip.Unmap(), m.dst_port), std::move(opts));
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(component::loopback::Detector::NewPacketConn(loopback_, *pc), Self());
}

// ---- Dns ----

Task<Result<constant::ConnPtr>> Dns::DialContext(const context::Context&,
                                                 const constant::Metadata&) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [near, far] = net::deadline::Pipe(ex, env_->Clock());
  runtime::Spawn(ex, RelayDnsConn(far, env_->dns), "dns outbound stream");
  co_return NewConn(near, *this);
}

Task<Status> Dns::ResolveUDP(const context::Context&, constant::Metadata& m) {
  if (!m.dst_ip.IsValid()) m.dst_ip = netip::MustParseAddr("127.0.0.2");
  co_return Ok();
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(const context::Context&,
                                                               const constant::Metadata& m) {
  log::Debugln("[DNS] hijack udp:%s from %s", m.RemoteAddress(), m.SourceAddress());
  auto ex = co_await boost::asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<DnsPacketConn>(ex, env_->dns), Self());
}

// ---- Reject ----

Task<Result<constant::ConnPtr>> Reject::DialContext(const context::Context&,
                                                    const constant::Metadata&) {
  auto ex = co_await boost::asio::this_coro::executor;
  net::ConnPtr c =
      drop_ ? std::make_shared<DropConn>(ex, env_->Clock()) : std::make_shared<NopConn>(ex);
  co_return NewConn(std::move(c), *this);
}

Task<Status> Reject::ResolveUDP(const context::Context&, constant::Metadata& m) {
  if (!m.dst_ip.IsValid()) m.dst_ip = netip::MustParseAddr("0.0.0.0");
  co_return Ok();
}

Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(const context::Context&,
                                                                  const constant::Metadata&) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<NopPacketConn>(ex), Self());
}

// ---- Rematch ----

void Rematch::Apply(const constant::Metadata& meta) const {
  // The interface hands the record as const, but the hints are meant for the caller's record:
  // the tunnel matches it again with them.
  auto& m = const_cast<constant::Metadata&>(meta);
  if (target_rematch_name_) m.rematch_name = *target_rematch_name_;
  if (target_sub_rule_) m.special_rules = *target_sub_rule_;
}

Task<Result<constant::ConnPtr>> Rematch::DialContext(const context::Context&,
                                                     const constant::Metadata& m) {
  Apply(m);
  auto ex = co_await boost::asio::this_coro::executor;
  co_return NewConn(std::make_shared<NopConn>(ex), *this);
}

Task<Result<constant::PacketConnPtr>> Rematch::ListenPacketContext(const context::Context&,
                                                                   const constant::Metadata& m) {
  Apply(m);
  auto ex = co_await boost::asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<NopPacketConn>(ex), Self());
}

// ---- constructors ----

namespace {
// The engine's interface cache, from its dial settings.
// The engine's interface cache; without one, a cache of this outbound's own on its clock.
component::iface::CachePtr Interfaces(const EnvironmentPtr& env) {
  auto cache = env && env->dial_settings ? env->dial_settings->Load()->interfaces : nullptr;
  if (cache) return cache;
  return std::make_shared<component::iface::Cache>(
      clock::Require(env ? env->Clock() : nullptr, "outbound"));
}
}  // namespace

std::shared_ptr<Direct> NewDirect(EnvironmentPtr env) {
  return std::make_shared<Direct>(Builtin("DIRECT", AdapterType::kDirect), std::move(env),
                                  component::loopback::Detector::New(Interfaces(env)));
}
std::shared_ptr<Direct> NewCompatible(EnvironmentPtr env) {
  return std::make_shared<Direct>(Builtin("COMPATIBLE", AdapterType::kCompatible), std::move(env),
                                  component::loopback::Detector::New(Interfaces(env)));
}
std::shared_ptr<Reject> NewReject(EnvironmentPtr env) {
  return std::make_shared<Reject>(Builtin("REJECT", AdapterType::kReject), std::move(env), false);
}
std::shared_ptr<Reject> NewRejectDrop(EnvironmentPtr env) {
  return std::make_shared<Reject>(Builtin("REJECT-DROP", AdapterType::kRejectDrop), std::move(env),
                                  true);
}
std::shared_ptr<Reject> NewPass(EnvironmentPtr env) {
  return std::make_shared<Reject>(Builtin("PASS", AdapterType::kPass), std::move(env),
                                  utils::UUID{}, false);
}
std::shared_ptr<Reject> NewPassRule(EnvironmentPtr env) {
  return std::make_shared<Reject>(Builtin("PASS-RULE", AdapterType::kPassRule), std::move(env),
                                  utils::UUID{}, false);
}

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o, EnvironmentPtr env) {
  return std::make_shared<Direct>(FromBasic(o.basic, o.name, AdapterType::kDirect), std::move(env),
                                  component::loopback::Detector::New(Interfaces(env)));
}
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& o, EnvironmentPtr env) {
  return std::make_shared<Dns>(FromBasic(o.basic, o.name, AdapterType::kDns), std::move(env));
}
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o, EnvironmentPtr env) {
  return std::make_shared<Reject>(Builtin(o.name, AdapterType::kReject), std::move(env), false);
}
Result<std::shared_ptr<Rematch>> NewRematch(const RematchOption& o, EnvironmentPtr env) {
  if (!o.target_rematch_name && !o.target_sub_rule) {
    return Fail(Errorf("rematch %s requires at least one of target-rematch-name or target-sub-rule",
                       o.name));
  }
  BaseOption b;
  b.name = o.name;
  b.type = AdapterType::kRematch;
  b.provider_name = o.basic.provider_name;
  b.udp = true;
  return std::make_shared<Rematch>(std::move(b), std::move(env), o.target_rematch_name,
                                   o.target_sub_rule);
}

DnsServicePtr NewResolverDnsService(dialer::ResolverPtr r) {
  return std::make_shared<ResolverDnsService>(std::move(r));
}

}  // namespace orvane::adapter::outbound
