// The TrustTunnel client: channels to one server as CONNECT exchanges on HTTP/2 connections.
//
// A Client keeps one HTTP/2 connection (prior knowledge over the TLS stream its dial function
// returns; a broken one is replaced by a new dial at the next exchange). Every channel opens one
// CONNECT stream with the target as authority and the "Proxy-Authorization" Basic credentials;
// the first bytes written leave right behind the request head, without waiting for the answer.
// The answer sets the channel up: 200 gives the response body as its source, another status
// fails it with "unexpected status code: <status>", and no answer head within five seconds
// cancels the exchange. Those failures show at the channel's first read.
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
#include "transport/trusttunnel/conn.h"

namespace orvane::transport::trusttunnel {

inline constexpr std::chrono::seconds kResponseHeadTimeout{5};

struct ClientOptions {
  // Opens a secured stream to the server (TCP and the TLS layer).
  std::function<Task<Result<net::ConnPtr>>()> dial;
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
  // A stream to "host:port". The error of the dial or of opening the stream is returned here;
  // the answer of the server shows at the first read.
  Task<Result<std::shared_ptr<StreamConn>>> Dial(const std::string& target);
  // A UDP association ("_udp2").
  Task<Result<std::shared_ptr<PacketConn>>> ListenPacket();
  // A "_check" exchange without a body: none for 200, else the status or transport error.
  Task<Status> HealthCheck();
  // Channels opened here and not yet closed.
  int64_t Count() const { return count_->load(); }
  void Close();

 private:
  Task<Result<h2::ClientSessionPtr>> Session();
  Task<Result<ChannelPtr>> RoundTrip(const std::string& authority, const std::string& agent);

  ClientOptions opt_;
  std::string auth_;
  std::shared_ptr<std::atomic<int64_t>> count_ = std::make_shared<std::atomic<int64_t>>(0);
  std::mutex mu_;
  async::Mutex dial_mu_;
  h2::ClientSessionPtr session_;
  bool closed_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

class PoolClient {
 public:
  // With all three limits 0 the pool uses 8 connections and 5 streams.
  explicit PoolClient(ClientOptions opt);
  Task<Result<std::shared_ptr<StreamConn>>> Dial(const std::string& target);
  Task<Result<std::shared_ptr<PacketConn>>> ListenPacket();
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
