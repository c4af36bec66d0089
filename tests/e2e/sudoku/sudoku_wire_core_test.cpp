// The sudoku wire as a stranger sees it, checked by an oracle of its own: each outbound of a core
// reaches the same core's sudoku listener through a tap that keeps both directions, and a small
// Python model written from the layouts' description alone reads the capture. The uplink must be
// a legacy request header of the POST or GET form (its lines and values from the browser lists, in
// their order) and then only clue bytes and padding of the uplink layout, each four
// clues singling out one of the 288 4x4 grids; a pure downlink the same in the downlink layout; a
// packed downlink must decode, 6-bit groups, marker and padding, into whole records, the sealed
// server hello first and then the session's records in step, or with aead-method none (no record
// layer) into the server hello's frame followed by the origin's answer in clear.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/hostile/hostile_e2e.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::sudoku {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;
using hostile::Bytes;

constexpr const char* kOracle = R"PY(
# Reads the two directions of one sudoku connection as captured on the wire and checks them
# against the byte layouts, the grid rule, the packed downlink and the record framing, from
# their description alone. Prints one line per finding: "ok ..." or "bad ...", and the decoded
# downlink plaintext (aead-method none) as "plain <hex>".
import sys

def grids():
    out, g = [], [0] * 16
    def ok(i, d):
        r, c = divmod(i, 4)
        for k in range(4):
            if g[r * 4 + k] == d or g[k * 4 + c] == d:
                return False
        br, bc = r // 2 * 2, c // 2 * 2
        for rr in (br, br + 1):
            for cc in (bc, bc + 1):
                if g[rr * 4 + cc] == d:
                    return False
        return True
    def fill(i):
        if i == 16:
            out.append(tuple(g))
            return
        for d in (1, 2, 3, 4):
            if ok(i, d):
                g[i] = d
                fill(i + 1)
                g[i] = 0
    fill(0)
    return out

class Layout:
    def __init__(self, spec):
        self.encode_hint = [[0] * 16 for _ in range(4)]
        if spec == "ascii":
            self.is_hint = lambda b: (b & 0x40) != 0 or b == 0x0A
            self.group = lambda b: 63 if b == 0x0A else b & 0x3F
            self.marker = 0x3F
            self.pool = list(range(0x20, 0x40))
            for k in range(4):
                for c in range(16):
                    v = 0x40 | (k << 4) | c
                    self.encode_hint[k][c] = 0x0A if v == 0x7F else v
        elif spec == "entropy":
            self.is_hint = lambda b: (b & 0x90) == 0
            self.group = lambda b: ((b >> 5) << 4) | (b & 0x0F)
            self.marker = 0x80
            self.pool = [v for i in range(8) for v in (0x80 + i, 0x10 + i)]
            for k in range(4):
                for c in range(16):
                    self.encode_hint[k][c] = (k << 5) | c
        else:
            pat = spec.replace(" ", "").lower()
            assert len(pat) == 8
            xs = [7 - i for i, ch in enumerate(pat) if ch == "x"]
            ps = [7 - i for i, ch in enumerate(pat) if ch == "p"]
            vs = [7 - i for i, ch in enumerate(pat) if ch == "v"]
            assert (len(xs), len(ps), len(vs)) == (2, 2, 4)
            X = (1 << xs[0]) | (1 << xs[1])
            enc = []
            for g in range(64):
                b = X
                if g & 0x20: b |= 1 << ps[0]
                if g & 0x10: b |= 1 << ps[1]
                for k in range(4):
                    if g & (1 << (3 - k)): b |= 1 << vs[k]
                enc.append(b)
            dec = {b: g for g, b in enumerate(enc)}
            self.is_hint = lambda b: (b & X) == X
            self.group = lambda b: dec[b]
            self.pool = sorted(v for v in range(256)
                               if bin(v & X).count("1") == 1 and bin(v).count("1") >= 5)
            assert len(self.pool) == 44
            self.marker = self.pool[0]
            for k in range(4):
                for c in range(16):
                    self.encode_hint[k][c] = enc[(k << 4) | c]
        self.clue = {}
        for k in range(4):
            for c in range(16):
                self.clue[self.encode_hint[k][c]] = (k + 1, c)

PATHS = ["/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update",
         "/v2/events", "/v1/telemetry", "/session", "/stream", "/ws"]
AGENTS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile Safari/537.36"]
ACCEPTS = ["text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
           "application/json, text/plain, */*", "application/octet-stream", "*/*"]
LANGS = ["en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
         "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"]
ENCODINGS = ["gzip, deflate, br", "gzip, deflate", "br, gzip, deflate"]
TYPES = ["application/octet-stream", "application/x-protobuf", "application/json"]

def check_legacy_header(b, host, findings):
    end = b.find(b"\r\n\r\n")
    if end < 0:
        findings.append("bad up: no legacy request header first")
        return 0
    lines = b[:end].decode("latin-1").split("\r\n")
    first, rest = lines[0], lines[1:]
    method, path, version = (first.split(" ") + ["", "", ""])[:3]
    bare = host.rsplit(":", 1)[0]
    common = [("Host", [host]), ("User-Agent", AGENTS), ("Accept", ACCEPTS), ("Accept-Language", LANGS),
              ("Accept-Encoding", ENCODINGS), ("Connection", ["keep-alive"]),
              ("Cache-Control", ["no-cache"]), ("Pragma", ["no-cache"])]
    fields = [tuple(l.split(": ", 1)) if ": " in l else (l, None) for l in rest]
    problems = []
    if method not in ("POST", "GET") or path not in PATHS or version != "HTTP/1.1":
        problems.append("request line %r" % first)
    for i, (name, values) in enumerate(common):
        if i >= len(fields) or fields[i][0] != name or fields[i][1] not in values:
            problems.append("common line %d %r" % (i, fields[i] if i < len(fields) else None))
    tail = fields[len(common):]
    if method == "POST":
        ok = (len(tail) >= 2 and tail[0][0] == "Content-Type" and tail[0][1] in TYPES
              and tail[1][0] == "Content-Length" and tail[1][1].isdigit()
              and 4096 <= int(tail[1][1]) <= 10485760)
        more = tail[2:]
        if more and more[0] == ("X-Requested-With", "XMLHttpRequest"):
            more = more[1:]
        if more and more[0] == ("Referer", "https://" + bare + "/"):
            more = more[1:]
        if not ok or more:
            problems.append("POST lines %r" % tail)
    elif method == "GET":
        key = dict(tail).get("Sec-WebSocket-Key", "")
        want = ["Upgrade", "Connection", "Sec-WebSocket-Version", "Sec-WebSocket-Key", "Origin"]
        if ([n for n, _ in tail] != want or dict(tail)["Upgrade"] != "websocket"
                or dict(tail)["Connection"] != "Upgrade" or dict(tail)["Sec-WebSocket-Version"] != "13"
                or len(key) != 24 or dict(tail)["Origin"] != "https://" + bare):
            problems.append("GET lines %r" % tail)
    if problems:
        findings.append("bad up header: " + "; ".join(problems))
    else:
        findings.append("ok up header: %s %s" % (method, path))
    return end + 4

def check_pure(name, b, lay, all_grids, findings):
    hints, bad, pads = [], 0, 0
    for v in b:
        if v in lay.clue:
            hints.append(lay.clue[v])
        elif v in lay.pool:
            pads += 1
        else:
            bad += 1
    # Five padding opportunities per byte (and one more per write): the share that fired.
    findings.append("share %s %.3f" % (name, pads / max(1, len(hints) // 4 * 5)))
    if bad:
        findings.append("bad %s: %d bytes neither a clue nor padding" % (name, bad))
        return
    if len(hints) % 4:
        findings.append("bad %s: %d clues, not whole groups" % (name, len(hints)))
        return
    unique = 0
    for i in range(0, len(hints), 4):
        grp = hints[i:i + 4]
        if len({c for _, c in grp}) != 4:
            continue
        n = sum(1 for g in all_grids if all(g[c] == d for d, c in grp))
        if n == 1:
            unique += 1
    groups = len(hints) // 4
    if unique != groups:
        findings.append("bad %s: %d of %d groups single out one grid" % (name, unique, groups))
    else:
        findings.append("ok %s: %d groups, each singles out one grid" % (name, groups))

def decode_packed(b, lay, findings):
    out, acc, bits, stray = bytearray(), 0, 0, 0
    for v in b:
        if lay.is_hint(v):
            acc = (acc << 6) | lay.group(v)
            bits += 6
            if bits >= 8:
                bits -= 8
                out.append((acc >> bits) & 0xFF)
                acc &= (1 << bits) - 1
        elif v == lay.marker:
            acc, bits = 0, 0
        elif v not in lay.pool:
            stray += 1
    if stray:
        findings.append("bad down: %d bytes neither a group, the marker nor padding" % stray)
    return bytes(out)

def records(stream, findings, tag):
    recs, off = [], 0
    while off + 14 <= len(stream):
        L = int.from_bytes(stream[off:off + 2], "big")
        if L < 12 + tag + 1 or off + 2 + L > len(stream):
            break
        epoch = int.from_bytes(stream[off + 2:off + 6], "big")
        seq = int.from_bytes(stream[off + 6:off + 14], "big")
        recs.append((epoch, seq, stream[off + 14:off + 2 + L]))
        off += 2 + L
    if off != len(stream):
        findings.append("bad down: %d bytes after %d whole records" % (len(stream) - off, len(recs)))
    return recs

def main():
    up_layout, down_layout, mode, aead, host = sys.argv[1:6]
    up, down = open(sys.argv[6], "rb").read(), open(sys.argv[7], "rb").read()
    all_grids = grids()
    findings = []
    if len(all_grids) != 288:
        findings.append("bad grids: %d" % len(all_grids))
    start = check_legacy_header(up, host, findings)
    check_pure("up", up[start:], Layout(up_layout), all_grids, findings)
    dl = Layout(down_layout)
    if mode == "pure":
        check_pure("down", down, dl, all_grids, findings)
    else:
        stream = decode_packed(down, dl, findings)
        if aead == "none":
            # No record layer: the server hello's frame, then the session's bytes as they are.
            if stream[:6] != b"kip\x02\x00\x34":
                findings.append("bad down: no server hello first")
            else:
                findings.append("ok down: server hello, then %d bytes in clear" % (len(stream) - 58))
                findings.append("plain " + stream[58:].hex())
        else:
            # The server hello is two writes, so two records (frame head, payload) under the
            # pre-shared keys; the session's records follow under the session keys, counted
            # afresh.
            recs = records(stream, findings, 16)
            def in_step(rs):
                return all(e == rs[0][0] for e, _, _ in rs) and all(
                    s == rs[0][1] + i for i, (_, s, _) in enumerate(rs))
            if (len(recs) < 3 or len(recs[0][2]) != 6 + 16 or len(recs[1][2]) != 52 + 16
                    or not in_step(recs[:2])):
                findings.append("bad down: %d records, no sealed server hello first" % len(recs))
            elif not in_step(recs[2:]):
                findings.append("bad down: session records out of step")
            else:
                findings.append("ok down: %d records, the hello's two then %d in step"
                                % (len(recs), len(recs) - 2))
    for f in findings:
        print(f)

main()
)PY";

// Forwards each connection to a target and keeps both directions of every connection that ended.
class TwoWayTap final : public hostile::Acceptor {
 public:
  explicit TwoWayTap(int target) : target_(target) { Start(); }
  ~TwoWayTap() override { Stop(); }
  struct Capture {
    Bytes up, down;
  };
  std::vector<Capture> Done() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  static void Pump(int from, int to, Bytes* rec, std::mutex* mu) {
    uint8_t buf[16384];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard lk(*mu);
        rec->insert(rec->end(), buf, buf + n);
      }
      if (!hostile::SendAll(to, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  void Serve(int c) override {
    Track(c);
    int up = hostile::DialLoopback(target_);
    if (up < 0) {
      ::close(c);
      return;
    }
    Track(up);
    Capture cap;
    std::thread down([&] { Pump(up, c, &cap.down, &mu_); });
    Pump(c, up, &cap.up, &mu_);
    down.join();
    ::close(up);
    ::close(c);
    std::lock_guard lk(mu_);
    done_.push_back(std::move(cap));
  }
  int target_;
  std::mutex mu_;
  std::vector<Capture> done_;
};

struct Variant {
  std::string name, table_type, custom, aead;
  bool pure;
  std::string up_layout, down_layout;  // as the oracle names them
};

TEST(CoreSudokuWire, EveryLayoutAndDownlinkFormReadsAsItsDescriptionSays) {
  if (!HaveProgram("curl") || !HaveProgram("python3")) GTEST_SKIP() << "curl or python3 missing";
  const std::vector<Variant> variants = {
      {"entropy-packed", "prefer_entropy", "", "none", false, "entropy", "entropy"},
      {"ascii-packed", "prefer_ascii", "", "chacha20-poly1305", false, "ascii", "ascii"},
      {"custom-packed", "prefer_entropy", "xpxvvpvv", "aes-128-gcm", false, "xpxvvpvv", "xpxvvpvv"},
      {"up-ascii-packed", "up_ascii_down_entropy", "vxpvxvvp", "none", false, "ascii", "vxpvxvvp"},
      {"up-ascii-pure", "up_ascii_down_entropy", "vxpvxvvp", "chacha20-poly1305", true, "ascii", "vxpvxvvp"},
      {"down-ascii-pure", "up_entropy_down_ascii", "", "aes-128-gcm", true, "entropy", "ascii"},
  };
  TempDir home;
  WriteFile(home.path / "oracle.py", kOracle);
  orvane::runtime::WorkerPool workers{1};
  std::vector<std::unique_ptr<listen::Origin>> origins;
  std::vector<std::unique_ptr<TwoWayTap>> taps;
  const int mixed = FreePort();
  std::string listeners, proxies, rules;
  for (const auto& v : variants) {
    origins.push_back(std::make_unique<listen::Origin>(workers));
    const int port = FreePort();
    taps.push_back(std::make_unique<TwoWayTap>(port));
    const std::string common = ", key: e2e-wire-key, table-type: " + v.table_type +
                               (v.custom.empty() ? "" : ", custom-table: " + v.custom) +
                               ", aead-method: " + v.aead +
                               ", enable-pure-downlink: " + (v.pure ? "true" : "false") + "}\n";
    listeners += "  - {name: in-" + v.name + ", type: sudoku, listen: 127.0.0.1, port: " +
                 std::to_string(port) + common;
    proxies += "  - {name: out-" + v.name + ", type: sudoku, server: 127.0.0.1, port: " +
               std::to_string(taps.back()->Port()) + common;
    rules += "  - IN-NAME,in-" + v.name + ",DIRECT\n";
    rules += "  - DST-PORT," + std::to_string(origins.back()->Port()) + ",out-" + v.name + "\n";
  }
  WriteFile(home.path / "config.yaml", "log-level: debug\nmode: rule\nmixed-port: " + std::to_string(mixed) +
                                           "\nlisteners:\n" + listeners + "proxies:\n" + proxies +
                                           "rules:\n" + rules + "  - MATCH,REJECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string(), true), "");

  for (size_t i = 0; i < variants.size(); ++i) {
    const auto& v = variants[i];
    SCOPED_TRACE(v.name);
    auto got = Shell("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                     std::to_string(origins[i]->Port()) + "/ok -D - 2>&1")
                   .out;
    ASSERT_NE(got.find("X-Origin: yes"), std::string::npos) << got;
    // The core ends the sudoku connection once curl has ended its own.
    for (auto end = hostile::Clock::now() + 20s; taps[i]->Done().empty() && hostile::Clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    auto caps = taps[i]->Done();
    ASSERT_EQ(caps.size(), 1u);
    WriteFile(home.path / "up.bin", std::string(caps[0].up.begin(), caps[0].up.end()));
    WriteFile(home.path / "down.bin", std::string(caps[0].down.begin(), caps[0].down.end()));
    auto out = Shell("python3 " + (home.path / "oracle.py").string() + " " + v.up_layout + " " +
                     v.down_layout + " " + (v.pure ? "pure" : "packed") + " " + v.aead + " 127.0.0.1:" +
                     std::to_string(taps[i]->Port()) + " " +
                     (home.path / "up.bin").string() + " " + (home.path / "down.bin").string() + " 2>&1")
                   .out;
    EXPECT_EQ(out.find("bad"), std::string::npos) << out;
    EXPECT_NE(out.find("ok up header: "), std::string::npos) << out;
    EXPECT_NE(out.find("ok up: "), std::string::npos) << out;
    EXPECT_NE(out.find("ok down: "), std::string::npos) << out;
    if (v.aead == "none") {
      // The origin's answer, in clear inside the decoded records.
      std::string hex;
      for (char c : std::string("X-Origin: yes")) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
      EXPECT_NE(out.find(hex), std::string::npos) << out;
    }
  }
  d.Invoke("shutdown");
}


// Two tables whose uplinks are alike (an ASCII uplink, the downlinks of two patterns): the server's
// probe cannot tell them apart and takes the first, and the client's table hint must switch the
// downlink to the table the client picked. Each connection's downlink reads as exactly one of the
// two patterns, and over 16 connections (random picks) both are met.
TEST(CoreSudokuWire, TheTableHintPicksTheDownlinkWhereTheUplinksAreAlike) {
  if (!HaveProgram("curl") || !HaveProgram("python3")) GTEST_SKIP() << "curl or python3 missing";
  TempDir home;
  WriteFile(home.path / "oracle.py", kOracle);
  orvane::runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  const int mixed = FreePort(), port = FreePort();
  TwoWayTap tap(port);
  const std::string common =
      ", key: e2e-hint-key, table-type: up_ascii_down_entropy, custom-tables: [xpxvvpvv, vxpvxvvp]"
      ", enable-pure-downlink: true}\n";
  WriteFile(home.path / "config.yaml",
            "log-level: debug\nmode: rule\nmixed-port: " + std::to_string(mixed) +
                "\nlisteners:\n  - {name: in-hint, type: sudoku, listen: 127.0.0.1, port: " +
                std::to_string(port) + common + "proxies:\n  - {name: out-hint, type: sudoku, server: 127.0.0.1, port: " +
                std::to_string(tap.Port()) + common + "rules:\n  - IN-NAME,in-hint,DIRECT\n  - MATCH,out-hint\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string(), true), "");
  constexpr size_t kConns = 16;
  for (size_t i = 0; i < kConns; ++i) {
    auto got = Shell("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                     std::to_string(origin.Port()) + "/ok -D - 2>&1")
                   .out;
    ASSERT_NE(got.find("X-Origin: yes"), std::string::npos) << i << ": " << got;
  }
  for (auto end = hostile::Clock::now() + 20s; tap.Done().size() < kConns && hostile::Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  auto caps = tap.Done();
  ASSERT_EQ(caps.size(), kConns);
  std::map<std::string, size_t> seen;
  for (const auto& cap : caps) {
    WriteFile(home.path / "up.bin", std::string(cap.up.begin(), cap.up.end()));
    WriteFile(home.path / "down.bin", std::string(cap.down.begin(), cap.down.end()));
    std::vector<std::string> fits;
    for (const std::string pattern : {"xpxvvpvv", "vxpvxvvp"}) {
      auto out = Shell("python3 " + (home.path / "oracle.py").string() + " ascii " + pattern +
                       " pure chacha20-poly1305 127.0.0.1:" + std::to_string(tap.Port()) + " " +
                       (home.path / "up.bin").string() + " " +
                       (home.path / "down.bin").string() + " 2>&1")
                     .out;
      EXPECT_NE(out.find("ok up: "), std::string::npos) << out;
      if (out.find("bad") == std::string::npos && out.find("ok down: ") != std::string::npos) {
        fits.push_back(pattern);
      }
    }
    ASSERT_EQ(fits.size(), 1u) << "a downlink that reads as " << fits.size() << " of the two patterns";
    ++seen[fits[0]];
  }
  EXPECT_EQ(seen.size(), 2u) << "16 connections all picked one table";
  d.Invoke("shutdown");
}


// The listener's padding when only one bound is given: a minimum of 50 alone makes 50 to 50, a
// maximum of 5 alone makes 5 to 5. The downlink (pure) shows it: of the five padding chances per
// byte, about half fire in the first case and about one in twenty in the second.
TEST(CoreSudokuWire, APaddingBoundGivenAloneSetsTheOther) {
  if (!HaveProgram("curl") || !HaveProgram("python3")) GTEST_SKIP() << "curl or python3 missing";
  TempDir home;
  WriteFile(home.path / "oracle.py", kOracle);
  orvane::runtime::WorkerPool workers{1};
  listen::Origin half_origin(workers), low_origin(workers);
  const int mixed = FreePort(), half = FreePort(), low = FreePort();
  TwoWayTap half_tap(half), low_tap(low);
  const std::string common = ", key: e2e-pad-key, enable-pure-downlink: true";
  WriteFile(home.path / "config.yaml",
            "log-level: debug\nmode: rule\nmixed-port: " + std::to_string(mixed) + "\nlisteners:\n" +
                "  - {name: in-half, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(half) + common +
                ", padding-min: 50}\n" +
                "  - {name: in-low, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(low) + common +
                ", padding-max: 5}\n" +
                "proxies:\n"
                "  - {name: out-half, type: sudoku, server: 127.0.0.1, port: " + std::to_string(half_tap.Port()) +
                common + "}\n" +
                "  - {name: out-low, type: sudoku, server: 127.0.0.1, port: " + std::to_string(low_tap.Port()) +
                common + "}\n" +
                "rules:\n  - IN-NAME,in-half,DIRECT\n  - IN-NAME,in-low,DIRECT\n"
                "  - DST-PORT," + std::to_string(half_origin.Port()) + ",out-half\n"
                "  - DST-PORT," + std::to_string(low_origin.Port()) + ",out-low\n  - MATCH,REJECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string(), true), "");
  const struct {
    const char* name;
    listen::Origin* origin;
    TwoWayTap* tap;
    double low, high;  // bounds of the share of padding chances that fired
  } rows[] = {{"padding-min 50 alone", &half_origin, &half_tap, 0.40, 0.60},
              {"padding-max 5 alone", &low_origin, &low_tap, 0.0, 0.09}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A larger answer than /ok: more padding chances, a tighter share.
    auto got = Shell("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                     std::to_string(r.origin->Port()) + "/headers -D - 2>&1")
                   .out;
    ASSERT_NE(got.find("200"), std::string::npos) << got;
    for (auto end = hostile::Clock::now() + 20s; r.tap->Done().empty() && hostile::Clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    auto caps = r.tap->Done();
    ASSERT_EQ(caps.size(), 1u);
    WriteFile(home.path / "up.bin", std::string(caps[0].up.begin(), caps[0].up.end()));
    WriteFile(home.path / "down.bin", std::string(caps[0].down.begin(), caps[0].down.end()));
    auto out = Shell("python3 " + (home.path / "oracle.py").string() + " entropy entropy pure chacha20-poly1305 127.0.0.1:" +
                     std::to_string(r.tap->Port()) + " " + (home.path / "up.bin").string() + " " +
                     (home.path / "down.bin").string() + " 2>&1")
                   .out;
    EXPECT_EQ(out.find("bad"), std::string::npos) << out;
    auto at = out.find("share down ");
    ASSERT_NE(at, std::string::npos) << out;
    const double share = std::stod(out.substr(at + 11));
    EXPECT_GE(share, r.low) << out;
    EXPECT_LE(share, r.high) << out;
  }
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::sudoku
