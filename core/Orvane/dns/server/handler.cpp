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
std::string MessageId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  utils::UUID u;
  const uint64_t a = rng(), b = rng();
  for (int i = 0; i < 8; ++i) {
    u.bytes[i] = static_cast<uint8_t>(a >> (8 * i));
    u.bytes[8 + i] = static_cast<uint8_t>(b >> (8 * i));
  }
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u.String();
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

Task<Result<Msg>> Handler::Hosts(size_t at, DnsContext& ctx, const Msg& r) const {
  const Question& q = r.questions[0];
  if (!IsIPRequest(q)) co_return co_await Run(at, ctx, r);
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
    co_return m;
  }
  if (entry && entry->IsDomain) {
    // An alias whose target has no entry: ask for the target, answer for the name asked.
    Msg alias = r;
    alias.questions[0].name = Fqdn(entry->Domain);
    auto res = co_await Run(at, ctx, alias);
    if (!res) co_return res;
    res->header.id = r.header.id;
    res->questions = r.questions;
    res->answers.insert(res->answers.begin(), CnameRecord(q.name, entry->Domain));
    co_return res;
  }
  co_return co_await Run(at, ctx, r);
}

Task<Result<Msg>> Handler::FakeIP(size_t at, DnsContext& ctx, const Msg& r) const {
  const Question& q = r.questions[0];
  const std::string host = TrimDots(q.name);
  const auto& skipper = enhancer_->Skipper();
  if (skipper && skipper->ShouldSkipped(host)) co_return co_await Run(at, ctx, r);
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
      co_return HandleMsgWithEmptyAnswer(r);
    default:
      co_return co_await Run(at, ctx, r);
  }
  if (!pool) co_return HandleMsgWithEmptyAnswer(r);
  Msg m = r;
  m.answers.clear();
  m.answers.push_back(AddrRecord(q.name, pool->Lookup(host), enhancer_->FakeIPTTL()));
  ctx.tp = "fakeip";
  SetMsgTTL(m, enhancer_->FakeIPTTL());
  MakeLocalReply(m, r);
  co_return m;
}

Task<Result<Msg>> Handler::Mapping(size_t at, DnsContext& ctx, const Msg& r) const {
  const Question& q = r.questions[0];
  if (!IsIPRequest(q)) co_return co_await Run(at, ctx, r);
  auto res = co_await Run(at, ctx, r);
  if (!res) co_return res;
  const std::string host = TrimDots(q.name);
  for (const auto& rr : res->answers) {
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
  co_return res;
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
  const uint8_t rcode = res->header.rcode;
  res->SetReply(r);
  res->header.rcode = rcode;
  res->header.authoritative = true;
  co_return res;
}

Task<Result<Msg>> ChainService::ServeMsg(const context::Context& ctx, const Msg& request) const {
  if (request.questions.empty()) co_return Fail(ErrNoQuestion());
  DnsContext dctx{ctx, MessageId(), {}};
  auto res = co_await h_->Handle(dctx, request);
  if (!res) co_return res;
  if (const RR* ropt = request.Opt(); ropt && !res->Opt()) {
    RR opt;
    opt.name = ".";
    opt.type = kTypeOPT;
    opt.cls = 1232;
    opt.ttl = ropt->ttl & kEdnsDo;
    opt.data = OPT{};
    res->additional.push_back(std::move(opt));
  }
  co_return res;
}

}  // namespace orvane::dns::server
