// The ss outbound with the gost websocket plugin through the running core: ss-server behind a
// small gost-plugin server of ours (python3, the plugin's wire only: a WebSocket upgrade,
// optionally under TLS, carrying the Shadowsocks stream itself or one smux version 1 stream per
// connection). The server's certificate comes from a CA that only the profile names
// (`tls.custom-certifactes`): a download through the core arrives whole while the profile gives
// that CA, and the node is refused once an apply takes it away; without the CA the plugin's
// `fingerprint` pin of the server's certificate lets it through, another certificate's does not.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

// argv: port, upstream port, path, log file, then cert and key for TLS (none: plain). Each
// connection: TLS (SNI logged), one HTTP/1.1 upgrade (checked as a WebSocket client must send
// it), then masked client frames; with smux each SYN opens its own upstream connection, PSH
// carries data, FIN ends the stream's direction. Logged lines: "sni <name>", "ws <path> <host>",
// "syn <id>", "plain", "bad <why>".
constexpr const char* kGostServer = R"PY(
import base64, hashlib, socket, ssl, struct, sys, threading
port, up_port, path, log_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
cert = sys.argv[5] if len(sys.argv) > 6 else None
key = sys.argv[6] if len(sys.argv) > 6 else None
lock = threading.Lock()
def log(line):
    with lock, open(log_path, "a") as f:
        f.write(line + "\n")

def read_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError()
        b += c
    return b

class WS:
    def __init__(self, s):
        self.s, self.wlock, self.buf = s, threading.Lock(), b""
    def read(self):  # the payload of the next data frame; b"" at the end
        while True:
            try:
                h = read_exact(self.s, 2)
            except EOFError:
                return b""
            op, n = h[0] & 0x0F, h[1] & 0x7F
            if not h[1] & 0x80:
                log("bad unmasked client frame")
                return b""
            if n == 126:
                n = struct.unpack(">H", read_exact(self.s, 2))[0]
            elif n == 127:
                n = struct.unpack(">Q", read_exact(self.s, 8))[0]
            mask = read_exact(self.s, 4)
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exact(self.s, n)))
            if op == 8:
                return b""
            if op == 9:
                self.send(data, 10)
                continue
            if op in (0, 1, 2):
                return data
    def read_exact(self, n):
        while len(self.buf) < n:
            d = self.read()
            if not d:
                raise EOFError()
            self.buf += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out
    def send(self, data, op=2):
        n = len(data)
        if n < 126:
            h = bytes([0x80 | op, n])
        elif n < 65536:
            h = bytes([0x80 | op, 126]) + struct.pack(">H", n)
        else:
            h = bytes([0x80 | op, 127]) + struct.pack(">Q", n)
        with self.wlock:
            self.s.sendall(h + data)

def upgrade(s):
    head = b""
    while b"\r\n\r\n" not in head:
        c = s.recv(4096)
        if not c:
            raise EOFError()
        head += c
    lines = head.split(b"\r\n\r\n")[0].decode().split("\r\n")
    method, target, _ = lines[0].split(" ")
    h = {}
    for l in lines[1:]:
        k, v = l.split(":", 1)
        h[k.strip().lower()] = v.strip()
    k = h.get("sec-websocket-key", "")
    if (method != "GET" or h.get("upgrade", "").lower() != "websocket" or
            "upgrade" not in h.get("connection", "").lower() or
            h.get("sec-websocket-version") != "13" or len(base64.b64decode(k)) != 16):
        log("bad upgrade " + lines[0])
        raise EOFError()
    log("ws %s %s" % (target, h.get("host", "")))
    if target != path:
        s.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        raise EOFError()
    accept = base64.b64encode(hashlib.sha1((k + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    s.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())

def pump_up(ws, up):  # without smux: the WebSocket's payload is the stream
    try:
        while True:
            d = ws.read()
            if not d:
                break
            up.sendall(d)
    finally:
        try:
            up.shutdown(socket.SHUT_WR)
        except OSError:
            pass

def pump_down(up, send, end):
    try:
        while True:
            d = up.recv(32768)
            if not d:
                break
            send(d)
    except OSError:
        pass
    end()

def smux(ws):
    streams = {}
    def frame(cmd, sid, data=b""):
        ws.send(struct.pack("<BBHI", 1, cmd, len(data), sid) + data)
    while True:
        try:
            ver, cmd, n, sid = struct.unpack("<BBHI", ws.read_exact(8))
            data = ws.read_exact(n) if n else b""
        except EOFError:
            break
        if ver != 1:
            log("bad smux version %d" % ver)
            break
        if cmd == 0:
            log("syn %d" % sid)
            up = socket.create_connection(("127.0.0.1", up_port))
            streams[sid] = up
            threading.Thread(target=pump_down, daemon=True,
                             args=(up, lambda d, sid=sid: frame(2, sid, d), lambda sid=sid: frame(1, sid))).start()
        elif cmd == 2 and sid in streams:
            streams[sid].sendall(data)
        elif cmd == 1 and sid in streams:
            try:
                streams[sid].shutdown(socket.SHUT_WR)
            except OSError:
                pass
    for up in streams.values():
        up.close()

def serve(c, mux):
    try:
        upgrade(c)
        ws = WS(c)
        if mux:
            smux(ws)
        else:
            log("plain")
            up = socket.create_connection(("127.0.0.1", up_port))
            t = threading.Thread(target=pump_down, daemon=True, args=(up, ws.send, lambda: ws.send(b"", 8)))
            t.start()
            pump_up(ws, up)
            t.join()
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        c.close()

ctx = None
if cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    ctx.sni_callback = lambda sock, name, _: log("sni %s" % name)
mux = sys.argv[-1] == "mux"
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(64)
while True:
    c, _ = srv.accept()
    def start(c=c):
        if ctx:
            try:
                c = ctx.wrap_socket(c, server_side=True)
            except (ssl.SSLError, OSError) as e:
                log("bad tls " + str(e).replace("\n", " "))
                c.close()
                return
        serve(c, mux)
    threading.Thread(target=start, daemon=True).start()
)PY";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text as one YAML double-quoted scalar.
std::string YamlQuoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

TEST(ShadowsocksCore, GostPluginUnderTheProfilesCaDownloadsWhole) {
  for (const char* p : {"ss-server", "curl", "python3", "openssl", "cmp"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, certs;
  ASSERT_TRUE(MakeCerts(certs));
  // Not a multiple of any frame or buffer size (smux frames are at most 32768 bytes).
  ASSERT_EQ(Sh("head -c 3145739 /dev/urandom > " + (web / "big.bin")), 0);
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  int ss_port = 0;
  Child ss = StartPeer(
      [](int port) {
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "gost-pw",
                      "-m", "aes-256-gcm"});
      },
      &ss_port);
  ASSERT_GT(ss.pid(), 0);
  WriteFile(certs / "gost.py", kGostServer);
  const std::string ca = YamlQuoted(ReadAll(certs / "ca.pem"));
  const struct Row {
    const char* name;
    bool tls, mux;
  } rows[] = {{"tls, smux (the default)", true, true},
              {"tls, no smux", true, false},
              {"plain, smux", false, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string log = certs / (std::string("gost-") + (r.tls ? "tls" : "plain") +
                                     (r.mux ? "-mux" : "") + ".log");
    int gost_port = 0;
    Child gost = StartPeer(
        [&](int port) {
          std::vector<std::string> argv = {"python3", certs / "gost.py", std::to_string(port),
                                           std::to_string(ss_port), "/gost?token=a1", log};
          if (r.tls) {
            argv.push_back(certs / "leaf.chain.pem");
            argv.push_back(certs / "leaf.key");
          }
          argv.push_back(r.mux ? "mux" : "single");
          return Child(argv);
        },
        &gost_port);
    ASSERT_GT(gost.pid(), 0);
    TempDir home;
    const int mixed = FreePort(Listen::kTcpAndUdp);
    auto profile = [&](bool with_ca, const std::string& pin = "") {
      return "mixed-port: " + std::to_string(mixed) + "\nmode: rule\n" +
             (with_ca ? "tls: {custom-certifactes: [" + ca + "]}\n" : "") +
             "proxies:\n  - {name: G, type: ss, server: 127.0.0.1, port: " +
             std::to_string(gost_port) +
             ", cipher: aes-256-gcm, password: gost-pw, plugin: gost-plugin, plugin-opts: "
             "{mode: websocket, host: localhost, path: '/gost?token=a1', tls: " +
             (r.tls ? "true" : "false") + ", mux: " + (r.mux ? "true" : "false") +
             (pin.empty() ? "" : ", fingerprint: " + pin) + "}}\nrules: ['MATCH,G']\n";
    };
    WriteFile(home / "config.yaml", profile(true));
    testing::CoreDriver core;
    ASSERT_EQ(core.StartHome(home.path.string()), "");
    const std::string down = home / "down.bin";
    const std::string fetch = "curl -s -m 60 --socks5-hostname 127.0.0.1:" +
                              std::to_string(mixed) + " -o " + down + " http://127.0.0.1:" +
                              std::to_string(web_port) + "/big.bin";
    // Two downloads: with smux each connection carries its own session and stream.
    for (int i = 0; i < 2; ++i) {
      std::remove(down.c_str());
      EXPECT_EQ(Sh(fetch), 0);
      EXPECT_EQ(Sh("cmp -s " + (web / "big.bin") + " " + down), 0)
          << "the download differs after the core's gost-plugin";
    }
    const std::string seen = ReadAll(log);
    EXPECT_EQ(seen.find("bad"), std::string::npos) << seen;
    EXPECT_NE(seen.find("ws /gost?token=a1 localhost\n"), std::string::npos)
        << seen;
    EXPECT_EQ(seen.find("sni localhost") != std::string::npos, r.tls) << seen;
    EXPECT_EQ(seen.find("syn ") != std::string::npos, r.mux) << seen;
    EXPECT_EQ(seen.find("plain") != std::string::npos, !r.mux) << seen;
    if (!r.tls) continue;
    // The CA taken away: the server's certificate is no longer trusted, nothing gets through.
    WriteFile(home / "config.yaml", profile(false));
    auto a = core.Invoke("setupConfig", boost::json::object{});
    ASSERT_FALSE(a.contains("error")) << boost::json::serialize(a);
    std::remove(down.c_str());
    EXPECT_NE(Sh(fetch), 0);
    EXPECT_NE(Sh("cmp -s " + (web / "big.bin") + " " + down), 0);
    EXPECT_NE(ReadAll(log).find("bad tls"), std::string::npos) << ReadAll(log);
    // Still without the CA, the plugin's own pin of the server's certificate: the right one
    // lets the download through, another certificate's is refused.
    const struct Pin {
      const char* name;
      std::string fingerprint;
      bool trusted;
    } pins[] = {{"the server's certificate pinned", CertFingerprint(certs / "leaf.pem"), true},
                {"another certificate pinned", CertFingerprint(certs / "misnamed.pem"), false}};
    for (const auto& pin : pins) {
      SCOPED_TRACE(pin.name);
      ASSERT_EQ(pin.fingerprint.size(), 64u);
      WriteFile(home / "config.yaml", profile(false, pin.fingerprint));
      auto b = core.Invoke("setupConfig", boost::json::object{});
      ASSERT_FALSE(b.contains("error")) << boost::json::serialize(b);
      std::remove(down.c_str());
      EXPECT_EQ(Sh(fetch) == 0, pin.trusted);
      EXPECT_EQ(Sh("cmp -s " + (web / "big.bin") + " " + down) == 0, pin.trusted);
    }
  }
}

}  // namespace
}  // namespace velora::e2e
