// The pieces behind Client: the per-stream session, one direction's chunk codec and the
// connection. Shared by the package's sources, its tests and its fuzz target.
#pragma once

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/crypto/aead/aead.h"
#include "common/crypto/cipher/stream.h"
#include "common/net/wrap/relay.h"
#include "common/netip/socks_addr.h"
#include "transport/vmess/vmess.h"

namespace orvane::transport::vmess {

// "vmess: invalid chunk": a chunk whose length or seal does not check.
const Error& ErrBadChunk();
// "vmess: failed to read response header".
const Error& ErrResponseHeader();

// The largest chunk (length field value).
inline constexpr size_t kMaxChunk = 16384;
// The read-ahead of a response stream whose lower reads keep filling what it has.
inline constexpr size_t kBulkReadAhead = 8 * kMaxChunk + 1024;

struct Session {
  Security sec = Security::kAes128Gcm;
  uint8_t opt = 0;
  bool aead = true;  // the AEAD header (else the MD5 one)
  uint8_t v = 0;
  Id req_key{}, req_iv{}, resp_key{}, resp_iv{};
};

// One direction of the body: the chunk seal, the length mask or seal, the padding draw.
class Body {
 public:
  static Result<Body> New(const Session& s, bool request);

  bool Chunked() const { return chunked_; }
  size_t LengthSize() const { return auth_len_ ? 18 : 2; }
  // Bytes a chunk's data adds to its payload (the tag, or the AES-CFB checksum).
  size_t Overhead() const;
  // Appends one chunk of payload (the end chunk when empty).
  Status SealChunk(std::span<const uint8_t> payload, std::vector<uint8_t>& out,
                   const RandFn& rand);

  struct Length {
    size_t total = 0;    // bytes that follow the length field
    size_t padding = 0;  // of which are padding
  };
  Result<Length> OpenLength(std::span<uint8_t> field);
  // Opens the chunk in place; the payload (empty for the end chunk). With into given, an AEAD
  // chunk whose payload fits there is opened into it instead (one copy less for a reader).
  Result<std::span<uint8_t>> OpenData(std::span<uint8_t> chunk, size_t padding,
                                      std::span<uint8_t> into = {});

  crypto::cipher::StreamPtr cfb_;  // the AES-CFB stream over every byte of this direction, if any

 private:
  Security sec_ = Security::kNone;
  bool chunked_ = false;
  Id iv_{};
  crypto::aead::AeadPtr aead_;
  uint16_t count_ = 0;
  bool auth_len_ = false;
  crypto::aead::AeadPtr len_aead_;
  Id len_iv_{};
  uint16_t len_count_ = 0;
  std::optional<Shake128> mask_;
  bool pad_ = false;
};

std::vector<uint8_t> SealAeadHeader(const Id& cmd_key, const Id& auth_id,
                                    std::span<const uint8_t, 8> nonce,
                                    std::span<const uint8_t> instruction);
std::vector<uint8_t> SealLegacyHeader(const Id& cmd_key, const Id& id, uint64_t t,
                                      std::span<const uint8_t> instruction);

// The client's VMess stream. The request header goes out in front of the first write (or by
// Flush); the response header is read by the first read. A UDP stream carries one datagram per
// chunk. CloseWrite sends the end chunk before the lower write side closes. While nothing read
// ahead is left it holds no read buffer, and a relay may wait for its bytes without one of its
// own (ReadWaiter, through the lower connection's wait).
class Conn final : public net::ForwardingConn,
                   public net::wrap::WriteCloser,
                   public net::ReadWaiter {
 public:
  Conn(net::ConnPtr next, const Session& s, std::vector<uint8_t> header, bool udp, RandFn rand)
      : ForwardingConn(std::move(next)),
        s_(s),
        header_(std::move(header)),
        udp_(udp),
        rand_(std::move(rand)),
        tx_(std::move(*Body::New(s, true))),
        rx_(std::move(*Body::New(s, false))) {}

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  net::Task<Status> CloseWrite() override;
  // ReadWaiter: at once while bytes read ahead are left (or the lower connection cannot wait
  // without a buffer); else the read buffer goes back and the lower connection is waited for.
  net::Task<void> WaitReadable() override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

  // Sends the request header now when it has not gone out yet.
  net::Task<Status> Flush();
  // For the server's side of a stream: no response header is read (the server's own goes out as
  // the header in front of its first write).
  void SkipResponseHeader() { response_read_ = true; }
  // The most payload one chunk carries (and the largest datagram).
  size_t MaxChunkPayload() const;

 private:
  net::Task<Status> Need(size_t n);
  std::span<uint8_t> Take(size_t n);
  net::Task<Status> ReadResponseHeader();
  // The next chunk's payload into held_: opened into `into` when it fits there (then held_ is
  // that part of into), else in the read buffer.
  net::Task<Status> NextChunk(std::span<uint8_t> into);
  // Opens the next chunk into held_ (as NextChunk) when it is whole in the read buffer already
  // (true); false when more bytes are needed (a length already opened is kept for the next chunk
  // read).
  Result<bool> BufferedChunk(std::span<uint8_t> into);
  // Hands out held_ into b at n: the bytes copied, or held_ whole when it was opened there.
  size_t Deliver(std::span<uint8_t> b, size_t n);

  Session s_;
  std::vector<uint8_t> header_;
  bool udp_;
  RandFn rand_;
  Body tx_, rx_;
  bool response_read_ = false;
  bool ended_ = false;
  // Reads ahead up to kReadAhead, so that one lower read brings several of the small chunks that
  // servers send (a chunk per 2 KiB buffer is common); grows to kBulkReadAhead while lower reads
  // keep filling it. Made by the read that needs it, given back by a wait once it is empty.
  static constexpr size_t kReadAhead = 4 * kMaxChunk + 1024;
  std::vector<uint8_t> rbuf_;
  size_t r_ = 0, w_ = 0;
  std::span<uint8_t> held_;
  std::optional<Body::Length> pending_;  // the opened length of the chunk not yet read whole
  std::vector<uint8_t> wbuf_;  // the chunks of a bulk write, kept for the next one
  Error broken_;
};

// Mux.Cool addresses, `port u16 ‖ type ‖ address` with types 1 IPv4, 2 name (its length first)
// and 3 IPv6: the SOCKS form of the one at the front of meta and the bytes it took; nullopt when
// malformed.
std::optional<std::pair<netip::SocksAddr, size_t>> ParseMuxDestination(
    std::span<const uint8_t> meta);
// Appends a in that form (an empty address as 0.0.0.0:0).
void AppendMuxAddress(std::vector<uint8_t>& out, const netip::SocksAddr& a);

// Reads whole byte counts from a stream through a small read-ahead; a span stays valid until
// the next Get.
class ExactReader {
 public:
  explicit ExactReader(net::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<std::span<uint8_t>>> Get(size_t n) {
    while (w_ - r_ < n) {
      if (buf_.size() - r_ < n) {
        std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
        w_ -= r_;
        r_ = 0;
        if (buf_.size() < n) buf_.resize(n);
      }
      auto got = co_await c_->Read(std::span<uint8_t>(buf_).subspan(w_));
      if (!got) co_return Fail(got.error());
      w_ += *got;
    }
    auto s = std::span<uint8_t>(buf_).subspan(r_, n);
    r_ += n;
    co_return s;
  }

 private:
  net::ConnPtr c_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(8192);
  size_t r_ = 0, w_ = 0;
};

}  // namespace orvane::transport::vmess
