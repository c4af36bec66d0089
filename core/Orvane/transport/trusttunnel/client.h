// The TrustTunnel client: channels to one server as CONNECT exchanges on HTTP/2 or HTTP/3
// connections.
//
// A Client keeps one HTTP connection: HTTP/2 with prior knowledge over the TLS stream its dial
// function returns, or HTTP/3 over the QUIC connection its QUIC dial function returns; a broken
// one is replaced by a new dial at the next exchange. An HTTP/2 connection that carried no
// channel for the idle time (30 s) is closed; the next channel dials anew. Every channel opens one
// CONNECT stream with the target as authority and the "Proxy-Authorization" Basic credentials;
// the first bytes written leave right behind the request head, without waiting for the answer.
// The answer sets the channel up: 200 gives the response body as its source, another status
// fails it with "unexpected status code: <status>", and no answer head within five seconds
// cancels the exchange. Those failures show at the channel's first read.
//
// With the health probe on, a client sends a "_check" exchange (limited to 7 s) after 7 s without
// a newly opened channel, and every 7 s while none is opened; its outcome goes to the
// health_result hook only.
//
// A PoolClient spreads channels over several Clients by their open channel counts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "transport/h2/session.h"
#include "transport/quic/api/quic.h"
#include "transport/trusttunnel/conn.h"

namespace orvane::transport::trusttunnel {

inline constexpr std::chrono::seconds kResponseHeadTimeout{5};
inline constexpr std::chrono::seconds kHealthCheckInterval{7};
inline constexpr std::chrono::seconds kIdleTimeout{30};

// One QUIC connection to the server (its handshake chose "h3") and the socket under it.
struct QuicDialed {
  quic::ConnectionPtr conn;
  net::PacketConnPtr pc;
};

class Carrier;
using CarrierPtr = std::shared_ptr<Carrier>;

struct ClientOptions {
  // Opens a secured stream to the server (TCP and the TLS layer), for HTTP/2.
  std::function<Task<Result<net::ConnPtr>>()> dial;
  // HTTP/3 instead of HTTP/2: opens a QUIC connection to the server.
  bool quic = false;
  std::function<Task<Result<QuicDialed>>()> dial_quic;
  bool health_check = false;
  // The outcome of every health probe (none for a 200).
  std::function<void(const Status&)> health_result;
  // HTTP/2 connections without a channel for this long are closed (zero: never).
  clock::Duration idle_timeout = kIdleTimeout;
  std::string server;  // "host:port"
  std::string username;
  std::string password;
  clock::ClockPtr clock;
  int64_t max_connections = 0;
  int64_t min_streams = 0;
  int64_t max_streams = 0;
  h2::SessionOptions session;
};

// "Basic " and the standard Base64 of "user:password" (also when both are empty).
std::string BasicAuth(std::string_view user, std::string_view password);
// The User-Agent of TCP streams: "windows orvane/<version>".
std::string StreamUserAgent();

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions opt);
  ~Client();
  // A stream to "host:port". The error of the dial or of opening the stream is returned here;
  // the answer of the server shows at the first read.
  Task<Result<std::shared_ptr<StreamConn>>> Dial(const std::string& target);
  // A UDP association ("_udp2").
  Task<Result<std::shared_ptr<PacketConn>>> ListenPacket();
  // An ICMP echo channel ("_icmp").
  Task<Result<IcmpConnPtr>> ListenICMP();
  // A "_check" exchange without a body, limited to 7 s: none for 200, else the status or
  // transport error. Re-arms the probe.
  Task<Status> HealthCheck();
  // Channels opened here and not yet closed.
  int64_t Count() const { return count_->load(); }
  // HTTP connections dialled so far.
  int64_t Dials() const { return dials_.load(); }
  // Whether an HTTP connection is held now.
  bool Connected() const;
  // Closes the HTTP connection (its open channels fail; the next channel dials anew) and
  // re-arms the probe for 7 s.
  void ResetConnections();
  void Close();

 private:
  Task<Result<CarrierPtr>> Session();
  Task<Result<ChannelPtr>> RoundTrip(const std::string& authority, const std::string& agent);
  // The first exchange starts the probe task (with the probe on).
  void Start(const net::Executor& ex);
  void Rearm();
  Task<Status> Check();
  void Release();
  // A timer with the executor it is used on.
  struct TimerOn {
    TimerOn(clock::TimerPtr t, net::Executor e) : timer(std::move(t)), ex(std::move(e)) {}
    clock::TimerPtr timer;
    net::Executor ex;
  };
  using TimerOnPtr = std::shared_ptr<TimerOn>;
  static void ArmIdle(std::weak_ptr<Client> weak, CarrierPtr carrier, TimerOnPtr timer,
                      clock::TimePoint at);
  static void ArmProbe(std::weak_ptr<Client> weak, TimerOnPtr timer, clock::TimePoint at);
  static Task<void> Probe(std::weak_ptr<Client> weak, TimerOnPtr timer);
  // Cancels the timer on its executor.
  static void CancelOn(TimerOnPtr t);

  ClientOptions opt_;
  std::string auth_;
  std::shared_ptr<std::atomic<int64_t>> count_ = std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<int64_t> dials_{0};
  mutable std::mutex mu_;
  async::Mutex dial_mu_;
  CarrierPtr carrier_;
  bool closed_ = false;
  bool started_ = false;
  TimerOnPtr idle_timer_, probe_timer_;
  clock::TimePoint probe_at_{};   // when the next probe goes out
  clock::TimePoint idle_since_{};  // when the last channel closed
};
using ClientPtr = std::shared_ptr<Client>;

class PoolClient {
 public:
  // With all three limits 0 the pool uses 8 connections and 5 streams.
  explicit PoolClient(ClientOptions opt);
  Task<Result<std::shared_ptr<StreamConn>>> Dial(const std::string& target);
  Task<Result<std::shared_ptr<PacketConn>>> ListenPacket();
  Task<Result<IcmpConnPtr>> ListenICMP();
  // The clients in creation order.
  std::vector<ClientPtr> Clients() const;
  // Closes every client and empties the pool; a later channel starts a new first client.
  void Close();
  // The client the next channel goes to (made when the limits ask for a new one).
  ClientPtr GetClient();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  int64_t max_connections_, min_streams_, max_streams_;
  ClientOptions opt_;
  std::vector<ClientPtr> clients_;
};

}  // namespace orvane::transport::trusttunnel
