#include "hub/route/ws.h"

#include "common/net/wrap/websocket.h"
#include "common/runtime/runtime.h"
#include "common/strings/strings.h"

namespace orvane::hub::route {

namespace {

Task<void> Refuse(Response& res, int status, std::string_view text) {
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  (void)co_await res.Send(status, text);
}

}  // namespace

bool IsWebsocketRequest(const Request& req) { return req.Header("Upgrade") == "websocket"; }

Task<Result<net::ConnPtr>> WsUpgrade(Request& req, Response& res) {
  auto refuse = [&](int status, std::string_view text) -> Task<Result<net::ConnPtr>> {
    co_await Refuse(res, status, text);
    co_return Fail(Error::New(std::string(text)));
  };
  if (req.method != "GET") co_return co_await refuse(405, "handshake error: bad HTTP request method");
  if (req.version < 11) co_return co_await refuse(505, "handshake error: bad HTTP protocol version");
  if (req.Header("Host").empty()) co_return co_await refuse(400, "handshake error: bad Host header");
  if (strings::ToLower(req.Header("Upgrade")) != "websocket") {
    co_return co_await refuse(400, "handshake error: bad Upgrade header");
  }
  std::string conn = req.Header("Connection");
  if (conn != "Upgrade" && strings::ToLower(conn).find("upgrade") == std::string::npos) {
    co_return co_await refuse(400, "handshake error: bad Connection header");
  }
  std::string key = req.Header("Sec-WebSocket-Key");
  if (key.size() != 24) co_return co_await refuse(400, "handshake error: bad Sec-WebSocket-Key header");
  if (req.Header("Sec-WebSocket-Version") != "13") {
    if (req.HasHeader("Sec-WebSocket-Version")) {
      res.SetHeader("Sec-Websocket-Version", "13");
      co_return co_await refuse(426, "handshake error: bad Sec-WebSocket-Version header");
    }
    co_return co_await refuse(400, "handshake error: bad Sec-WebSocket-Version header");
  }
  auto c = res.TakeOver();
  if (!c) co_return co_await refuse(500, "websocket: not available on an HTTP/2 connection");
  (void)c->SetDeadline({});
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: " +
      net::wrap::GetWebSocketSecAccept(key) + "\r\nUpgrade: websocket\r\n\r\n";
  auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
  if (!w) {
    (void)c->Close();
    co_return Fail(w.error());
  }
  co_return c;
}

std::string WsFrameHeader(uint8_t opcode, uint64_t n) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | opcode));
  if (n <= 125) {
    h.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(n >> 8));
    h.push_back(static_cast<char>(n & 0xff));
  } else {
    h.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  return h;
}

Task<Status> WsWriteServerMessage(net::Conn& c, uint8_t opcode, std::string_view payload) {
  std::string h = WsFrameHeader(opcode, payload.size());
  auto w = co_await c.Write({reinterpret_cast<const uint8_t*>(h.data()), h.size()});
  if (!w) co_return Fail(w.error());
  if (!payload.empty()) {
    auto p = co_await c.Write({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    if (!p) co_return Fail(p.error());
  }
  co_return Ok();
}

void WatchPeer(const net::ConnPtr& c, context::CancelFunc cancel, bool websocket) {
  runtime::Spawn(
      c->GetExecutor(),
      [c, cancel = std::move(cancel), websocket]() -> Task<void> {
        std::vector<uint8_t> buf(4096);
        std::vector<uint8_t> pending;  // websocket bytes not yet walked
        uint64_t skip = 0;             // payload bytes of the current frame still to drop
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n) break;
          if (!websocket) continue;
          pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
          bool closed = false;
          for (;;) {
            if (skip > 0) {
              uint64_t d = std::min<uint64_t>(skip, pending.size());
              pending.erase(pending.begin(), pending.begin() + static_cast<long>(d));
              skip -= d;
              if (skip > 0) break;
            }
            if (pending.size() < 2) break;
            uint8_t op = pending[0] & 0x0f;
            bool masked = pending[1] & 0x80;
            uint64_t len = pending[1] & 0x7f;
            size_t hl = 2;
            if (len == 126) {
              if (pending.size() < 4) break;
              len = (uint64_t(pending[2]) << 8) | pending[3];
              hl = 4;
            } else if (len == 127) {
              if (pending.size() < 10) break;
              len = 0;
              for (int i = 0; i < 8; ++i) len = (len << 8) | pending[2 + i];
              hl = 10;
            }
            if (masked) hl += 4;
            if (pending.size() < hl) break;
            if (op == 8) {
              closed = true;
              break;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(hl));
            skip = len;
          }
          if (closed) break;
        }
        cancel();
      },
      "controller peer watch");
}

}  // namespace orvane::hub::route
