// The HTTP carriers of the VMess, VLESS and Trojan servers inside the real core: a profile whose
// `listeners` hold one server with a gRPC service (or a websocket route, or both on one socket)
// and whose `proxies` hold the core's own outbound of the same protocol and network to it. A
// 4 MiB file fetched with curl through the mixed port comes back byte for byte, and the server's
// request is reported under its inbound name. Over the websocket route, multi-MiB answers that
// the origin ends by closing come back whole, fetch after fetch, from our client and from v2ray.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUUID = "5d6e7f80-91a2-4b3c-8d4e-5f6a7b8c9d0e";

struct Case {
  const char* name;
  std::string listener;  // the listener's own keys
  std::string proxy;     // the proxy's own keys
  std::string hop;       // the request as the core reports it
};

std::string Profile(const Case& c, int mixed, int port) {
  return "log-level: info\nmode: rule\nmixed-port: " + std::to_string(mixed) +
         "\nlisteners:\n  - {name: in, listen: 127.0.0.1, port: " + std::to_string(port) + ", " +
         c.listener + "}\nproxies:\n  - {name: P, server: 127.0.0.1, port: " +
         std::to_string(port) + ", " + c.proxy + "}\nrules:\n  - IN-NAME,in,DIRECT\n  - MATCH,P\n";
}

// A file of n bytes that no shift or repeat of itself matches, under dir/name.
std::string BigFile(const TempDir& dir, const std::string& name, size_t n) {
  std::string body;
  body.reserve(n);
  for (uint32_t i = 0; body.size() < n; ++i) body.push_back(char((i * 2654435761u) >> 13));
  WriteFile(dir / name, body);
  return body;
}

// python3's HTTP server over dir: an HTTP/1.0 origin that ends each answer by closing.
Child WebServer(const TempDir& dir, int* port) {
  return StartPeer(
      [&](int p) {
        return Child({"python3", "-m", "http.server", std::to_string(p), "--bind", "127.0.0.1",
                      "--directory", dir.path.string()});
      },
      port);
}

// An origin whose answers have no length: the HTTP/1.0 head, the file, then the close is the
// answer's only end (python3, one thread per connection).
Child UnsizedServer(const std::filesystem::path& file, int* port) {
  return StartPeer(
      [&](int p) {
        return Child({"python3", "-c",
                      "import socket,sys,threading\n"
                      "data=open(sys.argv[2],'rb').read()\n"
                      "s=socket.create_server(('127.0.0.1',int(sys.argv[1])))\n"
                      "def serve(c):\n"
                      "  c.recv(65536)\n"
                      "  c.sendall(b'HTTP/1.0 200 OK\\r\\n\\r\\n'+data)\n"
                      "  c.close()\n"
                      "while True:\n"
                      "  c,_=s.accept()\n"
                      "  threading.Thread(target=serve,args=(c,)).start()\n",
                      std::to_string(p), file.string()});
      },
      port);
}

// The SHA-256 (hex) of what curl fetched from url with these options, of a file with a path.
std::string FetchDigest(const std::string& curl_opts, const std::string& url) {
  return ShellOutput("curl -s -m 60 " + curl_opts + " " + url + " | sha256sum | cut -c1-64 | tr -d '\\n'");
}
std::string FileDigest(const std::filesystem::path& f) {
  return ShellOutput("sha256sum < '" + f.string() + "' | cut -c1-64 | tr -d '\\n'");
}

TEST(CoreHttpCarriers, ServersCarryTheCoresOwnOutboundsByteExact) {
  for (const char* p : {"curl", "python3", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, certs;
  ASSERT_TRUE(MakeCerts(certs));
  const std::string body = BigFile(web, "big.bin", 4u << 20);
  int web_port = 0;
  Child http = WebServer(web, &web_port);
  ASSERT_GT(web_port, 0);

  const std::string vm_user = std::string("users: [{username: eve, uuid: ") + kUUID + "}]";
  const std::string vm_proxy = std::string("type: vmess, uuid: ") + kUUID + ", alterId: 0, cipher: auto";
  const std::string tls_in = "certificate: leaf.chain.pem, private-key: leaf.key";
  const std::string tls_out = "tls: true, servername: localhost, skip-cert-verify: true";
  const std::string tj_in = "type: trojan, " + tls_in + ", users: [{username: tom, password: pw}]";
  const std::string tj_out = "type: trojan, password: pw, sni: localhost, skip-cert-verify: true";
  const Case cases[] = {
      {"vmess grpc cleartext", "type: vmess, grpc-service-name: svc, " + vm_user,
       vm_proxy + ", network: grpc, grpc-opts: {grpc-service-name: svc}", "Vmess in eve"},
      {"vmess grpc tls", "type: vmess, grpc-service-name: /custom/tun, " + tls_in + ", " + vm_user,
       vm_proxy + ", " + tls_out + ", network: grpc, grpc-opts: {grpc-service-name: /custom/tun}",
       "Vmess in eve"},
      {"vmess grpc beside websocket", "type: vmess, ws-path: /ws, grpc-service-name: svc, " + vm_user,
       vm_proxy + ", network: grpc, grpc-opts: {grpc-service-name: svc}", "Vmess in eve"},
      {"vless grpc cleartext",
       std::string("type: vless, allow-insecure: true, grpc-service-name: svc, users: [{username: val, uuid: ") +
           kUUID + "}]",
       std::string("type: vless, uuid: ") + kUUID + ", network: grpc, grpc-opts: {grpc-service-name: svc}",
       "Vless in val"},
      {"trojan grpc tls", tj_in + ", grpc-service-name: svc",
       tj_out + ", network: grpc, grpc-opts: {grpc-service-name: svc}", "Trojan in tom"},
      {"trojan tls", tj_in, tj_out, "Trojan in tom"},
      {"vmess websocket", "type: vmess, ws-path: /ws, " + vm_user,
       vm_proxy + ", network: ws, ws-opts: {path: /ws}", "Vmess in eve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::filesystem::copy_file(certs / "leaf.chain.pem", home / "leaf.chain.pem");
    std::filesystem::copy_file(certs / "leaf.key", home / "leaf.key");
    const int mixed = FreePort(Listen::kTcpAndUdp), port = FreePort();
    WriteFile(home / "config.yaml", Profile(c, mixed, port));
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");
    const std::string got =
        ShellOutput("curl -s -m 60 -x http://127.0.0.1:" + std::to_string(mixed) +
                    " http://127.0.0.1:" + std::to_string(web_port) + "/big.bin");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the file differs after the hop";
    if (got != body) std::cerr << "DBG " << ShellOutput("curl -sS -v -o /dev/null -m 60 -x http://127.0.0.1:" + std::to_string(mixed) +
                    " http://127.0.0.1:" + std::to_string(web_port) + "/big.bin 2>&1") << "\n";
    ASSERT_TRUE(d.WaitEvents("request", 2, 20s));
    EXPECT_EQ(RequestHops(d).count(c.hop), 1u);
    d.Invoke("shutdown");
  }
}

// The websocket route with the core's own VMess outbound, fetch after fetch of an 8 MiB answer
// that the origin ends by closing. The tunnel stops its wait for the client's first bytes by
// moving the read deadline of the server's side of the connection; the websocket server once took
// that for a broken stream and closed the socket, so answers came back empty or cut.
TEST(CoreHttpCarriers, WebsocketRouteCarriesLargeAnswersWhole) {
  for (const char* p : {"curl", "python3", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home;
  BigFile(web, "big.bin", 8u << 20);
  const std::string want = FileDigest(web / "big.bin");
  ASSERT_EQ(want.size(), 64u);
  int web_port = 0;
  Child http = WebServer(web, &web_port);
  ASSERT_GT(web_port, 0);
  const int mixed = FreePort(Listen::kTcpAndUdp), port = FreePort();
  const Case c{"", std::string("type: vmess, ws-path: /ws, users: [{username: eve, uuid: ") + kUUID + "}]",
               std::string("type: vmess, uuid: ") + kUUID +
                   ", alterId: 0, cipher: auto, network: ws, ws-opts: {path: /ws}",
               ""};
  WriteFile(home / "config.yaml", Profile(c, mixed, port));
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");
  constexpr int kFetches = 8;
  int whole = 0;
  for (int i = 0; i < kFetches; ++i) {
    const std::string got = FetchDigest("-x http://127.0.0.1:" + std::to_string(mixed),
                                        "http://127.0.0.1:" + std::to_string(web_port) + "/big.bin");
    EXPECT_EQ(got, want) << "fetch " << i;
    whole += got == want;
  }
  EXPECT_EQ(whole, kFetches);
  ASSERT_TRUE(d.WaitEvents("request", 2 * kFetches, 20s));
  EXPECT_EQ(RequestHops(d).count("Vmess in eve"), 1u);
  d.Invoke("shutdown");
}

// The websocket route through a client that is not ours (v2ray 4.34, which has no gRPC): v2ray's
// VMess over ws to a listener that also serves gRPC on the same socket (the HTTP/1.1 side of the
// sniffing server), and v2ray's Trojan over ws+tls to a Trojan listener with a websocket route.
// Each carries 6 MiB answers that the origin ends by closing byte for byte, three times each: one
// with a length (curl ends the stream first) and one whose close is its only end. Trojan has no
// end of stream of its own, and v2ray takes any end of its websocket stream (a close frame, or
// the TLS end beneath) for a failure and drops what it has not yet handed to curl: while our
// server ended that stream as soon as the origin had, these answers came back short now and then.
TEST(CoreHttpCarriers, V2rayWebsocketClientsReachTheCarriers) {
  for (const char* p : {"curl", "openssl", "v2ray", "python3", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir certs, web;
  ASSERT_TRUE(MakeCerts(certs));
  BigFile(web, "big.bin", 6u << 20);
  int web_port = 0, unsized_port = 0;
  Child http = WebServer(web, &web_port);
  ASSERT_GT(web_port, 0);
  Child unsized = UnsizedServer(web / "big.bin", &unsized_port);
  ASSERT_GT(unsized_port, 0);
  const std::string want = FileDigest(web / "big.bin");
  ASSERT_EQ(want.size(), 64u);
  TempDir home;
  std::filesystem::copy_file(certs / "leaf.chain.pem", home / "leaf.chain.pem");
  std::filesystem::copy_file(certs / "leaf.key", home / "leaf.key");
  const int vm = FreePort(), tj = FreePort();
  WriteFile(home / "config.yaml",
            "log-level: info\nmode: rule\nlisteners:\n"
            "  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: " + std::to_string(vm) +
            ", ws-path: /ws, grpc-service-name: svc, users: [{username: eve, uuid: " + kUUID + "}]}\n"
            "  - {name: tj-in, type: trojan, listen: 127.0.0.1, port: " + std::to_string(tj) +
            ", ws-path: /tj, certificate: leaf.chain.pem, private-key: leaf.key,"
            " users: [{username: tom, password: pw}]}\n"
            "rules:\n  - MATCH,DIRECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");
  struct Client {
    const char* name;
    std::string outbound;
  };
  const Client clients[] = {
      {"vmess ws", R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                       std::to_string(vm) + R"(,"users":[{"id":")" + kUUID +
                       R"("}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}}})"},
      {"trojan ws tls", R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                            std::to_string(tj) +
                            R"(,"password":"pw"}]},"streamSettings":{"network":"ws","security":"tls",)"
                            R"("tlsSettings":{"serverName":"localhost","allowInsecure":true},)"
                            R"("wsSettings":{"path":"/tj"}}})"},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.name);
    TempDir v2dir;
    int socks = 0;
    Child v2 = StartPeer(
        [&](int p) {
          WriteFile(v2dir / "client.json",
                    R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(p) +
                        R"(,"protocol":"socks"}],"outbounds":[)" + c.outbound + "]}");
          return Child({"v2ray", "-config", v2dir / "client.json"});
        },
        &socks);
    ASSERT_GT(socks, 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(FetchDigest("--socks5 127.0.0.1:" + std::to_string(socks),
                            "http://127.0.0.1:" + std::to_string(web_port) + "/big.bin"),
                want)
          << "fetch " << i << ", with a length";
      EXPECT_EQ(FetchDigest("--socks5 127.0.0.1:" + std::to_string(socks),
                            "http://127.0.0.1:" + std::to_string(unsized_port) + "/big.bin"),
                want)
          << "fetch " << i << ", ended by the close only";
    }
  }
  ASSERT_TRUE(d.WaitEvents("request", 12, 20s));
  const std::set<std::string> seen = RequestHops(d);
  EXPECT_EQ(seen.count("Vmess vm-in eve"), 1u);
  EXPECT_EQ(seen.count("Trojan tj-in tom"), 1u);
  d.Invoke("shutdown");
}

// The gRPC carrier's socket answers what is not a call: a plain HTTP/1.1 request and an HTTP/2
// request for another path both get 404, and the listener goes on serving.
TEST(CoreHttpCarriers, RequestsThatAreNotCallsGetNotFound) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  TempDir home;
  const int mixed = FreePort(Listen::kTcpAndUdp), port = FreePort();
  const Case c{"", std::string("type: vmess, grpc-service-name: svc, users: [{username: eve, uuid: ") + kUUID + "}]",
               std::string("type: vmess, uuid: ") + kUUID +
                   ", alterId: 0, cipher: auto, network: grpc, grpc-opts: {grpc-service-name: svc}",
               ""};
  WriteFile(home / "config.yaml", Profile(c, mixed, port));
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");
  const std::string base = "curl -s -o /dev/null -w '%{http_code}' -m 10 http://127.0.0.1:" +
                           std::to_string(port);
  EXPECT_EQ(ShellOutput(base + "/svc/Tun"), "404") << "HTTP/1.1 GET";
  EXPECT_EQ(ShellOutput(base + "/other --http2-prior-knowledge -X POST -H 'content-type: application/grpc'"),
            "404") << "HTTP/2 call to another path";
  EXPECT_EQ(ShellOutput(base + "/svc/Tun --http2-prior-knowledge -H 'content-type: application/grpc'"),
            "404") << "HTTP/2 GET on the service path";
  runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  EXPECT_EQ(ShellOutput("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) +
                        " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok"),
            "hello");
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::servers
