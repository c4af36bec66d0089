#include "dns/client.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <sstream>

#include "common/async/async.h"
#include "common/net/io.h"
#include "common/net/udp.h"
#include "common/netip/destination.h"
#include "common/netip/hostport.h"
#include "common/netip/netaddr.h"
#include "common/runtime/runtime.h"
#include "component/dialer/resolver.h"
#include "dns/msgutil.h"
#include "dns/resolver.h"
#include "log/log.h"

namespace orvane::dns {

namespace asio = boost::asio;

bool ParamTrue(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

namespace {

bool WrapperKey(const std::string& k) {
  return k == "disable-ipv4" || k == "disable-ipv6" || k == "ecs" || k == "ecs-override" ||
         k.rfind("disable-qtype-", 0) == 0;
}

bool SameTransportFields(const NameServer& a, const NameServer& b) {
  return a.Net == b.Net && a.Addr == b.Addr && a.ProxyAdapter == b.ProxyAdapter &&
         a.ProxyName == b.ProxyName && a.PreferH3 == b.PreferH3;
}

}  // namespace

bool Equal(const NameServer& a, const NameServer& b) {
  return SameTransportFields(a, b) && a.Params == b.Params;
}

bool TransportEqual(const NameServer& a, const NameServer& b) {
  if (!SameTransportFields(a, b)) return false;
  auto covered = [](const auto& x, const auto& y) {
    for (const auto& [k, v] : x) {
      if (WrapperKey(k)) continue;
      auto it = y.find(k);
      if (it == y.end() || it->second != v) return false;
    }
    return true;
  };
  return covered(a.Params, b.Params) && covered(b.Params, a.Params);
}

const Error& ErrAllFailed() {
  static const Error e = Error::New("all DNS requests failed");
  return e;
}

namespace {

std::string NameNoDot(const std::string& n) {
  std::string s = n;
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// ---- rcode ----

class RCodeClient final : public Client {
 public:
  RCodeClient(uint8_t rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(const context::Context&, const Msg& m) override {
    Msg r = m;
    r.header.response = true;
    r.header.rcode = rcode_;
    co_return r;
  }
  bool IsRcode() const override { return true; }

 private:
  uint8_t rcode_;
  std::string addr_;
};

// ---- wrappers ----

class DisableTypesClient final : public Client {
 public:
  DisableTypesClient(ClientPtr inner, std::set<uint16_t> types)
      : inner_(std::move(inner)), types_(std::move(types)) {}
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  ClientPtr Unwrap() const override { return inner_; }
  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
    for (const auto& q : m.questions) {
      if (types_.contains(q.type)) co_return HandleMsgWithEmptyAnswer(m);
    }
    auto r = co_await inner_->ExchangeContext(ctx, m);
    if (!r) co_return r;
    auto drop = [&](std::vector<RR>& rrs) {
      std::erase_if(rrs, [&](const RR& rr) { return types_.contains(rr.type); });
    };
    drop(r->answers);
    drop(r->authority);
    drop(r->additional);
    co_return r;
  }

 private:
  ClientPtr inner_;
  std::set<uint16_t> types_;
};

class Edns0SubnetClient final : public Client {
 public:
  Edns0SubnetClient(ClientPtr inner, netip::Prefix prefix, bool override_existing)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), override_(override_existing) {}
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  ClientPtr Unwrap() const override { return inner_; }
  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
    Msg copy = m;
    SetEdns0Subnet(copy, prefix_, override_);
    co_return co_await inner_->ExchangeContext(ctx, copy);
  }

 private:
  ClientPtr inner_;
  netip::Prefix prefix_;
  bool override_;
};

}  // namespace

ClientPtr NewRCodeClient(const std::string& word) {
  static const std::map<std::string, uint8_t> kWords = {
      {"success", kRcodeSuccess},           {"format_error", kRcodeFormatError},
      {"server_failure", kRcodeServerFailure}, {"name_error", kRcodeNameError},
      {"not_implemented", kRcodeNotImplemented}, {"refused", kRcodeRefused}};
  auto it = kWords.find(word);
  if (it == kWords.end()) throw std::logic_error("unsupported RCode type: " + word);
  return std::make_shared<RCodeClient>(it->second, "rcode://" + word);
}

ClientPtr WrapClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params) {
  std::set<uint16_t> types;
  if (ParamTrue(params, "disable-ipv4")) types.insert(kTypeA);
  if (ParamTrue(params, "disable-ipv6")) types.insert(kTypeAAAA);
  static const std::string kPrefix = "disable-qtype-";
  for (const auto& [k, v] : params) {
    if (k.rfind(kPrefix, 0) != 0 || v != "true") continue;
    std::string rest = k.substr(kPrefix.size());
    if (rest.empty() || rest.size() > 5 ||
        !std::all_of(rest.begin(), rest.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      continue;
    }
    unsigned long n = std::stoul(rest);
    if (n > 0xffff || !IsKnownType(static_cast<uint16_t>(n))) continue;
    types.insert(static_cast<uint16_t>(n));
  }
  if (types.empty()) return c;
  return std::make_shared<DisableTypesClient>(std::move(c), std::move(types));
}

ClientPtr WrapClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return c;
  netip::Prefix prefix;
  if (auto p = netip::ParsePrefix(it->second)) {
    prefix = *p;
  } else if (auto a = netip::ParseAddr(it->second)) {
    netip::Addr ip = a->WithZone("");
    prefix = netip::PrefixFrom(ip, ip.BitLen());
  } else {
    log::Warnln("DNS [%s] config with invalid ecs: %s", c->Address(), it->second);
    return c;
  }
  log::Debugln("DNS [%s] config with ecs: %s", c->Address(), prefix.String());
  return std::make_shared<Edns0SubnetClient>(std::move(c), prefix,
                                             ParamTrue(params, "ecs-override"));
}

ClientPtr RewrapClient(ClientPtr c, const std::map<std::string, std::string>& params) {
  while (auto inner = c->Unwrap()) c = inner;
  c = WrapClientWithEdns0Subnet(std::move(c), params);
  return WrapClientWithDisableTypes(std::move(c), params);
}

bool SetEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override_existing) {
  RR* opt = m.Opt();
  EdnsOption* ecs = nullptr;
  if (opt) {
    auto& o = std::get<OPT>(opt->data);
    for (auto& e : o.options) {
      if (e.code == kEdnsClientSubnet) {
        ecs = &e;
        break;
      }
    }
  }
  if (ecs && !override_existing) return false;
  if (!opt) {
    RR rr;
    rr.name = ".";
    rr.type = kTypeOPT;
    rr.cls = 0;
    rr.data = OPT{};
    m.additional.push_back(std::move(rr));
    opt = m.Opt();
  }
  auto& o = std::get<OPT>(opt->data);
  uint8_t scope = 0;
  if (!ecs) {
    o.options.push_back(EdnsOption{kEdnsClientSubnet, {}});
    ecs = &o.options.back();
  } else if (auto old = ParseClientSubnet(*ecs)) {
    scope = old->scope_prefix;
  }
  ClientSubnet cs;
  cs.family = prefix.addr().Is4() ? 1 : 2;
  cs.source_prefix = static_cast<uint8_t>(prefix.Bits());
  cs.scope_prefix = scope;
  cs.address = prefix.addr();
  auto packed = ClientSubnetOption(cs);
  if (packed) *ecs = *packed;
  return true;
}

// ---- wire exchange ----

namespace {

const Error& ErrReplyTooLarge() {
  static const Error e = Error::Wrap("dns: reply larger than 4096 bytes", ErrMalformed());
  return e;
}
const Error& ErrWrongQuestion() {
  static const Error e = Error::Wrap("dns: reply answers another question", ErrMalformed());
  return e;
}

constexpr size_t kUdpSize = 4096;

// The end of stream stays as it is, inside a field too.
Task<Status> ReadExact(net::Conn& c, std::span<uint8_t> b) {
  return net::ReadFull(c, b, net::PartialEOF::kAsIs);
}

Result<Msg> CheckReply(std::span<const uint8_t> wire, const Msg& query, ClientStats* stats) {
  auto r = Unpack(wire);
  if (!r) {
    if (stats) stats->bad_replies++;
    return Fail(r.error());
  }
  if (!query.questions.empty() && !r->questions.empty() &&
      (r->questions[0].type != query.questions[0].type ||
       r->questions[0].cls != query.questions[0].cls ||
       !boost::iequals(r->questions[0].name, query.questions[0].name))) {
    if (stats) stats->bad_replies++;
    return Fail(ErrWrongQuestion());
  }
  return r;
}

}  // namespace

Task<Result<Msg>> ExchangeOverConn(net::Conn& conn, bool udp, const Msg& query,
                                   ClientStats* stats) {
  auto wire = Pack(query);
  if (!wire) co_return Fail(wire.error());
  if (udp) {
    auto w = co_await conn.Write(*wire);
    if (!w) co_return Fail(w.error());
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await conn.Read(buf);
      if (!n) co_return Fail(n.error());
      if (*n < 2) {
        if (stats) stats->bad_replies++;
        co_return Fail(Error::Wrap("dns: short reply", ErrMalformed()));
      }
      // Replies of other ids may be late answers to earlier queries (or forgeries): skip them.
      if (((buf[0] << 8) | buf[1]) != query.header.id) continue;
      if (*n > kUdpSize) {
        if (stats) stats->bad_replies++;
        co_return Fail(ErrReplyTooLarge());
      }
      co_return CheckReply(std::span(buf).first(*n), query, stats);
    }
  }
  std::vector<uint8_t> framed;
  framed.reserve(wire->size() + 2);
  framed.push_back(static_cast<uint8_t>(wire->size() >> 8));
  framed.push_back(static_cast<uint8_t>(wire->size()));
  framed.insert(framed.end(), wire->begin(), wire->end());
  auto w = co_await conn.Write(framed);
  if (!w) co_return Fail(w.error());
  uint8_t len[2];
  if (auto s = co_await ReadExact(conn, len); !s) co_return Fail(s.error());
  size_t n = (len[0] << 8) | len[1];
  std::vector<uint8_t> body(n);
  if (auto s = co_await ReadExact(conn, body); !s) co_return Fail(s.error());
  auto r = CheckReply(body, query, stats);
  if (r && r->header.id != query.header.id) {
    if (stats) stats->bad_replies++;
    co_return Fail(ErrId());
  }
  co_return r;
}

Task<Result<Msg>> ExchangeOverPacket(net::PacketConn& pc, const netip::AddrPort& server,
                                     const Msg& query, ClientStats* stats) {
  auto wire = Pack(query);
  if (!wire) co_return Fail(wire.error());
  auto to = netip::UDPAddrFrom(server);
  auto w = co_await pc.WriteTo(*wire, *to);
  if (!w) co_return Fail(w.error());
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto got = co_await pc.ReadFrom(buf);
    if (!got) co_return Fail(got.error());
    // Only the server's datagrams count; others (and late replies of other ids) are skipped.
    auto from = got->addr ? got->addr->GetAddrPort() : std::nullopt;
    if (!from || from->addr().Unmap() != server.addr().Unmap() || from->port() != server.port()) {
      continue;
    }
    size_t n = got->n;
    if (n < 2) {
      if (stats) stats->bad_replies++;
      co_return Fail(Error::Wrap("dns: short reply", ErrMalformed()));
    }
    if (((buf[0] << 8) | buf[1]) != query.header.id) continue;
    if (n > kUdpSize) {
      if (stats) stats->bad_replies++;
      co_return Fail(ErrReplyTooLarge());
    }
    co_return CheckReply(std::span(buf).first(n), query, stats);
  }
}

// ---- plain client ----

namespace {

class PlainClient final : public Client {
 public:
  PlainClient(std::string host, uint16_t port, net::DialerPtr dialer, ResolverPtr resolver,
              std::string schema, std::shared_ptr<ClientStats> stats)
      : host_(std::move(host)),
        port_(port),
        dialer_(std::move(dialer)),
        resolver_(std::move(resolver)),
        schema_(std::move(schema)),
        stats_(std::move(stats)) {}

  std::string Address() const override {
    return schema_ + "://" + netip::JoinHostPort(host_, std::to_string(port_));
  }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
    if (schema_ == "udp") {
      auto r = co_await ExchangeUdp(ctx, m);
      if (!r || !r->header.truncated) co_return r;
      log::Debugln("[DNS] Truncated reply from %s:%d for %s over UDP, retrying over TCP", host_,
                   port_, m.questions.empty() ? std::string() : m.questions[0].String());
    }
    co_return co_await ExchangeTcp(ctx, m);
  }

 private:
  Task<Result<netip::AddrPort>> Server(const context::Context& ctx) {
    if (auto ip = netip::ParseAddr(host_)) co_return netip::AddrPort(ip->Unmap(), port_);
    if (!resolver_) co_return Fail(component::dialer::ErrNoResolver());
    auto ips = co_await resolver_->LookupIP(ctx, host_);
    if (!ips) co_return Fail(ips.error());
    if (ips->empty()) co_return Fail(Errorf("dns: no address for %s", host_));
    co_return netip::AddrPort((*ips)[0], port_);
  }

  Task<Result<Msg>> ExchangeUdp(const context::Context& ctx, const Msg& m) {
    auto server = co_await Server(ctx);
    if (!server) co_return Fail(server.error());
    const std::string network = "udp";
    const std::string any = ":0";
    auto pc = co_await dialer_->ListenPacket(ctx, network, any, *server);
    if (!pc) co_return Fail(pc.error());
    // A socket of our own is connected to the server, so that a refusal (an ICMP port
    // unreachable) ends the exchange at once instead of after the whole time-out.
    if (auto* udp = dynamic_cast<net::UDPConn*>(pc->get())) {
      boost::system::error_code ec;
      udp->Socket().connect(server->ToUdp(), ec);
    }
    auto [ectx, cancel] = context::WithTimeout(ctx, kDnsTimeout);
    auto r = co_await context::Run<Msg>(ectx, ExchangeOverPacket(**pc, *server, m, stats_.get()));
    cancel();
    (*pc)->Close();
    if (!r && ctx.Err()) co_return Fail(ctx.Err());
    co_return r;
  }

  Task<Result<Msg>> ExchangeTcp(const context::Context& ctx, const Msg& m) {
    const std::string network = "tcp";
    auto dest = netip::Destination::FromHost(host_, port_);
    auto conn = co_await dialer_->DialContext(ctx, network, dest);
    if (!conn) co_return Fail(conn.error());
    auto [ectx, cancel] = context::WithTimeout(ctx, kDnsTimeout);
    auto r = co_await context::Run<Msg>(ectx, ExchangeOverConn(**conn, false, m, stats_.get()));
    cancel();
    (*conn)->Close();
    if (!r && ctx.Err()) co_return Fail(ctx.Err());
    co_return r;
  }

  std::string host_;
  uint16_t port_;
  net::DialerPtr dialer_;
  ResolverPtr resolver_;
  std::string schema_;
  std::shared_ptr<ClientStats> stats_;
};

// A client for a transport that is not available in this build: every query fails.
class UnavailableClient final : public Client {
 public:
  UnavailableClient(std::string addr, Error err) : addr_(std::move(addr)), err_(std::move(err)) {}
  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(const context::Context&, const Msg&) override {
    co_return Fail(err_);
  }

 private:
  std::string addr_;
  Error err_;
};

Result<std::pair<std::string, uint16_t>> SplitAddr(const std::string& addr) {
  auto hp = netip::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(hp->port, &used);
    if (used != hp->port.size() || port > 65535) throw std::invalid_argument("port");
  } catch (...) {
    return Fail(Errorf("dns: bad port in %s", addr));
  }
  return std::make_pair(hp->host, static_cast<uint16_t>(port));
}

}  // namespace

ClientPtr NewClient(const std::string& addr, ResolverPtr resolver, const std::string& net,
                    const NameServer& ns, const ClientEnvPtr& env) {
  std::string schema = net.rfind("tcp", 0) == 0 ? "tcp" : "udp";
  auto hp = SplitAddr(addr);
  if (!hp) return std::make_shared<UnavailableClient>(schema + "://" + addr, hp.error());
  return std::make_shared<PlainClient>(hp->first, hp->second, env->dialer(resolver, ns), resolver,
                                       schema, env->stats);
}

std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, ResolverPtr resolver,
                                 const ClientEnvPtr& env) {
  std::vector<ClientPtr> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    ClientPtr c;
    if (s.Net == "tls") {
      c = NewDoTClient(s.Addr, resolver, s, env);
    } else if (s.Net == "https") {
      c = NewDoHClient(s.Addr, resolver, s, env);
    } else if (s.Net == "quic") {
      c = NewDoQClient(s.Addr, resolver, s, env);
    } else if (s.Net == "dhcp") {
      c = NewDhcpClient(s.Addr, env);
    } else if (s.Net == "rcode") {
      c = NewRCodeClient(s.Addr);
    } else if (s.Net == "system") {
      c = NewSystemClient(env);
    } else if (s.Net == "tailscale") {
      c = NewTailscaleClient(s.Addr, env->tailscale);
    } else {
      c = NewClient(s.Addr, resolver, s.Net, s, env);
    }
    out.push_back(RewrapClient(std::move(c), s.Params));
  }
  return out;
}

// ---- batch ----

Task<Result<BatchResult>> BatchExchange(const context::Context& ctx,
                                        const std::vector<ClientPtr>& clients, const Msg& m) {
  if (clients.empty()) co_return Fail(ErrAllFailed());
  auto [tctx, tcancel] = context::WithTimeout(ctx, kDnsTimeout);
  auto [bctx, bcancel] = context::WithCancel(tctx);
  struct State {
    std::mutex mu;
    std::optional<Msg> answer;
    Error first_err;
    std::atomic<bool> cacheable{true};
  };
  auto st = std::make_shared<State>();
  auto ex = co_await asio::this_coro::executor;
  std::string name = m.questions.empty() ? std::string() : NameNoDot(m.questions[0].name);
  std::string type = m.questions.empty() ? std::string() : TypeString(m.questions[0].type);
  // Clients are started in list order; a bare rcode client answers at once in this task, and the
  // tasks of the clients before it are cancelled on the way out.
  auto latch = std::make_shared<async::Latch>(clients.size());
  for (const auto& c : clients) {
    if (c->IsRcode()) {
      auto r = co_await c->ExchangeContext(bctx, m);
      bcancel();
      tcancel();
      if (!r) co_return Fail(r.error());
      co_return BatchResult{std::move(*r), false};
    }
    runtime::Spawn(
        ex,
        [c, st, latch, bctx = bctx, bcancel = bcancel, m, name, type]() -> Task<void> {
          log::Debugln("[DNS] resolve %s %s from %s", name, type, c->Address());
          auto r = co_await c->ExchangeContext(bctx, m);
          Error err;
          if (!r) {
            err = r.error();
          } else if (st->cacheable.load() && (r->header.rcode == kRcodeServerFailure ||
                                              r->header.rcode == kRcodeRefused)) {
            err = Error::New("server failure: " + RcodeString(r->header.rcode));
          }
          {
            std::lock_guard lk(st->mu);
            if (err) {
              if (!st->first_err) st->first_err = err;
            } else if (!st->answer) {
              log::Debugln("[DNS] %s --> %s from %s", name, MsgToLogString(*r), c->Address());
              st->answer = std::move(*r);
              bcancel();
            }
          }
          latch->CountDown();
        },
        "dns batch");
  }
  co_await latch->Wait();
  bcancel();
  tcancel();
  std::lock_guard lk(st->mu);
  if (st->answer) co_return BatchResult{std::move(*st->answer), st->cacheable.load()};
  if (st->first_err) co_return Fail(Errorf("%w, first error: %w", ErrAllFailed(), st->first_err));
  co_return Fail(ErrAllFailed());
}

// ---- tailscale ----

std::function<void()> TailscaleRegistry::Register(const std::string& name, ClientPtr client) {
  uint64_t id = ++next_id_;
  {
    std::unique_lock lk(mu_);
    entries_[name].push_back(Entry{id, std::move(client)});
  }
  return [this, name, id] {
    std::unique_lock lk(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    std::erase_if(it->second, [id](const Entry& e) { return e.id == id; });
    if (it->second.empty()) entries_.erase(it);
  };
}

ClientPtr TailscaleRegistry::Find(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() || it->second.empty() ? nullptr : it->second.back().client;
}

namespace {

class TailscaleClient final : public Client {
 public:
  TailscaleClient(std::string name, std::shared_ptr<TailscaleRegistry> registry)
      : name_(std::move(name)), registry_(std::move(registry)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
    ClientPtr c = registry_ ? registry_->Find(name_) : nullptr;
    if (!c) co_return Fail(Errorf("proxy %q does not provide Tailscale DNS", name_));
    co_return co_await c->ExchangeContext(ctx, m);
  }

 private:
  std::string name_;
  std::shared_ptr<TailscaleRegistry> registry_;
};

}  // namespace

ClientPtr NewTailscaleClient(std::string name, std::shared_ptr<TailscaleRegistry> registry) {
  return std::make_shared<TailscaleClient>(std::move(name), std::move(registry));
}

// ---- system ----

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word, addr;
    if (!(ls >> word) || word != "nameserver" || !(ls >> addr)) continue;
    auto a = netip::ParseAddr(addr);
    if (!a) continue;
    if (a->Is6() && !a->Is4In6()) {
      auto b = a->As16();
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) continue;  // site-local
    }
    std::string t = a->String();
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

namespace {

class ResolvConfServers final : public SystemServers {
 public:
  explicit ResolvConfServers(std::string path) : path_(std::move(path)) {}
  Result<std::vector<std::string>> Read() override {
    std::ifstream f(path_);
    if (!f) return Fail(Errorf("open %s: no such file", path_));
    std::stringstream ss;
    ss << f.rdbuf();
    return ParseResolvConf(ss.str());
  }

 private:
  std::string path_;
};

class SystemClient final : public Client {
 public:
  SystemClient(ClientEnvPtr env, std::vector<ClientPtr> default_ns, std::chrono::seconds refresh)
      : env_(std::move(env)),
        clock_(clock::Require(env_->clock, "system dns client")),
        default_ns_(std::move(default_ns)),
        refresh_(refresh) {}

  std::string Address() const override {
    auto clients =
        const_cast<SystemClient*>(this)->Current(false).value_or(std::vector<ClientPtr>{});
    bool fallback = clients.empty() && !default_ns_.empty();
    if (fallback) clients = default_ns_;
    std::string joined;
    for (const auto& c : clients) {
      if (!joined.empty()) joined += ",";
      joined += c->Address();
    }
    return "system" + std::string(fallback ? "[defaultNS]" : "") + "(" + joined + ")";
  }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
    auto current = Current(true);
    auto clients = current.value_or(std::vector<ClientPtr>{});
    if (clients.empty() && !default_ns_.empty()) {
      if (!warned_.exchange(true)) {
        log::Warnln("[DNS] no system DNS server is usable, asking the built-in fallback servers");
      }
      clients = default_ns_;
    } else if (!current) {
      co_return Fail(current.error());
    } else if (!clients.empty()) {
      warned_ = false;
    }
    auto r = co_await BatchExchange(ctx, clients, m);
    if (!r) co_return Fail(r.error());
    co_return std::move(r->msg);
  }

 private:
  struct Entry {
    uint32_t disable_times = 0;
    ClientPtr client;
  };

  clock::TimePoint Now() const { return clock_->Now(); }

  // getDnsClients; refreshes only when `refresh` is set (Address never reads the system). A failed
  // refresh is the error only when no server is left.
  Result<std::vector<ClientPtr>> Current(bool refresh) {
    std::lock_guard lk(mu_);
    Error err;
    if (refresh && env_->system_servers && (!flushed_ || Now() - last_flush_ > refresh_)) {
      auto listed = env_->system_servers->Read();
      if (!listed) {
        err = listed.error();
      } else {
        std::string joined;
        for (const auto& a : *listed) joined += (joined.empty() ? "" : " ") + a;
        log::Debugln("[DNS] system dns update to [%s]", joined);
        for (const auto& a : *listed) {
          if (env_->system_servers->IsBlacklisted(a) || clients_.contains(a)) continue;
          NameServer ns;
          ns.Net = "udp";
          ns.Addr = netip::JoinHostPort(a, "53");
          auto made = Transform({ns}, nullptr, env_);
          clients_[a] = Entry{0, made.front()};
        }
        bool available = false;
        for (auto it = clients_.begin(); it != clients_.end();) {
          if (std::find(listed->begin(), listed->end(), it->first) != listed->end()) {
            it->second.disable_times = 0;
            available = true;
          } else if (it->second.disable_times > 12) {
            it = clients_.erase(it);
            continue;
          } else {
            it->second.disable_times++;
          }
          ++it;
        }
        if (available) {
          last_flush_ = Now();
          flushed_ = true;
        }
      }
    }
    std::vector<ClientPtr> out;
    for (const auto& [a, e] : clients_) {
      if (e.disable_times == 0) out.push_back(e.client);
    }
    if (err && out.empty()) return Fail(err);
    return out;
  }

  ClientEnvPtr env_;
  clock::ClockPtr clock_;
  std::vector<ClientPtr> default_ns_;
  std::chrono::seconds refresh_;
  std::mutex mu_;
  std::map<std::string, Entry> clients_;
  clock::TimePoint last_flush_{};
  bool flushed_ = false;
  std::atomic<bool> warned_{false};
};

}  // namespace

std::shared_ptr<SystemServers> NewResolvConfServers(std::string path) {
  return std::make_shared<ResolvConfServers>(std::move(path));
}

ClientPtr NewSystemClient(const ClientEnvPtr& env, std::vector<ClientPtr> default_ns,
                          std::chrono::seconds refresh) {
  return std::make_shared<SystemClient>(env, std::move(default_ns), refresh);
}

}  // namespace orvane::dns
