// The ss outbound behind the TLS camouflage plugins (shadow-tls, restls, jls) through the running
// core: a relay between our client and the core's own listener reads the client's records, and
// the first record after the camouflage handshake must carry the Shadowsocks salt, header and the
// first payload together. A record of the header alone would be a fixed-size mark on exactly the
// layers meant to hide the protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {
namespace {

// Forwards one port to another; for each connection it writes one line to the log when the
// connection ends: the content type and length of every record the client sent, "t:len ...".
constexpr const char* kRecordRelay = R"PY(import socket, sys, threading
listen, target, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
lock = threading.Lock()
def pump(a, b, records):
    buf = b""
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
            if records is None:
                continue
            buf += d
            while len(buf) >= 5:
                n = (buf[3] << 8) | buf[4]
                if len(buf) < 5 + n:
                    break
                records.append("%d:%d" % (buf[0], n))
                buf = buf[5 + n:]
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(c):
    u = socket.create_connection(("127.0.0.1", target))
    records = []
    t = threading.Thread(target=pump, args=(u, c, None))
    t.start()
    pump(c, u, records)
    t.join()
    with lock, open(log, "a") as f:
        f.write(" ".join(records) + "\n")
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", listen))
s.listen(16)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Echoes every TCP connection on its port.
constexpr const char* kEcho = R"PY(import socket, sys, threading
def serve(c):
    while True:
        d = c.recv(65536)
        if not d:
            break
        c.sendall(d)
    c.close()
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Through a SOCKS5 proxy to 127.0.0.1:port: one write of n bytes, which must come back whole.
constexpr const char* kSocksClient = R"PY(import os, socket, sys
proxy, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
c = socket.create_connection(("127.0.0.1", proxy), timeout=20)
c.sendall(b"\x05\x01\x00")
assert c.recv(2) == b"\x05\x00"
c.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big"))
r = b""
while len(r) < 10:
    d = c.recv(10 - len(r))
    assert d, "proxy closed"
    r += d
assert r[1] == 0, "connect refused"
body = os.urandom(n)
c.sendall(body)
got = b""
while len(got) < n:
    d = c.recv(65536)
    assert d, "closed after %d bytes" % len(got)
    got += d
assert got == body
c.close()
print("ok")
)PY";

std::vector<std::pair<int, int>> ParseRecords(const std::string& line) {
  std::vector<std::pair<int, int>> out;
  std::istringstream in(line);
  std::string r;
  while (in >> r) {
    const size_t colon = r.find(':');
    out.emplace_back(std::stoi(r.substr(0, colon)), std::stoi(r.substr(colon + 1)));
  }
  return out;
}

TEST(ShadowsocksCore, CamouflagePluginsSendHeaderWithFirstPayload) {
  for (const char* p : {"python3", "nginx", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir work, home, site;
  ASSERT_TRUE(MakeCerts(site));
  std::filesystem::create_directories(site.path / "www");
  WriteFile(site / "www/index.html", "the site behind the listeners\n");
  WriteFile(work / "relay.py", kRecordRelay);
  WriteFile(work / "echo.py", kEcho);
  WriteFile(work / "socks.py", kSocksClient);
  int site_port = 0;
  Child nginx = StartTlsNginx(site, &site_port, "TLSv1.3");
  ASSERT_GT(site_port, 0) << Slurp(site / "nginx.err");
  int echo_port = 0;
  Child echo = StartPeer(
      [&](int p) { return Child({"python3", work / "echo.py", std::to_string(p)}); }, &echo_port);
  ASSERT_GT(echo_port, 0);

  constexpr int kPayload = 3000;
  // The application-data records the client sent after its Finished (the first one).
  using Check = std::function<void(const std::vector<int>& after_finished)>;
  // Unpadded records: the first one holds the salt, the header and the whole payload.
  const Check first_holds_payload = [&](const std::vector<int>& r) {
    ASSERT_FALSE(r.empty());
    EXPECT_GT(r[0], kPayload) << "the first record after the handshake lacks the payload";
  };
  // restls pads its first records to the script's lengths, so sizes say nothing; with two lines of
  // 4000 bytes the first (empty) record and the one of header and payload fill the script, and a
  // header sent alone would push the payload into a third record.
  const Check script_holds_payload = [&](const std::vector<int>& r) {
    EXPECT_EQ(std::count_if(r.begin(), r.end(), [](int n) { return n > 1000; }), 2)
        << "the header went out in a record of its own";
  };
  struct Case {
    std::string name, listener_layer, plugin;
    Check check;
  };
  const std::string dest = "'127.0.0.1:" + std::to_string(site_port) + "'";
  const std::vector<Case> cases = {
      {"shadow-tls",
       "shadow-tls: {enable: true, version: 3, users: [{name: carol, password: stls-pw}], "
       "handshake: {dest: " + dest + ", proxy: DIRECT}}",
       "plugin: shadow-tls, plugin-opts: {host: localhost, password: stls-pw, version: 3, "
       "skip-cert-verify: true}",
       first_holds_payload},
      {"restls", "res-tls: {enable: true, password: rs-pw, dest: " + dest + "}",
       "plugin: restls, plugin-opts: {host: localhost, password: rs-pw, version-hint: tls13, "
       "restls-script: '4000,4000', skip-cert-verify: true}",
       script_holds_payload},
      {"jls",
       "jls-config: {enable: true, users: [{username: bob, password: pw-bob}], sni: localhost, "
       "dest: " + dest + "}",
       "plugin: jls, plugin-opts: {host: localhost, username: bob, password: pw-bob}",
       first_holds_payload},
  };
  std::string listeners, proxies, rules;
  std::vector<int> in_ports;
  std::vector<Child> relays;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const int ss = FreePort(), via = FreePort();
    int relay_port = 0;
    relays.push_back(StartPeer(
        [&](int p) {
          return Child({"python3", work / "relay.py", std::to_string(p), std::to_string(ss),
                        work / (c.name + ".log")});
        },
        &relay_port));
    ASSERT_GT(relay_port, 0) << c.name;
    in_ports.push_back(via);
    listeners += "  - {name: ss-" + c.name + ", type: shadowsocks, listen: 127.0.0.1, port: " +
                 std::to_string(ss) + ", cipher: aes-128-gcm, password: ss-pw, " +
                 c.listener_layer + "}\n";
    listeners += "  - {name: via-" + c.name + ", type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(via) + "}\n";
    proxies += "  - {name: P-" + c.name + ", type: ss, server: 127.0.0.1, port: " +
               std::to_string(relay_port) + ", cipher: aes-128-gcm, password: ss-pw, " + c.plugin +
               "}\n";
    rules += "  - IN-NAME,ss-" + c.name + ",DIRECT\n  - IN-NAME,via-" + c.name + ",P-" + c.name +
             "\n";
  }
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: info\nlisteners:\n" + listeners +
                                      "proxies:\n" + proxies + "rules:\n" + rules +
                                      "  - IN-TYPE,INNER,DIRECT\n  - MATCH,DIRECT\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShellTrimmed("python3 " + (work / "socks.py") + " " + std::to_string(in_ports[i]) +
                           " " + std::to_string(echo_port) + " " + std::to_string(kPayload) +
                           " 2>&1"),
              "ok");
    // The relay writes its line once both sides have ended; the client closed, the core follows.
    std::string log;
    for (int k = 0; k < 200 && log.empty(); ++k) {
      log = Slurp(work / (c.name + ".log"));
      if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(log.empty()) << "no connection through the relay";
    auto records = ParseRecords(log.substr(0, log.find('\n')));
    // The client's application-data records: its Finished of the TLS 1.3 handshake, then the
    // tunnel's.
    std::vector<int> app;
    for (auto [type, len] : records) {
      if (type == 23) app.push_back(len);
    }
    ASSERT_GE(app.size(), 2u) << log;
    EXPECT_LT(app[0], 100) << "the client's Finished: " << log;
    c.check(std::vector<int>(app.begin() + 1, app.end()));
    if (HasFailure()) ADD_FAILURE() << "client records: " << log;
  }
}

}  // namespace
}  // namespace velora::e2e
