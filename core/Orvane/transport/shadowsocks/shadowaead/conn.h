// Connection wrappers of the Shadowsocks AEAD framing.
//
// Conn frames a stream: the salt goes out in front of the first chunk (nothing at all is sent
// until something is written), every Write becomes chunks of at most 16,383 bytes, and an empty
// Write sends the end signal, which the peer's Read reports as "zero chunk". The chunks of one
// Write are sealed into one buffer and leave in as few lower writes as its 64 KiB allows (three
// full chunks each): the wire is the same, the system calls fewer.
//
// The reading side reads ahead up to 64 KiB and opens every whole chunk it holds at once, so one
// lower read serves several chunks; a payload that fits what is left of the caller's buffer is
// opened straight into it, one that does not is opened in place and handed out in pieces. While
// nothing is buffered it holds no block: once the lower stream was emptied it waits for readable
// bytes (when the lower connection can wait without a buffer), else it reads only the next
// header, into the coroutine's frame.
//
// As a relay's source (WriterTo) it opens the chunks of each lower read into one output block and
// writes them with one write; as a relay's destination (ReaderFrom) it reads three chunks'
// payload at a time and seals them into one lower write. Every read is sealed and written before
// the next, so a source that fails has had all it gave sent; neither the source's end nor its
// failure adds a chunk (only an explicit empty Write signals the end). Both pumps hold no block
// while their source is quiet.
//
// PacketConn seals every datagram on its own, and is a datagram codec as well (salt and tag
// around each datagram, the same bytes its WriteTo sends), so that a caller batching its socket
// calls keeps doing so beneath it.
//
// One task may read while another writes; the two directions share only the immutable cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/bufpool/bufpool.h"
#include "common/net/conn.h"
#include "common/net/copy.h"
#include "common/net/datagram_codec.h"
#include "transport/shadowsocks/shadowaead/codec.h"

namespace orvane::transport::shadowsocks::shadowaead {

// "unexpected EOF": the stream ended inside a salt or chunk.
const Error& ErrUnexpectedEOF();

class Conn final : public net::ForwardingConn, public net::WriterTo, public net::ReaderFrom {
 public:
  Conn(net::ConnPtr next, CipherPtr cipher)
      : ForwardingConn(std::move(next)),
        cipher_(cipher),
        enc_(cipher),
        dec_(cipher),
        waiter_(dynamic_cast<net::ReadWaiter*>(next_.get())) {}

  const CipherPtr& cipher() const { return cipher_; }

  // Reads decrypted payload: as much as the buffer takes of what is opened.
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Sends b as chunks; empty b sends the end signal.
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  net::Task<Status> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  net::Task<Status> WriteBuffer(buf::Buffer b) override {
    return net::Conn::WriteBuffer(std::move(b));
  }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

  // Pumps src into this connection until src ends: each read (ReadBuffer, up to three chunks'
  // payload) is sealed and written before the next. Returns the bytes taken from src and the
  // error that stopped the pump: none at src's EOF, else src's failure or a failure to seal or
  // write (a chunk whose write failed is counted). observer (may be null) hears of every read
  // and every write.
  net::Task<net::CopyResult> ReadFrom(net::Conn& src, net::CopyObserver* observer) override;
  net::Task<net::CopyResult> ReadFrom(net::Conn& src) { return ReadFrom(src, nullptr); }
  // Pumps the decrypted stream into dst until the peer's stream ends. Returns the bytes written
  // to dst and the error that stopped the pump: none at EOF, else "zero chunk" or another failure.
  net::Task<net::CopyResult> WriteTo(net::Conn& dst, net::CopyObserver* observer) override;
  net::Task<net::CopyResult> WriteTo(net::Conn& dst) { return WriteTo(dst, nullptr); }

 private:
  // Seals b (all of it, or the end signal when empty) and writes it; the salt goes in front of
  // the first chunk ever sent.
  net::Task<Result<size_t>> SealAndWrite(std::span<const uint8_t> b);
  // Opens the whole steps in [r_, w_) into b: payloads that fit what is left of b straight into
  // it; the first that does not fit, when b has nothing yet, in place into held_ (b gets its
  // front). Stops at the end signal or a damaged chunk (pending_, broken_). Returns the bytes
  // placed in b.
  size_t OpenInto(std::span<uint8_t> b);
  // Reads more wire bytes behind the partial step at the front of rbuf_ (taking a block when
  // none is held). Fails with the stream's end (unexpected EOF inside a salt or chunk) or error.
  net::Task<Status> ReadMore();
  // Nothing read ahead or opened is left to deliver.
  bool Drained() const { return held_.empty() && r_ == w_; }
  // Gives the read-ahead block back once it holds nothing.
  void ReleaseIfDrained();

  CipherPtr cipher_;
  StreamEncoder enc_;
  StreamDecoder dec_;
  bufpool::Block rbuf_;  // read ahead: raw bytes in [r_, w_)
  size_t r_ = 0, w_ = 0;
  std::span<uint8_t> held_;  // opened payload not yet delivered, inside rbuf_
  // next_, when it can wait for bytes without a buffer; used only once a lower read came back
  // short (the lower stream was emptied, so a later arrival wakes the wait).
  net::ReadWaiter* waiter_;
  bool emptied_ = false;
  Error pending_;            // the end signal met behind payload still held
  Error broken_;             // a chunk failed to open: every later read fails with it
};

class PacketConn final : public net::ForwardingPacketConn, public net::DatagramCodec {
 public:
  PacketConn(net::PacketConnPtr next, CipherPtr cipher)
      : ForwardingPacketConn(std::move(next)), cipher_(std::move(cipher)) {}

  const CipherPtr& cipher() const { return cipher_; }

  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  net::Task<Result<net::Datagram>> WaitReadFrom() override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

  // net::DatagramCodec: the salt and the tag, both taken in front; an encoded datagram is the
  // salt, the sealed datagram and its tag, as WriteTo sends it.
  size_t CodecOverhead() const override;
  void EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const override;
  void DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const override;

 private:
  CipherPtr cipher_;
};

}  // namespace orvane::transport::shadowsocks::shadowaead
