// An SSH client connection (RFC 4252 user authentication, RFC 4254 connection protocol) that
// carries any number of direct-tcpip channels, each an engine stream.
//
// Authentication tries public key (when a key is given), then password (when one is given).
// Each channel has a receive window that is credited back to the server only as the channel's
// reader takes the bytes, so one slow reader holds at most its window; writers wait for the
// server's window. A keep-alive request goes out after every quiet interval, and the connection
// ends when that many go unanswered in a row.
//
// The client runs on its connection's executor: DialTCP must be awaited there (callers on
// another worker hop to GetExecutor()); the channels it gives belong there too. Close may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "transport/ssh/transport.h"

namespace orvane::transport::ssh {

struct ClientConfig {
  std::string user;
  std::shared_ptr<const PrivateKey> key;  // null: no public-key authentication
  std::string password;                   // empty: no password authentication
  TransportConfig transport;
  clock::ClockPtr clock;  // required
  // Quiet time before a keep-alive request; zero: none.
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(30);
  // Unanswered keep-alive requests in a row that end the connection.
  int keepalive_max = 3;
  // Each channel's receive window and the largest data packet it takes.
  uint32_t window = 2 * 1024 * 1024;
  uint32_t max_packet = 32 * 1024;
};

// "ssh: keepalive timeout" (a timeout error).
const Error& ErrKeepAliveTimeout();
// "ssh: client closed": the connection was closed on this side.
const Error& ErrClientClosed();

class Channel;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The handshake, key exchange and authentication on conn (awaited on conn's executor); the
  // client then serves the connection until it ends.
  static Task<Result<std::shared_ptr<Client>>> Connect(net::ConnPtr conn, ClientConfig cfg);
  ~Client();

  net::Executor GetExecutor() const { return ex_; }
  // A direct-tcpip channel to host:port; the server's refusal as "ssh: rejected: <reason> (<text>)".
  Task<Result<net::ConnPtr>> DialTCP(std::string host, uint16_t port);
  Status Close();
  bool IsClosed() const { return closed_; }
  // Why the connection ended (nil while it runs).
  Error Err() const;
  // Waits until the connection ended; its error.
  Task<Error> Wait();
  const Transport& GetTransport() const { return *t_; }

 private:
  friend class Channel;
  Client(net::ConnPtr conn, ClientConfig cfg);
  Task<Status> Authenticate();
  Task<Result<bool>> TryAuth(std::string_view method, const Bytes& request);
  Task<void> ReadLoop();
  Task<Status> Dispatch(Bytes p);
  Task<void> KeepAlive();
  void Shutdown(Error e);
  Task<Status> Send(const Writer& w) { return t_->WritePacket(w.Data()); }
  // Sends in a task of its own (for Close, which cannot wait).
  void SendLater(Bytes payload);
  void Forget(uint32_t id);

  net::Executor ex_;
  ClientConfig cfg_;
  std::unique_ptr<Transport> t_;
  clock::TimerPtr keepalive_timer_;
  std::unordered_map<uint32_t, std::shared_ptr<Channel>> channels_;
  uint32_t next_id_ = 0;
  uint64_t received_ = 0;  // packets read, for the keep-alive
  std::atomic<bool> closed_{false};
  Error err_;
  async::SharedResult<Error> done_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace orvane::transport::ssh
