// Two stream layers that the VMess and VLESS outbounds put under their protocol:
//
// - StreamH2Conn ("h2"): the proxied stream is the body of one HTTP/2 PUT request and the body of
//   its response, over a connection the caller has already secured (normally TLS with ALPN "h2").
// - StreamHTTPConn ("http"): the start of a plain stream dressed as one HTTP/1.1 request and one
//   response. The first write goes out as a request with the bytes as its body, the first read
//   skips the peer's response head; everything after that is the raw stream.
//
// Neither closes the connection it was given when it fails (except StreamH2Conn when its context
// ends); Close of the result closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/wrap/conns.h"
#include "common/net/wrap/relay.h"
#include "transport/h2/session.h"

namespace orvane::transport::h2 {

struct H2Config {
  std::vector<std::string> hosts;  // one is picked at random for every request
  std::string path;
};

// Starts an HTTP/2 client connection over conn (prior knowledge: preface and settings go out at
// once) under ctx: a context that ends meanwhile closes conn and its error is returned. The
// request is made by the first read or write; writes go out at once (a server may answer only
// after the upload) and the first read waits for the response head. Call it on conn's executor.
Task<Result<net::ConnPtr>> StreamH2Conn(const context::Context& ctx, net::ConnPtr conn,
                                        H2Config cfg, SessionOptions opt = {});

// The stream of StreamH2Conn.
class H2Conn final : public net::ForwardingConn, public net::wrap::WriteCloser {
 public:
  H2Conn(net::ConnPtr conn, ClientSessionPtr session, H2Config cfg)
      : ForwardingConn(std::move(conn)), session_(std::move(session)), cfg_(std::move(cfg)) {}
  ~H2Conn() override;

  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Ends the request body and closes the underlying connection.
  Status Close() override;
  // Ends the request body (END_STREAM) while the response goes on.
  Task<Status> CloseWrite() override;

  const ClientSessionPtr& Session() const { return session_; }

 private:
  // Opens the PUT stream.
  Status Establish();

  ClientSessionPtr session_;
  H2Config cfg_;
  StreamPtr stream_;
  bool have_response_ = false;
};

// "hosts is empty".
const Error& ErrHostsEmpty();

struct HTTPConfig {
  std::string method;  // empty: GET
  std::string host;    // the Host line unless headers has a "Host" list
  std::vector<std::string> path;
  std::map<std::string, std::vector<std::string>> headers;
};

// The whole request head and body of a first write of body, with the given random choices
// (path, host and one value of each header are picked by the caller's source).
// pick(n) gives an index below n.
std::string ObfsRequest(const HTTPConfig& cfg, std::span<const uint8_t> body,
                        const std::function<size_t(size_t)>& pick);

// The User-Agent of an obfuscation request whose headers name none.
inline constexpr std::string_view kObfsUserAgent = "Go-http-client/1.1";

// The most a peer's response head may take before the raw stream starts.
inline constexpr size_t kMaxResponseHead = 64 * 1024;

// Reads a response head byte by byte: a status line (not examined) and header lines up to the
// empty line. Refuses a head over kMaxResponseHead and header lines that are not "name: value".
class ResponseHeadReader {
 public:
  // Takes one byte; an error ends the head for good.
  Status Feed(uint8_t c);
  bool Done() const { return state_ == State::kDone; }
  size_t Size() const { return size_; }

 private:
  Status EndLine();
  enum class State { kStatus, kHeader, kDone };
  State state_ = State::kStatus;
  std::string line_;
  size_t size_ = 0;
  bool first_header_ = true;
};

net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg);

class HTTPConn final : public net::ForwardingConn {
 public:
  HTTPConn(net::ConnPtr conn, HTTPConfig cfg)
      : ForwardingConn(conn), conn_(std::move(conn)), cfg_(std::move(cfg)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;

 private:
  net::ConnPtr conn_;
  HTTPConfig cfg_;
  std::shared_ptr<net::wrap::BufferedConn> reader_;
  bool written_ = false;
};

}  // namespace orvane::transport::h2
