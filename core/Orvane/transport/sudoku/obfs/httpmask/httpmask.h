// The HTTP mask of the Sudoku transport.
//
// Legacy form: the client writes one random but complete HTTP/1.1 request header (a POST with a
// large announced body, or a WebSocket-upgrade GET) in front of the sudoku stream on the same
// connection; the server recognises the start of a request and discards the header up to its
// blank line. The announced body is never sent: the sudoku bytes follow the blank line at once.
//
// Tunnel pieces: the mask paths, the path root, the mode word, the short-lived request token that
// binds a request to its mode, method and path, and the early-data encodings of the authorize
// exchange. The tunnel client and server themselves are tunnel_client.h and tunnel_server.h.
//
// Header picks come from a per-thread pseudo-random generator (camouflage choices only); the
// authenticator is immutable and shared.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"

namespace orvane::transport::sudoku::httpmask {

using net::ConnPtr;
using net::Task;

// The ten request paths of the mask, below the path root.
extern const std::array<std::string_view, 10> kPaths;
extern const std::array<std::string_view, 8> kUserAgents;
extern const std::array<std::string_view, 4> kAccepts;
extern const std::array<std::string_view, 5> kAcceptLanguages;
extern const std::array<std::string_view, 3> kAcceptEncodings;
extern const std::array<std::string_view, 3> kContentTypes;

// Whether the first four bytes of a connection begin an HTTP request of the known methods.
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> peek);

// One random request header for host (the Host value, port kept) below the path root.
std::string RandomRequestHeader(std::string_view host, std::string_view path_root);
// Writes RandomRequestHeader in a single write.
Task<Status> WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host,
                                                  std::string_view path_root);

// A connection that hands out the bytes it holds before its inner connection's own: the server
// reads the header lines through it and then goes on with the stream.
class BufferedConn final : public net::ForwardingConn {
 public:
  explicit BufferedConn(ConnPtr inner, size_t size = 4096) : net::ForwardingConn(std::move(inner)), cap_(size) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Reads one line up to and including "\n"; a line longer than the buffer fails with
  // "bufio: buffer full" and hands back what it consumed in partial.
  Task<Result<std::string>> ReadLine(std::string* partial);
  // Bytes held and not yet read.
  std::span<const uint8_t> Buffered() const { return {buf_.data() + off_, buf_.size() - off_}; }

 private:
  size_t cap_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

struct ConsumeResult {
  std::string consumed;
  Error err;
};
// Reads one request header up to and including its blank line; returns every byte it consumed.
Task<ConsumeResult> ConsumeHeader(BufferedConn& r);

// The host of "host:port" (IPv6 brackets removed), else the text unchanged.
std::string TrimPortForHost(std::string_view s);
std::string NormalizePathRoot(std::string_view root);
std::string JoinPathRoot(std::string_view root, std::string_view path);
// The path below the root and whether it lies below it.
std::pair<std::string, bool> StripPathRoot(std::string_view root, std::string_view path);
// "ws", "auto", "poll", "stream" or "legacy" (also for the empty and any other text).
std::string NormalizeTunnelMode(std::string_view mode);

// The request authenticator of the tunnel: a key derived from the auth key text and the accepted
// clock difference.
class TunnelAuth {
 public:
  // None for an empty (after trimming) auth key; a skew of zero or less means 60 s.
  static std::shared_ptr<const TunnelAuth> New(std::string_view auth_key, std::chrono::seconds skew);
  // The 32-character token for (mode, method, path) issued at now (Unix seconds).
  std::string Token(std::string_view mode, std::string_view method, std::string_view path,
                    int64_t now) const;
  bool Verify(std::string_view value, std::string_view mode, std::string_view method,
              std::string_view path, int64_t now) const;

 private:
  std::array<uint8_t, 32> Tag(std::string_view mode, std::string_view method, std::string_view path,
                              int64_t issued) const;
  std::array<uint8_t, 32> key_{};
  int64_t skew_seconds_ = 60;
};
using TunnelAuthPtr = std::shared_ptr<const TunnelAuth>;

// Token helpers that treat a missing authenticator as no authentication.
std::string MakeToken(const TunnelAuthPtr& a, std::string_view mode, std::string_view method,
                      std::string_view path, int64_t now);
bool VerifyValue(const TunnelAuthPtr& a, std::string_view value, std::string_view mode,
                 std::string_view method, std::string_view path, int64_t now);

// The first value of key in a query text, or empty.
std::string QueryFirst(std::string_view raw_query, std::string_view key);

// The query of a URL as sorted key/value pairs, re-encoded in key order.
std::string SetQueryParam(std::string_view url, std::string_view key, std::string_view value);
// Adds the "ed" parameter (unpadded URL-safe base64) to a URL; an empty payload leaves it.
Result<std::string> SetEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload);
// The payload of the first "ed" value of a query text (empty when none).
Result<std::vector<uint8_t>> ParseEarlyDataQuery(std::string_view raw_query);

struct AuthorizeResponse {
  std::string token;
  std::vector<uint8_t> early_payload;
};
// The body the server answers an authorize request with.
std::string AuthorizeBody(std::string_view token, std::span<const uint8_t> early_payload);
Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body);

}  // namespace orvane::transport::sudoku::httpmask
