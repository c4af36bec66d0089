#include <random>

#include "common/utils/uuid.h"
#include "dns/msgutil.h"
#include "dns/server/server.h"
#include "log/log.h"

namespace orvane::dns::server {

namespace {

constexpr uint32_t kHostsTTL = 10;

std::string TrimDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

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
  const std::string host = TrimDots(q.name);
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
  FinishAlias(r, TrimDots(alias->questions[0].name), *res);
  co_return res;
}

Handler::FakeDecision Handler::FakeLocal(DnsContext& ctx, const Msg& r, Msg* out) const {
  const Question& q = r.questions[0];
  const std::string host = TrimDots(q.name);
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
  const std::string host = TrimDots(r.questions[0].name);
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
      if (res && *res) FinishAlias(r, TrimDots(alias->questions[0].name), **res);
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
      if (!enhancer_->IPv6() && r.questions[0].type == kTypeAAAA) {
        return Result<Msg>(HandleMsgWithEmptyAnswer(r));
      }
      auto hit = resolver_->ExchangeFromCache(r);
      if (!hit) return std::nullopt;
      FinishResolved(r, *hit);
      return Result<Msg>(std::move(*hit));
    }
  }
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

Task<Result<Msg>> ChainService::ServeMsg(const context::Context& ctx, const Msg& request) const {
  if (request.questions.empty()) co_return Fail(ErrNoQuestion());
  DnsContext dctx{ctx, MessageId(), {}};
  auto res = co_await h_->Handle(dctx, request);
  if (!res) co_return res;
  AddOpt(request, *res);
  co_return res;
}

}  // namespace orvane::dns::server
