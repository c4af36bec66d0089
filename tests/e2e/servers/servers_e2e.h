// Shared pieces of the server-inbound tests: a blocking SOCKS5 client (connect and UDP associate)
// for talking to a peer's local proxy port, and a server started on a port that is free for TCP
// and UDP alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/listener/listener_e2e.h"

namespace velora::e2e::servers {

using namespace orvane;
using listen::Client;
using listen::Udp;
using listen::Shell;

inline std::vector<uint8_t> V4Addr(int port) {
  return {1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port & 0xff)};
}

// SOCKS5 CONNECT to 127.0.0.1:port through a local proxy; false when the proxy refused.
inline bool SocksConnect(Client& c, int port) {
  if (!c.Connected() || !c.Send(std::string("\x05\x01\x00", 3))) return false;
  if (c.ReadUntil("", 2) != std::string("\x05\x00", 2)) return false;
  std::vector<uint8_t> req = {5, 1, 0};
  auto a = V4Addr(port);
  req.insert(req.end(), a.begin(), a.end());
  if (!c.Send(req)) return false;
  auto reply = c.ReadUntil("", 10);
  return reply.size() == 10 && reply[1] == 0;
}

// SOCKS5 UDP ASSOCIATE: the relay port the proxy answered with (0 on failure).
inline int SocksAssociate(Client& c) {
  if (!c.Connected() || !c.Send(std::string("\x05\x01\x00", 3))) return 0;
  if (c.ReadUntil("", 2) != std::string("\x05\x00", 2)) return 0;
  if (!c.Send(std::vector<uint8_t>{5, 3, 0, 1, 0, 0, 0, 0, 0, 0})) return 0;
  auto reply = c.ReadUntil("", 10);
  if (reply.size() != 10 || reply[1] != 0) return 0;
  return (uint8_t(reply[8]) << 8) | uint8_t(reply[9]);
}

// One datagram to 127.0.0.1:target through a SOCKS5 relay; the payload of the answer. Only the
// relay's answer from the target counts: a datagram from any other address, or from the relay
// with another source in its header, is passed over. The socket's port was handed out by the
// kernel and may have been another socket's a moment ago (in this process or another test's),
// whose peers can still be sending to it; and the relay passes on what reaches the outbound's
// socket from anywhere, so a stray datagram there comes back from the relay under its own source.
inline std::string SocksUdpRoundTrip(Udp& u, int relay, int target, const std::string& payload) {
  std::vector<uint8_t> d = {0, 0, 0};
  auto a = V4Addr(target);
  d.insert(d.end(), a.begin(), a.end());
  const std::vector<uint8_t> head = d;  // the answer names the target as its source the same way
  d.insert(d.end(), payload.begin(), payload.end());
  // The first datagram may race the relay's own session set-up: a few tries.
  for (int i = 0; i < 5; ++i) {
    u.SendTo(relay, d);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      sockaddr_in from{};
      auto r = u.RecvFrom(static_cast<int>(left.count()) + 1, &from);
      const bool from_relay = from.sin_family == AF_INET &&
                              from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                              ntohs(from.sin_port) == relay;
      if (from_relay && r.size() >= head.size() &&
          std::equal(head.begin(), head.end(), r.begin())) {
        return std::string(r.begin() + static_cast<std::ptrdiff_t>(head.size()), r.end());
      }
    }
  }
  return {};
}

// Runs open on ports free for TCP and UDP until it succeeds; the port it got (0: none).
inline int OnFreePort(const std::function<bool(int)>& open) {
  for (int i = 0; i < 10; ++i) {
    int p = FreePort(Listen::kTcpAndUdp);
    if (p && open(p)) return p;
  }
  return 0;
}

// The requests the core has reported so far, each as "<type> <inbound name> <inbound user>".
inline std::set<std::string> RequestHops(testing::CoreDriver& d) {
  std::set<std::string> seen;
  for (const auto& b : d.Batches()) {
    for (const auto& e : b) {
      if (e.as_object().at("type") != boost::json::value("request")) continue;
      const auto& m = e.as_object().at("data").as_object().at("metadata").as_object();
      seen.insert(std::string(m.at("type").as_string()) + " " +
                  std::string(m.at("inboundName").as_string()) + " " +
                  std::string(m.at("inboundUser").as_string()));
    }
  }
  return seen;
}

// The core's log lines so far that hold needle.
inline size_t LogLinesWith(testing::CoreDriver& d, const std::string& needle) {
  size_t n = 0;
  for (const auto& b : d.Batches()) {
    for (const auto& e : b) {
      const auto& o = e.as_object();
      if (o.at("type") != boost::json::value("log")) continue;
      const auto* data = o.at("data").if_object();
      const auto* payload = data ? data->if_contains("Payload") : nullptr;
      if (payload && payload->is_string() &&
          std::string(payload->as_string()).find(needle) != std::string::npos) {
        ++n;
      }
    }
  }
  return n;
}

// GET /down: 4 MiB of seeded bytes; GET /sum: their SHA-256; POST /up: the SHA-256 of the body.
inline constexpr const char* kBulkWeb =
    "import hashlib,random,sys\n"
    "from http.server import BaseHTTPRequestHandler,ThreadingHTTPServer\n"
    "DATA=random.Random(7).randbytes(4<<20)\n"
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

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The local web server of the bulk tests and the digests a correct transfer gives.
struct Web {
  TempDir& home;
  Child child;
  int port = 0;
  std::string url, want_down, want_up;
  size_t upload_bytes = 3 << 20;
  explicit Web(TempDir& h, size_t up = 3 << 20) : home(h), upload_bytes(up) {}
  bool Start() {
    WriteFile(home / "web.py", kBulkWeb);
    port = FreePort();
    child = Child({"python3", home / "web.py", std::to_string(port)});
    if (!WaitListening(child, {port})) return false;
    url = "http://127.0.0.1:" + std::to_string(port);
    want_down = Trim(Shell("curl -sS --max-time 20 " + url + "/sum").out);
    if (Shell("head -c " + std::to_string(upload_bytes) + " /dev/urandom > " + (home / "up.bin"))
            .status != 0)
      return false;
    want_up = Trim(Shell("sha256sum " + (home / "up.bin") + " | cut -c1-64").out);
    return want_down.size() == 64 && want_up.size() == 64;
  }
  // Downloads and uploads through the SOCKS5 port; both digests must match.
  void CheckVia(int socks) const {
    const std::string via = "curl -sS --max-time 120 --socks5-hostname 127.0.0.1:" +
                            std::to_string(socks) + " ";
    EXPECT_EQ(Trim(Shell(via + url + "/down | sha256sum | cut -c1-64").out), want_down);
    EXPECT_EQ(Trim(Shell(via + "-H Expect: --data-binary @" + (home / "up.bin") + " " + url +
                         "/up")
                       .out),
              want_up);
  }
};

}  // namespace velora::e2e::servers
