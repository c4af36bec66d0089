#include "adapter/outbound/remotedns/remotedns.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "constant/adapter_type.h"
#include "constant/inbound_type.h"
#include "dns/msg/msg.h"

namespace orvane::adapter::outbound {
namespace {

using net::nettest::RunCo;

// An outbound that carries IP packets, seen from the resolver: every dial is recorded and
// answered by a DNS server in memory (over a pipe, so TCP name servers only); UDP is refused.
// The server knows in.tunnel.test (A 10.9.0.80, AAAA fd00::80) and counts the questions.
class Tunnel final : public Base {
 public:
  explicit Tunnel(EnvironmentPtr env)
      : Base(BaseOption{.name = "T", .type = constant::AdapterType::kWireGuard}, std::move(env)) {}

  Task<Result<constant::ConnPtr>> DialContext(const context::Context&, const constant::Metadata& m) override {
    dials.push_back(m);
    auto ex = co_await boost::asio::this_coro::executor;
    auto [ours, theirs] = net::Pipe(ex, Env().Clock());
    runtime::Spawn(ex, Serve(theirs, this), "dns answerer");
    co_return NewConn(ours, *this);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context&,
                                                            const constant::Metadata&) override {
    co_return Fail("no UDP in this tunnel");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

  std::vector<constant::Metadata> dials;
  int a_questions = 0, aaaa_questions = 0;

 private:
  static Task<void> Serve(net::ConnPtr c, Tunnel* t) {
    for (;;) {
      auto len = co_await net::nettest::ReadFull(*c, 2);
      if (!len) co_return;
      auto body = co_await net::nettest::ReadFull(*c, size_t((*len)[0]) << 8 | (*len)[1]);
      if (!body) co_return;
      auto q = dns::Unpack(*body);
      if (!q) co_return;
      dns::Msg r;
      r.SetReply(*q);
      const auto& question = q->questions.at(0);
      if (question.name == "in.tunnel.test." && question.type == dns::kTypeA) {
        ++t->a_questions;
        r.answers.push_back(dns::RR{question.name, dns::kTypeA, dns::kClassINET, 60,
                                    dns::A{netip::MustParseAddr("10.9.0.80")}});
      } else if (question.name == "in.tunnel.test." && question.type == dns::kTypeAAAA) {
        ++t->aaaa_questions;
        r.answers.push_back(dns::RR{question.name, dns::kTypeAAAA, dns::kClassINET, 60,
                                    dns::AAAA{netip::MustParseAddr("fd00::80")}});
      }
      auto wire = dns::Pack(r);
      if (!wire) co_return;
      std::vector<uint8_t> out(wire->size() + 2);
      out[0] = uint8_t(wire->size() >> 8);
      out[1] = uint8_t(wire->size());
      std::copy(wire->begin(), wire->end(), out.begin() + 2);
      if (!co_await c->Write(out)) co_return;
    }
  }
};

std::vector<std::string> Texts(const Result<std::vector<netip::Addr>>& r) {
  std::vector<std::string> out;
  if (!r) return {"error: " + r.error().Text()};
  for (const auto& a : *r) out.push_back(a.String());
  return out;
}

TEST(RemoteResolver, QueriesTravelThroughTheOutboundAndAreCached) {
  auto env = testing::TestEnvironment();
  auto tunnel = std::make_shared<Tunnel>(env);
  auto servers = ParseRemoteDNS({"tcp://10.9.0.53"});
  ASSERT_TRUE(servers) << servers.error().Text();
  auto r = NewRemoteResolver(*servers, tunnel, false, env);
  RunCo([&]() -> Task<void> {
    auto ctx = context::WithClock(context::Background(), env->Clock());
    auto got = co_await ResolveIPWithResolver(ctx, "in.tunnel.test", constant::DNSPrefer::kDualStack, r.for_dial);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->String(), "10.9.0.80");
    auto again = co_await ResolveIPWithResolver(ctx, "in.tunnel.test", constant::DNSPrefer::kDualStack, r.for_dial);
    EXPECT_TRUE(again.has_value());
  });
  ASSERT_EQ(tunnel->dials.size(), 1u) << "the second lookup is answered from the cache";
  const auto& m = tunnel->dials[0];
  EXPECT_EQ(m.type, constant::Type::kInner);
  EXPECT_EQ(m.dst_ip.String(), "10.9.0.53");
  EXPECT_EQ(m.dst_port, 53);
  EXPECT_EQ(tunnel->a_questions, 1);
}

// IPv6 answers only with the switch: without it a lookup of every family asks A alone and an
// IPv6 lookup fails at once; with it both families are asked.
TEST(RemoteResolver, TheIPv6SwitchDecidesWhetherAAAAIsAsked) {
  auto env = testing::TestEnvironment();
  struct Row {
    bool ipv6;
    std::vector<std::string> all, v6;
    int aaaa;
  } rows[] = {
      {false, {"10.9.0.80"}, {"error: ipv6 disabled"}, 0},
      {true, {"10.9.0.80", "fd00::80"}, {"fd00::80"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ipv6);
    auto tunnel = std::make_shared<Tunnel>(env);
    auto servers = ParseRemoteDNS({"tcp://10.9.0.53"});
    ASSERT_TRUE(servers);
    auto r = NewRemoteResolver(*servers, tunnel, row.ipv6, env);
    RunCo([&]() -> Task<void> {
      auto ctx = context::WithClock(context::Background(), env->Clock());
      auto all = co_await r.for_dial->LookupIP(ctx, "in.tunnel.test", dialer::Family::kAll);
      auto v6 = co_await r.for_dial->LookupIP(ctx, "in.tunnel.test", dialer::Family::kV6);
      EXPECT_EQ(Texts(all), row.all);
      EXPECT_EQ(Texts(v6), row.v6);
    });
    EXPECT_EQ(tunnel->aaaa_questions, row.aaaa);
  }
}

// A server given by name is resolved by the engine's default resolver, and the outbound is
// dialled at the address: a query never waits on the resolver it serves.
TEST(RemoteResolver, AServerByNameIsDialledAtItsAddress) {
  auto env = testing::TestEnvironment();
  auto names = std::make_shared<testing::FakeResolver>();
  names->hosts["ns.tunnel.test"] = {netip::MustParseAddr("10.9.0.54")};
  env->default_resolver = names;
  auto tunnel = std::make_shared<Tunnel>(env);
  auto servers = ParseRemoteDNS({"tcp://ns.tunnel.test:5353"});
  ASSERT_TRUE(servers);
  auto r = NewRemoteResolver(*servers, tunnel, false, env);
  RunCo([&]() -> Task<void> {
    auto ctx = context::WithClock(context::Background(), env->Clock());
    auto got = co_await ResolveIPWithResolver(ctx, "in.tunnel.test", constant::DNSPrefer::kDualStack, r.for_dial);
    EXPECT_EQ(got ? got->String() : got.error().Text(), "10.9.0.80");
  });
  ASSERT_EQ(tunnel->dials.size(), 1u);
  EXPECT_EQ(tunnel->dials[0].host, "");
  EXPECT_EQ(tunnel->dials[0].dst_ip.String(), "10.9.0.54");
  EXPECT_EQ(tunnel->dials[0].dst_port, 5353);
  EXPECT_EQ(names->lookups.load(), 1);
}

// The outbound owns its resolver, not the other way round: dropping the outbound frees it, and
// the resolver left behind fails its queries with the closed error.
TEST(RemoteResolver, TheResolverDoesNotKeepItsOutboundAlive) {
  auto env = testing::TestEnvironment();
  auto tunnel = std::make_shared<Tunnel>(env);
  std::weak_ptr<Tunnel> watch = tunnel;
  auto servers = ParseRemoteDNS({"tcp://10.9.0.53"});
  ASSERT_TRUE(servers);
  auto r = NewRemoteResolver(*servers, tunnel, false, env);
  ASSERT_EQ((*servers)[0].ProxyAdapter, nullptr) << "the parsed records are the caller's copies";
  tunnel.reset();
  EXPECT_TRUE(watch.expired());
  RunCo([&]() -> Task<void> {
    auto ctx = context::WithClock(context::Background(), env->Clock());
    auto got = co_await r.for_dial->LookupIP(ctx, "in.tunnel.test", dialer::Family::kV4);
    EXPECT_FALSE(got.has_value());
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound
