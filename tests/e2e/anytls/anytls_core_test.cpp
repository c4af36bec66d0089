// The anytls outbound and the anytls server inbound together inside the real core: a profile whose
// `listeners` hold an anytls server (certificate TLS) and whose `proxies` hold an anytls outbound
// to it. One hundred streams open at once through the mixed port reach an origin by way of both,
// first on new sessions, then on pooled ones; a TLS prober that does not know the password gets
// nothing but the end of the connection.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "component/ca/ca.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::anytls {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;
using servers::SocksConnect;

// A TLS client on 127.0.0.1:port that sends the preamble of `password`, then a settings frame; it
// prints what the server sent before the connection ended, as hexadecimal.
std::string Probe(const std::string& dir, int port, const std::string& password) {
  const std::string script =
      "import socket,ssl,hashlib,sys\n"
      "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
      "s=c.wrap_socket(socket.create_connection(('127.0.0.1'," + std::to_string(port) + ")))\n"
      "s.settimeout(10)\n"
      "pre=hashlib.sha256(b'" + password + "').digest()+bytes([0,30])+bytes(30)\n"
      "t=b'v=2\\nclient=probe\\npadding-md5=0'\n"
      "s.sendall(pre+bytes([4,0,0,0,0,0,len(t)])+t)\n"
      "out=b''\n"
      "try:\n"
      "  while True:\n"
      "    b=s.recv(4096)\n"
      "    if not b: break\n"
      "    out+=b\n"
      "    if len(out)>=10: break\n"
      "except Exception as e:\n"
      "  pass\n"
      "print('closed:'+out.hex())\n";
  const std::string path = dir + "/probe.py";
  WriteFile(path, script);
  return Shell("python3 " + path + " 2>&1").out;
}

TEST(CoreAnyTLS, HundredStreamsThroughOwnServerAndProberSeesOnlyTheEnd) {
  if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
  TempDir home;
  auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(gen);
  WriteFile(home / "cert.pem", gen->cert_pem);
  WriteFile(home / "key.pem", gen->key_pem);
  const int mixed = FreePort(Listen::kTcpAndUdp), at = FreePort();
  WriteFile(home / "config.yaml",
            "log-level: info\n"
            "mode: rule\n"
            "mixed-port: " + std::to_string(mixed) + "\n"
            "listeners:\n"
            "  - {name: at-in, type: anytls, listen: 127.0.0.1, port: " + std::to_string(at) +
            ", certificate: cert.pem, private-key: key.pem, users: {alice: s3cret}}\n"
            "proxies:\n"
            "  - {name: a, type: anytls, server: 127.0.0.1, port: " + std::to_string(at) +
            ", password: s3cret, skip-cert-verify: true, udp: true, client-metadata: e2e}\n"
            "rules:\n"
            "  - IN-NAME,at-in,DIRECT\n"
            "  - MATCH,a\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");

  orvane::runtime::WorkerPool workers{1};
  listen::Origin origin(workers);

  // One hundred streams open at the same time, each with its own request and answer.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new sessions" : "pooled sessions");
    std::vector<std::unique_ptr<listen::Client>> clients;
    for (int i = 0; i < 100; ++i) {
      clients.push_back(std::make_unique<listen::Client>(mixed));
      ASSERT_TRUE(SocksConnect(*clients.back(), origin.Port())) << "stream " << i;
    }
    int answered = 0;
    for (auto& c : clients) {
      ASSERT_TRUE(c->Send("GET /ok HTTP/1.1\r\nHost: origin\r\n\r\n"));
    }
    for (auto& c : clients) {
      auto got = c->ReadUntil("hello");
      if (got.find("X-Origin: yes") != std::string::npos) ++answered;
    }
    EXPECT_EQ(answered, 100);
  }

  // Both hops as the core reports them: the server's request carries its inbound name and user.
  ASSERT_TRUE(d.WaitEvents("request", 200, 20s));
  const std::set<std::string> seen = servers::RequestHops(d);
  EXPECT_EQ(seen.count("AnyTLS at-in alice"), 1u) << [&] {
    std::string all;
    for (const auto& s : seen) all += s + "; ";
    return all;
  }();

  // Without the password: the TLS handshake succeeds, then the server closes without a byte.
  // With it, the same probe gets the server's settings and padding scheme.
  EXPECT_EQ(Probe(home.path.string(), at, "wrong"), "closed:\n");
  auto good = Probe(home.path.string(), at, "s3cret");
  EXPECT_EQ(good.rfind("closed:06000000", 0), 0u) << good;  // UPDATE_PADDING_SCHEME first
  d.Invoke("shutdown");
}

// frames.py <port> <password> <origin port>: hand-made sessions against the server, each printed
// as "<case>:" and the frames the server sent until it ended the session or the origin's answer
// came ("<command>:<stream>" for each control frame, "alert=<text>", "data" once the answer arrived).
constexpr const char* kFramesScript = R"PY(
import hashlib, socket, ssl, struct, sys
port, pw, origin = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
def frame(cmd, sid, data=b''):
    return struct.pack('>BIH', cmd, sid, len(data)) + data
def run(name, frames):
    c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE
    s = c.wrap_socket(socket.create_connection(('127.0.0.1', port)))
    s.settimeout(10)
    s.sendall(hashlib.sha256(pw).digest() + bytes([0, 0]) + b''.join(frames))
    buf, seen, data = b'', [], b''
    try:
        while b'hello' not in data:
            d = s.recv(65536)
            if not d: break
            buf += d
            while len(buf) >= 7:
                cmd, sid, n = struct.unpack('>BIH', buf[:7])
                if len(buf) < 7 + n: break
                body, buf = buf[7:7 + n], buf[7 + n:]
                if cmd == 2 and sid == 1: data += body
                elif cmd == 5: seen.append('alert=' + body.decode())
                elif cmd != 0: seen.append('%d:%d' % (cmd, sid))
    except Exception as e:
        seen.append('error ' + str(e))
    if b'hello' in data: seen.append('data')
    print(name + ': ' + ' '.join(seen))
target = bytes([1, 127, 0, 0, 1]) + struct.pack('>H', origin)
get = b'GET /ok HTTP/1.1\r\nHost: origin\r\n\r\n'
settings = lambda v: frame(4, 0, b'v=%d\nclient=hand\npadding-md5=0' % v)
run('syn-first', [frame(1, 1)])
run('empty-settings', [frame(4, 0), frame(1, 1)])
run('v2', [settings(2), frame(8, 9), frame(5, 0), frame(2, 77, b'stray'), frame(3, 55), frame(1, 1, b''),
           frame(1, 1), frame(2, 1, target + get)])
run('v1', [settings(1), frame(1, 1), frame(2, 1, target + get)])
sys.stdout.flush()
)PY";

// What a peer that writes its own frames meets: a stream opened before the settings ends the
// session with an alert (settings without a body do not count); a heartbeat is answered on its
// own stream id; an empty alert, data for an unknown stream, the end of an unknown stream and a
// second open of the same stream change nothing; a version-2 client gets the server's settings
// and the stream's report, a version-1 client neither, and both get the origin's answer.
TEST(CoreAnyTLS, TheServerAnswersHandMadeFrames) {
  if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
  TempDir home;
  auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(gen);
  WriteFile(home / "cert.pem", gen->cert_pem);
  WriteFile(home / "key.pem", gen->key_pem);
  WriteFile(home / "frames.py", kFramesScript);
  const int at = FreePort();
  WriteFile(home / "config.yaml",
            "log-level: info\nmode: rule\nlisteners:\n"
            "  - {name: at-in, type: anytls, listen: 127.0.0.1, port: " + std::to_string(at) +
            ", certificate: cert.pem, private-key: key.pem, users: {alice: s3cret}}\n"
            "rules:\n  - MATCH,DIRECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");
  orvane::runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  const std::string out = Shell("python3 " + (home / "frames.py") + " " + std::to_string(at) +
                                " s3cret " + std::to_string(origin.Port()) + " 2>&1")
                              .out;
  EXPECT_EQ(out,
            "syn-first: alert=client did not send its settings\n"
            "empty-settings: alert=client did not send its settings\n"
            "v2: 6:0 10:0 9:9 7:1 data\n"
            "v1: 6:0 data\n");
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::anytls
