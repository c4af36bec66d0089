// The mekya server: an HTTP handler for any method and path. A request's body holds datagrams of
// the session named by its "X-Session-ID"; its response streams the server's datagrams of that
// session back until MaxWriteDurationMs, MaxWriteSize, displacement by newer responses of the
// session (beyond MaxSimultaneousWriteConnection) or the client's going away. A packet adapter
// shows every session to an mKCP listener as one peer address.
//
// Session identifiers are not authenticated, so sessions are bounded (kMaxSessions; a new one
// beyond it replaces the stalest session that was never answered, else the stalest that the
// protocol above never answered, else the stalest) and one that
// sees no request for kSessionIdleSeconds is removed; request bodies are bounded by
// kMaxRequestBody. Each served connection has kHandshakeTimeout for its TLS handshake and first
// bytes, then kHTTPTimeout for each request, each response and each idle wait; an HTTP/2
// connection with a stream open is busy, and only its streams' bodies and its writes are timed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/mekya/config.h"
#include "transport/mkcp/conn.h"
#include "transport/xhttp/httpserver.h"

namespace orvane::transport::mekya {

using net::Task;

inline constexpr size_t kMaxRequestBody = 4 << 20;

class ServerSession;
class PacketAdapter;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The mKCP listener runs on ex; local is the address its connections report as their own.
  static Result<std::shared_ptr<Server>> New(const context::Context& ctx, net::Executor ex,
                                             net::NetAddrPtr local, Config cfg,
                                             clock::ClockPtr clock);
  ~Server();

  // The HTTP handler, and one HTTP connection served with it (HTTP/1.1 or HTTP/2 by the
  // client's preface).
  xhttp::Handler Handler();
  Task<void> ServeConn(net::ConnPtr conn);
  // The next mKCP connection; "use of closed network connection" once closed.
  Task<Result<net::ConnPtr>> Accept();
  // Ends every session and the mKCP listener.
  Status Close();

  size_t NumSessions() const;
  bool HasSession(const std::string& id) const;

 private:
  friend class ServerSession;
  Server() = default;
  Task<void> ServeHTTP(xhttp::ResponseWriterPtr w, xhttp::ServerRequestPtr req);
  Result<std::shared_ptr<ServerSession>> GetSession(const std::string& id,
                                                    const std::string& remote);
  void RemoveSession(const std::string& id);
  // Takes out the session a new one replaces when the table is full (under mu_).
  std::shared_ptr<ServerSession> EvictLocked();
  Task<void> Reap();

  context::Context ctx_;
  context::CancelFunc cancel_;
  Config cfg_;
  clock::ClockPtr clock_;
  std::shared_ptr<PacketAdapter> adapter_;
  mkcp::ListenerPtr kcp_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServerSession>> sessions_;
  std::atomic<bool> closed_{false};
};
using ServerPtr = std::shared_ptr<Server>;

// mekya served on a stream listener (normally TLS): every accepted connection is HTTP, and the
// mKCP connections of its sessions are what Accept gives.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Accepts and serves on ex until Close, the end of ctx, or a failed accept of outer (which
  // also closes the mKCP listener). Fails only when the mKCP listener cannot be made.
  static Result<std::shared_ptr<Listener>> Listen(const context::Context& ctx, net::Executor ex,
                                                  net::ListenerPtr outer, Config cfg,
                                                  clock::ClockPtr clock);
  // The next mKCP connection: its local address is outer's, its remote one the session's (the
  // address of the request that made it); "use of closed network connection" once closed.
  Task<Result<net::ConnPtr>> Accept() { return server_->Accept(); }
  // The first call ends the served connections and the sessions, closes the mKCP listener and
  // outer, and returns their failures joined; later calls succeed.
  Status Close();
  net::NetAddrPtr Addr() const { return outer_->Addr(); }

 private:
  Task<void> Serve();
  net::ListenerPtr outer_;
  ServerPtr server_;
  std::atomic<bool> closed_{false};
  context::Context::Registration watch_;
};

}  // namespace orvane::transport::mekya
