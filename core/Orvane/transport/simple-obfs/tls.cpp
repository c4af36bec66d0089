#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "common/bytes/endian.h"
#include "common/net/io.h"
#include "transport/simple-obfs/obfs.h"

namespace orvane::transport::simpleobfs {

using net::Task;

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

namespace {

// Bytes the client skips before the length of the server's first payload: the ServerHello
// record, the ChangeCipherSpec record and the header of the record that carries the payload.
constexpr size_t kServerHelloSkip = 105;
// Bytes the server skips before the length of the session ticket.
constexpr size_t kClientHelloSkip = 140;
// Type and version of a data record.
constexpr size_t kRecordSkip = 3;
// The server-name extension's header, list length and name type, before the name's length.
constexpr size_t kServerNameSkip = 7;
// The five fixed extensions after the server name.
constexpr size_t kTrailingExtensions = 66;

constexpr uint8_t kCipherSuites[] = {
    0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b,
    0xc0, 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27,
    0x00, 0x67, 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33,
    0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff};
static_assert(sizeof kCipherSuites == 56);

constexpr uint8_t kClientTail[] = {
    // point formats 1, 0, 2
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,
    // supported groups x25519, secp256r1, secp521r1, secp384r1
    0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,
    // signature algorithms: 15 schemes
    0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02,
    0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01,
    0x02, 0x02, 0x02, 0x03,
    // encrypt-then-MAC, extended master secret
    0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};
static_assert(sizeof kClientTail == kTrailingExtensions);

constexpr uint8_t kServerTail[] = {0x00, 0x00,                    // extensions length as sent: 0
                                   0xff, 0x01, 0x00, 0x01, 0x00,  // renegotiation info
                                   0x00, 0x17, 0x00, 0x00,        // extended master secret
                                   0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,  // point formats
                                   0x14, 0x03, 0x03, 0x00, 0x01, 0x01,  // ChangeCipherSpec
                                   0x16, 0x03, 0x03};  // the payload's handshake record

void PutRandom(std::vector<uint8_t>& v, size_t n) {
  const size_t at = v.size();
  v.resize(at + n);
  if (RAND_bytes(v.data() + at, static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
}
void PutBytes(std::vector<uint8_t>& v, std::span<const uint8_t> b) {
  v.insert(v.end(), b.begin(), b.end());
}

uint32_t UnixSeconds(clock::WallTime t) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

std::vector<uint8_t> MakeClientHello(std::span<const uint8_t> payload, std::string_view server,
                                     uint32_t unix_time) {
  const size_t d = payload.size();
  const size_t h = server.size();
  std::vector<uint8_t> v;
  v.reserve(217 + d + h);
  v.insert(v.end(), {0x16, 0x03, 0x01});
  bytes::AppendBE16(v, 212 + d + h);
  v.insert(v.end(), {0x01, 0x00});
  bytes::AppendBE16(v, 208 + d + h);
  v.insert(v.end(), {0x03, 0x03});
  bytes::AppendBE32(v, unix_time);
  PutRandom(v, 28);
  v.push_back(32);
  PutRandom(v, 32);
  bytes::AppendBE16(v, sizeof kCipherSuites);
  PutBytes(v, kCipherSuites);
  v.insert(v.end(), {0x01, 0x00});
  bytes::AppendBE16(v, 79 + d + h);
  v.insert(v.end(), {0x00, 0x23});
  bytes::AppendBE16(v, d);
  PutBytes(v, payload);
  v.insert(v.end(), {0x00, 0x00});
  bytes::AppendBE16(v, h + 5);
  bytes::AppendBE16(v, h + 3);
  v.push_back(0x00);
  bytes::AppendBE16(v, h);
  v.insert(v.end(), server.begin(), server.end());
  PutBytes(v, kClientTail);
  return v;
}

std::vector<uint8_t> MakeServerHello(std::span<const uint8_t> payload, uint32_t unix_time) {
  std::vector<uint8_t> v;
  v.reserve(107 + payload.size());
  v.insert(v.end(), {0x16, 0x03, 0x01, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03});
  bytes::AppendBE32(v, unix_time);
  PutRandom(v, 28);
  v.push_back(32);
  PutRandom(v, 32);
  v.insert(v.end(), {0xcc, 0xa8, 0x00});
  PutBytes(v, kServerTail);
  bytes::AppendBE16(v, payload.size());
  PutBytes(v, payload);
  return v;
}

// ---- shared steps -------------------------------------------------------------------------------

Task<Result<size_t>> TLSObfsBase::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return 0;
  // Each chunk of at most 16384 bytes is one record (the first one the hello); all of them leave
  // in one write of the wrapped connection.
  wbuf_.clear();
  std::span<const uint8_t> rest = b;
  if (!hello_sent_) {
    // The hello is never sent twice, even when its write fails: the peer may have seen part.
    hello_sent_ = true;
    const size_t n = std::min(rest.size(), kMaxRecordPayload);
    wbuf_ = Hello(rest.first(n));
    rest = rest.subspan(n);
  }
  while (!rest.empty()) {
    const size_t n = std::min(rest.size(), kMaxRecordPayload);
    const uint8_t head[] = {0x17, 0x03, 0x03, static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n)};
    wbuf_.insert(wbuf_.end(), head, head + sizeof head);
    wbuf_.insert(wbuf_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
  }
  if (auto s = co_await net::WriteAll(*next_, wbuf_); !s) co_return Fail(s.error());
  co_return b.size();
}

Task<Result<size_t>> TLSObfsBase::ReadSome(std::span<uint8_t> b) {
  constexpr size_t kReadBuffer = 32768;
  if (rpos_ == rend_) {
    if (b.size() >= kReadBuffer / 2) co_return co_await next_->Read(b);
    if (rbuf_.empty()) rbuf_ = bufpool::Get(kReadBuffer);
    auto r = co_await next_->Read(rbuf_.Bytes());
    if (!r) co_return Fail(r.error());
    rpos_ = 0;
    rend_ = *r;
  }
  const size_t n = std::min(b.size(), rend_ - rpos_);
  std::memcpy(b.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  co_return n;
}

Task<Status> TLSObfsBase::ReadFull(std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await ReadSome(b.subspan(got));
    if (!r) {
      if (got > 0 && Is(r.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Ok();
}

Task<Status> TLSObfsBase::Discard(size_t n) {
  bufpool::Block scratch = bufpool::Get(static_cast<std::ptrdiff_t>(std::min<size_t>(n, 4096)));
  while (n > 0) {
    const size_t k = std::min(n, scratch.size());
    auto s = co_await ReadFull(scratch.Bytes().first(k));
    if (!s) {
      // The stream ended inside what is skipped: it was no clean end.
      if (Is(s.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return s;
    }
    n -= k;
  }
  co_return Ok();
}

Task<Result<size_t>> TLSObfsBase::ReadRecord(std::span<uint8_t> b, size_t skip) {
  // Inside a record header or hello, the peer's end is no clean end of stream; before its first
  // byte it is.
  uint8_t head[kClientHelloSkip + 2];  // the longest skip
  auto s = co_await ReadFull(std::span<uint8_t>(head, skip + 2));
  if (!s) co_return Fail(s.error());
  const size_t len = (size_t{head[skip]} << 8) | head[skip + 1];
  remain_ = len;
  if (len == 0) co_return 0;
  co_return co_await ReadRemain(b);
}

Task<Result<size_t>> TLSObfsBase::ReadRemain(std::span<uint8_t> b) {
  const size_t want = std::min(remain_, b.size());
  auto r = co_await ReadSome(b.first(want));
  if (!r) {
    if (Is(r.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
    co_return Fail(r.error());
  }
  remain_ -= *r;
  co_return *r;
}

// ---- client -------------------------------------------------------------------------------------

std::vector<uint8_t> TLSObfs::Hello(std::span<const uint8_t> chunk) const {
  return MakeClientHello(chunk, server_, UnixSeconds(clock_->WallNow()));
}

Task<Result<size_t>> TLSObfs::Read(std::span<uint8_t> b) {
  if (remain_ > 0) co_return co_await ReadRemain(b);
  for (;;) {
    size_t skip = kRecordSkip;
    if (first_response_) {
      first_response_ = false;
      skip = kServerHelloSkip;
    }
    auto n = co_await ReadRecord(b, skip);
    if (!n || *n > 0) co_return n;
  }
}

// ---- server -------------------------------------------------------------------------------------

std::vector<uint8_t> TLSObfsServer::Hello(std::span<const uint8_t> chunk) const {
  return MakeServerHello(chunk, UnixSeconds(std::chrono::system_clock::now()));
}

Task<Status> TLSObfsServer::SkipOtherExtensions() {
  uint8_t head[kServerNameSkip + 2];
  auto s = co_await ReadFull(head);
  if (!s) co_return s;
  // The name is skipped whatever its length; nothing in it is used.
  const size_t name = (size_t{head[kServerNameSkip]} << 8) | head[kServerNameSkip + 1];
  co_return co_await Discard(name + kTrailingExtensions);
}

Task<Result<size_t>> TLSObfsServer::Read(std::span<uint8_t> b) {
  if (remain_ > 0) co_return co_await ReadRemain(b);
  for (;;) {
    size_t skip = kRecordSkip;
    if (first_request_) {
      first_request_ = false;
      skip = kClientHelloSkip;
    } else if (!session_ticket_done_) {
      session_ticket_done_ = true;
      auto s = co_await SkipOtherExtensions();
      if (!s) co_return Fail(s.error());
    }
    auto n = co_await ReadRecord(b, skip);
    if (!n || *n > 0) co_return n;
  }
}

}  // namespace orvane::transport::simpleobfs
