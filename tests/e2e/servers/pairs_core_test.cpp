// Every proxy outbound that has a server inbound of its own (TUIC in both versions), against that
// server, through two real cores: a provider core whose `listeners` hold one server per protocol, and a client core whose
// `proxies` hold the matching outbounds, each reached through a SOCKS5 listener of its own that
// routes to it. Over each pair a client uploads 1 MiB, ends its sending side and only then gets
// the origin's answer (the digest of what arrived and 300,000 bytes more), so the upload, the
// half-close and an answer sent after the client's end all cross both cores, and the other way
// round an origin that answers and ends first gets the client's upload after that end (AnyTLS,
// which has no half-close, gets its answer once the upload arrived); then datagrams of 1, 1400 and 8000 bytes
// (4000 over Hysteria 2, which reassembles at most 4096) come back from a UDP echo. The provider core reports each request with the
// server's inbound name and user. TrustTunnel runs twice, over HTTP/2 and over HTTP/3 (QUIC).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using namespace std::chrono_literals;

// pair.py <socks port> <udp sizes or "-"> <fin|len> [first|end]: a TCP origin that reads to the end of the
// upload (fin: the client ends its sending side; len: all of its bytes arrived) and then answers,
// and a UDP echo, both on loopback; prints "tcp ok" or why not, and "udp ok <n>" for each datagram
// size that came back unchanged. With "first" after them, a second connection whose origin answers and ends
// first and then reads the client's upload to its end: "tcp origin-first ok" or why not; with
// "end" only the origin's answer and end are checked: "tcp origin-end ok".
constexpr const char* kPairScript = R"PY(
import hashlib, os, random, socket, struct, sys, threading
socks, sizes, fin = int(sys.argv[1]), sys.argv[2], sys.argv[3] == 'fin'
UP = 1 << 20
TAIL = random.Random(5).randbytes(300000)
org = socket.socket(); org.bind(('127.0.0.1', 0)); org.listen(4)
def origin():
    c, _ = org.accept(); c.settimeout(60)
    h, n = hashlib.sha256(), 0
    while fin or n < UP:
        d = c.recv(65536)
        if not d: break
        h.update(d); n += len(d)
    c.sendall(h.hexdigest().encode() + TAIL); c.close()
threading.Thread(target=origin, daemon=True).start()
def greet(t):
    t.sendall(b'\x05\x01\x00')
    if t.recv(2) != b'\x05\x00': raise Exception('greeting refused')
def reply(t):
    r = b''
    while len(r) < 10:
        d = t.recv(10 - len(r))
        if not d: raise Exception('no reply')
        r += d
    if r[1] != 0: raise Exception('refused %d' % r[1])
    return r
try:
    t = socket.create_connection(('127.0.0.1', socks), timeout=60); greet(t)
    t.sendall(b'\x05\x01\x00\x01' + socket.inet_aton('127.0.0.1') + struct.pack('>H', org.getsockname()[1]))
    reply(t)
    up = os.urandom(UP)
    t.sendall(up)
    if fin: t.shutdown(socket.SHUT_WR)
    got = b''
    while True:
        d = t.recv(65536)
        if not d: break
        got += d
    want = hashlib.sha256(up).hexdigest().encode() + TAIL
    print('tcp ok' if got == want else 'tcp bad: %d of %d bytes, digest %s' % (len(got), len(want), got[:64] == want[:64]))
except Exception as e:
    print('tcp error', e)
if len(sys.argv) > 4:
    # The origin ends first: its answer and its end reach the client, which uploads only then.
    seen = {}
    def first():
        c, _ = org.accept(); c.settimeout(60)
        c.sendall(TAIL); c.shutdown(socket.SHUT_WR)
        h = hashlib.sha256()
        while True:
            d = c.recv(65536)
            if not d: break
            h.update(d)
        seen['up'] = h.hexdigest(); c.close()
    done = threading.Thread(target=first, daemon=True); done.start()
    try:
        t = socket.create_connection(('127.0.0.1', socks), timeout=20); greet(t)
        t.sendall(b'\x05\x01\x00\x01' + socket.inet_aton('127.0.0.1') + struct.pack('>H', org.getsockname()[1]))
        reply(t)
        got = b''
        while True:
            d = t.recv(65536)
            if not d: break
            got += d
        up = os.urandom(UP)
        if sys.argv[4] == 'first':
            t.sendall(up); t.shutdown(socket.SHUT_WR)
            done.join(60)
        if sys.argv[4] == 'end':
            print('tcp origin-end ok' if got == TAIL else 'tcp origin-end bad: %d of %d bytes' % (len(got), len(TAIL)))
        else:
            ok = got == TAIL and seen.get('up') == hashlib.sha256(up).hexdigest()
            print('tcp origin-first ok' if ok else 'tcp origin-first bad: %d of %d bytes, upload %s' % (len(got), len(TAIL), 'up' in seen))
    except Exception as e:
        print('tcp origin-%s error' % sys.argv[4], e)
if sizes != '-':
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); echo.bind(('127.0.0.1', 0))
    def serve():
        while True:
            d, a = echo.recvfrom(65535); echo.sendto(d, a)
    threading.Thread(target=serve, daemon=True).start()
    try:
        t = socket.create_connection(('127.0.0.1', socks), timeout=30); greet(t)
        t.sendall(b'\x05\x03\x00\x01' + bytes(6)); r = reply(t)
        relay = (socket.inet_ntoa(r[4:8]), struct.unpack('>H', r[8:10])[0])
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(1.0)
        head = b'\x00\x00\x00\x01' + socket.inet_aton('127.0.0.1') + struct.pack('>H', echo.getsockname()[1])
        for n in [int(x) for x in sizes.split(',')]:
            p = os.urandom(n)
            for _ in range(10):
                u.sendto(head + p, relay)
                try:
                    d, _ = u.recvfrom(65535)
                except socket.timeout:
                    continue
                if d[10:] == p:
                    print('udp ok', n); break
    except Exception as e:
        print('udp error', e)
sys.stdout.flush()
)PY";

TEST(CorePairs, EveryOutboundThroughItsOwnServerInAnotherCore) {
  for (const char* p : {"python3", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir provider_home, client_home, work;
  ASSERT_TRUE(MakeCerts(provider_home));
  WriteFile(work / "pair.py", kPairScript);
  const std::string uuid = "7a1e3c5d-2b4f-4a6e-8c0d-1f2e3a4b5c6d";
  const std::string tls = ", certificate: leaf.chain.pem, private-key: leaf.key";
  const std::string ss22 = "AAECAwQFBgcICQoLDA0ODw==";
  struct Pair {
    std::string name;
    Listen kind;           // what the server listens on
    std::string server;    // the listener entry after its name, listen address and port
    std::string proxy;     // the proxy entry after its name, server and port
    std::string user;      // the user the server reports
    std::string udp = "1,1400,8000";  // the datagram sizes relayed
    // The protocol carries the end of one direction alone: the origin answers after the client's
    // end. An AnyTLS stream has no such end (its FIN ends the whole stream), so the origin
    // answers once the whole upload arrived.
    bool half_close = true;
    // When the origin answers and ends first: "first", its end reaches the client while the
    // client's upload still goes on; "end", its end reaches the client and ends the request (a
    // Snell answer's end finishes the request).
    std::string origin_first = "first";
  };
  const int tj_port = FreePort();
  std::vector<Pair> pairs = {
      {"ss", Listen::kTcpAndUdp, "type: shadowsocks, cipher: aes-128-gcm, password: pw, udp: true",
       "type: ss, cipher: aes-128-gcm, password: pw, udp: true", ""},
      {"ss2022", Listen::kTcpAndUdp,
       "type: shadowsocks, cipher: 2022-blake3-aes-128-gcm, password: '" + ss22 + "', udp: true",
       "type: ss, cipher: 2022-blake3-aes-128-gcm, password: '" + ss22 + "', udp: true", ""},
      {"vmess", Listen::kTcp, "type: vmess, users: [{username: vm, uuid: " + uuid + "}]",
       "type: vmess, uuid: " + uuid + ", alterId: 0, cipher: auto, udp: true", "vm"},
      {"vless", Listen::kTcp, "type: vless" + tls + ", users: [{username: vl, uuid: " + uuid + "}]",
       "type: vless, uuid: " + uuid +
           ", tls: true, servername: localhost, skip-cert-verify: true, udp: true",
       "vl"},
      {"trojan", Listen::kTcp, "type: trojan" + tls + ", users: [{username: tj, password: pw}]",
       "type: trojan, password: pw, sni: localhost, skip-cert-verify: true, udp: true", "tj"},
      {"snell", Listen::kTcp, "type: snell, psk: pw, udp: true",
       "type: snell, psk: pw, version: 4, udp: true", "", "1,1400,8000", true, "end"},
      // The other Snell versions, each against a server of its own version: 1 and 2 carry no
      // datagrams; 2 always asks for reuse, and 4 does with `reuse`.
      {"snell-v1", Listen::kTcp, "type: snell, psk: pw, version: 1",
       "type: snell, psk: pw, version: 1", "", "-", true, "end"},
      {"snell-v2", Listen::kTcp, "type: snell, psk: pw, version: 2",
       "type: snell, psk: pw, version: 2", "", "-", true, "end"},
      {"snell-v3", Listen::kTcp, "type: snell, psk: pw, version: 3, udp: true",
       "type: snell, psk: pw, version: 3, udp: true", "", "1,1400,8000", true, "end"},
      {"snell-v4-reuse", Listen::kTcp, "type: snell, psk: pw, version: 4, udp: true",
       "type: snell, psk: pw, version: 4, reuse: true, udp: true", "", "1,1400,8000", true, "end"},
      {"anytls", Listen::kTcp, "type: anytls" + tls + ", users: {at: pw}",
       "type: anytls, password: pw, sni: localhost, skip-cert-verify: true, udp: true", "at",
       "1,1400,8000", false, ""},
      {"trusttunnel", Listen::kTcp,
       "type: trusttunnel" + tls + ", users: [{username: tt, password: pw}]",
       "type: trusttunnel, username: tt, password: pw, sni: localhost, skip-cert-verify: true, "
       "udp: true",
       "tt"},
      {"trusttunnel-quic", Listen::kUdp,
       "type: trusttunnel" + tls + ", network: [udp], users: [{username: tq, password: pw}]",
       "type: trusttunnel, quic: true, username: tq, password: pw, sni: localhost, "
       "skip-cert-verify: true, udp: true",
       "tq"},
      {"hysteria2", Listen::kUdp, "type: hysteria2" + tls + ", users: {hy: pw}",
       "type: hysteria2, password: pw, sni: localhost, skip-cert-verify: true", "hy",
       "1,1400,4000"},  // the protocol reassembles at most 4096 bytes
      {"tuic", Listen::kUdp, "type: tuic" + tls + ", users: {" + uuid + ": pw}",
       "type: tuic, uuid: " + uuid + ", password: pw, sni: localhost, skip-cert-verify: true, "
       "udp: true",
       uuid},
      // Version 4 (a token instead of a user), its datagrams as QUIC datagrams, which version 4
      // does not fragment (at most 1252 bytes by default), and on unidirectional streams, which
      // carry any size, there with fast open (streams handed out before the server's answer).
      {"tuic4", Listen::kUdp, "type: tuic" + tls + ", token: [tk4]",
       "type: tuic, token: tk4, sni: localhost, skip-cert-verify: true, udp: true", "", "1,1252"},
      {"tuic4q", Listen::kUdp, "type: tuic" + tls + ", token: [tk4]",
       "type: tuic, token: tk4, udp-relay-mode: quic, fast-open: true, sni: localhost, "
       "skip-cert-verify: true, udp: true",
       ""},
      {"shadowquic", Listen::kUdp,
       "type: shadowquic, users: [{username: sq, password: pw}], jls-upstream: {addr: '127.0.0.1:" +
           std::to_string(tj_port) + "'}",
       "type: shadowquic, username: sq, password: pw, sni: localhost, udp: true, "
       "udp-over-stream: true",
       "sq"},
      {"mieru", Listen::kTcp, "type: mieru, transport: TCP, users: {mi: pw}",
       "type: mieru, transport: TCP, username: mi, password: pw, udp: true", "mi"},
      {"sudoku", Listen::kTcp, "type: sudoku, key: pair-key",
       "type: sudoku, key: pair-key, udp: true", ""},
  };
  std::string listeners = "listeners:\n", client_listeners = "listeners:\n", proxies = "proxies:\n",
              rules = "rules:\n";
  std::vector<int> server_ports, socks_ports;
  for (const auto& p : pairs) {
    const int port = p.name == "trojan" ? tj_port : FreePort(p.kind);
    const int socks = FreePort(Listen::kTcpAndUdp);
    server_ports.push_back(port);
    socks_ports.push_back(socks);
    listeners += "  - {name: " + p.name + "-in, listen: 127.0.0.1, port: " +
                 std::to_string(port) + ", " + p.server + "}\n";
    client_listeners += "  - {name: via-" + p.name +
                        ", type: socks, udp: true, listen: 127.0.0.1, port: " +
                        std::to_string(socks) + "}\n";
    proxies += "  - {name: " + p.name + ", server: 127.0.0.1, port: " + std::to_string(port) +
               ", " + p.proxy + "}\n";
    rules += "  - IN-NAME,via-" + p.name + "," + p.name + "\n";
  }
  WriteFile(provider_home / "config.yaml",
            "mode: rule\nlog-level: info\n" + listeners + "rules:\n  - MATCH,DIRECT\n");
  WriteFile(client_home / "config.yaml", "mode: rule\nlog-level: info\n" + client_listeners +
                                             proxies + rules + "  - MATCH,REJECT\n");
  testing::CoreDriver provider;
  ASSERT_EQ(provider.StartHome(provider_home.path.string()), "");
  testing::CoreDriver client;
  ASSERT_EQ(client.StartHome(client_home.path.string()), "");

  std::set<std::string> want;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& p = pairs[i];
    SCOPED_TRACE(p.name);
    const std::string out = ShellOutput("python3 " + (work / "pair.py") + " " +
                                        std::to_string(socks_ports[i]) + " " +
                                        p.udp + (p.half_close ? " fin" : " len") +
                                        (p.origin_first.empty() ? "" : " " + p.origin_first));
    std::string want_out = "tcp ok\n";
    if (!p.origin_first.empty()) want_out += "tcp origin-" + p.origin_first + " ok\n";
    for (size_t at = 0; p.udp != "-" && at < p.udp.size();) {
      const size_t comma = std::min(p.udp.find(',', at), p.udp.size());
      want_out += "udp ok " + p.udp.substr(at, comma - at) + "\n";
      at = comma + 1;
    }
    EXPECT_EQ(out, want_out);
    want.insert(p.name + "-in " + p.user);
  }
  // The provider's requests: one inbound name and user per server (the stream and datagram
  // requests of a pair name the same ones).
  std::set<std::string> seen;
  for (int tries = 0; tries < 100; ++tries) {
    seen.clear();
    for (const auto& b : provider.Batches()) {
      for (const auto& e : b) {
        if (e.as_object().at("type") != boost::json::value("request")) continue;
        const auto& m = e.as_object().at("data").as_object().at("metadata").as_object();
        seen.insert(std::string(m.at("inboundName").as_string()) + " " +
                    std::string(m.at("inboundUser").as_string()));
      }
    }
    bool all = true;
    for (const auto& w : want) all = all && seen.count(w);
    if (all) break;
    provider.WaitEvents("request", 1000, 200ms);  // a bounded wait for the next batch
  }
  for (const auto& w : want) EXPECT_EQ(seen.count(w), 1u) << w;
  client.Invoke("shutdown");
  provider.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::servers
