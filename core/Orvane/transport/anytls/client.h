// The client side of AnyTLS: the pool of client sessions and the client that opens carriers.
//
// SessionPool keeps every session it made; a session carries one pooled stream at a time and goes
// back to the idle list (newest first) when that stream closes. A periodic cleanup closes sessions
// idle longer than the timeout, keeping the newest min_idle_session of them. Client opens each new
// carrier (the dial function gives the TLS connection), sends the authentication preamble (the
// SHA-256 of the password and padding of packet 0's size), and writes each stream's destination
// as its first data.
//
// Everything lives on the executor given at creation; CreateProxy may be awaited from any
// executor, the stream it returns then runs its reads and writes on the client's executor.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "transport/anytls/padding.h"
#include "transport/anytls/session.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::anytls {

using DialOutFunc = std::function<Task<Result<net::ConnPtr>>()>;

struct PoolOptions {
  DialOutFunc dial;
  PaddingHolderPtr padding;
  std::string client_metadata;
  clock::Duration idle_check_interval{};  // 5 s or less: 30 s
  clock::Duration idle_timeout{};         // 5 s or less: 30 s
  int64_t min_idle_session = 0;
  bool disable_reuse = false;
  clock::ClockPtr clock;
};

class SessionPool : public std::enable_shared_from_this<SessionPool> {
 public:
  static std::shared_ptr<SessionPool> New(net::Executor ex, PoolOptions opts);

  // A new stream on the newest idle session or on a new one (on the pool's executor).
  Task<Result<StreamPtr>> CreateStream();
  // Closes the pool and every session (from any thread).
  Status Close();
  // Closes the sessions idle since before exp, keeping the newest min_idle_session.
  void IdleCleanupExpTime(clock::TimePoint exp);

  // The seq of each idle session, newest first; the number of live sessions.
  std::vector<uint64_t> IdleSeqs() const;
  size_t Sessions() const { return sessions_.size(); }
  clock::Duration IdleTimeout() const { return opts_.idle_timeout; }
  clock::Duration CheckInterval() const { return opts_.idle_check_interval; }
  const net::Executor& GetExecutor() const { return ex_; }

 private:
  SessionPool(net::Executor ex, PoolOptions opts) : ex_(std::move(ex)), opts_(std::move(opts)) {}
  void StartCleanup();
  Task<Result<SessionPtr>> CreateSession();
  void ReturnToPool(const SessionPtr& s);

  net::Executor ex_;
  PoolOptions opts_;
  bool die_ = false;
  std::shared_ptr<clock::Timer> cleanup_timer_;
  uint64_t counter_ = 0;
  std::map<uint64_t, SessionPtr> idle_;  // key: ~seq, so the newest comes first
  std::map<uint64_t, SessionPtr> sessions_;
};
using SessionPoolPtr = std::shared_ptr<SessionPool>;

struct ClientOptions {
  std::string password;
  std::string client_metadata;
  clock::Duration idle_check_interval{};
  clock::Duration idle_timeout{};
  int64_t min_idle_session = 0;
  bool disable_reuse = false;
  clock::ClockPtr clock;
  // Opens one carrier: the TCP connection to the server with its TLS layer, on the calling
  // executor.
  DialOutFunc dial_tls;
};

// The preamble of a new carrier under factory f: the password's SHA-256, the padding length as 16
// bits big-endian and that many zero bytes.
std::vector<uint8_t> Preamble(const std::array<uint8_t, 32>& password_sha256,
                              const PaddingFactory* f);
std::array<uint8_t, 32> PasswordSha256(std::string_view password);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(net::Executor ex, ClientOptions opts);
  // A stream to dest.
  Task<Result<net::ConnPtr>> CreateProxy(netip::SocksAddr dest);
  Status Close();

  const PaddingHolderPtr& Padding() const { return padding_; }
  const SessionPoolPtr& Pool() const { return pool_; }

 private:
  Client() = default;
  Task<Result<net::ConnPtr>> CreateHere(netip::SocksAddr dest);
  Task<Result<net::ConnPtr>> CreateOutboundTLSConnection();

  net::Executor ex_;
  ClientOptions opts_;
  std::array<uint8_t, 32> password_sha256_{};
  PaddingHolderPtr padding_ = std::make_shared<PaddingHolder>();
  SessionPoolPtr pool_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace orvane::transport::anytls
