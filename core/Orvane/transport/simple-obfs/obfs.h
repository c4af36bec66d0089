// The simple-obfs camouflage: stream wrappers that dress the opening of a proxy stream (or the
// whole of it) as traffic a censor lets through, with no authentication or encryption of their
// own; the cipher stream above them carries all the protection.
//
// HTTPObfs / HTTPObfsServer: the client's first write goes out as the body of one HTTP GET with
// WebSocket upgrade headers, the server's first write behind a "101 Switching Protocols" head;
// afterwards both directions pass through unchanged.
//
// TLSObfs / TLSObfsServer: the client's first chunk rides in the session-ticket extension of a
// fixed-shape ClientHello, the server's first chunk in a handshake record after a fixed-shape
// ServerHello and a ChangeCipherSpec; later data travels as application-data records of at most
// 16384 bytes. Neither side checks the other's handshake: each skips fixed counts of bytes and
// reads lengths at fixed places.
//
// Every wrapper may be read by one task and written by another at once (the two directions share
// no state). Reads return at least one byte, as every engine connection does: an empty first
// response, an empty request body or an empty record is passed over and the read goes on to the
// next payload byte. Closing a wrapper closes the connection it wraps; a wrapper that fails does
// not close it by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/bufpool/bufpool.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/wrap/conns.h"

namespace orvane::transport::simpleobfs {

// "unexpected EOF": the stream ended inside a hello, a record header or a record.
const Error& ErrUnexpectedEOF();

// The largest payload of one hello or record.
inline constexpr size_t kMaxRecordPayload = 16384;

// ---- HTTP mode ----------------------------------------------------------------------------------

class HTTPObfs final : public net::ForwardingConn {
 public:
  // host names the request's target; port is the server's port as text (a Host header without a
  // port when it is exactly "80").
  HTTPObfs(net::ConnPtr c, std::string host, std::string port)
      : ForwardingConn(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}

  // Once the first exchange is over, reads and writes are the wrapped connection's own.
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!first_response_ && buf_.empty()) return next_->Read(b);
    return FirstRead(b);
  }
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!first_request_) return next_->Write(b);
    return FirstWrite(b);
  }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

  // The request head that carries a body of body_len bytes; an error when the host cannot be the
  // target of a request.
  Result<std::string> RequestHead(size_t body_len) const;

 private:
  net::Task<Result<size_t>> FirstRead(std::span<uint8_t> b);
  net::Task<Result<size_t>> FirstWrite(std::span<const uint8_t> b);

  std::string host_;
  std::string port_;
  bufpool::Block buf_;  // response payload not yet handed out
  size_t offset_ = 0;
  bool first_request_ = true;
  bool first_response_ = true;
};

class HTTPObfsServer final : public net::ForwardingConn {
 public:
  explicit HTTPObfsServer(net::ConnPtr c) : ForwardingConn(std::move(c)) {}

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!first_request_ && buf_.empty()) return next_->Read(b);
    return FirstRead(b);
  }
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!first_response_) return next_->Write(b);
    return FirstWrite(b);
  }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

  // The process-wide version numbers of the server banner.
  static std::pair<int, int> BannerVersion();

 private:
  net::Task<Result<size_t>> ReadRequest(std::span<uint8_t> b);
  net::Task<Result<size_t>> FirstRead(std::span<uint8_t> b);
  net::Task<Result<size_t>> FirstWrite(std::span<const uint8_t> b);

  std::vector<uint8_t> buf_;   // request body not yet handed out
  std::vector<uint8_t> rest_;  // bytes that followed the request, handed out after the body
  size_t offset_ = 0;
  std::shared_ptr<net::wrap::BufferedConn> bio_;  // parses the request, then hands its rest over
  bool first_request_ = true;
  bool first_response_ = true;
};

// ---- TLS mode -----------------------------------------------------------------------------------

// The ClientHello that carries payload (at most kMaxRecordPayload bytes) for server, stamped
// with unix_time.
std::vector<uint8_t> MakeClientHello(std::span<const uint8_t> payload, std::string_view server,
                                     uint32_t unix_time);
// The ServerHello flight that carries payload, stamped with unix_time.
std::vector<uint8_t> MakeServerHello(std::span<const uint8_t> payload, uint32_t unix_time);

// What both TLS sides share: the record reader and the chunked writer.
class TLSObfsBase : public net::ForwardingConn {
 public:
  explicit TLSObfsBase(net::ConnPtr c) : ForwardingConn(std::move(c)) {}
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 protected:
  // The hello that carries the first chunk.
  virtual std::vector<uint8_t> Hello(std::span<const uint8_t> chunk) const = 0;
  // Skips `skip` bytes, reads a payload length and starts delivering that payload into b. Returns
  // 0 for an empty payload.
  net::Task<Result<size_t>> ReadRecord(std::span<uint8_t> b, size_t skip);
  // Delivers the rest of the current payload into b.
  net::Task<Result<size_t>> ReadRemain(std::span<uint8_t> b);
  net::Task<Status> Discard(size_t n);
  net::Task<Status> ReadFull(std::span<uint8_t> b);

  size_t remain_ = 0;

 private:
  // Some bytes of the stream: buffered ones first; a large request with nothing buffered reads
  // straight into b, a small one refills the buffer, so that record headers cost no read of
  // their own.
  net::Task<Result<size_t>> ReadSome(std::span<uint8_t> b);

  // Read side.
  bufpool::Block rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  // Write side: every record of one Write is assembled here and leaves in one write.
  std::vector<uint8_t> wbuf_;
  bool hello_sent_ = false;
};

class TLSObfs final : public TLSObfsBase {
 public:
  // server goes into the hello's server-name extension; the hello's time is clock's wall time.
  TLSObfs(net::ConnPtr c, std::string server, clock::ClockPtr clock)
      : TLSObfsBase(std::move(c)), server_(std::move(server)), clock_(std::move(clock)) {}
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;

 protected:
  std::vector<uint8_t> Hello(std::span<const uint8_t> chunk) const override;

 private:
  std::string server_;
  clock::ClockPtr clock_;
  bool first_response_ = true;
};

class TLSObfsServer final : public TLSObfsBase {
 public:
  explicit TLSObfsServer(net::ConnPtr c) : TLSObfsBase(std::move(c)) {}
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;

 protected:
  std::vector<uint8_t> Hello(std::span<const uint8_t> chunk) const override;

 private:
  net::Task<Status> SkipOtherExtensions();
  bool first_request_ = true;
  bool session_ticket_done_ = false;
};

}  // namespace orvane::transport::simpleobfs
