// The QUIC-based proxies of the running core against its own listeners: one core with a tuic
// (version 5 and version 4), hysteria2 or shadowquic listener and a proxy of that type pointing at
// it, by IP.
// Through the mixed port: ten downloads at once of a few MiB of random bytes, each checked by its
// SHA-256 (the relays run on several workers while the proxy's one QUIC connection reads on its
// own); a client that sends its request and then ends its sending side still gets the whole
// answer; and a relay left idle for longer than the idle timeout carries bytes afterwards.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {
namespace {

constexpr const char* kUser = "5a1f9c3e-2b7d-4e60-8a19-c4d3e2f1a0b9";

struct Proto {
  const char* name;
  // The listener entry's type and keys, and the proxy entry's, after name, server and port.
  std::string listener, proxy;
  bool idle_case;  // the relay idle past the idle timeout
};

void PrintTo(const Proto& p, std::ostream* os) { *os << p.name; }

// A client through the mixed port's HTTP CONNECT to 127.0.0.1:port. "halfclose": sends an
// HTTP/1.0 GET of path, ends its sending side, prints the byte count of what came back until the
// end. "idle": an echo origin; a line, a wait of `wait` seconds, another line; prints both echoes.
constexpr const char* kClient = R"(import socket, sys, time
mode, mixed, port, arg = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
s = socket.create_connection(("127.0.0.1", mixed), timeout=40)
s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (port, port))
head = b""
while b"\r\n\r\n" not in head:
    c = s.recv(1)
    if not c:
        print("no CONNECT answer"); sys.exit(0)
    head += c
if b" 200" not in head.split(b"\r\n")[0]:
    print("CONNECT refused: %r" % head); sys.exit(0)
def line():
    got = b""
    while not got.endswith(b"\n"):
        c = s.recv(1)
        if not c:
            return got.decode() + "<end>"
        got += c
    return got.decode().strip()
if mode == "halfclose":
    s.sendall(b"GET /" + arg.encode() + b" HTTP/1.0\r\nHost: origin\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    total = 0
    while True:
        b = s.recv(65536)
        if not b:
            break
        total += len(b)
    print(total)
else:
    s.sendall(b"first\n")
    a = line()
    time.sleep(float(arg))
    s.sendall(b"second\n")
    print(a + " " + line())
)";

// An echo origin: every connection gets its bytes back.
constexpr const char* kEcho = R"(import socket, sys, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(16)
def serve(c):
    while True:
        b = c.recv(65536)
        if not b:
            break
        c.sendall(b)
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

class QuicCoreTransfer : public ::testing::TestWithParam<Proto> {};

TEST_P(QuicCoreTransfer, ConcurrentDownloadsHalfCloseAndIdleRelay) {
  for (const char* p : {"curl", "python3", "openssl", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const Proto& proto = GetParam();
  TempDir web, home, work;
  ASSERT_TRUE(MakeCerts(home));
  std::mt19937_64 rng(20261229);
  std::string blob(3 << 20, '\0');
  for (auto& ch : blob) ch = static_cast<char>(rng());
  WriteFile(web / "blob.bin", blob);
  const std::string want = Sha256Hex(blob);
  std::string page;
  while (page.size() < 200'000) page += "line " + std::to_string(page.size()) + " of the page\n";
  WriteFile(web / "page.txt", page);
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);

  const int mixed = FreePort(Listen::kTcpAndUdp), in = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: info\nlisteners:\n"
                "  - {name: q-in, listen: 127.0.0.1, port: " +
                std::to_string(in) + ", certificate: leaf.chain.pem, private-key: leaf.key, " +
                proto.listener + "}\nproxies:\n  - {name: Q, server: 127.0.0.1, port: " +
                std::to_string(in) + ", sni: localhost, skip-cert-verify: true, " + proto.proxy +
                "}\nrules: ['IN-NAME,q-in,DIRECT', 'MATCH,Q']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  // Ten at once, each printing the digest of what it got.
  const std::string via = "curl -s -m 90 -x http://127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:" + std::to_string(web_port);
  const std::string digests = ShellOutput("for i in 1 2 3 4 5 6 7 8 9 10; do (" + via +
                                          "/blob.bin | sha256sum | cut -c1-64) & done; wait");
  int whole = 0, total = 0;
  std::istringstream lines(digests);
  for (std::string l; std::getline(lines, l); ++total) whole += l == want;
  EXPECT_EQ(total, 10);
  EXPECT_EQ(whole, 10) << "downloads with the right bytes, of " << total;

  // The core is still there and serves the next request.
  EXPECT_EQ(ShellOutput(via + "/page.txt"), page);

  WriteFile(work / "client.py", kClient);
  const std::string client = "python3 " + (work / "client.py") + " ";
  const std::string half = ShellTrimmed(client + "halfclose " + std::to_string(mixed) + " " +
                                        std::to_string(web_port) + " page.txt");
  // The answer is the page behind its status line and headers.
  EXPECT_GT(std::atol(half.c_str()), static_cast<long>(page.size())) << half;
  EXPECT_LT(std::atol(half.c_str()), static_cast<long>(page.size()) + 1000) << half;

  if (proto.idle_case) {
    WriteFile(work / "echo.py", kEcho);
    int echo_port = 0;
    Child echo = StartPeer(
        [&](int p) {
          return Child({"python3", std::string(work / "echo.py"), std::to_string(p)});
        },
        &echo_port);
    ASSERT_GT(echo.pid(), 0);
    // Longer than the idle timeout (15 s) without a byte on the relay.
    EXPECT_EQ(ShellTrimmed(client + "idle " + std::to_string(mixed) + " " +
                           std::to_string(echo_port) + " 17"),
              "first second");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, QuicCoreTransfer,
    ::testing::Values(Proto{"TuicV5", std::string("type: tuic, users: {") + kUser + ": pw}",
                            std::string("type: tuic, uuid: ") + kUser + ", password: pw", true},
                      Proto{"TuicV4", "type: tuic, token: [tk]", "type: tuic, token: tk", true},
                      Proto{"Hysteria2", "type: hysteria2, users: {alice: pw-alice}",
                            "type: hysteria2, password: pw-alice", false},
                      // Strangers would go to the JLS upstream (here a port nothing serves).
                      Proto{"ShadowQuic",
                            "type: shadowquic, users: [{username: bob, password: pw-bob}], "
                            "jls-upstream: {addr: '127.0.0.1:9'}",
                            "type: shadowquic, username: bob, password: pw-bob", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velora::e2e
