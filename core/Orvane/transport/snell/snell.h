// The Snell proxy protocol: a pre-shared-key stream over TCP in four versions.
//
// Every version carries the same request header (version byte 1, command, client id, and for the
// connect commands the target host and port) and the same one-byte reply (0 open, 2 error with a
// code and a message). Versions 1 to 3 frame the stream in the AEAD chunks of the Shadowsocks
// framing, keyed per salt by Argon2id over the psk; version 4 (and higher) has frames of its own:
// a sealed 7-byte header announcing padding and payload lengths, the padding, and the sealed
// payload, with padding and payload bytes exchanged at even offsets.
//
// Both framings deliver at most one chunk or frame per Read, so a datagram written in one Write
// is read back in one Read (UDP relaying rides on that). An empty Write sends the end signal; the
// peer's Read reports it as "zero chunk" and the stream goes on after it (connection reuse).
//
// One task may read while another writes; the two directions share only the immutable key.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async.h"
#include "common/bufpool/bufpool.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowaead/codec.h"

namespace orvane::transport::snell {

namespace aead = shadowsocks::shadowaead;

inline constexpr uint8_t kVersion = 1;  // the header's version byte, whatever the framing
inline constexpr uint8_t kCommandPing = 0;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandConnectV2 = 5;  // connect with reuse
inline constexpr uint8_t kCommandUDP = 6;
inline constexpr uint8_t kReplyTunnel = 0;
inline constexpr uint8_t kReplyPong = 1;
inline constexpr uint8_t kReplyError = 2;
inline constexpr size_t kMaxPayload = 0x3FFF;  // 16,383
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kV4HeaderSize = 7 + kTagSize;

// "zero chunk": the peer's end signal (the Shadowsocks framing's own error).
inline const Error& ErrZeroChunk() { return aead::ErrZeroChunk(); }
// "unexpected EOF": the stream ended inside a salt, chunk or frame.
const Error& ErrUnexpectedEOF();
// "command not support": a reply byte other than 0 and 2.
const Error& ErrCommandNotSupport();

// Argon2id (time 3, memory 8 KiB, one lane) of psk and salt: 32 bytes.
Result<std::array<uint8_t, 32>> DeriveKey(std::span<const uint8_t> psk,
                                          std::span<const uint8_t> salt);

// The AEAD cipher family of versions 1 to 3: salts of 16 bytes, per salt an AEAD keyed with the
// first KeySize() bytes of DeriveKey.
class SnellCipher final : public aead::Cipher {
 public:
  using MakeAead = Result<aead::AeadPtr> (*)(std::span<const uint8_t>);
  SnellCipher(std::vector<uint8_t> psk, size_t key_size, MakeAead make)
      : psk_(std::move(psk)), key_size_(key_size), make_(make) {}
  Result<aead::AeadPtr> Decrypter(std::span<const uint8_t> salt) const override;
  Result<aead::AeadPtr> Encrypter(std::span<const uint8_t> salt) const override;
  size_t KeySize() const override { return key_size_; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  std::vector<uint8_t> psk_;
  size_t key_size_;
  MakeAead make_;
};
// Version 1: ChaCha20-Poly1305 with the whole 32 bytes; any other: AES-128-GCM with 16.
aead::CipherPtr NewCipher(std::span<const uint8_t> psk, int64_t version);

// A writer that can send bytes as exactly one frame (version 4).
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual net::Task<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b) = 0;
};

// The raw bytes of one direction, read ahead in blocks; the framings take exact counts from it.
// The block is made by the read that needs it and may be given back while nothing is left in it.
class ReadAhead {
 public:
  // Makes at least n bytes available (n at most the block size); "unexpected EOF" when the
  // stream ends with some but fewer bytes, the stream's EOF when it ends with none.
  net::Task<Status> Need(net::Conn& c, size_t n);
  std::span<uint8_t> Take(size_t n) {
    auto s = std::span<uint8_t>(buf_.data() + r_, n);
    r_ += n;
    return s;
  }
  size_t Buffered() const { return w_ - r_; }
  // Gives the block back (only while nothing is buffered and nothing taken is still in use).
  void Release() {
    buf_.Release();
    r_ = w_ = 0;
  }

 private:
  bufpool::Block buf_;  // from the pool
  size_t r_ = 0, w_ = 0;
};

// The lower connection's wait for readability: the next layer's, or that of what it lets a reader
// read in its place; null when none can wait without a buffer.
net::ReadWaiter* LowerWaiter(const net::ConnPtr& next);

// The framing of versions 1 to 3: the Shadowsocks AEAD chunks, one chunk per Read at most.
// While nothing read ahead is left it holds no read block (ReadWaiter, as V4Conn).
class AeadConn final : public net::ForwardingConn, public net::ReadWaiter {
 public:
  AeadConn(net::ConnPtr next, aead::CipherPtr cipher)
      : ForwardingConn(std::move(next)), cipher_(cipher), enc_(cipher), dec_(std::move(cipher)) {}
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  net::Task<void> WaitReadable() override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  aead::CipherPtr cipher_;
  aead::StreamEncoder enc_;
  aead::StreamDecoder dec_;
  ReadAhead in_;
  std::span<uint8_t> held_;
  Error broken_;
};

// ---- version 4 --------------------------------------------------------------------------------

// AES-128-GCM keyed with the first 16 bytes of DeriveKey(psk, salt).
Result<aead::AeadPtr> V4Aead(std::span<const uint8_t> psk, std::span<const uint8_t> salt);

// A uniform integer in [0, n) from the cryptographic source (n > 0).
Result<uint64_t> CryptoRandomInt(uint64_t n);
// Padding of length p for a sealed payload, shaped so that padding and payload together hold
// ones and zeros near a drawn ratio (or random bytes when the payload's own ratio is extreme).
Result<std::vector<uint8_t>> MakeV4Padding(std::span<const uint8_t> sealed, size_t p);
// p bytes holding exactly e one bits at random places; "snell v4 invalid padding bit count".
Result<std::vector<uint8_t>> MakeV4BitCountPadding(size_t p, int64_t e);
// Exchanges the bytes at even offsets below min(padding, payload) sizes.
void ExchangeV4(std::span<uint8_t> padding, std::span<uint8_t> sealed);

class V4Writer {
 public:
  static Result<std::unique_ptr<V4Writer>> New(std::span<const uint8_t> psk,
                                               clock::ClockPtr clock);
  // For tests: a fixed first-frame padding length.
  void SetInitialPadding(uint16_t p) { initial_padding_ = p; }
  // The payload limit of the next frame of a Write (advances the schedule).
  uint16_t NextPayloadLimit();
  size_t NextFramePaddingLength(size_t payload) const {
    return salt_sent_ || payload == 0 ? 0 : initial_padding_;
  }
  // One frame, assembled and written in one lower write.
  net::Task<Status> WriteFrame(net::Conn& lower, std::span<const uint8_t> payload, size_t padding);
  async::Mutex& Mu() { return mu_; }

 private:
  V4Writer() = default;
  aead::AeadPtr aead_;
  std::array<uint8_t, 12> nonce_{};
  std::array<uint8_t, kSaltSize> salt_{};
  bool salt_sent_ = false;
  uint16_t initial_padding_ = 0;
  uint16_t payload_limit_ = 0;
  clock::TimePoint last_write_{};
  clock::ClockPtr clock_;
  async::Mutex mu_;
};

// While nothing read ahead or opened is left it holds no read block, and a relay may wait for its
// bytes without one of its own (ReadWaiter, through the lower connection's wait).
class V4Conn final : public net::ForwardingConn, public FrameWriter, public net::ReadWaiter {
 public:
  V4Conn(net::ConnPtr next, std::vector<uint8_t> psk, clock::ClockPtr clock)
      : ForwardingConn(std::move(next)), psk_(std::move(psk)), clock_(std::move(clock)) {}
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  net::Task<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b) override;
  // ReadWaiter: at once while bytes read ahead or opened are left (or the lower connection cannot
  // wait without a buffer); else the read block goes back and the lower connection is waited for.
  net::Task<void> WaitReadable() override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }
  // The writer (made on first use); for tests.
  Result<V4Writer*> Writer();

 private:
  net::Task<Status> ReadFrame();
  std::vector<uint8_t> psk_;
  clock::ClockPtr clock_;
  std::unique_ptr<V4Writer> w_;
  // Reading side.
  aead::AeadPtr r_aead_;
  std::array<uint8_t, 12> r_nonce_{};
  bool have_header_ = false;  // a frame's header is opened, its body still to come
  size_t pad_len_ = 0, payload_len_ = 0;
  ReadAhead in_;
  std::span<uint8_t> held_;
  Error broken_;
};

// ---- the request layer ------------------------------------------------------------------------

// A Snell-framed stream: the client's side reads the server's reply byte before the data. It
// keeps no bytes of its own: its wait for readability is the framing's.
class Snell final : public net::ForwardingConn, public FrameWriter, public net::ReadWaiter {
 public:
  // reply_done: no reply is expected (the server's side).
  Snell(net::ConnPtr framed, bool reply_done)
      : ForwardingConn(std::move(framed)), reply_(reply_done) {}
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Status> ReadReply();
  // The next Read consumes a reply again (the next request on a reused stream).
  void ExpectReply() { reply_ = false; }
  net::Task<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b) override;
  net::Task<void> WaitReadable() override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  bool reply_;
};
using SnellPtr = std::shared_ptr<Snell>;

// The server's wrapping of an accepted connection: version above 3 the version-4 framing, else
// the AEAD chunks with the version's cipher; no reply expected.
SnellPtr ServerStreamConn(net::ConnPtr c, std::span<const uint8_t> psk, int64_t version,
                          clock::ClockPtr clock);
// The client's wrapping of a connection to the server (its reply still to come).
SnellPtr ClientStreamConn(net::ConnPtr c, std::span<const uint8_t> psk, int64_t version,
                          clock::ClockPtr clock);

// The connect request, in one write: command 5 when the version is 2 or reuse is set, else 1.
// A host longer than 255 bytes fails with "snell host too long: %d bytes" and sends nothing.
net::Task<Status> WriteHeaderWithReuse(net::Conn& c, std::string_view host, uint16_t port,
                                       int64_t version, bool reuse);
// The UDP request 1, 6, 0; versions below 3 fail with "unsupport UDP version".
net::Task<Status> WriteUDPHeader(net::Conn& c, int64_t version);
// The end signal; a Snell then expects the next request's reply.
net::Task<Status> HalfClose(const net::ConnPtr& c);
// The error reply: 2, code, the message cut to 255 bytes with its length.
net::Task<Status> WriteCommandError(net::Conn& c, uint8_t code, std::string_view message);

}  // namespace orvane::transport::snell
