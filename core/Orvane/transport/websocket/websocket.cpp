#include "transport/websocket/websocket.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/base64/base64.h"
#include "common/bufpool/bufpool.h"
#include "common/bytes/hex.h"
#include "common/net/io.h"
#include "common/net/wrap/handshake.h"
#include "common/net/wrap/websocket.h"
#include "common/runtime/runtime.h"
#include "common/strings/percent.h"
#include "common/strings/strings.h"
#include "component/tls/tls.h"

namespace orvane::transport::websocket {

using net::Task;

namespace {

constexpr auto kCloseWriteTimeout = std::chrono::seconds(5);
// How long a server's stream stays open after its own sending ended, for the client to end first.
constexpr auto kServerEndLinger = std::chrono::seconds(1);
constexpr uint8_t kNormalClosure[2] = {0x03, 0xe8};
// The writer masks a copy of the payload in pooled blocks of at most this size.
constexpr size_t kMaskSlice = bufpool::kMaxClassSize;
// The read-ahead of a connection whose reads take in frames ending inside them: the frames that
// follow (peers send many small ones) then come in with the same lower read, as much as a
// relay's bulk copy buffer takes in one turn.
constexpr size_t kBulkRead = 128 * 1024;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Header values lose blanks at both ends and a carriage return at the end.
std::string_view Trim(std::string_view s) {
  return strings::TrimRight(strings::TrimLeft(s, " \t"), " \t\r");
}

// Masking keys come from the system's cryptographic random source: a key a third party could
// predict would let page script steer the masked bytes on the wire (RFC 6455, 10.3).
Result<uint32_t> MaskKey() {
  uint32_t k = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&k), sizeof k) != 1) {
    return Fail(Error::New("websocket: no random bytes for the masking key"));
  }
  return k;
}

// The key rotated to start at byte offset off of the payload.
uint32_t RotateKey(uint32_t key, uint64_t off) {
  const int rot = static_cast<int>(off % 4) * 8;
  return rot == 0 ? key : (key >> rot) | (key << (32 - rot));
}

bool HasCtl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return c == '\r' || c == '\n' || c == 0 || static_cast<unsigned char>(c) < 0x20 ||
           c == 0x7f;
  });
}

using strings::QueryEscape;
using strings::QueryUnescape;  // fails on a bad escape

// The path with every byte that may not stand in a request target escaped.
std::string EscapePath(std::string_view p) {
  return strings::EscapeIf(p, [](unsigned char u) { return u <= 0x20 || u >= 0x7f || u == '#'; });
}

Status ValidPath(const std::string& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\r' || c == '\n' || c == 0 || static_cast<unsigned char>(c) == 0x7f) {
      return Fail(Errorf("parse url %s error: %s", path, "invalid control character in URL"));
    }
    if (c == '%' && (i + 2 >= path.size() || !bytes::IsHexDigit(path[i + 1]) ||
                     !bytes::IsHexDigit(path[i + 2]))) {
      return Fail(Errorf("parse url %s error: %s", path, "invalid URL escape"));
    }
  }
  return Ok();
}

using net::WriteAll;

// Reads one head up to the empty line, byte by byte, so that stream bytes behind it stay in the
// buffer.
Task<Result<std::string>> ReadHead(net::wrap::BufferedConn& c, size_t limit,
                                   std::string_view what) {
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= limit) co_return Fail(Errorf("websocket: %s head too long", what));
    auto b = co_await c.ReadByte();
    if (!b) {
      if (Is(b.error(), net::ErrEOF())) {
        co_return Fail(Errorf("websocket: stream ended inside the %s", what));
      }
      co_return Fail(b.error());
    }
    head.push_back(static_cast<char>(*b));
  }
  co_return head;
}

Result<HeadFields> ParseFields(std::string_view rest, std::string_view what) {
  HeadFields out;
  while (!rest.empty()) {
    const size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e + 2);
    if (h.empty()) break;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0 || HasCtl(h.substr(0, colon)) ||
        h.substr(0, colon).find(' ') != std::string_view::npos) {
      return Fail(Errorf("websocket: malformed %s header %q", what, std::string(h)));
    }
    out.fields.emplace_back(std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1))));
  }
  return out;
}

Status CheckAnswer(const Answer& a) {
  const std::string* conn = a.headers.Get("Connection");
  const std::string* up = a.headers.Get("Upgrade");
  if (a.code != 101 || !conn || !EqualFold(*conn, "upgrade") || !up ||
      !EqualFold(*up, "websocket")) {
    return Fail(Errorf("unexpected status: %s", a.status));
  }
  return Ok();
}

Task<Result<Answer>> ReadAnswer(net::wrap::BufferedConn& c) {
  auto head = co_await ReadHead(c, kMaxAnswerHead, "answer");
  if (!head) co_return Fail(head.error());
  co_return ParseAnswerHead(*head);
}

// The early-data client: nothing is sent until the first write, which carries the upgrade.
class EarlyDataConn final : public net::Conn, public net::wrap::HandshakeWaiter {
 public:
  EarlyDataConn(net::ConnPtr underlay, WebsocketConfig cfg)
      : underlay_(std::move(underlay)), cfg_(std::move(cfg)) {
    std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
  }
  ~EarlyDataConn() override { cancel_(); }

  net::Executor GetExecutor() const override { return underlay_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!ws_ && !ctx_.IsDone()) (void)co_await ready_.Wait();
    if (!ws_) co_return Fail(net::ErrClosedPipe());
    co_return co_await ws_->Read(b);
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (ws_) co_return co_await ws_->Write(b);
    if (ctx_.IsDone()) co_return Fail(net::ErrClosedPipe());
    if (auto s = co_await Dial(b); !s) co_return Fail(s.error());
    co_return b.size();
  }
  Task<Status> WriteBuffer(buf::Buffer b) override {
    if (ws_) co_return co_await ws_->WriteBuffer(std::move(b));
    auto w = co_await Write(b.Bytes());
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }
  Status Close() override {
    cancel_();
    ready_.CountDown();
    if (ws_) return ws_->Close();
    return underlay_->Close();
  }
  net::NetAddrPtr LocalAddr() const override {
    return ws_ ? ws_->LocalAddr() : underlay_->LocalAddr();
  }
  net::NetAddrPtr RemoteAddr() const override {
    return ws_ ? ws_->RemoteAddr() : underlay_->RemoteAddr();
  }
  Status SetReadDeadline(net::TimePoint t) override {
    return ws_ ? ws_->SetReadDeadline(t) : underlay_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    return ws_ ? ws_->SetWriteDeadline(t) : underlay_->SetWriteDeadline(t);
  }
  net::ConnPtr Upstream() const override { return underlay_; }
  size_t FrontHeadroom() const override { return kFrontHeadroom; }
  bool NeedHandshake() const override { return !ws_; }

 private:
  Task<Status> Dial(std::span<const uint8_t> b) {
    const size_t n = std::min<uint64_t>(b.size(), static_cast<uint64_t>(cfg_.max_early_data));
    const std::string early = base64::Encode(
        base64::kRawURLEncoding, std::string_view(reinterpret_cast<const char*>(b.data()), n));
    auto ws = co_await Upgrade(ctx_, underlay_, cfg_, early);
    if (!ws) {
      (void)Close();
      co_return Fail(Errorf("failed to dial WebSocket: %w", ws.error()));
    }
    ws_ = std::move(*ws);
    ready_.CountDown();
    if (n < b.size()) {
      auto w = co_await ws_->Write(b.subspan(n));
      if (!w) co_return Fail(w.error());
    }
    co_return Ok();
  }

 public:
  // The upgrade itself; also the path without early data.
  static Task<Result<net::ConnPtr>> Upgrade(const context::Context& ctx, net::ConnPtr c,
                                            const WebsocketConfig& cfg, const std::string& early);

 private:
  net::ConnPtr underlay_;
  WebsocketConfig cfg_;
  net::ConnPtr ws_;
  async::Latch ready_{1};  // released once dialled or closed
  context::Context ctx_;
  context::CancelFunc cancel_;
};

Task<Result<net::ConnPtr>> UpgradeSteps(net::ConnPtr c, const WebsocketConfig& cfg,
                                        const std::string& early) {
  if (cfg.tls) {
    std::shared_ptr<const component::ca::ClientConfig> tc = cfg.tls_config;
    if (!tc) {
      (void)c->Close();
      co_return Fail(Error::New("websocket: no TLS settings given"));
    }
    const bool name = tc->server_name.empty() && !tc->insecure_skip_verify;
    if (name || !tc->clock) {
      auto copy = std::make_shared<component::ca::ClientConfig>(*tc);
      if (name) copy->server_name = cfg.host;
      if (!copy->clock) copy->clock = cfg.clock;
      tc = copy;
    }
    auto t = component::tls::Conn::Client(c, tc);
    if (auto s = co_await t->Handshake(); !s) co_return Fail(s.error());
    c = t;
  }
  std::string key;
  if (!cfg.v2ray_http_upgrade) {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
      co_return Fail(Errorf("rand read error: %s", "no random bytes"));
    }
    key = base64::Encode(base64::kStdEncoding,
                         std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  }
  auto req = UpgradeRequest(cfg, key, early);
  if (!req) co_return Fail(req.error());
  if (auto s = co_await WriteAll(
          *c, std::span(reinterpret_cast<const uint8_t*>(req->data()), req->size()));
      !s) {
    co_return Fail(s.error());
  }
  auto bio = net::wrap::BufferedConn::New(c);
  if (cfg.v2ray_http_upgrade && cfg.v2ray_http_upgrade_fast_open) {
    std::weak_ptr<net::wrap::BufferedConn> weak = bio;
    co_return net::ConnPtr(std::make_shared<net::wrap::EarlyConn>(bio, [weak]() -> Task<Status> {
      auto b = weak.lock();
      if (!b) co_return Fail(net::ErrClosed());
      auto ans = co_await ReadAnswer(*b);
      if (!ans) co_return Fail(ans.error());
      co_return CheckAnswer(*ans);
    }));
  }
  auto ans = co_await ReadAnswer(*bio);
  if (!ans) co_return Fail(ans.error());
  if (auto s = CheckAnswer(*ans); !s) co_return Fail(s.error());
  if (cfg.v2ray_http_upgrade) co_return net::ConnPtr(bio);
  // The accept key is checked at every log level: a server that does not prove it read our key
  // is not a WebSocket server, and the check costs nothing.
  const std::string* accept = ans->headers.Get("Sec-Websocket-Accept");
  const size_t len = accept ? accept->size() : 0;
  if (len != 28) co_return Fail(Errorf("unexpected Sec-Websocket-Accept length: %d", len));
  if (*accept != net::wrap::GetWebSocketSecAccept(key)) {
    co_return Fail(Error::New("unexpected Sec-Websocket-Accept"));
  }
  co_return net::ConnPtr(std::make_shared<WebsocketConn>(bio, Role::kClient, cfg.clock));
}

Task<Result<net::ConnPtr>> EarlyDataConn::Upgrade(const context::Context& ctx, net::ConnPtr c,
                                                  const WebsocketConfig& cfg,
                                                  const std::string& early) {
  if (auto s = ValidPath(cfg.path); !s) co_return Fail(s.error());
  // An ending context closes the connection and its error is the result.
  auto finish = net::wrap::SetupContextForConn(ctx, c);
  auto r = co_await UpgradeSteps(c, cfg, early);
  Error err = r ? Error() : r.error();
  finish(&err);
  if (err) co_return Fail(err);
  co_return std::move(*r);
}

}  // namespace

const std::string* HeadFields::Get(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (EqualFold(n, name)) return &v;
  }
  return nullptr;
}

Result<Answer> ParseAnswerHead(std::string_view head) {
  const size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return Fail(Error::New("websocket: malformed answer"));
  std::string_view line = head.substr(0, eol);
  if (line.substr(0, 5) != "HTTP/" || line.find(' ') == std::string_view::npos) {
    return Fail(Errorf("websocket: malformed answer line %q", std::string(line)));
  }
  Answer a;
  a.status = std::string(Trim(line.substr(line.find(' ') + 1)));
  if (a.status.size() < 3 || !std::all_of(a.status.begin(), a.status.begin() + 3, ::isdigit) ||
      (a.status.size() > 3 && a.status[3] != ' ')) {
    return Fail(Errorf("websocket: malformed answer line %q", std::string(line)));
  }
  a.code = (a.status[0] - '0') * 100 + (a.status[1] - '0') * 10 + (a.status[2] - '0');
  auto f = ParseFields(head.substr(eol + 2), "answer");
  if (!f) return Fail(f.error());
  a.headers = std::move(*f);
  return a;
}

Result<Request> ParseRequestHead(std::string_view head) {
  const size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos) return Fail(Error::New("websocket: malformed request"));
  std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 ||
      line.substr(sp2 + 1).substr(0, 5) != "HTTP/" || HasCtl(line)) {
    return Fail(Errorf("websocket: malformed request line %q", std::string(line)));
  }
  Request r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  auto f = ParseFields(head.substr(eol + 2), "request");
  if (!f) return Fail(f.error());
  r.headers = std::move(*f);
  return r;
}

Task<Result<Request>> ReadRequestHead(net::wrap::BufferedConn& c) {
  auto head = co_await ReadHead(c, kMaxRequestHead, "request");
  if (!head) co_return Fail(head.error());
  co_return ParseRequestHead(*head);
}

bool IsWebSocketUpgrade(const Request& r) {
  const std::string* up = r.headers.Get("Upgrade");
  return up && EqualFold(*up, "websocket");
}

bool IsV2rayHttpUpdate(const Request& r) {
  return IsWebSocketUpgrade(r) && !r.headers.Get("Sec-WebSocket-Key");
}

Result<std::vector<uint8_t>> DecodeEd(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c == '+') {
      t.push_back('-');
    } else if (c == '/') {
      t.push_back('_');
    } else if (c != '=') {
      t.push_back(c);
    }
  }
  auto d = base64::Decode(base64::kRawURLEncoding, t);
  if (!d) return Fail(d.error());
  return std::vector<uint8_t>(d->begin(), d->end());
}

std::vector<uint8_t> DecodeXray0rtt(const Request& r) {
  const std::string* p = r.headers.Get("Sec-WebSocket-Protocol");
  if (!p) return {};
  auto d = DecodeEd(*p);
  return d ? std::move(*d) : std::vector<uint8_t>();
}

void ApplyEarlyDataPath(WebsocketConfig& cfg) {
  const size_t q = cfg.path.find('?');
  if (q == std::string::npos) return;
  std::string_view query = std::string_view(cfg.path).substr(q + 1);
  if (const size_t h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> ed;
  while (!query.empty() || !params.empty() || ed) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      auto k = QueryUnescape(part.substr(0, eq));
      auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (!k || !v) return;  // not a query we can read: leave the path as it is
      if (*k == "ed") {
        if (!ed) ed = *v;
      } else {
        params.emplace_back(std::move(*k), std::move(*v));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!ed || ed->empty() || ed->size() > 18 ||
      !std::all_of(ed->begin(), ed->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  cfg.max_early_data = std::stoll(*ed);
  cfg.early_data_header_name = "Sec-WebSocket-Protocol";
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string path = cfg.path.substr(0, q);
  std::string rest;
  for (const auto& [k, v] : params) {
    rest += (rest.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
  }
  if (!rest.empty()) path += "?" + rest;
  cfg.path = std::move(path);
}

Result<std::string> UpgradeRequest(const WebsocketConfig& cfg, const std::string& key,
                                   const std::string& early) {
  if (auto s = ValidPath(cfg.path); !s) return Fail(s.error());
  std::string path = EscapePath(cfg.path);
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  std::string host = cfg.host;
  auto h = cfg.headers.find("Host");
  if (h != cfg.headers.end() && !h->second.empty() && !h->second.front().empty()) {
    host = h->second.front();
  }
  if (HasCtl(host)) return Fail(Error::New("websocket: invalid Host"));
  const bool in_header = !early.empty() && !cfg.early_data_header_name.empty();
  if (!early.empty() && !in_header) {
    // Appended to the path (before any query).
    const size_t q = path.find('?');
    path.insert(q == std::string::npos ? path.size() : q, early);
  }
  std::string out = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  bool agent = false;
  for (const auto& [name, values] : cfg.headers) {
    if (name == "Host") continue;
    if (in_header && EqualFold(name, cfg.early_data_header_name)) continue;
    if (EqualFold(name, "User-Agent")) agent = true;
    for (const auto& v : values) {
      if (name.empty() || HasCtl(name) || HasCtl(v) || name.find(':') != std::string::npos ||
          name.find(' ') != std::string::npos) {
        return Fail(Errorf("websocket: invalid header %q", name));
      }
      out += name + ": " + v + "\r\n";
    }
  }
  // Our own neutral agent when the configuration names none.
  if (!agent) out += "User-Agent: Orvane\r\n";
  out += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  if (!key.empty()) out += "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
  if (in_header) {
    if (HasCtl(cfg.early_data_header_name) ||
        cfg.early_data_header_name.find(':') != std::string::npos) {
      return Fail(Errorf("websocket: invalid header %q", cfg.early_data_header_name));
    }
    out += cfg.early_data_header_name + ": " + early + "\r\n";
  }
  out += "\r\n";
  return out;
}

std::vector<uint8_t> FrameHeader(uint8_t opcode, uint64_t n, bool masked, uint32_t key) {
  std::vector<uint8_t> h;
  h.push_back(static_cast<uint8_t>(0x80 | opcode));
  const uint8_t m = masked ? 0x80 : 0;
  if (n <= 125) {
    h.push_back(static_cast<uint8_t>(m | n));
  } else if (n <= 0xffff) {
    h.push_back(m | 126);
    h.push_back(static_cast<uint8_t>(n >> 8));
    h.push_back(static_cast<uint8_t>(n));
  } else {
    h.push_back(m | 127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  if (masked) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(key >> (8 * i)));
  }
  return h;
}

size_t FrameHeaderSize(uint8_t, uint8_t b1) {
  const uint8_t len = b1 & 0x7f;
  return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
}

Result<Frame> ParseFrameHeader(std::span<const uint8_t> b) {
  if (b.size() < 2 || b.size() < FrameHeaderSize(b[0], b[1])) {
    return Fail(Error::New("websocket error: short frame header"));
  }
  Frame f;
  f.fin = (b[0] & 0x80) != 0;
  f.opcode = b[0] & 0x0f;
  f.masked = (b[1] & 0x80) != 0;
  if (b[0] & 0x70) return Fail(Error::New("websocket error: reserved bits set"));
  if ((f.opcode >= 3 && f.opcode <= 7) || f.opcode >= 0xb) {
    return Fail(Errorf("websocket error: reserved opcode %d", f.opcode));
  }
  size_t at = 2;
  f.length = b[1] & 0x7f;
  if (f.length == 126) {
    f.length = uint64_t(b[2]) << 8 | b[3];
    at = 4;
  } else if (f.length == 127) {
    f.length = 0;
    for (int i = 0; i < 8; ++i) f.length = f.length << 8 | b[2 + i];
    at = 10;
    if (f.length >> 63) return Fail(Error::New("websocket error: frame length over 2^63"));
  }
  if (f.opcode & 0x8) {
    if (f.length > kMaxControlPayload) {
      return Fail(Errorf("websocket error: control frame of %d bytes", f.length));
    }
    if (!f.fin) return Fail(Error::New("websocket error: fragmented control frame"));
  }
  if (f.masked) {
    f.key = uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
            uint32_t(b[at + 3]) << 24;
    at += 4;
  }
  f.header_size = at;
  return f;
}

Task<Result<net::ConnPtr>> StreamWebsocketConn(const context::Context& ctx, net::ConnPtr c,
                                               WebsocketConfig cfg) {
  if (!cfg.clock) co_return Fail(Error::New("websocket: no clock given"));
  ApplyEarlyDataPath(cfg);
  if (cfg.max_early_data <= 0) co_return co_await EarlyDataConn::Upgrade(ctx, c, cfg, {});
  if (auto s = ValidPath(cfg.path); !s) co_return Fail(s.error());
  co_return net::ConnPtr(std::make_shared<EarlyDataConn>(std::move(c), std::move(cfg)));
}

// Server side.

Task<Status> ConnResponseWriter::Flush() {
  if (flushed_) co_return Ok();
  flushed_ = true;
  std::string out = "HTTP/1.1 " + std::to_string(code_) + " " +
                    (code_ == 101 ? "Switching Protocols" : "Error") + "\r\n";
  for (const auto& [name, values] : header_) {
    for (const auto& v : values) {
      if (HasCtl(name) || HasCtl(v)) co_return Fail(Errorf("websocket: invalid header %q", name));
      out += name + ": " + v + "\r\n";
    }
  }
  out += "\r\n";
  co_return co_await WriteAll(*c_, std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

Result<std::shared_ptr<net::wrap::BufferedConn>> ConnResponseWriter::Hijack() {
  if (hijacked_) return Fail(Error::New("http: connection has been hijacked"));
  hijacked_ = true;
  return c_;
}

Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(ResponseWriter& w, const Request& r,
                                                       clock::ClockPtr clock) {
  const bool raw = IsV2rayHttpUpdate(r);
  w.Header()["Connection"] = {"upgrade"};
  w.Header()["Upgrade"] = {"websocket"};
  if (!raw) {
    const std::string* key = r.headers.Get("Sec-WebSocket-Key");
    w.Header()["Sec-Websocket-Accept"] = {net::wrap::GetWebSocketSecAccept(key ? *key : "")};
  }
  w.WriteHeader(101);
  if (w.CanFlush()) {
    if (auto s = co_await w.Flush(); !s) co_return Fail(Errorf("flush response: %w", s.error()));
  }
  if (!w.CanHijack()) co_return Fail(Error::New("invalid connection, maybe HTTP/2"));
  auto bio = w.Hijack();
  if (!bio) co_return Fail(Errorf("hijack failed: %w", bio.error()));
  std::vector<uint8_t> early = DecodeXray0rtt(r);
  if (raw) {
    // Unframed: the early data goes in front of the bytes the server read ahead.
    if (!early.empty()) (*bio)->PrependData(early);
    co_return net::ConnPtr(*bio);
  }
  net::ConnPtr ws = std::make_shared<WebsocketConn>(*bio, Role::kServer, std::move(clock));
  // Framed: the early data is payload, returned before the first frame's.
  if (!early.empty()) ws = std::make_shared<net::wrap::CachedConn>(ws, std::move(early));
  co_return ws;
}

// Frames.

namespace {
// A read that its deadline stopped, or that was cancelled: nothing of the stream is lost.
bool Interrupted(const Error& e) { return e.Timeout() || Is(e, net::ErrCanceled()); }
}  // namespace

Error WebsocketConn::Broken(Error e) {
  if (!read_err_) read_err_ = e;
  (void)next_->Close();
  return read_err_;
}

Task<Status> WebsocketConn::WriteFrameLocked(uint8_t opcode, std::span<const uint8_t> payload) {
  const bool masked = role_ == Role::kClient;
  uint32_t key = 0;
  if (masked) {
    auto k = MaskKey();
    if (!k) co_return Fail(k.error());
    key = *k;
  }
  const std::vector<uint8_t> head = FrameHeader(opcode, payload.size(), masked, key);
  // The header and the payload leave through a pooled block, one lower write per block: the
  // caller's bytes cannot be masked where they lie, and a large write is not copied whole.
  uint64_t off = 0;
  bool first = true;
  do {
    const size_t lead = first ? head.size() : 0;
    // A slice is a whole 64 KiB of payload (a write of that size stays one lower write; its
    // first block, with the header, then comes from the heap instead of the pool).
    const size_t n = static_cast<size_t>(std::min<uint64_t>(payload.size() - off, kMaskSlice));
    bufpool::Block block = bufpool::Get(static_cast<std::ptrdiff_t>(lead + n));
    uint8_t* out = block.data();
    if (first) std::copy(head.begin(), head.end(), out);
    std::copy_n(payload.begin() + static_cast<long>(off), n, out + lead);
    if (masked) net::wrap::MaskWebSocket(RotateKey(key, off), std::span<uint8_t>(out + lead, n));
    if (auto s = co_await WriteAll(*next_, std::span<const uint8_t>(out, lead + n)); !s) {
      co_return s;
    }
    off += n;
    first = false;
  } while (off < payload.size());
  co_return Ok();
}

Task<Status> WebsocketConn::WriteFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  auto lock = co_await write_mu_.Lock();
  if (!lock) co_return Fail(lock.error());
  if (closing_ || close_sent_) co_return Fail(net::ErrClosed());
  co_return co_await WriteFrameLocked(opcode, payload);
}

Task<Status> WebsocketConn::CloseWrite() {
  if (role_ == Role::kClient) {
    co_await net::wrap::CloseWrite(next_);
    co_return Ok();
  }
  if (closing_ || close_sent_ || closed_by_peer_ || lingering_.exchange(true)) co_return Ok();
  const auto at = clock_->Now() + kServerEndLinger;
  runtime::Spawn(
      next_->GetExecutor(),
      [self = shared_from_this(), at]() -> Task<void> {
        (void)co_await self->clock_->SleepUntil(at);
        auto lock = co_await self->write_mu_.Lock();
        if (!lock || self->closing_ || self->close_sent_ || self->closed_by_peer_) co_return;
        // A peer that does not read holds this write until Close, which then ends the stream
        // beneath at once (the write lock is taken).
        (void)co_await self->WriteFrameLocked(0x8, kNormalClosure);
        self->close_sent_ = true;
      },
      "websocket end linger");
  co_return Ok();
}

Task<Status> WebsocketConn::WriteBuffer(buf::Buffer b) {
  if (b.Start() < kFrontHeadroom) {
    auto w = co_await Write(b.Bytes());
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }
  const bool masked = role_ == Role::kClient;
  uint32_t key = 0;
  if (masked) {
    auto k = MaskKey();
    if (!k) co_return Fail(k.error());
    key = *k;
    net::wrap::MaskWebSocket(key, b.Bytes());
  }
  const std::vector<uint8_t> head = FrameHeader(0x2, b.Len(), masked, key);
  std::span<uint8_t> h = b.ExtendHeader(head.size());
  std::copy(head.begin(), head.end(), h.begin());
  auto lock = co_await write_mu_.Lock();
  if (!lock) co_return Fail(lock.error());
  if (closing_ || close_sent_) co_return Fail(net::ErrClosed());
  co_return co_await WriteAll(*next_, b.Bytes());
}

Task<Result<std::span<const uint8_t>>> WebsocketConn::PeekFull(size_t n) {
  auto p = co_await bio_->Peek(n);
  if (!p && Is(p.error(), net::ErrEOF())) co_return Fail("websocket error: unexpected EOF");
  co_return p;
}

Task<Status> WebsocketConn::Control(const Frame& f, std::span<uint8_t> payload) {
  if (f.masked) net::wrap::MaskWebSocket(f.key, payload);
  switch (f.opcode) {
    case 0x8: {  // close: answer with the peer's status (unless ours is out) and end the stream
      closed_by_peer_ = true;
      if (!close_sent_) {
        (void)co_await WriteFrame(0x8, payload.first(std::min<size_t>(2, payload.size())));
      }
      co_return Fail(net::ErrEOF());
    }
    case 0x9:  // ping
      co_return co_await WriteFrame(0xA, payload);
    default:  // pong
      co_return Ok();
  }
}

bool WebsocketConn::MoreBuffered() const {
  const auto v = bio_->BufferedBytes();
  if (remain_ > 0) return !v.empty();
  if (v.size() < 2 || (v[0] & 0x0f) > 0x2 || v.size() < FrameHeaderSize(v[0], v[1])) return false;
  auto f = ParseFrameHeader(v.first(FrameHeaderSize(v[0], v[1])));
  return f && f->length > 0;
}

Task<Result<size_t>> WebsocketConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  if (read_err_) co_return Fail(read_err_);
  if (closed_by_peer_) co_return Fail(net::ErrEOF());
  // Small frames that arrived together are handed out together: the read goes on through what
  // is already buffered, never waiting once it has bytes.
  size_t n = 0;
  do {
    auto r = co_await ReadFrames(b.subspan(n));
    if (!r) {
      // A broken frame stream cannot be resynchronised: the connection ends here (reported now,
      // or by the next read when this one has bytes to hand out). A read stopped by its
      // deadline or cancelled (the tunnel ends its peek that way) broke nothing: no byte of a
      // header was taken, so the next read goes on where this one stopped.
      const bool broken = !Is(r.error(), net::ErrEOF()) && !closing_ && !Interrupted(r.error());
      if (n == 0) co_return Fail(broken ? Broken(r.error()) : r.error());
      if (broken) (void)Broken(r.error());
      break;
    }
    n += *r;
  } while (n < b.size() && MoreBuffered());
  co_return n;
}

Task<Result<size_t>> WebsocketConn::ReadFrames(std::span<uint8_t> b) {
  // A reader taking more than the buffer holds (a relay) moves bulk data: the buffer grows once,
  // so one lower read brings in the frames that follow too, and Read's loop hands them out
  // together. Payload of a frame at least as large as the buffer still goes straight into b.
  if (b.size() > bio_->Size() && bio_->Buffered() == 0) bio_->Grow(kBulkRead);
  for (;;) {
    if (remain_ > 0) {
      auto r = co_await bio_->Read(b.first(std::min<uint64_t>(b.size(), remain_)));
      if (!r) {
        if (Is(r.error(), net::ErrEOF())) co_return Fail("websocket error: unexpected EOF");
        co_return Fail(r.error());
      }
      if (read_masked_) net::wrap::MaskWebSocket(RotateKey(read_key_, read_off_), b.first(*r));
      remain_ -= *r;
      read_off_ += *r;
      co_return *r;
    }
    // The header (and a control frame's payload) is peeked whole before any of it is taken, so
    // that a read interrupted in between leaves the stream where it was.
    auto first = co_await bio_->Peek(1);
    if (!first) {
      // A clean end between frames is the stream's end, unless a message is still open.
      if (Is(first.error(), net::ErrEOF()) && in_message_) {
        co_return Fail("websocket error: unexpected EOF");
      }
      co_return Fail(first.error());
    }
    auto two = co_await PeekFull(2);
    if (!two) co_return Fail(two.error());
    const size_t size = FrameHeaderSize((*two)[0], (*two)[1]);
    auto head = co_await PeekFull(size);
    if (!head) co_return Fail(head.error());
    auto f = ParseFrameHeader(*head);
    if (!f) co_return Fail(f.error());
    if (f->opcode & 0x8) {
      auto whole = co_await PeekFull(size + static_cast<size_t>(f->length));
      if (!whole) co_return Fail(whole.error());
      uint8_t buf[kMaxControlPayload];
      std::span<uint8_t> payload(buf, static_cast<size_t>(f->length));
      std::copy_n(whole->begin() + static_cast<long>(size), payload.size(), payload.begin());
      if (auto d = co_await bio_->Discard(size + payload.size()); !d) co_return Fail(d.error());
      if (auto s = co_await Control(*f, payload); !s) co_return Fail(s.error());
      continue;
    }
    if (auto d = co_await bio_->Discard(size); !d) co_return Fail(d.error());
    if (f->opcode == 0x0) {
      if (!in_message_) co_return Fail("websocket error: continuation frame without a message");
    } else if (in_message_) {
      co_return Fail("websocket error: new message inside a fragmented one");
    }
    in_message_ = !f->fin;
    remain_ = f->length;
    read_masked_ = f->masked;
    read_key_ = f->key;
    read_off_ = 0;
  }
}

Task<Result<size_t>> WebsocketConn::Write(std::span<const uint8_t> b) {
  if (auto s = co_await WriteFrame(0x2, b); !s) co_return Fail(s.error());
  co_return b.size();
}

Status WebsocketConn::Close() {
  if (closing_.exchange(true)) return Ok();
  if (!write_mu_.TryLock()) {
    // A write is under way: the close frame cannot go in between its bytes.
    (void)next_->Close();
    return Ok();
  }
  if (closed_by_peer_ || close_sent_) {
    write_mu_.Unlock();
    (void)next_->Close();
    return Ok();
  }
  (void)next_->SetWriteDeadline(clock_->Now() + kCloseWriteTimeout);
  runtime::Spawn(
      next_->GetExecutor(),
      [self = shared_from_this()]() -> Task<void> {
        async::Mutex::Guard g(&self->write_mu_);
        (void)co_await self->WriteFrameLocked(0x8, kNormalClosure);
        g.Unlock();
        (void)self->next_->Close();
      },
      "websocket close");
  return Ok();
}

}  // namespace orvane::transport::websocket
