#include <random>

#include "common/strings/strings.h"
#include "common/utils/uuid.h"
#include "dns/msgutil.h"
#include "dns/server/server.h"
#include "log/log.h"

namespace orvane::dns::server {

namespace {

constexpr uint32_t kHostsTTL = 10;

// The header of a locally made answer: a reply to the request, NOERROR, authoritative, with
// recursion available.
void MakeLocalReply(Msg& m, const Msg& request) {
  m.SetReply(request);
  m.header.rcode = kRcodeSuccess;
  m.header.authoritative = true;
  m.header.recursion_available = true;
}

RR AddrRecord(const std::string& owner, const netip::Addr& ip, uint32_t ttl) {
  RR rr;
  rr.name = owner;
  rr.cls = kClassINET;
  rr.ttl = ttl;
  if (ip.Is4()) {
    rr.type = kTypeA;
    rr.data = A{ip};
  } else {
    rr.type = kTypeAAAA;
    rr.data = AAAA{ip};
  }
  return rr;
}

RR CnameRecord(const std::string& owner, const std::string& target) {
  RR rr;
  rr.name = owner;
  rr.type = kTypeCNAME;
  rr.cls = kClassINET;
  rr.ttl = kHostsTTL;
  rr.data = CNAME{Fqdn(target)};
  return rr;
}

}  // namespace

namespace {
// A random version-4 UUID naming one served message in log lines. It needs no secrecy, so a
// per-thread generator seeded once from the system stands in for the cryptographic one, which
// takes a process-wide lock on every call.
utils::UUID MessageId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  utils::UUID u;
  const uint64_t a = rng(), b = rng();
  for (int i = 0; i < 8; ++i) {
    u.bytes[i] = static_cast<uint8_t>(a >> (8 * i));
    u.bytes[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}
}  // namespace

const Error& ErrNoQuestion() {
  static const Error e = Error::New("at least one question is required");
  return e;
}

Handler::Handler(ResolverPtr resolver, std::shared_ptr<const ResolverEnhancer> enhancer,
                 std::shared_ptr<const ResolverFront> front)
    : resolver_(std::move(resolver)), enhancer_(std::move(enhancer)), front_(std::move(front)) {
  if (enhancer_->UseHosts() && front_) steps_.push_back(Step::kHosts);
  if (enhancer_->Mode() == DNSMode::kFakeIP) steps_.push_back(Step::kFakeIP);
  if (enhancer_->Mode() != DNSMode::kNormal) steps_.push_back(Step::kMapping);
  steps_.push_back(Step::kResolver);
}

Task<Result<Msg>> Handler::Handle(DnsContext& ctx, const Msg& request) const {
  return Run(0, ctx, request);
}

std::optional<Result<Msg>> Handler::TryHandle(DnsContext& ctx, const Msg& request) const {
  return TryRun(0, ctx, request);
}

Task<Result<Msg>> Handler::Run(size_t at, DnsContext& ctx, const Msg& r) const {
  switch (steps_[at]) {
    case Step::kHosts:
      return Hosts(at + 1, ctx, r);
    case Step::kFakeIP:
      return FakeIP(at + 1, ctx, r);
    case Step::kMapping:
      return Mapping(at + 1, ctx, r);
    case Step::kResolver:
    default:
      return Resolve(ctx, r);
  }
}

// Hosts step without its next step: the local answer, or (in *alias) the request for the alias
// target, or nothing when the request goes on unchanged.
std::optional<Msg> Handler::HostsLocal(DnsContext& ctx, const Msg& r,
                                       std::optional<Msg>* alias) const {
  const Question& q = r.questions[0];
  if (!IsIPRequest(q)) return std::nullopt;
  const std::string host = std::string(strings::TrimRight(q.name, "."));
  const bool want_domain = q.type != kTypeA && q.type != kTypeAAAA;
  auto [entry, found] = front_->SearchHosts(host, want_domain);
  if (found) {
    Msg m = r;
    if (q.type == kTypeA || q.type == kTypeAAAA) {
      const bool v4 = q.type == kTypeA;
      for (const auto& ip : entry->IPs) {
        if (ip.Is4() != v4) continue;
        m.answers.push_back(AddrRecord(q.name, ip, kHostsTTL));
        enhancer_->InsertHostByIP(ip, host);
      }
    } else {
      m.answers.insert(m.answers.begin(), CnameRecord(q.name, entry->Domain));
    }
    ctx.tp = "host";
    MakeLocalReply(m, r);
    return m;
  }
  if (entry && entry->IsDomain) {
    // An alias whose target has no entry: ask for the target, answer for the name asked.
    Msg a = r;
    a.questions[0].name = Fqdn(entry->Domain);
    *alias = std::move(a);
  }
  return std::nullopt;
}

void Handler::FinishAlias(const Msg& r, const std::string& domain, Msg& answer) const {
  answer.header.id = r.header.id;
  answer.questions = r.questions;
  answer.answers.insert(answer.answers.begin(), CnameRecord(r.questions[0].name, domain));
}

Task<Result<Msg>> Handler::Hosts(size_t at, DnsContext& ctx, const Msg& r) const {
  std::optional<Msg> alias;
  if (auto local = HostsLocal(ctx, r, &alias)) co_return std::move(*local);
  if (!alias) co_return co_await Run(at, ctx, r);
  auto res = co_await Run(at, ctx, *alias);
  if (!res) co_return res;
  FinishAlias(r, std::string(strings::TrimRight(alias->questions[0].name, ".")), *res);
  co_return res;
}

Handler::FakeDecision Handler::FakeLocal(DnsContext& ctx, const Msg& r, Msg* out) const {
  const Question& q = r.questions[0];
  const std::string host = std::string(strings::TrimRight(q.name, "."));
  const auto& skipper = enhancer_->Skipper();
  if (skipper && skipper->ShouldSkipped(host)) return FakeDecision::kNext;
  component::fakeip::PoolPtr pool;
  switch (q.type) {
    case kTypeA:
      pool = enhancer_->Pool();
      break;
    case kTypeAAAA:
      pool = enhancer_->Pool6();
      break;
    case kTypeSVCB:
    case kTypeHTTPS:
      return FakeDecision::kEmpty;
    default:
      return FakeDecision::kNext;
  }
  if (!pool) return FakeDecision::kEmpty;
  Msg m = r;
  m.answers.clear();
  m.answers.push_back(AddrRecord(q.name, pool->Lookup(host), enhancer_->FakeIPTTL()));
  ctx.tp = "fakeip";
  SetMsgTTL(m, enhancer_->FakeIPTTL());
  MakeLocalReply(m, r);
  *out = std::move(m);
  return FakeDecision::kAnswer;
}

Task<Result<Msg>> Handler::FakeIP(size_t at, DnsContext& ctx, const Msg& r) const {
  Msg m;
  switch (FakeLocal(ctx, r, &m)) {
    case FakeDecision::kAnswer:
      co_return m;
    case FakeDecision::kEmpty:
      co_return HandleMsgWithEmptyAnswer(r);
    case FakeDecision::kNext:
    default:
      co_return co_await Run(at, ctx, r);
  }
}

void Handler::RecordMapping(const Msg& r, const Msg& answer) const {
  const std::string host = std::string(strings::TrimRight(r.questions[0].name, "."));
  for (const auto& rr : answer.answers) {
    netip::Addr ip;
    if (const auto* a = std::get_if<A>(&rr.data)) {
      ip = a->addr;
    } else if (const auto* aaaa = std::get_if<AAAA>(&rr.data)) {
      ip = aaaa->addr;
    } else {
      continue;
    }
    if (!ip.IsValid() || !ip.IsGlobalUnicast()) continue;
    enhancer_->InsertHostByIP(ip.Unmap(), host);
  }
}

Task<Result<Msg>> Handler::Mapping(size_t at, DnsContext& ctx, const Msg& r) const {
  if (!IsIPRequest(r.questions[0])) co_return co_await Run(at, ctx, r);
  auto res = co_await Run(at, ctx, r);
  if (!res) co_return res;
  RecordMapping(r, *res);
  co_return res;
}

void Handler::FinishResolved(const Msg& r, Msg& answer) const {
  const uint8_t rcode = answer.header.rcode;
  answer.SetReply(r);
  answer.header.rcode = rcode;
  answer.header.authoritative = true;
}

Task<Result<Msg>> Handler::Resolve(DnsContext& ctx, const Msg& r) const {
  ctx.tp = "raw";
  const Question& q = r.questions[0];
  if (!enhancer_->IPv6() && q.type == kTypeAAAA) co_return HandleMsgWithEmptyAnswer(r);
  auto res = co_await resolver_->ExchangeContext(ctx.ctx, r);
  if (!res) {
    log::Debugln("[DNS Server] Exchange %s failed: %v", q.String(), res.error().Text());
    co_return res;
  }
  FinishResolved(r, *res);
  co_return res;
}

std::optional<Result<Msg>> Handler::TryRun(size_t at, DnsContext& ctx, const Msg& r) const {
  switch (steps_[at]) {
    case Step::kHosts: {
      std::optional<Msg> alias;
      if (auto local = HostsLocal(ctx, r, &alias)) return Result<Msg>(std::move(*local));
      if (!alias) return TryRun(at + 1, ctx, r);
      auto res = TryRun(at + 1, ctx, *alias);
      if (res && *res)
        FinishAlias(r, std::string(strings::TrimRight(alias->questions[0].name, ".")), **res);
      return res;
    }
    case Step::kFakeIP: {
      Msg m;
      switch (FakeLocal(ctx, r, &m)) {
        case FakeDecision::kAnswer:
          return Result<Msg>(std::move(m));
        case FakeDecision::kEmpty:
          return Result<Msg>(HandleMsgWithEmptyAnswer(r));
        case FakeDecision::kNext:
        default:
          return TryRun(at + 1, ctx, r);
      }
    }
    case Step::kMapping: {
      auto res = TryRun(at + 1, ctx, r);
      if (res && *res && IsIPRequest(r.questions[0])) RecordMapping(r, **res);
      return res;
    }
    case Step::kResolver:
    default: {
      ctx.tp = "raw";
      bool handled = false;
      auto hit = TryFreshHit(r, &handled);
      if (handled) {
        if (!hit) return std::nullopt;
        return Result<Msg>(ServeHit(*hit, r));
      }
      return Result<Msg>(HandleMsgWithEmptyAnswer(r));  // AAAA with IPv6 off
    }
  }
}

std::optional<Resolver::FreshHit> Handler::TryFreshHit(const Msg& r, bool* handled) const {
  *handled = false;
  if (!enhancer_->IPv6() && r.questions[0].type == kTypeAAAA) return std::nullopt;
  *handled = true;
  return resolver_->FreshFromCache(r.questions[0]);
}

Msg Handler::ServeHit(const Resolver::FreshHit& hit, const Msg& r) const {
  Msg m = resolver_->ServeHit(hit, r);
  FinishResolved(r, m);
  return m;
}

namespace {
// When the request has an OPT record and the answer none, the answer gets the server's own.
void AddOpt(const Msg& request, Msg& answer) {
  const RR* ropt = request.Opt();
  if (!ropt || answer.Opt()) return;
  RR opt;
  opt.name = ".";
  opt.type = kTypeOPT;
  opt.cls = 1232;
  opt.ttl = ropt->ttl & kEdnsDo;
  opt.data = OPT{};
  answer.additional.push_back(std::move(opt));
}
}  // namespace

std::optional<Result<Msg>> ChainService::TryServeMsg(const context::Context& ctx,
                                                     const Msg& request) const {
  if (request.questions.empty()) return Result<Msg>(Fail(ErrNoQuestion()));
  DnsContext dctx{ctx, MessageId(), {}};
  auto res = h_->TryHandle(dctx, request);
  if (res && *res) AddOpt(request, **res);
  return res;
}

namespace {

// The wire form of one stored answer as the resolver-only chain serves it for one shape of
// request, with where its TTLs sit. Packing is most of the cost of a cache hit, and everything
// in the packed reply but the id and the TTLs follows from the stored answer and the request's
// question, opcode, RD and CD flags and OPT record (its presence and DO bit).
struct WireTemplate {
  std::shared_ptr<const Msg> stored;  // held, so the address cannot name another answer
  std::string name;
  uint16_t type = 0, cls = 0;
  uint8_t opcode = 0;
  bool rd = false, cd = false, opt = false, dnssec_ok = false;
  Bytes wire;
  struct Ttl {
    uint32_t offset, ttl, section_min;
  };
  std::vector<Ttl> ttls;

  bool Fits(const std::shared_ptr<const Msg>& msg, const Msg& r) const {
    const Question& q = r.questions[0];
    const RR* ropt = r.Opt();
    return stored == msg && type == q.type && cls == q.cls && opcode == r.header.opcode &&
           rd == r.header.recursion_desired && cd == r.header.checking_disabled &&
           opt == (ropt != nullptr) && dnssec_ok == (ropt && (ropt->ttl & kEdnsDo)) &&
           name == q.name;
  }
};

// Reads the packed reply's record headers: the offset of every TTL, in section order. False
// when the bytes do not hold the sections' counts (then no template is kept).
bool FindTtls(const Bytes& w, const Msg& packed, std::vector<uint32_t>& offsets) {
  auto u16 = [&w](size_t at) { return static_cast<size_t>((w[at] << 8) | w[at + 1]); };
  if (w.size() < 12) return false;
  if (u16(4) != packed.questions.size() || u16(6) != packed.answers.size() ||
      u16(8) != packed.authority.size() || u16(10) != packed.additional.size()) {
    return false;
  }
  size_t pos = 12;
  auto skip_name = [&w, &pos]() {
    while (pos < w.size()) {
      const uint8_t len = w[pos];
      if ((len & 0xc0) == 0xc0) {
        pos += 2;
        return pos <= w.size();
      }
      if (len == 0) {
        pos += 1;
        return true;
      }
      pos += 1 + len;
    }
    return false;
  };
  for (size_t i = 0; i < packed.questions.size(); ++i) {
    if (!skip_name() || pos + 4 > w.size()) return false;
    pos += 4;
  }
  const size_t records = packed.answers.size() + packed.authority.size() + packed.additional.size();
  for (size_t i = 0; i < records; ++i) {
    if (!skip_name() || pos + 10 > w.size()) return false;
    offsets.push_back(static_cast<uint32_t>(pos + 4));
    pos += 10 + u16(pos + 8);
    if (pos > w.size()) return false;
  }
  return pos == w.size();
}

// One table per serving thread, of sets of a few templates each, the set chosen by the stored
// answer's address. A direct-mapped table of about twice as many slots as names kept a third of
// a thousand names colliding with another, each of those packed again on nearly every hit; with
// four ways a set overflows only when five busy answers land on it, and then its least recently
// served template is replaced.
constexpr size_t kWireWays = 4;
constexpr size_t kWireSets = 1024;
struct WireSet {
  WireTemplate way[kWireWays];
  uint64_t served[kWireWays] = {};  // the thread's count at this template's last hit
};

// The template that fits this stored answer and request (fits set), else the one of its set to
// replace.
WireTemplate& WireSlot(const std::shared_ptr<const Msg>& stored, const Msg& request, bool* fits) {
  thread_local std::unique_ptr<WireSet[]> sets(new WireSet[kWireSets]);
  thread_local uint64_t count = 0;
  const auto h = reinterpret_cast<uintptr_t>(stored.get()) * uintptr_t{0x9e3779b97f4a7c15};
  WireSet& set = sets[(h >> 32) % kWireSets];
  size_t victim = 0;
  for (size_t i = 0; i < kWireWays; ++i) {
    if (set.way[i].stored == stored && set.way[i].Fits(stored, request)) {
      set.served[i] = ++count;
      *fits = true;
      return set.way[i];
    }
    if (set.served[i] < set.served[victim]) victim = i;
  }
  set.served[victim] = ++count;
  *fits = false;
  return set.way[victim];
}

}  // namespace

Service::UdpAnswer ChainService::TryServeUdp(const context::Context& ctx,
                                             const Msg& request) const {
  if (request.questions.empty() || !h_->ResolverOnly()) return {{}, TryServeMsg(ctx, request)};
  bool handled = false;
  auto hit = h_->TryFreshHit(request, &handled);
  if (!handled) return {{}, TryServeMsg(ctx, request)};
  if (!hit) return {};
  bool print = false, publish = false;
  const bool logged = log::detail::Wanted(log::LogLevel::kDebug, &print, &publish);
  bool fits = false;
  WireTemplate& t = WireSlot(*hit->stored, request, &fits);
  if (logged || !fits) {
    // The answer the chain gives, packed here once (its hit line is logged as always).
    Msg m = h_->ServeHit(*hit, request);
    AddOpt(request, m);
    if (logged) return {{}, Result<Msg>(std::move(m))};
    auto packed = Pack(m);
    std::vector<uint32_t> offsets;
    t = WireTemplate{};
    if (!packed || !FindTtls(*packed, m, offsets)) return {{}, Result<Msg>(std::move(m))};
    const Question& q = request.questions[0];
    const RR* ropt = request.Opt();
    t.stored = *hit->stored;
    t.name = q.name;
    t.type = q.type;
    t.cls = q.cls;
    t.opcode = request.header.opcode;
    t.rd = request.header.recursion_desired;
    t.cd = request.header.checking_disabled;
    t.opt = ropt != nullptr;
    t.dnssec_ok = ropt && (ropt->ttl & kEdnsDo);
    t.wire = std::move(*packed);
    // Records past the stored ones (the OPT record added here) keep their TTL field.
    const Msg& s = **hit->stored;
    size_t k = 0;
    for (const auto* sec : {&s.answers, &s.authority, &s.additional}) {
      const uint32_t min = MinimalTTL(*sec);
      for (const auto& rr : *sec) t.ttls.push_back({offsets[k++], rr.ttl, min});
    }
  }
  // A reply over the request's UDP size is cut by the server's usual path.
  if (t.wire.size() > RequestUdpSize(request)) {
    Msg m = h_->ServeHit(*hit, request);
    AddOpt(request, m);
    return {{}, Result<Msg>(std::move(m))};
  }
  Bytes out = t.wire;
  out[0] = static_cast<uint8_t>(request.header.id >> 8);
  out[1] = static_cast<uint8_t>(request.header.id);
  for (const auto& x : t.ttls) {
    const uint32_t v = UpdatedTTL(x.ttl, x.section_min, hit->remaining);
    out[x.offset] = static_cast<uint8_t>(v >> 24);
    out[x.offset + 1] = static_cast<uint8_t>(v >> 16);
    out[x.offset + 2] = static_cast<uint8_t>(v >> 8);
    out[x.offset + 3] = static_cast<uint8_t>(v);
  }
  return {std::move(out), std::nullopt};
}

Task<Result<Msg>> ChainService::ServeMsg(const context::Context& ctx, const Msg& request) const {
  if (request.questions.empty()) co_return Fail(ErrNoQuestion());
  DnsContext dctx{ctx, MessageId(), {}};
  auto res = co_await h_->Handle(dctx, request);
  if (!res) co_return res;
  AddOpt(request, *res);
  co_return res;
}

}  // namespace orvane::dns::server
