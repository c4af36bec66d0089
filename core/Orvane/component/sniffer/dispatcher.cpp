#include "component/sniffer/dispatcher.h"

#include <algorithm>

#include "constant/inbound_type.h"
#include "log/log.h"

namespace orvane::component::sniffer {

namespace {

std::string_view NetworkText(constant::NetWork n) {
  switch (n) {
    case constant::NetWork::kTCP:
      return "tcp";
    case constant::NetWork::kUDP:
      return "udp";
    default:
      return "all";
  }
}

bool Serves(const constant::sniffer::Sniffer& s, constant::NetWork want, uint16_t port) {
  auto n = s.SupportNetwork();
  return (n == want || n == constant::NetWork::kAllNet) && s.SupportPort(port);
}

size_t NextPow2(size_t n) {
  size_t p = 1;
  while (p < n) {
    if (p > (SIZE_MAX >> 1)) return n;
    p <<= 1;
  }
  return p;
}

}  // namespace

size_t SkipKeyHash::operator()(const SkipKey& k) const { return k.addr.Hash() * 31 + k.port; }

Result<constant::sniffer::SnifferPtr> NewSniffer(Type t, const SnifferConfig& cfg,
                                                 const ClockPtr& clock) {
  switch (t) {
    case Type::kTLS:
      return std::make_shared<TLSSniffer>(cfg.Ports);
    case Type::kHTTP:
      return std::make_shared<HTTPSniffer>(cfg.Ports);
    case Type::kQUIC:
      return std::make_shared<QUICSniffer>(cfg.Ports, clock);
  }
  return Fail(ErrUnsupportedSniffer());
}

Dispatcher::Dispatcher(ClockPtr clock) : clock_(std::move(clock)) {
  using Cache = lru::LruCache<SkipKey, uint8_t, SkipKeyHash>;
  skip_list_ =
      std::make_unique<Cache>(std::initializer_list<lru::Option<SkipKey, uint8_t, SkipKeyHash>>{
          Cache::WithSize(kSkipListSize), Cache::WithAge(kSkipListAge), Cache::WithClock(clock_)});
}

Result<DispatcherPtr> NewDispatcher(const Config& cfg, ClockPtr clock) {
  DispatcherPtr d(new Dispatcher(clock));
  d->enable_ = cfg.Enable;
  d->force_domain_ = cfg.ForceDomain;
  d->skip_src_address_ = cfg.SkipSrcAddress;
  d->skip_dst_address_ = cfg.SkipDstAddress;
  d->skip_domain_ = cfg.SkipDomain;
  d->force_dns_mapping_ = cfg.ForceDnsMapping;
  d->parse_pure_ip_ = cfg.ParsePureIp;
  for (Type t : {Type::kTLS, Type::kHTTP, Type::kQUIC}) {
    auto it = cfg.Sniffers.find(t);
    if (it == cfg.Sniffers.end()) continue;
    auto s = NewSniffer(t, it->second, clock);
    if (!s) {
      log::Errorln("Sniffer name[%s] is error", constant::sniffer::String(t));
      return Fail(s.error());
    }
    d->sniffers_.push_back({*s, it->second});
  }
  if (cfg.Sniffers.size() > d->sniffers_.size()) {
    for (const auto& [t, c] : cfg.Sniffers) {
      if (t != Type::kTLS && t != Type::kHTTP && t != Type::kQUIC) {
        log::Errorln("Sniffer name[%s] is error", constant::sniffer::String(t));
        break;
      }
    }
    return Fail(ErrUnsupportedSniffer());
  }
  return d;
}

bool Dispatcher::ForceSniff(const std::string& host) const {
  return std::any_of(force_domain_.begin(), force_domain_.end(),
                     [&](const auto& m) { return m->MatchDomain(host); });
}

bool Dispatcher::ShouldOverride(const constant::Metadata& m) const {
  for (const auto& s : skip_dst_address_) {
    if (s->MatchIp(m.dst_ip)) return false;
  }
  for (const auto& s : skip_src_address_) {
    if (s->MatchIp(m.src_ip)) return false;
  }
  if (m.host.empty() && parse_pure_ip_) return true;
  if (m.dns_mode == constant::DNSMode::kMapping && force_dns_mapping_) return true;
  return ForceSniff(m.host);
}

bool Dispatcher::DomainCanReplace(const std::string& host) const {
  if (!IsValidSniffHost(host)) return false;
  return std::none_of(skip_domain_.begin(), skip_domain_.end(),
                      [&](const auto& m) { return m->MatchDomain(host); });
}

void Dispatcher::ReplaceDomain(constant::Metadata& m, const std::string& host,
                               bool override_dest) const {
  m.sniff_host = host;
  if (override_dest) {
    log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]",
                 NetworkText(m.net_work), m.SourceDetail(), m.RemoteAddress(), m.host, host);
    m.host = host;
    m.dst_ip = netip::Addr();
  }
  m.dns_mode = constant::DNSMode::kNormal;
}

void Dispatcher::CacheSniffFailed(const SkipKey& key) {
  skip_list_->Compute(key, [](const uint8_t& old, bool loaded) {
    uint8_t n = loaded ? old : 0;
    return std::make_pair(static_cast<uint8_t>(n <= kSkipAfterFailures ? n + 1 : n), false);
  });
}

uint8_t Dispatcher::Failures(const netip::Addr& ip, uint16_t port) {
  auto [v, ok] = skip_list_->Get(SkipKey{ip.Unmap(), port});
  return ok ? v : 0;
}

net::Task<Dispatcher::Sniffed> Dispatcher::SniffDomain(net::wrap::BufferedConn& conn,
                                                       const constant::Metadata& m) {
  struct Candidate {
    const ConfiguredSniffer* s;
    int64_t want;
  };
  std::vector<Candidate> candidates;
  for (const auto& s : sniffers_) {
    if (Serves(*s.sniffer, constant::NetWork::kTCP, m.dst_port)) candidates.push_back({&s, 1});
  }
  if (candidates.empty()) co_return Sniffed{{}, nullptr, ErrAllSnifferFailed()};
  auto fail_read = [&](const Error& e) {
    log::Debugln("[Sniffer] [%s] the data length not enough, error: %v", m.dst_ip.String(), e);
    return Sniffed{{}, nullptr, e};
  };
  (void)conn.SetReadDeadline(clock_->Now() + kSniffWait);
  auto first = co_await conn.Peek(1);
  (void)conn.SetReadDeadline({});
  if (!first) co_return fail_read(first.error());
  const net::TimePoint deadline = clock_->Now() + kSniffWait;
  size_t n = conn.Buffered();
  for (;;) {
    if (candidates.empty()) co_return Sniffed{{}, nullptr, ErrAllSnifferFailed()};
    if (n > kMaxSniffBytes && conn.Buffered() < n) {
      co_return Sniffed{{}, nullptr, Error::New("bufio: buffer full")};
    }
    if (conn.Size() < n) conn.Grow(NextPow2(n));
    (void)conn.SetReadDeadline(deadline);
    auto peeked = co_await conn.Peek(n);
    (void)conn.SetReadDeadline({});
    if (!peeked) co_return fail_read(peeked.error());
    auto all = co_await conn.Peek(conn.Buffered());
    if (!all) co_return fail_read(all.error());
    std::span<const uint8_t> data = *all;
    std::vector<Candidate> next;
    for (const auto& c : candidates) {
      if (c.want > static_cast<int64_t>(data.size())) {
        next.push_back(c);
        continue;
      }
      SniffResult r = c.s->sniffer->SniffData(data);
      if (r.Ok()) {
        if (IsValidSniffHost(r.host)) co_return Sniffed{r.host, &c.s->config, Error()};
        continue;
      }
      if (r.need > static_cast<int64_t>(data.size())) next.push_back({c.s, r.need});
    }
    candidates = std::move(next);
    if (candidates.empty()) continue;
    int64_t want = candidates[0].want;
    for (const auto& c : candidates) want = std::min(want, c.want);
    n = static_cast<size_t>(want);
  }
}

net::Task<bool> Dispatcher::TCPSniff(std::shared_ptr<net::wrap::BufferedConn> conn,
                                     constant::Metadata& m) {
  if (!ShouldOverride(m)) co_return false;
  bool any = std::any_of(sniffers_.begin(), sniffers_.end(), [&](const auto& s) {
    return Serves(*s.sniffer, constant::NetWork::kTCP, m.dst_port);
  });
  if (!any) co_return false;
  const bool forced = ForceSniff(m.host);
  const SkipKey key{m.dst_ip.Unmap(), m.dst_port};
  if (!forced) {
    auto [count, ok] = skip_list_->Get(key);
    if (ok && count > kSkipAfterFailures) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures",
                   netip::AddrPort(key.addr, key.port).String());
      co_return false;
    }
  }
  Sniffed s = co_await SniffDomain(*conn, m);
  if (s.err) {
    if (!forced) CacheSniffFailed(key);
    std::string dst = !m.host.empty() ? m.host : m.dst_ip.IsValid() ? m.dst_ip.String() : "<nil>";
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]",
                 m.src_ip.String(), m.src_port, dst, m.dst_port);
    co_return false;
  }
  if (DomainCanReplace(s.host)) {
    skip_list_->Delete(key);
    ReplaceDomain(m, s.host, s.config->OverrideDest);
    co_return true;
  }
  log::Debugln("[Sniffer] Skip sni[%s]", s.host);
  co_return false;
}

constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapter& packet,
                                               constant::PacketSenderPtr sender) {
  const constant::MetadataPtr& mp = packet.Metadata();
  if (!mp || !ShouldOverride(*mp)) return sender;
  for (const auto& s : sniffers_) {
    if (!Serves(*s.sniffer, constant::NetWork::kUDP, mp->dst_port)) continue;
    const bool override_dest = s.config.OverrideDest;
    // A flow may outlive a reload that replaces the dispatcher: the callback keeps it alive.
    constant::sniffer::ReplaceDomain replace = [self = shared_from_this(), override_dest](
                                                   constant::Metadata& m, const std::string& host) {
      if (self->DomainCanReplace(host)) {
        self->ReplaceDomain(m, host, override_dest);
      } else {
        log::Debugln("[Sniffer] Skip sni[%s]", host);
      }
    };
    if (auto* multi = dynamic_cast<const constant::sniffer::MultiPacketSniffer*>(s.sniffer.get())) {
      return multi->WrapperSender(std::move(sender), std::move(replace));
    }
    SniffResult r = s.sniffer->SniffData(packet.Data());
    if (r.Ok()) {
      replace(*mp, r.host);
      break;
    }
  }
  return sender;
}

}  // namespace orvane::component::sniffer
