// The wireguard outbound's configuration texts (one peer, several, update-only refreshes,
// AmneziaWG keys), its construction errors, and the binding modes it picks.
#include "adapter/outbound/wireguard/wireguard.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "common/net/net_testing.h"

namespace orvane::adapter::outbound {
namespace {

namespace json = boost::json;
using net::Task;
using net::nettest::RunCo;

// Bytes 0..31 and 32..63 in base64, and their hex.
constexpr const char* kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kHexA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kKeyB = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr const char* kHexB = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

std::string Base(const std::string& extra) {
  return std::string(R"({"name":"wg","private-key":")") + kKeyA + R"(")" + (extra.empty() ? "" : "," + extra) + "}";
}

template <class F>
Result<std::shared_ptr<WireGuard>> Make(const std::string& text, F make,
                                        std::shared_ptr<Environment> env = testing::TestEnvironment()) {
  auto o = DecodeOption<WireGuardOption>(json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return make(std::move(*o), env);
}
Result<std::shared_ptr<WireGuard>> New(const std::string& text) { return Make(text, NewWireGuard); }

std::string Conf(WireGuard& w, bool update_only) {
  std::string out;
  RunCo([&]() -> Task<void> {
    auto ctx = context::Background();
    auto r = co_await w.GenIpcConf(ctx, update_only);
    out = r ? *r : "error: " + r.error().Text();
  });
  return out;
}

TEST(WireGuardOutbound, GoldenConfigurationTexts) {
  const std::string single = std::string(R"("server":"10.0.0.1","port":51820,"public-key":")") + kKeyB + R"(")";
  struct Case {
    std::string name, map, want;
  } cases[] = {
      {"one peer, IPv4 only; top-level allowed-ips ignored",
       Base(single + R"(,"ip":"172.16.0.2","allowed-ips":["10.9.0.0/16"])"),
       std::string("private_key=") + kHexA + "\npublic_key=" + kHexB +
           "\nendpoint=10.0.0.1:51820\nallowed_ip=0.0.0.0/0\n"},
      {"one peer, both families, pre-shared key, keep-alive, reserved not written",
       Base(single + R"(,"ip":"172.16.0.2/32","ipv6":"fd00::2","pre-shared-key":")" + kKeyA +
            R"(","persistent-keepalive":25,"reserved":[1,2,3])"),
       std::string("private_key=") + kHexA + "\npublic_key=" + kHexB + "\nendpoint=10.0.0.1:51820\npreshared_key=" +
           kHexA + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n"},
      {"IPv6 endpoint and only an IPv6 local address",
       Base(std::string(R"("server":"fd00::1","port":443,"public-key":")") + kKeyB + R"(","ipv6":"fd00::2/64")"),
       std::string("private_key=") + kHexA + "\npublic_key=" + kHexB + "\nendpoint=[fd00::1]:443\nallowed_ip=::/0\n"},
      {"two peers in list order",
       Base(std::string(R"("ip":"10.1.0.2","persistent-keepalive":5,"peers":[)") +
            R"({"server":"10.0.0.1","port":1,"public-key":")" + kKeyB + R"(","allowed-ips":["10.1.0.0/24","10.2.0.0/24"],"reserved":[9,8,7]},)" +
            R"({"server":"10.0.0.2","port":2,"public-key":")" + kKeyA + R"(","pre-shared-key":")" + kKeyB +
            R"(","allowed-ips":["0.0.0.0/0"]}])"),
       std::string("private_key=") + kHexA + "\npublic_key=" + kHexB +
           "\nendpoint=10.0.0.1:1\nallowed_ip=10.1.0.0/24\nallowed_ip=10.2.0.0/24\npersistent_keepalive_interval=5\n"
           "public_key=" + kHexA + "\nendpoint=10.0.0.2:2\npreshared_key=" + kHexB +
           "\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = New(c.map);
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(Conf(**w, false), c.want);
    // Nothing changed since: an update-only text is empty.
    EXPECT_EQ(Conf(**w, true), "");
  }
}

TEST(WireGuardOutbound, AmneziaKeysInOrder) {
  const std::string awg = std::string(R"("server":"10.0.0.1","port":1,"public-key":")") + kKeyB +
                          R"(","ip":"10.1.0.2","amnezia-wg-option":{"version":3,"jc":4,"jmin":40,"jmax":70,)"
                          R"("s1":15,"s2":18,"s3":0,"s4":20,"h1":"1-5","h2":"7","h4":"100-200","i1":"<b 0xff>",)"
                          R"("j2":"j","itime":9,"header-protection-key":")" + kKeyA +
                          R"(","content-padding-addition":"0-8","rekey-after-time":"100-120","max-handshake-attempts":"3",)"
                          R"("random-trailers":true,"disable-cookies":true})";
  auto w = New(Base(awg));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(Conf(**w, false),
            std::string("private_key=") + kHexA +
                "\njc=4\njmin=40\njmax=70\ns1=15\ns2=18\ns4=20\nh1=1-5\nh2=7\nh4=100-200\ni1=<b 0xff>\nj2=j\nitime=9\n"
                "header_protection_key=" + kHexA +
                "\ncontent_padding_addition=0-8\nrekey_after_time=100-120\nmax_handshake_attempts=3\n"
                "random_trailers=1\ndisable_cookies=1\npublic_key=" + kHexB +
                "\nendpoint=10.0.0.1:1\nallowed_ip=0.0.0.0/0\n");
}

// The first dial applies the text: `version` 3 is the current engine, anything else the first
// generation, and each refuses the other's keys; the refusal is cached for every later dial.
TEST(WireGuardOutbound, AmneziaGenerationsAndTheirRefusals) {
  struct Case {
    std::string keys, want;
  } cases[] = {
      {R"("version":3,"j1":"<b 0x01>")", "setup wireguard: invalid UAPI device key: j1"},
      {R"("version":3,"itime":30)", "setup wireguard: invalid UAPI device key: itime"},
      {R"("version":2,"header-protection-key":")" + std::string(kKeyA) + R"(")",
       "setup wireguard: invalid UAPI device key: header_protection_key"},
      {R"("random-trailers":true)", "setup wireguard: invalid UAPI device key: random_trailers"},
      {R"("version":1,"rekey-timeout":"5")", "setup wireguard: invalid UAPI device key: rekey_timeout"},
      {R"("version":2,"j1":"<b 0x01>")", "setup wireguard: failed to set j1: controlled junk packets are not built yet"},
      {R"("version":3,"h1":"5","h2":"5")", "setup wireguard: h1 and h2 overlap"},
      {R"("version":3,"s1":8,"header-protection-key":")" + std::string(kKeyA) + R"(")",
       "setup wireguard: header protection needs s1 of 12 or more"},
      {R"("version":2,"i1":"<z>")", "setup wireguard: failed to set i1: signature packet: unknown tag <z>"},
  };
  for (const auto& c : cases) {
    auto w = New(Base(std::string(R"("server":"127.0.0.1","port":9,"public-key":")") + kKeyB +
                      R"(","ip":"10.1.0.2","amnezia-wg-option":{)" + c.keys + "}"));
    ASSERT_TRUE(w) << c.keys << ": " << w.error().Text();
    RunCo([&]() -> Task<void> {
      constant::Metadata m;
      m.dst_ip = netip::MustParseAddr("10.1.0.9");
      m.dst_port = 80;
      for (int k = 0; k < 2; ++k) {
        auto r = co_await (*w)->DialContext(context::Background(), m);
        EXPECT_FALSE(r) << c.keys;
        if (!r) {
          EXPECT_EQ(r.error().Text(), c.want) << "dial " << k;
        }
      }
      // Closed while the executor of its first dial still runs: the device lives there.
      (void)(*w)->Close();
    });
  }
}

TEST(WireGuardOutbound, ConstructionErrors) {
  const std::string peer = std::string(R"("server":"10.0.0.1","port":1,"public-key":")") + kKeyB + R"(")";
  struct Case {
    std::string map, want;
  } cases[] = {
      {Base(peer + R"(,"ip":"10.1.0.2","reserved":[1,2])"), "invalid reserved value, required 3 bytes, got 2"},
      {Base(peer), "missing local address"},
      {Base(peer + R"(,"ip":"10.1.0.300")"), "ip address parse error: "},
      {Base(peer + R"(,"ip":"10.1.0.2","ipv6":"fd00::zz")"), "ipv6 address parse error: "},
      {std::string(R"({"name":"wg","private-key":"%%%",)") + peer + R"(,"ip":"10.1.0.2"})", "decode private key: "},
      {Base(R"("server":"10.0.0.1","port":1,"public-key":"!!","ip":"10.1.0.2")"), "decode peer public key: "},
      {Base(peer + R"(,"pre-shared-key":"@@","ip":"10.1.0.2")"), "decode pre shared key: "},
      {Base(std::string(R"("ip":"10.1.0.2","peers":[{"server":"a","port":1,"public-key":")") + kKeyB +
            R"(","allowed-ips":["0.0.0.0/0"]},{"server":"b","port":1,"public-key":"#"}])"),
       "decode public key for peer 1: "},
      {Base(std::string(R"("ip":"10.1.0.2","peers":[{"server":"a","port":1,"public-key":")") + kKeyB +
            R"(","pre-shared-key":"#"}])"),
       "decode pre shared key for peer 0: "},
      {Base(std::string(R"("ip":"10.1.0.2","peers":[{"server":"a","port":1,"public-key":")") + kKeyB + R"("}])"),
       "missing allowed_ips for peer 0"},
      {Base(std::string(R"("ip":"10.1.0.2","peers":[{"server":"a","port":1,"public-key":")") + kKeyB +
            R"(","allowed-ips":["0.0.0.0/0"],"reserved":[1,2,3,4]}])"),
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      {Base(peer + R"(,"ip":"10.1.0.2","amnezia-wg-option":{"header-protection-key":"&&"})"),
       "decode header protection key: "},
      {Base(peer + R"(,"ip":"10.1.0.2","ip-stack":{"mode":"system"})"),
       "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {Base(peer + R"(,"ip":"10.1.0.2","ip-stack":{"congestion-controller":"vegas"})"),
       "invalid IP stack congestion controller \"vegas\"; expected cubic, reno, bbr, or bbr3"},
      {Base(peer + R"(,"ip":"10.1.0.2","mtu":60,"ip-stack":{"mode":"MIPS"})"), "create WireGuard stack: "},
      {Base(peer + R"(,"ipv6":"fd00::2","mtu":1200)"), "create WireGuard stack: "},
      {Base(peer + R"(,"ip":"10.1.0.2","remote-dns-resolve":true,"dns":["10.1.0.1","ftp://10.1.0.1"])"),
       "DNS NameServer[1] unsupport scheme: ftp"},
  };
  for (const auto& c : cases) {
    auto w = New(c.map);
    ASSERT_FALSE(w) << c.map;
    EXPECT_EQ(w.error().Text().substr(0, c.want.size()), c.want) << c.map << "\n" << w.error().Text();
  }
  // Accepted: capitals in the stack keys, bbr with the default stack, mtu 0 = 1408.
  auto ok = New(Base(peer + R"(,"ip":"10.1.0.2","ip-stack":{"mode":"Auto","congestion-controller":"BBR"})"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->Option().ip_stack.mode, "auto");
  EXPECT_EQ((*ok)->LocalPrefixes().front().String(), "10.1.0.2/32");
  // Every congestion controller name is built for the "mips" stack.
  for (const char* cc : {"reno", "bbr", "BBR3"}) {
    auto m = New(Base(peer + R"(,"ip":"10.1.0.2","ip-stack":{"mode":"mips","congestion-controller":")" + cc + "\"}"));
    EXPECT_TRUE(m) << cc << ": " << m.error().Text();
  }
  // The own resolver exists only with remote-dns-resolve and a `dns` list; a bad entry is not
  // read while the switch is off.
  struct Own {
    std::string keys;
    bool resolver;
  } owns[] = {
      {R"("remote-dns-resolve":true,"dns":["10.1.0.1","tcp://10.1.0.1"])", true},
      {R"("remote-dns-resolve":true)", false},
      {R"("dns":["ftp://10.1.0.1"])", false},
  };
  for (const auto& c : owns) {
    auto w = New(Base(peer + R"(,"ip":"10.1.0.2",)" + c.keys));
    ASSERT_TRUE(w) << c.keys << ": " << w.error().Text();
    EXPECT_EQ((*w)->OwnResolver() != nullptr, c.resolver) << c.keys;
  }
}

TEST(WireGuardOutbound, BindingModesAndEndpointRefresh) {
  auto resolver = std::make_shared<testing::FakeResolver>();
  resolver->hosts["wg.test"] = {netip::MustParseAddr("10.0.0.7")};
  auto env = testing::TestEnvironment();
  env->proxy_server_resolver = resolver;
  const std::string key = std::string(R"(,"public-key":")") + kKeyB + R"(")";

  // One peer by name: connected to the resolved address; a new address gives an update-only text.
  auto one = Make(Base(std::string(R"("server":"wg.test","port":5,"ip":"10.1.0.2")") + key), NewWireGuard, env);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_TRUE((*one)->Binding()->Connected());
  EXPECT_EQ(Conf(**one, false).find("endpoint=10.0.0.7:5\n") != std::string::npos, true);
  EXPECT_EQ((*one)->Binding()->ConnectAddr()->String(), "10.0.0.7:5");
  resolver->hosts["wg.test"] = {netip::MustParseAddr("10.0.0.8")};
  EXPECT_EQ(Conf(**one, true), std::string("public_key=") + kHexB + "\nupdate_only=true\nendpoint=10.0.0.8:5\n");
  EXPECT_EQ((*one)->Binding()->ConnectAddr()->String(), "10.0.0.8:5");
  resolver->hosts.erase("wg.test");
  EXPECT_EQ(Conf(**one, true).rfind("error: resolve endpoint domain: ", 0), 0u);

  // One-entry list: connected to that entry. Two entries: unconnected, no connect address; only
  // the changed entry is in the update-only text.
  resolver->hosts["wg.test"] = {netip::MustParseAddr("10.0.0.7")};
  auto list1 = Make(Base(std::string(R"("ip":"10.1.0.2","peers":[{"server":"wg.test","port":5)") + key +
                         R"(,"allowed-ips":["0.0.0.0/0"]}])"),
                    NewWireGuard, env);
  ASSERT_TRUE(list1) << list1.error().Text();
  EXPECT_TRUE((*list1)->Binding()->Connected());
  (void)Conf(**list1, false);
  EXPECT_EQ((*list1)->Binding()->ConnectAddr()->String(), "10.0.0.7:5");

  auto two = Make(Base(std::string(R"("ip":"10.1.0.2","peers":[{"server":"wg.test","port":5)") + key +
                       R"(,"allowed-ips":["0.0.0.0/0"]},{"server":"10.0.0.9","port":6,"public-key":")" + kKeyA +
                       R"(","allowed-ips":["10.5.0.0/16"]}])"),
                  NewWireGuard, env);
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_FALSE((*two)->Binding()->Connected());
  (void)Conf(**two, false);
  EXPECT_FALSE((*two)->Binding()->ConnectAddr());
  resolver->hosts["wg.test"] = {netip::MustParseAddr("10.0.0.8")};
  EXPECT_EQ(Conf(**two, true), std::string("public_key=") + kHexB + "\nupdate_only=true\nendpoint=10.0.0.8:5\n");
  resolver->hosts.erase("wg.test");
  EXPECT_EQ(Conf(**two, false).rfind("error: resolve endpoint domain for peer 0: ", 0), 0u);
}

}  // namespace
}  // namespace orvane::adapter::outbound
