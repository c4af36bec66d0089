#include <openssl/rand.h>

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

#include "common/base64/base64.h"
#include "common/net/io.h"
#include "transport/simple-obfs/obfs.h"

namespace orvane::transport::simpleobfs {

namespace bhttp = boost::beast::http;
using net::Task;

namespace {

constexpr size_t kResponseBuffer = 32768;
// Bounds of what the server takes from an unauthenticated peer before any check can be made.
constexpr size_t kMaxRequestHead = 8192;
constexpr uint64_t kMaxRequestBody = 1 << 20;

std::minstd_rand& Prng() {
  thread_local std::minstd_rand r{std::random_device{}()};
  return r;
}

int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Prng()); }

// 16 random bytes as padded URL-safe Base64: the shape of a WebSocket key.
std::string RandomKey() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    for (auto& c : raw) c = static_cast<unsigned char>(Uniform(0, 255));
  }
  return base64::Encode(base64::kURLEncoding,
                        std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// A host that cannot stand in a request line and Host header unchanged would let a configured
// value inject headers, so it is refused rather than sent.
Error CheckHost(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("/?#@\\\"<>`{}|^", c) != nullptr) {
      return Errorf("parse %q: invalid character %q in host name",
                    "http://" + std::string(host) + "/", std::string(1, static_cast<char>(c)));
    }
  }
  return Error();
}

using net::WriteAll;

// An HTTP date in the local zone (as the server's peers stamp it).
std::string LocalDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char out[64];
  size_t n = std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return std::string(out, n);
}

}  // namespace

// ---- client -------------------------------------------------------------------------------------

Result<std::string> HTTPObfs::RequestHead(size_t body_len) const {
  if (auto e = CheckHost(host_)) return Fail(e);
  std::string host = port_ == "80" ? host_ : host_ + ":" + port_;
  std::string h = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
  h += "User-Agent: curl/7." + std::to_string(Uniform(0, 53)) + "." +
       std::to_string(Uniform(0, 1)) + "\r\n";
  if (body_len > 0) h += "Content-Length: " + std::to_string(body_len) + "\r\n";
  h +=
      "Connection: Upgrade\r\nSec-Websocket-Key: " + RandomKey() + "\r\nUpgrade: websocket\r\n\r\n";
  return h;
}

Task<Result<size_t>> HTTPObfs::FirstWrite(std::span<const uint8_t> b) {
  auto head = RequestHead(b.size());
  if (!head) co_return Fail(head.error());
  // Head and body leave in one write, so the body is not a segment of its own on the wire.
  std::vector<uint8_t> req(head->begin(), head->end());
  req.insert(req.end(), b.begin(), b.end());
  first_request_ = false;
  auto s = co_await WriteAll(*next_, req);
  if (!s) co_return Fail(s.error());
  co_return b.size();
}

Task<Result<size_t>> HTTPObfs::FirstRead(std::span<uint8_t> b) {
  for (;;) {
    if (!buf_.empty()) {
      const size_t n = std::min(b.size(), buf_.size() - offset_);
      std::memcpy(b.data(), buf_.data() + offset_, n);
      offset_ += n;
      if (offset_ == buf_.size()) {
        buf_ = bufpool::Block();
        offset_ = 0;
      }
      co_return n;
    }
    if (!first_response_) co_return co_await next_->Read(b);
    // The head may arrive over several segments: gather until its end, within one buffer.
    bufpool::Block blk = bufpool::Get(kResponseBuffer);
    size_t got = 0;
    size_t body = 0;
    for (;;) {
      if (got == blk.size()) co_return Fail(net::ErrEOF());
      auto r = co_await next_->Read(blk.Bytes().subspan(got));
      if (!r) co_return Fail(r.error());
      const size_t from = got >= 3 ? got - 3 : 0;
      got += *r;
      std::string_view seen(reinterpret_cast<const char*>(blk.data()), got);
      if (auto p = seen.find("\r\n\r\n", from); p != std::string_view::npos) {
        body = p + 4;
        break;
      }
    }
    first_response_ = false;
    if (body == got) continue;  // a head without payload: the payload comes in later reads
    blk.Resize(got);
    buf_ = std::move(blk);
    offset_ = body;
  }
}

// ---- server -------------------------------------------------------------------------------------

std::pair<int, int> HTTPObfsServer::BannerVersion() {
  static const std::pair<int, int> v = [] {
    std::minstd_rand r{std::random_device{}()};
    const int minor = std::uniform_int_distribution<int>(0, 10)(r);
    const int patch = std::uniform_int_distribution<int>(0, 11)(r);
    return std::pair{minor, patch};
  }();
  return v;
}

Task<Result<size_t>> HTTPObfsServer::ReadRequest(std::span<uint8_t> b) {
  if (!bio_) bio_ = net::wrap::BufferedConn::New(next_);
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxRequestHead) {
      co_return Fail(Error::New(bhttp::make_error_code(bhttp::error::header_limit).message()));
    }
    auto c = co_await bio_->ReadByte();
    if (!c) {
      if (!head.empty() && Is(c.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(c.error());
    }
    head.push_back(static_cast<char>(*c));
  }
  bhttp::request_parser<bhttp::empty_body> p;
  p.eager(false);
  p.body_limit(kMaxRequestBody);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(head), ec);
  if (!ec && !p.is_header_done()) ec = bhttp::error::partial_message;
  if (!ec && p.chunked()) ec = bhttp::error::bad_transfer_encoding;
  if (ec) co_return Fail(Error::New("bad HTTP request: " + ec.message()));
  const auto& req = p.get();
  auto conn = req.find(bhttp::field::connection);
  if (req.method_string() != "GET" || conn == req.end() || conn->value() != "Upgrade") {
    co_return Fail(net::ErrEOF());
  }
  const uint64_t len = p.content_length().value_or(0);
  std::vector<uint8_t> body(len);
  for (size_t got = 0; got < body.size();) {
    auto r = co_await bio_->Read(std::span<uint8_t>(body).subspan(got));
    if (!r) {
      if (Is(r.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
    got += *r;
  }
  first_request_ = false;
  // Bytes the reader took past the request follow the body; the reader is then dropped, so later
  // reads go straight to the connection.
  if (auto rest = bio_->ReadCached()) rest_ = std::move(*rest);
  const size_t n = std::min(b.size(), body.size());
  if (n > 0) std::memcpy(b.data(), body.data(), n);
  if (n < body.size()) {
    buf_ = std::move(body);
    offset_ = n;
  } else {
    buf_ = std::move(rest_);
    rest_.clear();
    offset_ = 0;
  }
  co_return n;
}

Task<Result<size_t>> HTTPObfsServer::FirstRead(std::span<uint8_t> b) {
  if (offset_ < buf_.size()) {
    const size_t n = std::min(b.size(), buf_.size() - offset_);
    std::memcpy(b.data(), buf_.data() + offset_, n);
    offset_ += n;
    if (offset_ == buf_.size()) {
      // The body is used up; what followed the request comes next.
      buf_ = std::move(rest_);
      rest_.clear();
      offset_ = 0;
    }
    co_return n;
  }
  if (first_request_) {
    auto n = co_await ReadRequest(b);
    if (!n || *n > 0) co_return n;
    // An empty body: the first payload byte comes after the request.
    if (offset_ < buf_.size()) co_return co_await FirstRead(b);
  }
  co_return co_await next_->Read(b);
}

Task<Result<size_t>> HTTPObfsServer::FirstWrite(std::span<const uint8_t> b) {
  if (first_response_) {
    auto [minor, patch] = BannerVersion();
    std::string key = RandomKey();
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1." + std::to_string(minor) + "." +
        std::to_string(patch) + "\r\nDate: " + LocalDate() +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + key +
        "\r\n\r\n";
    auto s = co_await WriteAll(
        *next_,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    if (!s) co_return Fail(s.error());
    first_response_ = false;
  }
  co_return co_await next_->Write(b);
}

}  // namespace orvane::transport::simpleobfs
