// The record layer after the handshake. CommonConn seals what is written into records shaped like
// TLS application data (0x17 0x03 0x03, a 2-byte length, the AEAD output) and opens what it reads;
// XorConn, placed beneath it in the "random" mode, masks the record headers with a keystream so
// that not even the framing shows.
//
// One reading task and one writing task may use a connection at the same time: reads touch only
// the receiving fields, writes only the sending fields and the pending handshake bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/crypto/cipher/stream.h"
#include "common/net/conn.h"
#include "common/net/io.h"
#include "transport/vless/encryption/crypto.h"
#include "transport/vless/vision/vision.h"

namespace orvane::transport::vless::encryption {

using net::ConnPtr;
using net::Task;

class ClientInstance;

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMaxChunk = 8192;
inline constexpr size_t kMinRecordLen = 17;
inline constexpr size_t kMaxRecordLen = 17000;
// One record as a writer builds it: header, 8,192 plaintext bytes, tag.
inline constexpr size_t kWriteBufferSize = kHeaderSize + kMaxChunk + kTagSize;

// "invalid header": a record header that is not 0x17 0x03 0x03 with a length from 17 to 17,000.
const Error& ErrInvalidHeader();
// "new handshake needed": the first record after a 0-RTT hello did not come (the server did not
// know the ticket); the ticket is spent, so the next connection runs a full handshake.
const Error& ErrNewHandshakeNeeded();
// "unexpected EOF": the peer ended inside a record or a handshake message.
const Error& ErrUnexpectedEOF();

// The record length of a header (0 when bytes 1-3 are not 0x17 0x03 0x03), and an error wrapping
// ErrInvalidHeader that shows the five bytes unless the length is from 17 to 17,000.
struct DecodedHeader {
  size_t length = 0;
  Error err;
};
DecodedHeader DecodeHeader(const uint8_t h[kHeaderSize]);

// Bytes as a list of decimal numbers in square brackets, "[22 3 1 0 5]".
std::string ByteList(std::span<const uint8_t> b);

// Reads exactly b.size() bytes: EOF when the peer ended before the first byte, ErrUnexpectedEOF
// when it ended later.
using net::ReadFull;

class XorConn final : public net::ForwardingConn {
 public:
  // ctr masks outgoing headers, peer_ctr unmasks incoming ones (may come later, SetPeerCTR);
  // out_skip and in_skip bytes pass unmasked first (handshake bytes).
  XorConn(ConnPtr next, crypto::cipher::StreamPtr ctr, crypto::cipher::StreamPtr peer_ctr,
          size_t out_skip, size_t in_skip);

  // Conn
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Masks a copy of b; WriteInPlace masks the caller's bytes.
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;

  Task<Result<size_t>> WriteInPlace(std::span<uint8_t> b);
  void SetPeerCTR(crypto::cipher::StreamPtr peer_ctr) { peer_ctr_ = std::move(peer_ctr); }

 private:
  // Walks bytes of one direction: skipped runs pass, header bytes are (un)masked and collected.
  struct Direction {
    size_t skip = 0;
    uint8_t header[kHeaderSize] = {};
    size_t header_len = 0;
  };
  Status MaskOut(std::span<uint8_t> b);
  Status UnmaskIn(std::span<uint8_t> b);

  crypto::cipher::StreamPtr ctr_, peer_ctr_;
  Direction out_, in_;
  std::vector<uint8_t> copy_;
};

// What a handshake hands to the record layer.
struct CommonState {
  bool use_aes = true;
  // Set on a client connection that used a 0-RTT ticket, until its first valid record header.
  std::shared_ptr<ClientInstance> client;
  std::vector<uint8_t> united_key;  // forward-secret key (64) || key-exchange secret (32)
  std::vector<uint8_t> pre_write;   // handshake bytes sent in front of the first record
  AEADPtr aead;                     // sending
  AEADPtr peer_aead;                // receiving; null until the peer's 16 bytes arrive (0-RTT)
  size_t peer_padding = 0;          // sealed handshake padding still to be read
};

class CommonConn final : public net::ForwardingConn, public vision::Carrier {
 public:
  // next is the transport connection, or xor_conn over it in the "random" mode.
  CommonConn(ConnPtr next, std::shared_ptr<XorConn> xor_conn, CommonState state);

  // Conn
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

  // What a flow that looks through the carrier uses: the connection it reads and writes beneath
  // it, and the decrypted bytes not yet delivered (taken away by the call). Records are read
  // exactly, so no received bytes ever wait undecrypted between reads.
  ConnPtr RawConn() const override { return next_; }
  std::vector<uint8_t> TakeBufferedInput();

  // vision::Carrier: the decrypted bytes not yet delivered; nothing is ever left unprocessed.
  std::vector<uint8_t> TakeDecrypted() override { return TakeBufferedInput(); }
  std::vector<uint8_t> TakeUnprocessed() override { return {}; }

  bool UseAES() const { return state_.use_aes; }
  AEAD* SendAEADForTest() const { return state_.aead.get(); }
  AEAD* PeerAEADForTest() const { return state_.peer_aead.get(); }

 private:
  std::shared_ptr<XorConn> xor_;
  CommonState state_;
  std::vector<uint8_t> raw_input_;
  std::vector<uint8_t> input_;
  size_t input_off_ = 0;
};

}  // namespace orvane::transport::vless::encryption
