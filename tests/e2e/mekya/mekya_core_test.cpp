// The vmess outbound over mekya and the vmess server inbound with mekya together inside the real
// core: a profile whose `listeners` hold a vmess server (certificate TLS, mekya-config) and whose
// `proxies` hold a vmess outbound with network mekya to it. curl through the mixed port downloads
// and uploads several MiB from a local web server by way of both, once over HTTP/2 and once over
// HTTP/1.1 (the outbound's ALPN).
#include <gtest/gtest.h>

#include <set>

#include "component/ca/ca.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::mekya {
namespace {

using listen::Shell;
using namespace std::chrono_literals;

constexpr const char* kUUID = "6a7b8c9d-0e1f-4a2b-9c3d-4e5f60718293";

// GET /down: 4 MiB of seeded bytes; GET /sum: their SHA-256; POST /up: the SHA-256 of the body.
constexpr const char* kWeb =
    "import hashlib,random,sys\n"
    "from http.server import BaseHTTPRequestHandler,ThreadingHTTPServer\n"
    "DATA=random.Random(11).randbytes(4<<20)\n"
    "class H(BaseHTTPRequestHandler):\n"
    "  protocol_version='HTTP/1.1'\n"
    "  def log_message(self,*a): pass\n"
    "  def reply(self,body):\n"
    "    self.send_response(200)\n"
    "    self.send_header('Content-Length',str(len(body)))\n"
    "    self.end_headers()\n"
    "    self.wfile.write(body)\n"
    "  def do_GET(self):\n"
    "    self.reply(DATA if self.path=='/down' else hashlib.sha256(DATA).hexdigest().encode())\n"
    "  def do_POST(self):\n"
    "    n=int(self.headers['Content-Length'])\n"
    "    body=self.rfile.read(n)\n"
    "    self.reply(hashlib.sha256(body).hexdigest().encode())\n"
    "ThreadingHTTPServer(('127.0.0.1',int(sys.argv[1])),H).serve_forever()\n";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(CoreMekya, DownloadAndUploadThroughOwnServerOverBothHTTPVersions) {
  for (const char* p : {"curl", "python3", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home;
  auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(gen);
  WriteFile(home / "cert.pem", gen->cert_pem);
  WriteFile(home / "key.pem", gen->key_pem);
  WriteFile(home / "web.py", kWeb);
  const int web = FreePort();
  Child server({"python3", home / "web.py", std::to_string(web)});
  ASSERT_TRUE(WaitListening(server, {web}));
  const std::string url = "http://127.0.0.1:" + std::to_string(web);
  const std::string want_down = Trim(Shell("curl -sS --max-time 20 " + url + "/sum").out);
  ASSERT_EQ(want_down.size(), 64u) << want_down;
  ASSERT_EQ(Shell("head -c 3145728 /dev/urandom > " + (home / "up.bin")).status, 0);
  const std::string want_up =
      Shell("sha256sum " + (home / "up.bin") + " | cut -c1-64").out;

  struct Case {
    const char* name;
    const char* alpn;
  };
  for (const Case& c : {Case{"HTTP/2", "[h2]"}, Case{"HTTP/1.1", "[http/1.1]"}}) {
    SCOPED_TRACE(c.name);
    const int mixed = FreePort(Listen::kTcpAndUdp), vm = FreePort();
    WriteFile(home / "config.yaml",
              "log-level: info\n"
              "mode: rule\n"
              "mixed-port: " + std::to_string(mixed) + "\n"
              "listeners:\n"
              "  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: " + std::to_string(vm) +
              ", certificate: cert.pem, private-key: key.pem, users: [{username: eve, uuid: " +
              kUUID + "}], mekya-config: {enable: true, max-write-duration-ms: 2000,"
              " max-simultaneous-write-connection: 8, packet-writing-buffer: 1024}}\n"
              "proxies:\n"
              "  - {name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(vm) +
              ", uuid: " + kUUID + ", alterId: 0, cipher: auto, tls: true, skip-cert-verify: "
              "true, alpn: " + c.alpn + ", network: mekya, mekya-opts: {"
              "polling-interval-initial: 50, max-write-delay: 2, max-request-size: 262144}}\n"
              "rules:\n"
              "  - IN-NAME,vm-in,DIRECT\n"
              "  - MATCH,v\n");
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");
    const std::string via = "curl -sS --max-time 120 --socks5-hostname 127.0.0.1:" +
                            std::to_string(mixed) + " ";
    auto down = Shell(via + url + "/down | sha256sum | cut -c1-64");
    EXPECT_EQ(down.out, want_down + "\n");
    auto up = Shell(via + "-H Expect: --data-binary @" + (home / "up.bin") + " " + url + "/up");
    EXPECT_EQ(up.out + "\n", want_up);
    // The server's hop carries its inbound name and user: the fetches went through vm-in.
    ASSERT_TRUE(d.WaitEvents("request", 4, 20s));
    const std::set<std::string> seen = servers::RequestHops(d);
    EXPECT_EQ(seen.count("Vmess vm-in eve"), 1u) << [&] {
      std::string all;
      for (const auto& s : seen) all += s + "; ";
      return all;
    }();
    d.Invoke("shutdown");
  }
}

}  // namespace
}  // namespace velora::e2e::mekya
