// Named listeners of the `listeners` list: parsing, comparison, and the registry running them on
// real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "component/auth/auth.h"
#include "listener/listener.h"
#include "common/testsupport/ports_testing.h"
#include "listener/listener_testing.h"
#include "log/log_testing.h"

namespace orvane::listener {
namespace {

boost::json::object Entry(std::string_view json) { return boost::json::parse(json).as_object(); }

Result<constant::InboundListenerPtr> Parse(std::string_view json) {
  return BuiltinTypes()->Parse(Entry(json));
}

TEST(ParseListener, RefusesBadEntries) {
  struct Case {
    const char* entry;
    const char* error;  // a part of the error text
  } cases[] = {
      {R"({"name":"a","port":"1"})", "missing type"},
      {R"({"type":5,"name":"a"})", "missing type"},
      {R"({"type":"HTTP","name":"a"})", "unsupport proxy type: HTTP"},
      {R"({"type":"socks"})", "name"},
      {R"({"type":"mixed","name":"a","listen":"localhost"})", "localhost"},
      {R"({"type":"http","name":"a","port":"80-x"})", "80-x"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.entry);
    ASSERT_FALSE(r) << c.entry;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos)
        << c.entry << " -> " << r.error().Text();
  }
}

struct NamedFixture {
  runtime::WorkerPool workers{2};
  std::shared_ptr<adapter::inbound::Settings> settings =
      std::make_shared<adapter::inbound::Settings>();
  std::shared_ptr<testing::RecordingTunnel> tunnel = std::make_shared<testing::RecordingTunnel>();
  std::unique_ptr<Registry> registry =
      std::make_unique<Registry>(workers, clock::System(), settings, auth::NewStore(), tun::New,
                                 nullptr, nullptr, std::make_shared<component::ca::TrustStore>());
  ~NamedFixture() {
    registry.reset();
    workers.Stop();
  }
  std::map<std::string, constant::InboundListenerPtr> Table(std::vector<std::string_view> entries) {
    std::map<std::string, constant::InboundListenerPtr> t;
    for (auto e : entries) {
      auto r = Parse(e);
      EXPECT_TRUE(r) << e;
      if (r) t[(*r)->Name()] = *r;
    }
    return t;
  }
};

// Why the registry did not start entry beside a good http listener (which must start): the parse
// error, or the start error kept for the apply's answer; otherwise what went wrong instead.
std::string Refusal(NamedFixture& f, const std::string& entry) {
  auto r = Parse(entry);
  if (!r) return "parse: " + r.error().Text();
  auto good = Parse(R"({"type":"http","name":"good","listen":"127.0.0.1","port":"0"})");
  if (!good) return "the good entry did not parse";
  f.registry->PatchInboundListeners({{(*r)->Name(), *r}, {"good", *good}}, f.tunnel, true);
  auto named = f.registry->NamedListeners();
  auto errors = f.registry->StartErrors();
  // Anything else than the entry's own failure hides its reason.
  if (named.count("good") == 0) return "the good entry did not start";
  if (named.count((*r)->Name()) != 0) return "the entry started";
  if ((*r)->Address() != "") return "the entry opened " + (*r)->Address();
  if (errors.size() != 1) return std::to_string(errors.size()) + " start errors";
  return "start: " + errors[0];
}

// Settings a server inbound cannot run with are refused with their reason: by the parse when the
// entry cannot even be read, else by its Listen, which opens nothing; either way only that entry
// goes without a listener, and a good entry beside it runs.
TEST(ParseListener, RefusesServerSettingsNoServerCanRunWith) {
  const std::string at = R"("name":"in","listen":"127.0.0.1","port":"0",)";
  struct Case {
    std::string entry;
    const char* error;  // a part of the error text
  } cases[] = {
      {R"({"type":"sudoku",)" + at + R"("key":"k","table-type":"bogus"})", "table-type must be"},
      {R"({"type":"sudoku",)" + at + R"("key":"k","aead-method":"bogus"})", "aead"},
      {R"({"type":"sudoku",)" + at + R"("key":"k","custom-table":"zz"})", "custom table"},
      {R"({"type":"sudoku",)" + at + R"("key":"k","padding-min":40,"padding-max":20})", "padding"},
      {R"({"type":"sudoku",)" + at + R"("key":""})", "parse: sudoku inbound requires key"},
      {R"({"type":"shadowsocks",)" + at + R"("cipher":"bogus","password":"p"})", "cipher not supported"},
      {R"({"type":"anytls",)" + at + R"("users":{"u":"p"}})", "without certificates"},
      {R"({"type":"snell",)" + at + R"("psk":""})", "requires psk"},
      {R"({"type":"snell",)" + at + R"("psk":"p","version":9})", "version 9"},
      {R"({"type":"snell",)" + at + R"("psk":"p","obfs-opts":{"mode":"bogus"}})", "obfs mode"},
      {R"({"type":"hysteria2",)" + at +
           R"("certificate":"c","private-key":"k","users":{"u":"p"},"obfs":"bogus","obfs-password":"x"})",
       "unknown obfs type"},
      {R"({"type":"hysteria2",)" + at +
           R"("certificate":"c","private-key":"k","users":{"u":"p"},"masquerade":"ftp://a"})",
       "unknown masquerade URL scheme"},
      // VMess
      {R"({"type":"vmess",)" + at + R"("users":[{"username":"u","uuid":"x"}],"client-auth-type":"require-and-verify"})", "client-auth requires certificate"},
      {R"({"type":"vmess",)" + at + R"("users":[],"mekya-config":{"enable":true},"mkcp-config":{"enable":true}})", "mkcp-config is unavailable in mekya"},
      {R"({"type":"vmess",)" + at + R"("users":[],"mekya-config":{"enable":true},"ws-path":"/w"})", "ws and grpc are unavailable in mekya"},
      {R"({"type":"vmess",)" + at + R"("users":[],"certificate":"c","private-key":"k","shadow-tls":{"enable":true}})", "security modes are mutually exclusive: certificate, shadow-tls"},
      {R"({"type":"vmess",)" + at + R"("users":[],"mkcp-config":{"enable":true},"shadow-tls":{"enable":true}})", "only supports TCP"},
      // VLESS
      {R"({"type":"vless",)" + at + R"("users":[]})", "disallow using Vless without"},
      {R"({"type":"vless",)" + at + R"("users":[],"allow-insecure":true,"xhttp-config":{"mode":"bogus"}})", "unsupported xhttp mode"},
      {R"({"type":"vless",)" + at + R"("users":[],"allow-insecure":true,"client-auth-type":"require-and-verify"})", "client-auth requires certificate"},
      // Trojan
      {R"({"type":"trojan",)" + at + R"("users":[]})", "disallow using Trojan without"},
      {R"({"type":"trojan",)" + at + R"("users":[],"ss-option":{"enabled":true,"method":"bogus","password":"p"}})", "cipher not supported"},
      // TUIC
      {R"({"type":"tuic",)" + at + R"("users":{"not-a-uuid":"p"},"certificate":"c","private-key":"k"})", "is not a UUID"},
      {R"({"type":"tuic",)" + at + R"("users":{"00000000-0000-0000-0000-000000000001":"p"}})", "certificate"},
      // ShadowQUIC
      {R"({"type":"shadowquic",)" + at + R"("users":[{"username":"u","password":"p"}],"jls-upstream":{"addr":"  "}})", "jls-upstream.addr is required"},
      {R"({"type":"shadowquic",)" + at + R"("users":[{"username":"u","password":"p"}],"jls-upstream":{"addr":"a.test:443"},"quic-versions":["bogus"]})", "bogus"},
      // TrustTunnel
      {R"({"type":"trusttunnel",)" + at + R"("users":[{"username":"u","password":"p"}]})", "certificate"},
      {R"({"type":"trusttunnel",)" + at + R"("users":[{"username":"u","password":"p"}],"certificate":"c","private-key":"k","network":["sctp"]})", "neither tcp nor udp: sctp"},
      // mieru
      {R"({"type":"mieru",)" + at + R"("transport":"tcp","users":{"u":"p"}})", "transport must be TCP or UDP"},
      {R"({"type":"mieru",)" + at + R"("transport":"TCP","users":{}})", "users is empty"},
      {R"({"type":"mieru",)" + at + R"("transport":"TCP","users":{"u":""}})", "password is empty"},
      {R"({"type":"mieru","name":"in","listen":"127.0.0.1","transport":"TCP","users":{"u":"p"}})", "port is not set"},
  };
  NamedFixture f;
  for (const auto& c : cases) {
    const std::string why = Refusal(f, c.entry);
    EXPECT_NE(why.find(c.error), std::string::npos) << c.entry << " -> " << why;
  }
}

// The line each server inbound logs once it listens: its title, its name, its role and the bound
// address.
TEST(ParseListener, ServerInboundsLogTheirListeningLine) {
  struct Case {
    const char* type;
    const char* settings;
    const char* line;  // before the address
  } cases[] = {
      {"sudoku", R"("key":"k")", "Sudoku[in] inbound listening at: "},
      {"snell", R"("psk":"p")", "Snell[in] inbound listening at: "},
  };
  NamedFixture f;
  for (const auto& c : cases) {
    const int port = testsupport::FreePort();
    auto r = Parse(std::string(R"({"type":")") + c.type +
                   R"(","name":"in","listen":"127.0.0.1","port":")" + std::to_string(port) +
                   R"(",)" + c.settings + "}");
    ASSERT_TRUE(r) << c.type << ": " << r.error().Text();
    log::testing::LogRecorder rec;
    f.registry->PatchInboundListeners({{"in", *r}}, f.tunnel, true);
    EXPECT_TRUE(rec.WaitFor(c.line + std::string("127.0.0.1:") + std::to_string(port))) << c.type;
    f.registry->PatchInboundListeners({}, f.tunnel, true);
  }
}

TEST(ParseListener, DefaultsAndAddressLists) {
  struct Case {
    const char* entry;
    const char* raw;
    bool udp;  // socks and mixed only
  } cases[] = {
      {R"({"type":"socks","name":"a","port":"7890"})", "0.0.0.0:7890", true},
      {R"({"type":"mixed","name":"a","listen":"::","port":"80,443","udp":false})",
       "[::]:80,[::]:443", false},
      {R"({"type":"socks","name":"a","listen":"127.0.0.1","port":"8000-8002"})",
       "127.0.0.1:8000,127.0.0.1:8001,127.0.0.1:8002", true},
      {R"({"type":"socks","name":"a","port":"8000,8000-8001"})",
       "0.0.0.0:8000,0.0.0.0:8000,0.0.0.0:8001", true},
      {R"({"type":"socks","name":"a"})", "0.0.0.0:0", true},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.entry);
    ASSERT_TRUE(r) << c.entry << ": " << r.error().Text();
    EXPECT_EQ((*r)->RawAddress(), c.raw) << c.entry;
    EXPECT_EQ((*r)->Name(), "a");
    EXPECT_EQ((*r)->Address(), "") << "nothing opened before Listen";
    auto cfg = std::dynamic_pointer_cast<inbound::Config<inbound::SocksOption>>((*r)->Config());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Get().udp, c.udp) << c.entry;
    EXPECT_EQ(cfg->Get().base.listen.empty(), false) << "the listen default is written";
  }
}

TEST(ParseListener, EqualComparesEveryOption) {
  const char* base =
      R"({"type":"socks","name":"a","port":"7890","users":[{"username":"u","password":"p"}]})";
  auto config = [](std::string_view json) {
    auto r = Parse(json);
    EXPECT_TRUE(r) << json;
    return (*r)->Config();
  };
  auto a = config(base);
  struct Case {
    const char* entry;
    bool equal;
  } cases[] = {
      {base, true},
      // The type word takes no part: socks and mixed have the same keys.
      {R"({"type":"mixed","name":"a","port":"7890","users":[{"username":"u","password":"p"}]})",
       true},
      {R"({"type":"socks","name":"a","port":"7890","users":[{"username":"u","password":"p"}],"routing-mark":3})",
       false},
      {R"({"type":"socks","name":"a","port":"7890","users":[{"username":"u","password":"q"}]})",
       false},
      {R"({"type":"socks","name":"a","port":"7890"})", false},
      {R"({"type":"socks","name":"a","port":"7890","users":[]})", false},
      {R"({"type":"http","name":"a","port":"7890","users":[{"username":"u","password":"p"}]})",
       false},
      {R"({"type":"socks","name":"a","port":"7890","users":[{"username":"u","password":"p"}],"udp":false})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->Equal(*config(c.entry)), c.equal) << c.entry;
}

TEST(NamedListeners, AuthStoreFollowsTheUsersKey) {
  auto shared = auth::NewStore();
  EXPECT_EQ(inbound::GetAuthStore(std::nullopt, shared), shared);
  EXPECT_EQ(inbound::GetAuthStore(std::vector<inbound::AuthUser>{}, shared), auth::NilAuthStore());
  auto own = inbound::GetAuthStore(std::vector<inbound::AuthUser>{{"a", "1"}, {"b", "2"}}, shared);
  ASSERT_NE(own, shared);
  auto a = own->Authenticator();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Verify("a", "1"));
  EXPECT_TRUE(a->Verify("b", "2"));
  EXPECT_FALSE(a->Verify("a", "2"));
  EXPECT_NE(inbound::GetAuthStore(std::vector<inbound::AuthUser>{{"a", "1"}}, shared), own)
      << "each call makes a store of its own";
}

int PortOf(const std::string& address) {
  auto colon = address.rfind(':');
  return colon == std::string::npos ? 0 : std::stoi(address.substr(colon + 1));
}

// A SOCKS5 CONNECT with user and password; true when the server accepted the credentials.
bool SocksConnect(int port, const std::string& user, const std::string& pass) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = {5, 1, 2, 1, static_cast<char>(user.size())};
    req += user;
    req += static_cast<char>(pass.size());
    req += pass;
    req += std::string{5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    (void)!::send(fd, req.data(), req.size(), 0);
    char b[4] = {};
    ok = ::recv(fd, b, 2, MSG_WAITALL) == 2 && ::recv(fd, b + 2, 2, MSG_WAITALL) == 2 && b[3] == 0;
  }
  ::close(fd);
  return ok;
}


TEST(NamedListeners, RegistryKeepsUnchangedReplacesChangedAndDropsRemoved) {
  NamedFixture f;
  const char* entry =
      R"({"type":"socks","name":"in-a","listen":"127.0.0.1","rule":"sub","proxy":"P",)"
      R"("users":[{"username":"u","password":"p"}]})";
  auto first = f.Table({entry});
  f.registry->PatchInboundListeners(first, f.tunnel, true);
  auto running = f.registry->NamedListeners();
  ASSERT_EQ(running.size(), 1u);
  const std::string addr = running["in-a"];
  const int port = PortOf(addr);
  ASSERT_GT(port, 0) << addr;

  // The listener's own users, its name, rule and proxy on every connection.
  EXPECT_FALSE(SocksConnect(port, "u", "wrong"));
  EXPECT_TRUE(SocksConnect(port, "u", "p"));
  ASSERT_TRUE(f.tunnel->WaitFor(1));
  auto m = f.tunnel->Records().back();
  EXPECT_EQ(m->in_name, "in-a");
  EXPECT_EQ(m->special_rules, "sub");
  EXPECT_EQ(m->special_proxy, "P");

  // The same entry again: the running listener stays, the new object never opens.
  auto again = f.Table({entry});
  f.registry->PatchInboundListeners(again, f.tunnel, true);
  EXPECT_EQ(f.registry->NamedListeners()["in-a"], addr);
  EXPECT_EQ(again["in-a"]->Address(), "");
  EXPECT_EQ(first["in-a"]->Address(), addr);

  // A changed key replaces it: the old socket is closed.
  auto changed = f.Table({R"({"type":"socks","name":"in-a","listen":"127.0.0.1","users":[]})"});
  f.registry->PatchInboundListeners(changed, f.tunnel, true);
  EXPECT_EQ(first["in-a"]->Address(), addr) << "lists keep their entries";
  const std::string addr2 = f.registry->NamedListeners()["in-a"];
  EXPECT_NE(addr2, addr);
  EXPECT_TRUE(SocksConnect(PortOf(addr2), "any", "thing")) << "an empty user list: no auth";

  // Without the drop flag an unlisted name stays; with it, it goes.
  f.registry->PatchInboundListeners({}, f.tunnel, false);
  EXPECT_EQ(f.registry->NamedListeners().size(), 1u);
  f.registry->PatchInboundListeners({}, f.tunnel, true);
  EXPECT_TRUE(f.registry->NamedListeners().empty());
  EXPECT_FALSE(SocksConnect(PortOf(addr2), "any", "thing"));
}

TEST(NamedListeners, ForwardsOpenPerNetworkWordAndAFailedListenIsLoggedAndKept) {
  NamedFixture f;
  log::testing::LogRecorder rec;
  auto table = f.Table({R"({"type":"tunnel","name":"fw","listen":"127.0.0.1",)"
                        R"("network":["udp","TCP","tcp"],"target":"127.0.0.1:9"})"});
  f.registry->PatchInboundListeners(table, f.tunnel, true);
  EXPECT_TRUE(rec.WaitFor("unknown network type: TCP, passed"));
  const auto addr = f.registry->NamedListeners()["fw"];
  // The stream listener first, then the UDP socket, whatever the order of the words.
  ASSERT_TRUE(addr.starts_with("tcp://127.0.0.1:")) << addr;
  EXPECT_NE(addr.find(",udp://127.0.0.1:"), std::string::npos) << addr;
  EXPECT_TRUE(rec.WaitFor("Tunnel[fw](127.0.0.1:9)proxy listening at: " + addr));

  // A port already taken: one error line, nothing registered, the other names still served.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin_port);
  auto bad = f.Table({R"({"type":"http","name":"web","listen":"127.0.0.1","port":")" +
                          std::to_string(taken) + R"("})",
                      R"({"type":"tunnel","name":"fw","listen":"127.0.0.1",)"
                      R"("network":["udp","TCP","tcp"],"target":"127.0.0.1:9"})"});
  f.registry->PatchInboundListeners(bad, f.tunnel, true);
  EXPECT_TRUE(rec.WaitFor("Listener web listen err: ", true));
  auto named = f.registry->NamedListeners();
  EXPECT_EQ(named.count("web"), 0u);
  EXPECT_EQ(named["fw"], addr);
  // The failure is kept for the apply's answer, with the name and the address it wanted.
  auto errors = f.registry->StartErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("web 127.0.0.1:" + std::to_string(taken) + ": ")) << errors[0];
  ::close(busy);
  // The next reconcile tries it again and, once it opens, reports nothing.
  f.registry->PatchInboundListeners(bad, f.tunnel, true);
  EXPECT_TRUE(f.registry->StartErrors().empty());
  EXPECT_EQ(f.registry->NamedListeners().count("web"), 1u);
}

TEST(NamedListeners, TwoListenersSwapTheirPorts) {
  NamedFixture f;
  auto entry = [](const char* name, int port) {
    return std::string(R"({"type":"http","name":")") + name +
           R"(","listen":"127.0.0.1","port":")" + std::to_string(port) + R"("})";
  };
  const int p1 = testsupport::FreePort(), p2 = testsupport::FreePort();
  ASSERT_NE(p1, p2);
  f.registry->PatchInboundListeners(f.Table({entry("a", p1), entry("b", p2)}), f.tunnel, true);
  auto named = f.registry->NamedListeners();
  ASSERT_EQ(named.size(), 2u) << "ports taken by another process; nothing to swap";
  // Both replaced listeners close before either new one opens: no address in use.
  log::testing::LogRecorder rec;
  f.registry->PatchInboundListeners(f.Table({entry("a", p2), entry("b", p1)}), f.tunnel, true);
  named = f.registry->NamedListeners();
  EXPECT_EQ(named["a"], "127.0.0.1:" + std::to_string(p2));
  EXPECT_EQ(named["b"], "127.0.0.1:" + std::to_string(p1));
  EXPECT_TRUE(rec.With("listen err").empty());
}

TEST(ServerSlots, SsConfigStartsKeepsStopsAndIsReportedWithoutItsPassword) {
  NamedFixture f;
  log::testing::LogRecorder rec;
  const int port = testsupport::FreePort(testsupport::Listen::kTcpAndUdp);
  const std::string url = "ss://aes-128-gcm:top-secret@127.0.0.1:" + std::to_string(port);
  f.registry->ReCreateServer("ss-config", boost::json::value(url), f.tunnel);
  EXPECT_TRUE(rec.WaitFor("ShadowSocks proxy listening at: 127.0.0.1:" + std::to_string(port)));
  (void)rec.Sync();  // the line of the UDP socket, same address
  auto reported = f.registry->GetPorts().ss_config;
  EXPECT_EQ(reported.find("top-secret"), std::string::npos) << reported;
  EXPECT_NE(reported.find(R"("Password":"******")"), std::string::npos) << reported;
  EXPECT_NE(reported.find(R"("Cipher":"aes-128-gcm")"), std::string::npos) << reported;
  // The same text keeps the running server (compared by its full text, password included).
  f.registry->ReCreateServer("ss-config", boost::json::value(url), f.tunnel);
  EXPECT_TRUE(rec.With("ShadowSocks proxy listening at").empty());
  // A changed password alone re-creates it.
  f.registry->ReCreateServer(
      "ss-config",
      boost::json::value("ss://aes-128-gcm:other@127.0.0.1:" + std::to_string(port)), f.tunnel);
  EXPECT_EQ(rec.With("ShadowSocks proxy listening at").size(), 2u) << "stream, then datagram";
  // Not a URL: stopped, nothing logged as an error.
  f.registry->ReCreateServer("ss-config", boost::json::value("::not a url"), f.tunnel);
  EXPECT_EQ(f.registry->GetPorts().ss_config, "");
  EXPECT_TRUE(rec.With("error").empty());
  // A key the method cannot take fails with the slot's own line.
  f.registry->ReCreateServer(
      "ss-config",
      boost::json::value("ss://2022-blake3-aes-128-ccm:k@127.0.0.1:" + std::to_string(port)),
      f.tunnel);
  EXPECT_TRUE(rec.WaitFor("Start ShadowSocks server error: bad key: a 2022-blake3-aes-128-ccm "
                          "key is 16 bytes in standard base64"));
}

TEST(ServerSlots, VmessConfigIsReportedWithoutItsUUID) {
  NamedFixture f;
  log::testing::LogRecorder rec;
  const int port = testsupport::FreePort();
  const std::string uuid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  f.registry->ReCreateServer(
      "vmess-config",
      boost::json::value("vmess://dave:" + uuid + "@127.0.0.1:" + std::to_string(port)),
      f.tunnel);
  EXPECT_TRUE(rec.WaitFor("Vmess proxy listening at: 127.0.0.1:" + std::to_string(port)));
  auto reported = f.registry->GetPorts().vmess_config;
  EXPECT_EQ(reported.find(uuid), std::string::npos) << reported;
  EXPECT_NE(reported.find(R"({"Username":"dave","UUID":"******","AlterID":1})"),
            std::string::npos)
      << reported;
  f.registry->StopListener();
  EXPECT_EQ(f.registry->GetPorts().vmess_config, "");
}

}  // namespace
}  // namespace orvane::listener
