/*
 * Encodes and decodes the wire format of a multiplexed carrier and of the streams inside it. A
 * client wraps its raw connection so that the carrier header leaves with the first write, and the
 * server reads that header before it wraps its own end; if the header asks for padding, both ends
 * then frame their first writes with random filler. Within a stream the client's request likewise
 * travels with its first bytes, and the server's status is taken off ahead of the first read.
 * Datagrams are carried over such a stream with length prefixes. Because headers are held back
 * until a write, a side that only reads must flush first or its peer would wait for them.
 */
#include "transport/mux/protocol.h"
#include "transport/socks5/socks5.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>

#include "common/bytes/endian.h"
#include "common/net/io.h"

namespace orvane::transport::mux {

namespace {

// Fails by exception, not by a Result, so filler is never sent with bytes that RAND_bytes did not
// produce.
void Random(std::span<uint8_t> b) {
  if (b.empty()) return;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
}

// Both bounds are reachable: a remainder of 0 gives kMinPadding, and the largest remainder,
// kMaxPadding - kMinPadding, gives kMaxPadding.
uint16_t RandomPadding() {
  std::array<uint8_t, 2> r;
  Random(r);
  return static_cast<uint16_t>(kMinPadding + (r[0] << 8 | r[1]) % (kMaxPadding - kMinPadding + 1));
}

using net::ReadFull;

Task<Result<uint16_t>> ReadU16(net::Conn& c) {
  std::array<uint8_t, 2> b;
  if (auto st = co_await ReadFull(c, b); !st) co_return Fail(st.error());
  co_return bytes::LoadBE16(b.data());
}

// Reads exactly n bytes and drops them through a fixed buffer, so 2500 bytes go as 1024, 1024 and
// 452; n of 0 reads nothing.
Task<Status> Skip(net::Conn& c, size_t n) {
  std::array<uint8_t, 1024> sink;
  while (n > 0) {
    size_t k = std::min(n, sink.size());
    if (auto st = co_await ReadFull(c, std::span<uint8_t>(sink).first(k)); !st) co_return st;
    n -= k;
  }
  co_return Ok();
}

using net::WriteAll;

// Writes `front` in front of the first write; its later writes pass through.
class FrontConn final : public net::ForwardingConn, public net::wrap::WriteCloser {
 public:
  FrontConn(net::ConnPtr c, std::vector<uint8_t> front)
      : net::ForwardingConn(std::move(c)), front_(std::move(front)) {}
  // The count returned covers the caller's bytes only: with 2 bytes in front and 10 in b, 12 are
  // written and 10 reported.
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!sent_) {
      // Set before the write can suspend, and front_ is moved out, so the front is not sent a
      // second time even if this write fails.
      sent_ = true;
      std::vector<uint8_t> out = std::move(front_);
      out.insert(out.end(), b.begin(), b.end());
      if (auto st = co_await WriteAll(*next_, out); !st) co_return Fail(st.error());
      co_return b.size();
    }
    co_return co_await next_->Write(b);
  }
  // An empty first write puts out the front alone; once it has been sent this does nothing.
  Task<Status> Flush() {
    if (sent_) co_return Ok();
    auto w = co_await Write({});
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }
  Task<Status> CloseWrite() override {
    // A stream closed without a write still owes its front, so that goes out before the
    // half-close.
    if (auto st = co_await Flush(); !st) co_return st;
    co_await net::wrap::CloseWrite(next_);
    co_return Ok();
  }
  // Until the front is sent, writing straight to the inner connection would lose it.
  bool WriterReplaceable() const override { return sent_; }

 private:
  std::vector<uint8_t> front_;
  bool sent_ = false;
};

// The client's stream: request in front of the first write, status before the first read.
class ClientStreamConn final : public net::ForwardingConn, public net::wrap::WriteCloser {
 public:
  ClientStreamConn(net::ConnPtr c, std::vector<uint8_t> request)
      : net::ForwardingConn(std::make_shared<FrontConn>(std::move(c), std::move(request))) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!status_read_) {
      // A read before any write: the request must reach the server first.
      if (auto st = co_await Front().Flush(); !st) co_return Fail(st.error());
      // The status occurs once in the stream, so it is read once and its outcome kept: after a
      // refusal, later reads return the same error, and after success they go straight to the
      // payload.
      status_read_ = true;
      status_ = co_await ReadStreamStatus(*next_);
    }
    if (!status_) co_return Fail(status_.error());
    co_return co_await next_->Read(b);
  }
  Task<Status> CloseWrite() override { return Front().CloseWrite(); }
  bool ReaderReplaceable() const override { return status_read_ && status_.has_value(); }
  bool WriterReplaceable() const override { return next_->WriterReplaceable(); }

 private:
  // The cast holds because the constructor always makes next_ a FrontConn.
  FrontConn& Front() { return static_cast<FrontConn&>(*next_); }
  bool status_read_ = false;
  Status status_;
};

}  // namespace

Result<Protocol> ParseProtocol(std::string_view word) {
  // An empty word selects h2mux; other words must match exactly, case included.
  if (word.empty() || word == "h2mux") return Protocol::kH2mux;
  if (word == "smux") return Protocol::kSmux;
  if (word == "yamux") return Protocol::kYamux;
  return Fail(Error::New("unknown protocol: " + std::string(word)));
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kSmux:
      return "smux";
    case Protocol::kYamux:
      return "yamux";
    case Protocol::kH2mux:
      return "h2mux";
  }
  return "";
}

// h2mux has no Wire value, so callers must handle the empty result.
std::optional<Wire> WireOf(Protocol p) {
  if (p == Protocol::kSmux) return Wire::kSmux1;
  if (p == Protocol::kYamux) return Wire::kYamux;
  return std::nullopt;
}

SessionConfig CarrierConfig(Protocol p, clock::ClockPtr clock) {
  SessionConfig c = DefaultConfig(p == Protocol::kYamux ? Wire::kYamux : Wire::kSmux1);
  // Only yamux keeps the default keep-alive settings; h2mux also lands here, with the smux
  // configuration as its base.
  if (p != Protocol::kYamux) {
    c.keep_alive_interval = {};
    c.keep_alive_timeout = {};
  }
  c.clock = std::move(clock);
  return c;
}

const Error& ErrPaddingRequired() {
  static const Error e = Error::New("padding required");
  return e;
}

// Without padding the header is two bytes, version 0 and the protocol. With padding it is version
// 1, the protocol, a flag of 1, a big-endian length and that many random bytes; a length of 300
// would be written as 01 2c.
std::vector<uint8_t> EncodeCarrierHeader(const CarrierHeader& h) {
  std::vector<uint8_t> out;
  out.push_back(h.padding ? 1 : 0);
  out.push_back(static_cast<uint8_t>(h.protocol));
  if (h.padding) {
    out.push_back(1);
    uint16_t n = RandomPadding();
    bytes::AppendBE16(out, n);
    size_t at = out.size();
    out.resize(at + n);
    // The span is made after the resize, which may move the vector's storage.
    Random(std::span<uint8_t>(out).subspan(at));
  }
  return out;
}

Task<Result<CarrierHeader>> ReadCarrierHeader(net::Conn& c, bool require_padding) {
  std::array<uint8_t, 2> vp;
  if (auto st = co_await ReadFull(c, vp); !st) co_return Fail(st.error());
  if (vp[0] > 1) co_return Fail(Errorf("unsupported version: %d", vp[0]));
  if (vp[1] > static_cast<uint8_t>(Protocol::kH2mux)) {
    co_return Fail(Errorf("unknown protocol: %d", vp[1]));
  }
  CarrierHeader h{static_cast<Protocol>(vp[1]), false};
  if (vp[0] == 1) {
    std::array<uint8_t, 1> flag;
    if (auto st = co_await ReadFull(c, flag); !st) co_return Fail(st.error());
    // Version 1 may still carry a flag of 0, which means no padding and no length field.
    h.padding = flag[0] != 0;
    if (h.padding) {
      auto n = co_await ReadU16(c);
      if (!n) co_return Fail(n.error());
      if (auto st = co_await Skip(c, *n); !st) co_return Fail(st.error());
    }
  }
  if (require_padding && !h.padding) co_return Fail(ErrPaddingRequired());
  co_return h;
}

net::ConnPtr ClientCarrier(net::ConnPtr raw, const CarrierHeader& h) {
  net::ConnPtr c = std::make_shared<FrontConn>(std::move(raw), EncodeCarrierHeader(h));
  // The padding layer goes outside the header layer, so the header precedes the first padding
  // frame and is not itself framed, as AcceptCarrier expects.
  if (h.padding) c = std::make_shared<PaddingConn>(std::move(c));
  return c;
}

Task<Result<ServerCarrier>> AcceptCarrier(net::ConnPtr raw, bool require_padding) {
  auto h = co_await ReadCarrierHeader(*raw, require_padding);
  if (!h) co_return Fail(h.error());
  net::ConnPtr c = raw;
  if (h->padding) c = std::make_shared<PaddingConn>(std::move(c));
  co_return ServerCarrier{*h, std::move(c)};
}

// ---- padding ----

Task<Result<size_t>> PaddingConn::Read(std::span<uint8_t> b) {
  // An empty buffer returns before any frame header is consumed.
  if (b.empty()) co_return 0;
  for (;;) {
    // Data is handed over before its padding is skipped. For a frame header 00 05 01 00 and a
    // 3-byte buffer, reads can return 3 bytes, then 2, and the next one drops 256 bytes of padding
    // before going on.
    if (data_left_ > 0) {
      auto r = co_await next_->Read(b.first(std::min(b.size(), data_left_)));
      if (!r) co_return Fail(r.error());
      data_left_ -= *r;
      co_return *r;
    }
    if (pad_left_ > 0) {
      size_t n = pad_left_;
      pad_left_ = 0;
      if (auto st = co_await Skip(*next_, n); !st) co_return Fail(st.error());
    }
    // Checked only after the last frame's data and padding are used up. From here the bytes are
    // unframed, so both ends must count the same kPaddingFrames.
    if (read_frames_ >= kPaddingFrames) co_return co_await next_->Read(b);
    std::array<uint8_t, 4> h;
    if (auto st = co_await ReadFull(*next_, h); !st) co_return Fail(st.error());
    ++read_frames_;
    data_left_ = static_cast<size_t>(h[0] << 8 | h[1]);
    pad_left_ = static_cast<size_t>(h[2] << 8 | h[3]);
  }
}

Task<Result<size_t>> PaddingConn::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  while (write_frames_ < kPaddingFrames && (done < b.size() || b.empty())) {
    // The length field has 16 bits, so a write of 100000 bytes takes frames of 65535 and 34465
    // while frames remain.
    size_t n = std::min<size_t>(b.size() - done, 65535);
    uint16_t pad = RandomPadding();
    std::vector<uint8_t> f;
    f.reserve(4 + n + pad);
    bytes::AppendBE16(f, static_cast<uint16_t>(n));
    bytes::AppendBE16(f, pad);
    f.insert(f.end(), b.begin() + static_cast<std::ptrdiff_t>(done),
             b.begin() + static_cast<std::ptrdiff_t>(done + n));
    f.resize(f.size() + pad);
    Random(std::span<uint8_t>(f).last(pad));
    if (auto st = co_await WriteAll(*next_, f); !st) co_return Fail(st.error());
    ++write_frames_;
    done += n;
    // An empty write sends one frame of pure padding; without this return the loop would spend all
    // the remaining frames on it.
    if (b.empty()) co_return 0;
  }
  if (done < b.size()) {
    if (auto st = co_await WriteAll(*next_, b.subspan(done)); !st) co_return Fail(st.error());
  }
  co_return b.size();
}

Task<Status> PaddingConn::CloseWrite() {
  co_await net::wrap::CloseWrite(next_);
  co_return Ok();
}

// ---- stream request ----

std::vector<uint8_t> EncodeStreamRequest(const StreamRequest& r) {
  std::vector<uint8_t> out;
  bytes::AppendBE16(out, r.flags);
  auto a = r.destination.Bytes();
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

Task<Result<StreamRequest>> ReadStreamRequest(net::Conn& c) {
  StreamRequest r;
  auto f = co_await ReadU16(c);
  if (!f) co_return Fail(f.error());
  r.flags = *f;
  auto a = co_await socks5::ReadAddr(c);
  if (!a) co_return Fail(a.error());
  r.destination = std::move(*a);
  co_return r;
}

std::vector<uint8_t> EncodeStreamError(std::string_view message) {
  std::vector<uint8_t> out{1};
  uint64_t n = message.size();
  // The length goes out seven bits at a time, lowest first, with the top bit marking that more
  // follow: 300 becomes ac 02. The do-while gives an empty message its single 0 byte.
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    out.push_back(n ? (b | 0x80) : b);
  } while (n);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

Task<Status> ReadStreamStatus(net::Conn& c) {
  std::array<uint8_t, 1> s;
  if (auto st = co_await ReadFull(c, s); !st) co_return st;
  // Success consumes just this byte, leaving the stream at the payload.
  if (s[0] == 0) co_return Ok();
  if (s[0] != 1) co_return Fail(Errorf("unknown stream status: %d", s[0]));
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    // Shifts run from 0 to 63, so at most ten length bytes are read and no shift reaches the width
    // of n.
    if (shift > 63) co_return Fail(Error::New("stream status: message length overflows"));
    std::array<uint8_t, 1> b;
    if (auto st = co_await ReadFull(c, b); !st) co_return st;
    n |= uint64_t{b[0] & 0x7fu} << shift;
    if (!(b[0] & 0x80)) break;
  }
  // A message is a short text; a longer one is cut to what a reader would show.
  constexpr uint64_t kMaxMessage = 4096;
  // The cap bounds the allocation whatever length the peer claims.
  std::string msg(static_cast<size_t>(std::min(n, kMaxMessage)), '\0');
  if (auto st = co_await ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(msg.data()), msg.size())); !st) {
    co_return st;
  }
  co_return Fail(Error::New(std::move(msg)));
}

net::ConnPtr ClientStream(net::ConnPtr stream, StreamRequest r) {
  return std::make_shared<ClientStreamConn>(std::move(stream), EncodeStreamRequest(r));
}

// The 0 status waits for the server's first write or half-close, so until then the client's first
// read stays pending.
net::ConnPtr ServerStream(net::ConnPtr stream) {
  return std::make_shared<FrontConn>(std::move(stream), std::vector<uint8_t>{0});
}

// ---- datagrams ----

Task<Result<net::ReadFromResult>> StreamPacketConn::ReadFrom(std::span<uint8_t> b) {
  netip::SocksAddr from = dest_;
  if (packet_addr_) {
    auto a = co_await socks5::ReadAddr(*stream_);
    if (!a) co_return Fail(a.error());
    from = std::move(*a);
  }
  auto n = co_await ReadU16(*stream_);
  if (!n) co_return Fail(n.error());
  size_t take = std::min<size_t>(*n, b.size());
  if (auto st = co_await ReadFull(*stream_, b.first(take)); !st) co_return Fail(st.error());
  // The tail that did not fit is dropped so the next call starts at a datagram boundary: 1500
  // bytes into a 1000-byte buffer return 1000 and skip 500.
  if (auto st = co_await Skip(*stream_, *n - take); !st) co_return Fail(st.error());
  net::NetAddrPtr addr = from.UDPNetAddr();
  co_return net::ReadFromResult{take, addr};
}

Task<Result<size_t>> StreamPacketConn::WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) {
  if (b.size() > 65535) co_return Fail(Error::New("datagram too large"));
  std::vector<uint8_t> out;
  // Without packet_addr_ the addr argument is ignored and no address is sent. A bad address fails
  // before anything is written, which keeps the stream's framing intact.
  if (packet_addr_) {
    auto a = netip::SocksAddr::Parse(addr.String());
    if (a.Empty()) co_return Fail(Errorf("bad destination: %s", addr.String()));
    out.insert(out.end(), a.Bytes().begin(), a.Bytes().end());
  }
  bytes::AppendBE16(out, static_cast<uint16_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  if (auto st = co_await WriteAll(*stream_, out); !st) co_return Fail(st.error());
  co_return b.size();
}

}  // namespace orvane::transport::mux
