// The HTTP messages XHTTP builds and reads, independent of the HTTP version that carries them:
// header sets, URLs with their query, requests and responses with streaming bodies, the
// transport interface that sends requests, and the unbuffered in-memory pipe that turns a
// connection's writes into a request body.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/wait_list.h"
#include "common/context/context.h"
#include "common/errors/error.h"
#include "common/net/conn.h"

namespace orvane::transport::xhttp {

using net::Task;

// Header fields in insertion order. Names are stored as given (normally canonical); lookups
// ignore letter case.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;
  // The first value of name, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name (stored under name exactly as given).
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Canonical header name ("x-padding" -> "X-Padding").
std::string Canonical(std::string_view name);

// Query values: ordered pairs, decoded.
using Query = std::vector<std::pair<std::string, std::string>>;
Query ParseQuery(std::string_view raw);
// Keys in sorted order (stable for equal keys), names and values escaped as form values.
std::string EncodeQuery(const Query& q);
std::string QueryEscape(std::string_view s);
std::string QueryUnescape(std::string_view s);
// The first value of key, or empty.
std::string QueryGet(const Query& q, std::string_view key);
void QuerySet(Query& q, const std::string& key, std::string value);

// An absolute URL as XHTTP uses it.
struct URL {
  std::string scheme = "https";
  std::string host;
  std::string path;       // as sent
  std::string raw_query;  // without "?"
  std::string String() const;
  std::string RequestTarget() const;  // path and query
};
// Parses an absolute or relative URL text; nothing when it does not parse.
std::optional<URL> ParseURL(std::string_view text);

// A readable, closable body. Reads end with ErrEOF. Close may be called from any thread and
// wakes a pending read.
class Body {
 public:
  virtual ~Body() = default;
  virtual Task<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  virtual Status Close() = 0;
};
using BodyPtr = std::shared_ptr<Body>;

// A body of known bytes.
BodyPtr BytesBody(std::string bytes);

struct Request {
  std::string method = "GET";
  URL url;
  std::string host;  // the Host header (empty: url.host)
  Header header;
  std::vector<std::pair<std::string, std::string>> cookies;  // sent in one Cookie header
  // Streaming body (no declared length), or a body of known length, or none.
  BodyPtr body;
  std::optional<std::string> fixed_body;
  context::Context ctx;

  // The cookies this request carries (from cookies and any Cookie header).
  std::vector<std::pair<std::string, std::string>> Cookies() const;
  std::string Cookie(std::string_view name) const;
};

struct Response {
  int status = 0;
  Header header;
  BodyPtr body;  // never null on success
  // "404 Not Found".
  std::string Status() const;
};

std::string StatusText(int code);

// Sends requests. A transport may be used by many tasks at once, from any executor.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends req and waits for the response head; the body streams afterwards. Cancelling
  // req.ctx aborts the exchange (also after the head arrived).
  virtual Task<Result<Response>> RoundTrip(Request req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// An in-memory pipe without a buffer: Write waits until the reading side has taken every byte.
// Either side may close it with an error, which the other side then sees. Both ends may be used
// from different executors.
class BodyPipe : public std::enable_shared_from_this<BodyPipe> {
 public:
  static std::shared_ptr<BodyPipe> New() { return std::shared_ptr<BodyPipe>(new BodyPipe()); }
  Task<Result<size_t>> Write(std::span<const uint8_t> b);
  Task<Result<size_t>> Read(std::span<uint8_t> b);
  // The writing end is closed: readers get err (nil: ErrEOF) once the pending bytes are taken.
  void CloseWrite(Error err = {});
  // The reading end is closed: writers get err (nil: ErrClosedPipe).
  void CloseRead(Error err = {});
  // A Body that reads this pipe (Close closes the reading end).
  BodyPtr Reader();

 private:
  BodyPipe() = default;
  std::mutex mu_;
  std::span<const uint8_t> pending_;
  bool has_pending_ = false;
  uint64_t gen_ = 0;        // writes handed over
  uint64_t taken_gen_ = 0;  // the last write fully taken
  Error werr_;  // set when the writing end is closed
  bool wclosed_ = false;
  Error rerr_;
  bool rclosed_ = false;
  async::detail::WaitList readers_, writers_, taken_;
};

}  // namespace orvane::transport::xhttp
