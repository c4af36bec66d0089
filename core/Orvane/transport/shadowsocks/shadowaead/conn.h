// Connection wrappers of the Shadowsocks AEAD framing.
//
// Conn frames a stream: the salt goes out by itself before the first chunk (nothing at all is
// sent until something is written), every Write becomes chunks of at most 16,383 bytes, one lower
// write each, and an empty Write sends the end signal, which the peer's Read reports as
// "zero chunk". ReadFrom pumps a source through the sending side; every read is sealed and written
// before the next, so a source that fails has had all it gave sent. Neither the source's end nor
// its failure adds a chunk (only an explicit empty Write signals the end). PacketConn seals every
// datagram on its own.
//
// One task may read while another writes; the two directions share only the immutable cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/bufpool/bufpool.h"
#include "common/net/conn.h"
#include "transport/shadowsocks/shadowaead/codec.h"

namespace orvane::transport::shadowsocks::shadowaead {

// "unexpected EOF": the stream ended inside a salt or chunk.
const Error& ErrUnexpectedEOF();

class Conn final : public net::ForwardingConn {
 public:
  Conn(net::ConnPtr next, CipherPtr cipher)
      : ForwardingConn(std::move(next)), cipher_(cipher), enc_(cipher), dec_(cipher) {}

  const CipherPtr& cipher() const { return cipher_; }

  // Reads decrypted payload; a buffer that holds a whole chunk gets it without a copy.
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Sends b as chunks; empty b sends the end signal.
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  net::Task<Status> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  net::Task<Status> WriteBuffer(buf::Buffer b) override {
    return net::Conn::WriteBuffer(std::move(b));
  }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

  // Pumps src into this connection until src ends: each read becomes one chunk. Returns the bytes
  // taken from src and the error that stopped the pump: none at src's EOF, else src's failure or
  // a failure to seal or write (a chunk whose write failed is counted).
  net::Task<net::CopyResult> ReadFrom(net::Conn& src);
  // Pumps the decrypted stream into dst until the peer's stream ends. Returns the bytes written
  // to dst and the error that stopped the pump: none at EOF, else "zero chunk" or another failure.
  net::Task<net::CopyResult> WriteTo(net::Conn& dst);

 private:
  net::Task<Status> InitWriter();
  net::Task<Status> ReadFull(std::span<uint8_t> b);
  // Reads the next chunk's payload into dst (which holds at least kMaxPayload + T bytes) or, when
  // dst is null, into the held block. Returns the payload.
  net::Task<Result<std::span<uint8_t>>> NextChunk(std::span<uint8_t> dst);

  CipherPtr cipher_;
  StreamEncoder enc_;
  StreamDecoder dec_;
  bufpool::Block held_block_;
  std::span<uint8_t> held_;
};

class PacketConn final : public net::ForwardingPacketConn {
 public:
  PacketConn(net::PacketConnPtr next, CipherPtr cipher)
      : ForwardingPacketConn(std::move(next)), cipher_(std::move(cipher)) {}

  const CipherPtr& cipher() const { return cipher_; }

  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override;
  net::Task<Result<net::Datagram>> WaitReadFrom() override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

 private:
  CipherPtr cipher_;
};

}  // namespace orvane::transport::shadowsocks::shadowaead
