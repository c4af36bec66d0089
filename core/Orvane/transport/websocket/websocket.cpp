#include "transport/websocket/websocket.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "common/base64/base64.h"
#include "common/net/wrap/websocket.h"

namespace orvane::transport::websocket {

using net::Task;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

uint32_t MaskKey() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return static_cast<uint32_t>(r() >> 32);
}

bool HasCtl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

struct Answer {
  std::string status;  // the status line's text after the version, such as "101 Switching Protocols"
  int code = 0;
  std::map<std::string, std::string> headers;  // lower-case names, first value
};

// Reads the answer head byte by byte, so that stream bytes behind it stay in the buffer.
Task<Result<Answer>> ReadAnswer(net::wrap::BufferedConn& c) {
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxAnswerHead) co_return Fail("websocket: answer head too long");
    auto b = co_await c.ReadByte();
    if (!b) {
      if (Is(b.error(), net::ErrEOF())) co_return Fail("websocket: stream ended inside the answer");
      co_return Fail(b.error());
    }
    head.push_back(static_cast<char>(*b));
  }
  Answer a;
  std::string_view rest = head;
  const size_t eol = rest.find("\r\n");
  std::string_view line = rest.substr(0, eol);
  rest.remove_prefix(eol + 2);
  if (line.substr(0, 5) != "HTTP/" || line.find(' ') == std::string_view::npos) {
    co_return Fail(Errorf("websocket: malformed answer line %q", std::string(line)));
  }
  a.status = std::string(Trim(line.substr(line.find(' ') + 1)));
  if (a.status.size() < 3 || !std::all_of(a.status.begin(), a.status.begin() + 3, ::isdigit)) {
    co_return Fail(Errorf("websocket: malformed answer line %q", std::string(line)));
  }
  a.code = std::stoi(a.status.substr(0, 3));
  while (!rest.empty()) {
    const size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest.remove_prefix(e + 2);
    if (h.empty()) break;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      co_return Fail(Errorf("websocket: malformed answer header %q", std::string(h)));
    }
    std::string name(h.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    a.headers.emplace(std::move(name), std::string(Trim(h.substr(colon + 1))));
  }
  co_return a;
}

std::string Header(const Answer& a, const std::string& lower_name) {
  auto it = a.headers.find(lower_name);
  return it == a.headers.end() ? std::string() : it->second;
}

}  // namespace

Result<std::string> UpgradeRequest(const WebsocketConfig& cfg, const std::string& key) {
  std::string path = cfg.path;
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  if (HasCtl(path) || path.find(' ') != std::string::npos) {
    return Fail(Errorf("parse url %s error: %s", cfg.path, "invalid character in path"));
  }
  std::string host = cfg.host;
  auto h = cfg.headers.find("Host");
  if (h != cfg.headers.end() && !h->second.empty() && !h->second.front().empty()) {
    host = h->second.front();
  }
  if (HasCtl(host)) return Fail(Error::New("websocket: invalid Host"));
  std::string out = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  bool agent = false;
  for (const auto& [name, values] : cfg.headers) {
    if (name == "Host") continue;
    if (EqualFold(name, "User-Agent")) agent = true;
    for (const auto& v : values) {
      if (HasCtl(name) || HasCtl(v) || name.find(':') != std::string::npos) {
        return Fail(Errorf("websocket: invalid header %q", name));
      }
      out += name + ": " + v + "\r\n";
    }
  }
  // Our own neutral agent when the configuration names none.
  if (!agent) out += "User-Agent: Orvane\r\n";
  out += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  if (!key.empty()) out += "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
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

Task<Result<net::ConnPtr>> StreamWebsocketConn(net::ConnPtr c, WebsocketConfig cfg) {
  if (cfg.tls) co_return Fail(Error::New("websocket: TLS (wss) is not built in this engine"));
  if (cfg.max_early_data > 0 || cfg.path.find("ed=") != std::string::npos) {
    co_return Fail(Error::New("websocket: early data is not built in this engine"));
  }
  if (cfg.v2ray_http_upgrade_fast_open) {
    co_return Fail(Error::New("websocket: http-upgrade fast open is not built in this engine"));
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
  auto req = UpgradeRequest(cfg, key);
  if (!req) co_return Fail(req.error());
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(req->data()), req->size());
  while (!out.empty()) {
    auto w = co_await c->Write(out);
    if (!w) co_return Fail(w.error());
    out = out.subspan(*w);
  }
  auto bio = net::wrap::BufferedConn::New(c);
  auto ans = co_await ReadAnswer(*bio);
  if (!ans) co_return Fail(ans.error());
  if (ans->code != 101 || !EqualFold(Header(*ans, "connection"), "upgrade") ||
      !EqualFold(Header(*ans, "upgrade"), "websocket")) {
    co_return Fail(Errorf("unexpected status: %s", ans->status));
  }
  if (cfg.v2ray_http_upgrade) co_return net::ConnPtr(bio);
  // The accept key is checked at every log level: a server that does not prove it read our
  // key is not a WebSocket server.
  const std::string accept = Header(*ans, "sec-websocket-accept");
  if (accept.size() != 28) {
    co_return Fail(Errorf("unexpected Sec-Websocket-Accept length: %d", accept.size()));
  }
  if (accept != net::wrap::GetWebSocketSecAccept(key)) {
    co_return Fail(Error::New("unexpected Sec-Websocket-Accept"));
  }
  co_return net::ConnPtr(std::make_shared<WebsocketConn>(bio, Role::kClient));
}

Task<Status> WebsocketConn::ReadFull(std::span<uint8_t> b) {
  while (!b.empty()) {
    auto r = co_await bio_->Read(b);
    if (!r) {
      if (Is(r.error(), net::ErrEOF())) co_return Fail("websocket error: unexpected EOF");
      co_return Fail(r.error());
    }
    b = b.subspan(*r);
  }
  co_return Ok();
}

Task<Status> WebsocketConn::WriteFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  const bool masked = role_ == Role::kClient;
  const uint32_t key = masked ? MaskKey() : 0;
  std::vector<uint8_t> frame = FrameHeader(opcode, payload.size(), masked, key);
  const size_t at = frame.size();
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (masked) net::wrap::MaskWebSocket(key, std::span<uint8_t>(frame).subspan(at));
  auto lock = co_await write_mu_.Lock();
  if (!lock) co_return Fail(lock.error());
  std::span<const uint8_t> out(frame);
  while (!out.empty()) {
    auto w = co_await next_->Write(out);
    if (!w) co_return Fail(w.error());
    out = out.subspan(*w);
  }
  co_return Ok();
}

Task<Status> WebsocketConn::Control(uint8_t opcode, bool masked, uint64_t len) {
  if (len > kMaxControlPayload) {
    co_return Fail(Errorf("websocket error: control frame of %d bytes", len));
  }
  uint8_t key[4] = {};
  if (masked) {
    if (auto s = co_await ReadFull(key); !s) co_return s;
  }
  std::vector<uint8_t> payload(len);
  if (auto s = co_await ReadFull(payload); !s) co_return s;
  if (masked) {
    net::wrap::MaskWebSocket(
        uint32_t(key[0]) | uint32_t(key[1]) << 8 | uint32_t(key[2]) << 16 | uint32_t(key[3]) << 24,
        payload);
  }
  switch (opcode) {
    case 0x8: {  // close: answer with the peer's status and end the stream
      closed_by_peer_ = true;
      std::vector<uint8_t> status(payload.begin(), payload.begin() + std::min<size_t>(2, len));
      (void)co_await WriteFrame(0x8, status);
      co_return Fail(net::ErrEOF());
    }
    case 0x9:  // ping
      co_return co_await WriteFrame(0xA, payload);
    default:  // pong and reserved control opcodes carry nothing for us
      co_return Ok();
  }
}

Task<Result<size_t>> WebsocketConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  if (closed_by_peer_) co_return Fail(net::ErrEOF());
  for (;;) {
    if (remain_ > 0) {
      auto r = co_await bio_->Read(b.first(std::min<uint64_t>(b.size(), remain_)));
      if (!r) {
        if (Is(r.error(), net::ErrEOF())) co_return Fail("websocket error: unexpected EOF");
        co_return Fail(r.error());
      }
      if (read_masked_) {
        // The key runs over the whole payload: rotate it to this chunk's offset.
        const int rot = static_cast<int>(read_off_ % 4) * 8;
        const uint32_t k = rot == 0 ? read_key_ : (read_key_ >> rot) | (read_key_ << (32 - rot));
        net::wrap::MaskWebSocket(k, b.first(*r));
      }
      remain_ -= *r;
      read_off_ += *r;
      co_return *r;
    }
    uint8_t h[2];
    {
      auto r = co_await bio_->Read(std::span<uint8_t>(h, 1));
      if (!r) co_return Fail(r.error());  // a clean end between frames is the stream's end
    }
    if (auto s = co_await ReadFull(std::span<uint8_t>(h + 1, 1)); !s) co_return Fail(s.error());
    const uint8_t opcode = h[0] & 0x0f;
    const bool masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      uint8_t e[2];
      if (auto s = co_await ReadFull(e); !s) co_return Fail(s.error());
      len = uint64_t(e[0]) << 8 | e[1];
    } else if (len == 127) {
      uint8_t e[8];
      if (auto s = co_await ReadFull(e); !s) co_return Fail(s.error());
      len = 0;
      for (uint8_t x : e) len = len << 8 | x;
      if (len >> 63) co_return Fail("websocket error: frame length over 2^63");
    }
    if (opcode & 0x8) {
      if (auto s = co_await Control(opcode, masked, len); !s) co_return Fail(s.error());
      continue;
    }
    uint8_t key[4] = {};
    if (masked) {
      if (auto s = co_await ReadFull(key); !s) co_return Fail(s.error());
    }
    if (opcode == 0x1 || opcode == 0x2) {
      remain_ = len;
      read_masked_ = masked;
      read_key_ =
          uint32_t(key[0]) | uint32_t(key[1]) << 8 | uint32_t(key[2]) << 16 | uint32_t(key[3]) << 24;
      read_off_ = 0;
      continue;
    }
    // Continuation and reserved data opcodes are skipped whole, without buffering.
    uint8_t sink[4096];
    while (len > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(len, sizeof sink));
      if (auto s = co_await ReadFull(std::span<uint8_t>(sink, n)); !s) co_return Fail(s.error());
      len -= n;
    }
  }
}

Task<Result<size_t>> WebsocketConn::Write(std::span<const uint8_t> b) {
  if (auto s = co_await WriteFrame(0x2, b); !s) co_return Fail(s.error());
  co_return b.size();
}

Status WebsocketConn::Close() {
  (void)next_->Close();
  return Ok();
}

}  // namespace orvane::transport::websocket
