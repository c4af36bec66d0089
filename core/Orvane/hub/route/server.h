// The controller's HTTP/1.1 server over engine connections (plain TCP, TLS, unix sockets).
//
// Each accepted connection is served on the worker it was accepted onto, one request after the
// other. A request head must arrive within the head time-out and a body within the body
// time-out; an idle keep-alive connection is closed after the idle time-out (HTTP/2 connections
// too). The head alone decides whether a request is refused (host, route, secret): a refused one
// is answered without its body being read and the connection is closed, so a stranger makes the
// server hold no more than a head per connection. Otherwise the body is read after the route is
// known, so that each route names its own body limit (checked while reading, before anything is
// buffered beyond it). A handler may take the connection over (a websocket stream); it is then
// no longer the server's and outlives the server's Close. The server holds at most a set number
// of connections; at that number a new one makes room by closing the oldest connection that has
// not shown the secret, or is closed itself.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/error.h"
#include "common/net/conn.h"

namespace orvane::hub::route {

using net::Task;

struct Request {
  std::string method;
  unsigned version = 11;  // 10 or 11
  std::string target;     // as sent
  std::string path;       // still percent-encoded
  std::string query;      // after "?", still encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Route parameters by name, still percent-encoded.
  std::map<std::string, std::string> params;
  bool unix_socket = false;
  // The request's context: on the server's clock, never cancelled by the server.
  context::Context ctx;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, decoded as a form value; "" when absent.
  std::string Query(std::string_view name) const;
  // A route parameter percent-decoded as a path segment; the raw text when decoding fails.
  std::string EscapeParam(std::string_view name) const;
};

// Where an HTTP/2 stream's answer goes (the connection's session).
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // The status and headers; with a body when `end` (the whole answer), else a stream follows.
  virtual Task<Status> Head(int status, const std::vector<std::pair<std::string, std::string>>& h,
                            std::string_view body, bool end) = 0;
  virtual Task<Status> Data(std::string_view data) = 0;
  // fn runs once when the peer resets the stream or the connection ends.
  virtual void OnGone(std::function<void()> fn) = 0;
};

// The answer to one request. Exactly one of Send, BeginStream or TakeOver is used.
class Response {
 public:
  Response(net::ConnPtr conn, bool keep_alive) : conn_(std::move(conn)), keep_alive_(keep_alive) {}
  // An answer on an HTTP/2 stream.
  explicit Response(std::shared_ptr<StreamSink> sink) : keep_alive_(true), sink_(std::move(sink)) {}

  void SetHeader(std::string name, std::string value);
  void AddHeader(std::string name, std::string value);
  bool HasHeader(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

  // A whole answer with Content-Length.
  Task<Status> Send(int status, std::string_view body);
  // A chunked answer whose body follows in Write calls, each sent as one chunk at once.
  Task<Status> BeginStream(int status);
  Task<Status> Write(std::string_view data);
  // The connection, no longer the server's; nothing has been written on it. Null on HTTP/2.
  net::ConnPtr TakeOver();
  // fn runs when the connection is taken over (the server lets go of it).
  void OnTakeOver(std::function<void()> fn) { on_take_over_ = std::move(fn); }
  // fn runs once when the client goes away while a stream is being sent (the connection is
  // read and what comes is dropped on HTTP/1.1).
  void OnPeerGone(std::function<void()> fn);

  bool Started() const { return started_; }
  bool TakenOver() const { return taken_; }
  bool Streaming() const { return streaming_; }
  int StatusCode() const { return status_; }
  bool KeepAlive() const { return keep_alive_; }
  // The connection the answer goes out on (still the server's).
  const net::ConnPtr& Conn() const { return conn_; }

 private:
  Task<orvane::Status> WriteHead(int status, std::optional<size_t> length);

  net::ConnPtr conn_;
  bool keep_alive_;
  std::shared_ptr<StreamSink> sink_;
  std::function<void()> on_take_over_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool started_ = false, taken_ = false, streaming_ = false;
  int status_ = 0;
};

std::string_view StatusText(int status);

// What the head of a request decides.
enum class Verdict {
  kRefuse,    // answered from the head alone (Serve does it); the body is never read
  kStranger,  // served without the secret (dashboard files, preflights)
  kTrusted,   // the secret was shown, or the server asks for none
};

// What the server asks of the route tree.
class Handler {
 public:
  virtual ~Handler() = default;
  // Judged once the head has been read, before any of the body.
  virtual Verdict Judge(const Request&) const { return Verdict::kTrusted; }
  // The body limit of the request whose head has been read (looked up by its route).
  virtual size_t BodyLimit(const Request& req) const = 0;
  // The answer when a body exceeds its limit.
  virtual Task<void> TooLarge(Request& req, Response& res) = 0;
  virtual Task<void> Serve(Request& req, Response& res) = 0;
};

struct ServerOptions {
  clock::Duration head_timeout = std::chrono::seconds(10);
  clock::Duration body_timeout = std::chrono::seconds(30);
  clock::Duration idle_timeout = std::chrono::seconds(60);
  size_t max_head_bytes = 64 * 1024;
  // Connections served at once, 0 for no bound (taken-over ones are not counted).
  size_t max_conns = 0;
  bool unix_socket = false;
  // Wraps each accepted connection (the TLS handshake); null: served as accepted.
  std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)> wrap;
};

// Serves one listener until Close.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(net::ListenerPtr listener, std::shared_ptr<Handler> handler, clock::ClockPtr clock,
         std::function<net::Executor()> next_worker, ServerOptions options);
  // Accepts until the listener closes; returns the reason serving ended.
  Task<Error> Serve();
  // Closes the listener and every connection still served (taken-over ones are not).
  void Close();
  // New settings for the requests that follow (the listener and open connections stay).
  void Update(std::shared_ptr<Handler> handler, ServerOptions options);
  const net::ListenerPtr& Listener() const { return listener_; }

  // Serves one connection (tests and the pipe server call it directly).
  Task<void> ServeConn(net::ConnPtr conn);

 private:
  // False (the connection closed) when the server is closed or full of trusted connections.
  bool Track(const net::ConnPtr& c);
  void Untrack(const net::Conn* c);
  // The TLS connection in place of the raw one it wraps, with the same standing.
  void Replace(const net::Conn* old, const net::ConnPtr& c);
  void MarkTrusted(const net::Conn* c);
  std::shared_ptr<Handler> CurrentHandler();
  ServerOptions CurrentOptions();

  struct Tracked {
    std::weak_ptr<net::Conn> conn;
    uint64_t seq = 0;
    bool trusted = false;
  };
  net::ListenerPtr listener_;
  clock::ClockPtr clock_;
  std::function<net::Executor()> next_worker_;
  std::mutex mu_;
  std::shared_ptr<Handler> handler_;
  ServerOptions opt_;
  bool closed_ = false;
  uint64_t seq_ = 0;
  std::map<const net::Conn*, Tracked> conns_;
};

struct H2Options {
  clock::Duration head_timeout = std::chrono::seconds(10);
  clock::Duration body_timeout = std::chrono::seconds(30);
  clock::Duration idle_timeout = std::chrono::seconds(60);
  size_t max_head_bytes = 64 * 1024;
  bool unix_socket = false;
  // Runs when a request of the connection showed the secret.
  std::function<void()> on_trusted;
};

// Serves an HTTP/2 connection (h2 after ALPN, or cleartext with prior knowledge); `first` holds
// bytes already read from it. The first request's head must come within the head time-out, each
// request's head and body within the body time-out, and a connection with no request open is
// closed after the idle time-out. A refused request on a connection that never showed the secret
// ends the connection.
Task<void> ServeH2(net::ConnPtr conn, std::shared_ptr<Handler> handler, clock::ClockPtr clock,
                   std::vector<uint8_t> first, H2Options options);

// Percent-decoding: as a path segment ("+" stays) or as a form value ("+" is a blank).
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);
// Query pairs in order, decoded; a pair that does not decode is skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);

}  // namespace orvane::hub::route
