// The server side of the HTTP tunnel. HandleConn sniffs an accepted connection and decides what it
// is: raw sudoku traffic or the legacy fake header (handed back with the bytes read replayed), a
// request of the "stream" or "poll" tunnel (answered here, turned into a tunnel connection, or
// finished here), or a request to refuse (a plain-text error, or, with a fallback, handed back
// marked rejected with the whole request replayed).
//
// The split forms join many requests into one session: an authorize request opens it and returns
// a token, uploads push bytes into it, downloads pull bytes out of it, and two control requests end
// one direction or the whole session. A session is one end of an in-memory half pipe whose other
// end is the tunnel connection the sudoku handshake runs on. Idle sessions are reaped, and the
// table holds at most kMaxSessions of them.
//
// The WebSocket form ("ws", served in the modes "ws" and "auto"): one GET upgrade on the path root
// followed by "/ws", answered 101 with the early handshake's answer in X-Sudoku-Early; the tunnel
// connection is the WebSocket stream itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"
#include "transport/sudoku/obfs/httpmask/httpmask.h"

namespace orvane::transport::sudoku::httpmask {

enum class HandleResult { kPassThrough = 0, kStartTunnel = 1, kDone = 2 };

struct HandleOutcome {
  HandleResult result = HandleResult::kDone;
  net::ConnPtr conn;
  Error err;
};

// What the sudoku handshake prepares from the early data of an authorize request.
struct PreparedServerEarlyHandshake {
  std::vector<uint8_t> response_payload;
  std::function<Result<net::ConnPtr>(net::ConnPtr)> wrap_conn;  // may be empty
  std::string user_hash;
};
struct TunnelServerEarlyHandshake {
  std::function<Task<Result<PreparedServerEarlyHandshake>>(std::vector<uint8_t>)> prepare;
};

// The connection of a session whose early handshake named a user.
class EarlyHandshakeConn final : public net::ForwardingConn {
 public:
  EarlyHandshakeConn(net::ConnPtr inner, std::string user_hash)
      : net::ForwardingConn(std::move(inner), net::BufferPath::kForward), user_hash_(std::move(user_hash)) {}
  const std::string& HTTPMaskEarlyHandshakeUserHash() const { return user_hash_; }

 private:
  std::string user_hash_;
};
// The user hash of a connection that carries one (looked up through its wrappers).
std::optional<std::string> EarlyHandshakeUserHash(const net::ConnPtr& c);

// A connection that first returns bytes read earlier.
class PreBufferedConn final : public net::ForwardingConn {
 public:
  PreBufferedConn(net::ConnPtr inner, std::vector<uint8_t> bytes, bool rejected)
      : net::ForwardingConn(std::move(inner)), buf_(bytes), recorded_(std::move(bytes)), rejected_(rejected) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  bool IsHTTPMaskRejected() const { return rejected_; }
  std::vector<uint8_t> GetBufferedAndRecorded() const { return recorded_; }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  std::vector<uint8_t> recorded_;
  bool rejected_;
};

struct HTTPRequestHeader {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;  // lower-cased names, first occurrence wins
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ReadHeaderResult {
  HTTPRequestHeader header;
  std::string consumed;
  std::vector<uint8_t> buffered;
  Error err;
};
// An "Upgrade: websocket" request whose Connection header lists "upgrade" (names lower-cased).
bool LooksLikeWebSocketUpgrade(const HTTPRequestHeader& h);

// Reads a request header (at most 32768 bytes) through r.
Task<ReadHeaderResult> ReadHTTPHeader(BufferedConn& r);

// The responses of the tunnel server.
std::string SimpleHTTPResponse(int code, std::string_view text);
std::string TokenHTTPResponse(std::string_view token, std::span<const uint8_t> early_payload);
extern const std::string_view kTunnelResponseHeader;
extern const std::string_view kSessionPullResponseHeader;

struct TunnelServerOptions {
  std::string mode;
  std::string path_root;
  std::string auth_key;
  std::chrono::seconds auth_skew{0};
  bool pass_through_on_reject = false;
  clock::Duration pull_read_timeout{};  // 10 s when not positive
  clock::Duration session_ttl{};        // 120 s when not positive
  std::optional<TunnelServerEarlyHandshake> early_handshake;
  clock::ClockPtr clock;
};

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  // The most sessions the table holds; an authorize beyond it is answered 503.
  static constexpr size_t kMaxSessions = 4096;

  static std::shared_ptr<TunnelServer> New(TunnelServerOptions o);
  Task<HandleOutcome> HandleConn(net::ConnPtr c);

  size_t SessionCount() const;
  bool SessionHas(const std::string& token) const;

 private:
  struct Session {
    net::ConnPtr conn;
    clock::TimePoint last_active;
    bool uplink_closed = false;
    bool downlink_closed = false;
  };
  struct Request;

  Task<HandleOutcome> Refuse(Request& rq, int code, std::string_view text);
  Task<HandleOutcome> HandleSplit(Request& rq, bool poll);
  Task<HandleOutcome> HandleWS(Request& rq);
  Task<HandleOutcome> Authorize(Request& rq, std::vector<uint8_t> early);
  Task<HandleOutcome> Push(Request& rq, const std::string& token, bool poll);
  Task<HandleOutcome> Pull(Request& rq, const std::string& token, bool poll);
  Task<void> ReapLater(std::string token);
  std::optional<Session> SessionGet(const std::string& token);
  void SessionClose(const std::string& token);
  Task<void> SessionHalfClose(const std::string& token, int direction);

  TunnelServerOptions o_;
  TunnelAuthPtr auth_;
  mutable std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

}  // namespace orvane::transport::sudoku::httpmask
