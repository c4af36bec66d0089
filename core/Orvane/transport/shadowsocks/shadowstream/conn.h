// Connection wrappers of the IV-prefixed stream framing. Conn sends its IV by itself before the
// first bytes and XORs everything after it; reads take the peer's IV first. There is no end
// marker and no authentication: a direction ends when the wrapped connection does.
//
// One task may read while another writes. Stream data passes through a fixed 2048-byte buffer
// per direction, so nothing is allocated per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/net/conn.h"
#include "transport/shadowsocks/shadowstream/codec.h"

namespace orvane::transport::shadowsocks::shadowstream {

// "unexpected EOF": the stream ended inside the peer's IV.
const Error& ErrUnexpectedEOF();

class Conn final : public net::ForwardingConn {
 public:
  Conn(net::ConnPtr next, CipherPtr cipher)
      : ForwardingConn(std::move(next)), cipher_(cipher), enc_(cipher), dec_(cipher) {}

  const CipherPtr& cipher() const { return cipher_; }

  // This side's IV, drawn now if not yet; the first write sends this same IV.
  Result<std::span<const uint8_t>> ObtainWriteIV() { return enc_.ObtainIV(); }
  // The peer's IV, read from the wrapped connection if not yet.
  net::Task<Result<std::span<const uint8_t>>> ObtainReadIV();

  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Writes b (an empty b on a fresh connection sends the IV alone).
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  net::Task<Status> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  net::Task<Status> WriteBuffer(buf::Buffer b) override {
    return net::Conn::WriteBuffer(std::move(b));
  }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

  // Pumps src through the sending side until src ends (EOF is success). The count is of the bytes
  // sent, also when the pump stopped on an error.
  net::Task<net::CopyResult> ReadFrom(net::Conn& src);
  // Pumps the decrypted stream into dst until the wrapped connection ends (EOF is success). The
  // count is of the bytes written to dst, also when the pump stopped on an error.
  net::Task<net::CopyResult> WriteTo(net::Conn& dst);

 private:
  net::Task<Status> InitWriter();
  net::Task<Status> InitReader();

  CipherPtr cipher_;
  StreamEncoder enc_;
  StreamDecoder dec_;
  uint8_t wbuf_[kBufSize];
  uint8_t rbuf_[kBufSize];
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

}  // namespace orvane::transport::shadowsocks::shadowstream
