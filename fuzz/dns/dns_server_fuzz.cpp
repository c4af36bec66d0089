// The engine's DNS server answers any client on its listen address: after a query is read, it
// goes through the chain (hosts, fake IP, mapping, resolver) either on the fast path, which
// answers at once (and for a resolver-only chain from a per-thread wire template patched per
// query), or on the full path, which may wait. Both must give the same bytes for the same query
// and state, and neither may crash or loop on any query.
//
// Input: one byte choosing the chain, then the query as it arrives on UDP.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "common/runtime/runtime.h"
#include "dns/dns_testing.h"
#include "dns/msg/msg.h"
#include "dns/msgutil.h"
#include "dns/server/server.h"
#include "log/log.h"

using namespace orvane;
using namespace orvane::dns;

namespace {

// A stored time that never moves, so that TTLs counted down by the cache are the same on every
// path of one run.
WallTime FixedNow() { return WallTime(std::chrono::seconds(1'800'000'000)); }

bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// An upstream whose answer depends only on the question: the name's first letters pick a shape
// (big answers that must be cut for UDP, CNAME chains, NXDOMAIN with SOA, TXT with empty
// strings, failures), so the fuzzer reaches every kind by changing the query.
class ShapedUpstream final : public Client {
 public:
  std::string Address() const override { return "shaped://upstream"; }
  Task<Result<Msg>> ExchangeContext(const context::Context&, const Msg& m) override {
    const Question q = m.questions.at(0);
    std::string lower = q.name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (StartsWith(lower, "fail")) co_return Fail(Error::New("upstream failed"));
    Msg r;
    r.SetReply(m);
    r.header.recursion_available = true;
    auto a = [&](const std::string& owner, uint8_t last, uint32_t ttl) {
      return RR{owner, kTypeA, kClassINET, ttl, A{netip::AddrFrom4({203, 0, 113, last})}};
    };
    if (StartsWith(lower, "nx")) {
      r.header.rcode = kRcodeNameError;
      r.authority.push_back(RR{"example.", kTypeSOA, kClassINET, 300,
                               SOA{"ns.example.", "host.example.", 1, 2, 3, 4, 60}});
    } else if (StartsWith(lower, "big") && q.type == kTypeA) {
      for (int i = 0; i < 70; ++i) r.answers.push_back(a(q.name, static_cast<uint8_t>(i), 60 + i));
    } else if (StartsWith(lower, "cn")) {
      r.answers.push_back(RR{q.name, kTypeCNAME, kClassINET, 120, CNAME{"target.example."}});
      if (q.type == kTypeA) r.answers.push_back(a("target.example.", 9, 30));
    } else if (StartsWith(lower, "txt") || q.type == kTypeTXT) {
      r.answers.push_back(RR{q.name, kTypeTXT, kClassINET, 45, TXT{{"", "v=x", ""}}});
    } else if (StartsWith(lower, "zero")) {
      r.answers.push_back(a(q.name, 1, 0));
    } else if (q.type == kTypeA) {
      r.answers.push_back(a(q.name, 1, 60));
      r.additional.push_back(a("extra.example.", 2, 600));
    } else if (q.type == kTypeAAAA) {
      r.answers.push_back(
          RR{q.name, kTypeAAAA, kClassINET, 60, AAAA{netip::MustParseAddr("2001:db8::1")}});
    } else if (q.type == kTypeMX) {
      r.answers.push_back(RR{q.name, kTypeMX, kClassINET, 60, MX{10, "mail.example."}});
    }
    co_return r;
  }
};

using dns::testing::DomainIs;

std::shared_ptr<server::ChainService> MakeChain(uint8_t choice) {
  server::EnhancerOptions o;
  switch (choice % 3) {
    case 0:
      o.mode = constant::DNSMode::kNormal;
      break;
    case 1:
      o.mode = constant::DNSMode::kFakeIP;
      break;
    default:
      o.mode = constant::DNSMode::kMapping;
      break;
  }
  o.ipv6 = (choice & 0x4) != 0;
  o.use_hosts = (choice & 0x8) != 0;
  o.fake_ip_ttl = (choice & 0x10) ? 0 : 5;
  if (o.mode == constant::DNSMode::kFakeIP) {
    o.pool = *component::fakeip::Pool::New({netip::MustParsePrefix("198.18.0.0/24"), 64, nullptr});
    if (o.ipv6) {
      o.pool6 = *component::fakeip::Pool::New(
          {netip::MustParsePrefix("fdfe:dcba:9876::/120"), 64, nullptr});
    }
    auto sk = std::make_shared<component::fakeip::Skipper>();
    sk->Host = {std::make_shared<DomainIs>("real.example")};
    o.skipper = sk;
  }
  auto enhancer = std::make_shared<server::ResolverEnhancer>(o);
  Resolver::Parts p;
  p.ipv6 = o.ipv6;
  p.main = {std::make_shared<ShapedUpstream>()};
  p.cache = NewCache((choice & 0x20) ? "arc" : "", 0, FixedNow);
  p.clock = clock::System();
  auto resolver = std::make_shared<Resolver>(std::move(p));
  auto hosts = std::make_shared<HostsTable>();
  (void)hosts->Insert("hosted.example", *NewHostValue({"10.0.0.1", "fd00::1"}));
  (void)hosts->Insert("alias.example", *NewHostValue({"target.example"}));
  (void)hosts->Insert("loop.example", *NewHostValue({"loop.example"}));
  (void)hosts->Insert("+.wild.example", *NewHostValue({"192.0.2.7"}));
  auto front = std::make_shared<ResolverFront>(resolver, dns::testing::FrontOptions());
  front->SetHosts(hosts);
  auto h = std::make_shared<server::Handler>(resolver, enhancer, front);
  return std::make_shared<server::ChainService>(h);
}

// What the server sends for a chain's answer over UDP: SERVFAIL for a failure, the packed answer
// cut to the request's UDP size.
std::optional<Bytes> UdpReply(const Msg& request, Result<Msg> res) {
  if (!res) {
    auto p = Pack(ServFailReply(request));
    return p ? std::optional<Bytes>(*p) : std::nullopt;
  }
  auto packed = Pack(*res);
  if (packed && packed->size() > RequestUdpSize(request)) {
    Truncate(*res, RequestUdpSize(request));
    packed = Pack(*res);
  }
  return packed ? std::optional<Bytes>(*packed) : std::nullopt;
}

std::optional<Bytes> Full(const server::ChainService& s, const Msg& request) {
  boost::asio::io_context io;
  std::optional<Result<Msg>> out;
  runtime::Spawn(
      io.get_executor(),
      [&]() -> boost::asio::awaitable<void> {
        out = co_await s.ServeMsg(context::Background(), request);
      });
  io.run();
  if (!out) std::abort();  // the full path never waits on this upstream
  return UdpReply(request, std::move(*out));
}

// The fast path as the server takes it; `answered` is false when it had to hand over.
std::optional<Bytes> Fast(const server::ChainService& s, const Msg& request, bool* answered) {
  auto a = s.TryServeUdp(context::Background(), request);
  *answered = true;
  if (!a.wire.empty()) return a.wire;
  if (a.msg) return UdpReply(request, std::move(*a.msg));
  *answered = false;
  return std::nullopt;
}

void Mismatch(const char* what, const std::optional<Bytes>& full, const std::optional<Bytes>& fast) {
  auto show = [](const std::optional<Bytes>& b) {
    std::string s;
    if (!b) return std::string("(none)");
    for (uint8_t x : *b) {
      char t[4];
      std::snprintf(t, sizeof t, "%02x", x);
      s += t;
    }
    return s;
  };
  std::fprintf(stderr, "%s: full %s\n   fast %s\n", what, show(full).c_str(), show(fast).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto request = Unpack(std::span<const uint8_t>(data + 1, size - 1));
  if (!request) return 0;
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::kError);  // the hosts loop warning would fill the output
    return true;
  }();
  (void)quiet;
  auto service = MakeChain(data[0]);

  // The first fast answer comes before anything is stored: only local steps can answer it.
  bool answered = false;
  auto early = Fast(*service, *request, &answered);
  auto first = Full(*service, *request);  // fills the cache
  if (answered) {
    // A local answer (hosts, fake IP, empty answers) is the same on both paths; fake addresses
    // were handed out by the fast path and are stable.
    if (early != first) Mismatch("local answer", first, early);
  }
  auto full = Full(*service, *request);
  // Twice: the first fast call may build the wire template, the second serves from it.
  for (int round = 0; round < 2; ++round) {
    auto fast = Fast(*service, *request, &answered);
    if (answered && fast != full) Mismatch(round == 0 ? "fast path" : "wire template", full, fast);
  }
  // Another id on the same question must be served from the same template, patched.
  Msg again = *request;
  again.header.id = static_cast<uint16_t>(request->header.id ^ 0x5a5a);
  auto full2 = Full(*service, again);
  auto fast2 = Fast(*service, again, &answered);
  if (answered && fast2 != full2) Mismatch("patched id", full2, fast2);
  // Whatever is sent must be a message a client can read.
  for (const auto* b : {&first, &full, &full2}) {
    if (*b && !Unpack(**b)) Mismatch("unreadable reply", *b, std::nullopt);
    if (*b && (*b)->size() > RequestUdpSize(*request) && !request->questions.empty()) {
      // Only a reply whose question alone is over the limit may stay over it.
      Msg m = *Unpack(**b);
      if (!m.answers.empty() || !m.authority.empty()) Mismatch("reply over UDP size", *b, std::nullopt);
    }
  }
  return 0;
}
